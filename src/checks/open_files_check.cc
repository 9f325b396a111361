/*
 * Reports how full the system's file handle table is, in percent of its maximum. checkOpenFiles
 * returns nothing when the check is off; otherwise it reads the kernel's counters and passes the
 * text, or its absence, to openFilesResult, which does no reading itself. The critical limit is
 * tried before the warning one, and a limit of 0 or less is off.
 */
#include <sstream>

#include "checks/check_helpers.h"
#include "checks/host_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {
constexpr const char* kFileNr = "/proc/sys/fs/file-nr";
}

CheckResult openFilesResult(const CheckContext& context, const std::optional<std::string>& fileNr) {
    std::istringstream in(fileNr.value_or(""));
    if (!fileNr) in.setstate(std::ios::failbit);
    double allocated = 0.0;
    double freeHandles = 0.0;
    double maximum = 0.0;
    in >> allocated >> freeHandles >> maximum;
    // Needs three numbers with at least one character after them, normally the newline, because
    // good() turns false once reading hits the end of the text. A maximum of 0 is refused here,
    // before it can become the divisor.
    if (!in.good() || maximum <= 0.0) {
        return CheckResult("open_files", "open_files", "system", Severity::Warning, "Open files check failed",
                           "cannot read /proc/sys/fs/file-nr", 0.0, "%", {});
    }
    // With 1600 allocated, 100 free and a maximum of 6000, 1500 are used, which is 25%. More free
    // than allocated counts as 0 used.
    const double used = allocated - freeHandles > 0.0 ? allocated - freeHandles : 0.0;
    const double percent = used * 100.0 / maximum;
    const OpenFilesCheckConfig& settings = context.config->checks.open_files;
    Severity level = Severity::Info;
    if (settings.critical_percent > 0 && percent >= settings.critical_percent) {
        level = Severity::Critical;
    } else if (settings.warning_percent > 0 && percent >= settings.warning_percent) {
        level = Severity::Warning;
    }
    return CheckResult("open_files", "open_files", "system", level, "Open files threshold",
                       "Open file table usage is " + formatPlainNumber(percent) + "% (" + formatPlainNumber(used) +
                           "/" + formatPlainNumber(maximum) + ")",
                       percent, "%", {});
}

std::vector<CheckResult> checkOpenFiles(const CheckContext& context) {
    if (!context.config->checks.open_files.enabled) return {};
    return {openFilesResult(context, readOptionalFile(kFileNr))};
}

}  // namespace kelvo_monitoring
