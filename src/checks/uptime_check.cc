/*
 * Reads the seconds since boot from the first number of /proc/uptime and warns when the host
 * started too recently or the number cannot be read.
 */
#include <sstream>

#include "checks/check_helpers.h"
#include "checks/host_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {
constexpr const char* kProcUptime = "/proc/uptime";
}

CheckResult uptimeResult(const CheckContext& context, const std::optional<std::string>& procUptime) {
    std::istringstream in(procUptime.value_or(""));
    // Missing text is made to fail like malformed text, so both take the same branch below.
    if (!procUptime) in.setstate(std::ios::failbit);
    double uptime = 0.0;
    in >> uptime;
    // Reaching the end of the text is no error if a positive number was read, so "350.25" without
    // a newline is accepted.
    if ((in.fail() || in.eof()) && !(uptime > 0.0)) {
        return CheckResult("uptime", "uptime", "system", Severity::Warning, "Uptime check failed",
                           "cannot read /proc/uptime", 0.0, "s", {});
    }
    const int minimum = context.config->checks.uptime.warning_min_seconds;
    // The comparison is strict: with a minimum of 300, an uptime of 300 is Info and 299.9 is a
    // warning.
    const Severity level = static_cast<double>(minimum) > uptime ? Severity::Warning : Severity::Info;
    return CheckResult("uptime", "uptime", "system", level, "System uptime",
                       "System uptime is " + formatPlainNumber(uptime) + " seconds", uptime, "s", {});
}

std::vector<CheckResult> checkUptime(const CheckContext& context) {
    if (!context.config->checks.uptime.enabled) return {};
    return {uptimeResult(context, readOptionalFile(kProcUptime))};
}

}  // namespace kelvo_monitoring
