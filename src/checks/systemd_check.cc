/*
 * Asks systemctl about each configured unit and reports 1 for active and 0 for anything else,
 * which is critical. Units are queried one after another, and a failed query affects only its own
 * result. The name normaliser below is separate: checkSystemd passes unit names on as configured.
 */
#include "checks/systemd_check.h"

#include <map>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkSystemd(const CheckContext& context) {
    const SystemdCheckConfig& section = context.config->checks.systemd;
    if (!section.enabled) return {};

    std::vector<CheckResult> results;
    for (const std::string& unit : section.units) {
        const CommandResult run = runCheckCommand({"systemctl", "is-active", unit});
        const std::string state = trimCopy(run.output);
        // Both the exit code and the printed word must agree. The output is trimmed first, since
        // its newline would break the comparison.
        const bool active = run.exit_code == 0 && state == "active";
        std::map<std::string, std::string> labels{{"status", state.empty() ? "unknown" : state}};
        results.emplace_back("systemd", unit, unit, active ? Severity::Info : Severity::Critical,
                             "Systemd unit is not active",
                             active         ? "unit is active"
                             : run.timed_out ? run.error
                                             : "unit status is " + redactCheckText(state, 200),
                             active ? 1.0 : 0.0,
                             "", std::move(labels));
    }
    return results;
}

std::string normalizeUnitName(std::string name) {
    name = trimCopy(name);
    // The directory goes first, then the suffix: "/etc/systemd/system/nginx.service" becomes
    // "nginx.service" and then "nginx".
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const std::string suffix = ".service";
    // The size must be strictly greater, so a bare ".service" stays as it is instead of becoming
    // empty.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

}  // namespace kelvo_monitoring
