/*
 * Produces an artificial result whose state follows the configured mode, for exercising what
 * happens after a check fails or recovers. Two of the modes count their runs in the store, each
 * under its own key.
 */
#include "checks/check_helpers.h"
#include "checks/host_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkTestIncident(const CheckContext& context) {
    const TestIncidentCheckConfig& settings = context.config->checks.test_incident;
    if (!settings.enabled) return {};
    const std::string mode = toLowerCopy(settings.mode);
    // Stays true for any mode not named below, so an unknown mode fails on every run.
    bool failing = true;
    if (mode == "always_ok") {
        failing = false;
    } else if (mode == "flap") {
        // An odd count fails and an even one passes, so consecutive counts alternate.
        failing = incrementStateCounter(context.store, "checks.test_incident.flap.count") % 2 != 0;
    } else if (mode == "fail_then_recover") {
        // Only a count of exactly 1 fails; later counts pass.
        failing = incrementStateCounter(context.store, "checks.test_incident.fail_then_recover.count") == 1;
    }
    Severity level = Severity::Info;
    // Any level other than "critical", in any letter case, gives a warning.
    if (failing) level = toLowerCopy(settings.level) == "critical" ? Severity::Critical : Severity::Warning;
    return {CheckResult("test_incident", "test_incident", "synthetic", level, "Synthetic incident check",
                        failing ? "synthetic incident is failing" : "synthetic incident is OK", failing ? 1.0 : 0.0,
                        "state", {})};
}

}  // namespace kelvo_monitoring
