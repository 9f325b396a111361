/*
 * Reports a pending reboot and the packages waiting for an upgrade as separate results. The reboot
 * result comes first and depends only on whether a flag file exists; the package result follows
 * when apt is installed, either as a count or as a warning that the count could not be obtained.
 * Nothing is kept between runs.
 */
#include "checks/updates_check.h"

#include <map>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

UpgradableCount countUpgradable(const std::string& aptOutput) {
    UpgradableCount count;
    for (const std::string& line : splitLines(aptOutput)) {
        ++count.packages;
        // A security package is counted in both fields, so security is a subset of packages:
        // twelve lines with three security ones give 12 and 3.
        if (toLowerCopy(line).find("security") != std::string::npos) ++count.security;
    }
    return count;
}

std::vector<CheckResult> checkOsUpdates(const CheckContext& context) {
    return checkOsUpdatesWithFlag(context, "/var/run/reboot-required");
}

std::vector<CheckResult> checkOsUpdatesWithFlag(const CheckContext& context,
                                                const std::filesystem::path& rebootFlag) {
    const OsUpdatesCheckConfig& section = context.config->checks.os_updates;
    if (!section.enabled) return {};

    std::vector<CheckResult> results;
    // Only the presence of the flag matters; its content is not read. The absent case below also
    // adds a result, with value 0, so an enabled check states the reboot condition in both cases.
    if (std::filesystem::exists(std::filesystem::status(rebootFlag))) {
        results.emplace_back("os_updates", "reboot_required", "system",
                             section.reboot_required_critical ? Severity::Critical : Severity::Warning,
                             "Reboot required", "system reboot is required", 1.0, "",
                             std::map<std::string, std::string>{});
    } else {
        results.emplace_back("os_updates", "reboot_required", "system", Severity::Info,
                             "Reboot required", "no reboot required", 0.0, "",
                             std::map<std::string, std::string>{});
    }

    // Without apt the list ends here with the reboot result alone, rather than claiming zero
    // packages.
    if (!commandExists("apt")) return results;

    // tail drops apt's "Listing..." header, which would otherwise count as a package.
    const CommandResult run = runCheckCommand(
        {"/bin/bash", "-lc", "apt list --upgradable 2>/dev/null | tail -n +2"});
    if (run.exit_code != 0) {
        // The pipeline ends with tail's status, so this is the time limit or a shell that could
        // not run it: the count is unknown, which must not read as "nothing to upgrade".
        results.emplace_back("os_updates", "apt_upgradable", "system", Severity::Warning,
                             "OS updates available",
                             run.timed_out ? run.error
                                           : "apt list --upgradable failed with exit code " +
                                                 std::to_string(run.exit_code),
                             0.0, "packages", std::map<std::string, std::string>{});
        return results;
    }
    const UpgradableCount count = countUpgradable(run.output);
    // One package is enough for a warning. The security count appears in the message but does not
    // change the severity.
    results.emplace_back("os_updates", "apt_upgradable", "system",
                         count.packages > 0 ? Severity::Warning : Severity::Info,
                         "OS updates available",
                         "upgradable packages=" + std::to_string(count.packages) +
                             " security=" + std::to_string(count.security),
                         static_cast<double>(count.packages), "packages",
                         std::map<std::string, std::string>{});
    return results;
}

}  // namespace kelvo_monitoring
