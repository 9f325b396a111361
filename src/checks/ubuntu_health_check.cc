/*
 * Probes the host in a fixed series of blocks and folds the findings into one result. The blocks
 * share a list of issue texts, a label map and a level that can only rise; the closing lines build
 * the summary, message and severity from them. Most blocks judge the present state alone, while
 * the SSH block also uses a baseline and a cooldown time kept in the store between runs. The
 * labels are filled even where a probe finds nothing, so a quiet run still shows its counts.
 */
#include "checks/ubuntu_health_check.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <regex>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "checks/check_text_redaction.h"
#include "checks/systemd_check.h"
#include "foundation/command_runner.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

constexpr const char* kBaselineKey = "anomaly.ssh_failed_logins.baseline";
// Holds the end of the cooldown as decimal microseconds, on the same clock as nowMicros().
constexpr const char* kCooldownKey = "anomaly.ssh_failed_logins.cooldown_until";

// Levels here are 0, 1 and 2. Taking the maximum keeps a critical finding from being lowered by a
// milder one in a later block.
void raiseTo(int& level, int to) { level = std::max(level, to); }

// Blank lines give "", which the caller skips. For "  nginx.service loaded failed" the result is
// "nginx.service".
std::string firstWord(const std::string& line) {
    std::size_t start = line.find_first_not_of(" \t\v\f\r");
    if (start == std::string::npos) return "";
    std::size_t end = line.find_first_of(" \t\v\f\r", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Both the configured name and the name printed by systemctl must go through this before they are
// compared; otherwise a difference in letter case alone would make an important unit count as an
// ordinary one.
std::string comparableUnit(const std::string& name) { return toLowerCopy(normalizeUnitName(name)); }

}  // namespace

// Searches rather than matches, so text around the number is allowed: "Number of jail: 3" gives 3.
// A hyphen touching the digits is taken as a sign, so "jail-3" gives -3.
std::int32_t firstInteger(const std::string& text) {
    const std::regex number("(-?[0-9]+)", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, number)) return 0;
    const std::string digits = match[1].str();
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // The pattern admits any number of digits, so range is checked here: "3000000000" matches but
    // exceeds 32 bits and becomes 0.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

std::vector<CheckResult> checkUbuntuHealth(const CheckContext& context) {
    // The configuration pointer must be set, since it is dereferenced at once. The store pointer
    // may be null; the SSH block has a branch for that.
    const AgentConfig& config = *context.config;
    const UbuntuHealthCheckConfig& section = config.checks.ubuntu_health;
    if (!section.enabled) return {};

    std::vector<std::string> issues;
    int level = 0;
    Labels labels;

    // Failed units.
    int failedImportant = 0;
    int failedOther = 0;
    {
        // With --no-legend and --plain the output has no header, footer or bullet marks, so the
        // first word of a line is the unit name.
        CommandResult failed = runCheckCommand({"systemctl", "--failed", "--no-legend", "--plain"});
        if (failed.exit_code != 0) {
            if (!trimCopy(failed.error).empty()) {
                issues.push_back("systemctl --failed unavailable: " + redactCheckText(failed.error, 120));
                raiseTo(level, 1);
            }
        } else {
            std::vector<std::string> units;
            for (const std::string& line : splitLines(failed.output)) {
                std::string unit = firstWord(line);
                if (unit.empty()) continue;
                units.push_back(unit);
                const std::string comparable = comparableUnit(unit);
                bool important = std::any_of(section.important_services.begin(), section.important_services.end(),
                                             [&](const std::string& s) { return comparableUnit(s) == comparable; });
                if (important) ++failedImportant;
                else ++failedOther;
            }
            // A single important unit decides the branch: one important and three other failed
            // units give level 2, while the three others alone give level 1.
            if (failedImportant > 0) {
                issues.push_back("important failed services: " + summarizeList(units, 5));
                raiseTo(level, 2);
            } else if (failedOther > 0) {
                issues.push_back("failed services: " + summarizeList(units, 5));
                raiseTo(level, 1);
            }
        }
    }
    const int failedUnits = failedImportant + failedOther;
    labels["failed_services"] = std::to_string(failedUnits);
    labels["failed_important_services"] = std::to_string(failedImportant);

    // Restarts of the important services.
    {
        int maxRestarts = 0;
        std::string maxName;
        for (const std::string& service : section.important_services) {
            CommandResult shown =
                runCheckCommand({"systemctl", "show", normalizeUnitName(service), "-p", "NRestarts", "--value"});
            int restarts = shown.exit_code == 0 ? firstInteger(shown.output) : 0;
            // The strict comparison keeps the first service on a tie, and leaves the name empty
            // when no service has restarted.
            if (restarts > maxRestarts) {
                maxRestarts = restarts;
                maxName = service;
            }
        }
        const std::string issue = maxName + " restarts=" + std::to_string(maxRestarts);
        // The limits are inclusive and the critical one is tested first: with limits 3 and 5, four
        // restarts give level 1 and five give level 2.
        if (section.restart_critical_count <= maxRestarts) {
            issues.push_back(issue);
            raiseTo(level, 2);
        } else if (section.restart_warning_count <= maxRestarts) {
            issues.push_back(issue);
            raiseTo(level, 1);
        }
        labels["max_service_restarts"] = std::to_string(maxRestarts);
        labels["max_service_restarts_name"] = maxName;
    }

    // Pending security updates.
    {
        int upgradable = 0;
        int security = 0;
        // Without apt the limits are not consulted at all, and both labels report 0.
        if (commandExists("apt")) {
            CommandResult listed =
                runCheckCommand({"/bin/bash", "-lc", "apt list --upgradable 2>/dev/null | tail -n +2"});
            for (const std::string& line : splitLines(listed.output)) {
                ++upgradable;
                // apt prints the suite after the package name, as in "openssl/jammy-security",
                // which is where this word is expected. Such a line adds to both counters.
                if (toLowerCopy(line).find("security") != std::string::npos) ++security;
            }
            const std::string issue = "security updates=" + std::to_string(security);
            if (section.security_updates_critical_count <= security) {
                issues.push_back(issue);
                raiseTo(level, 2);
            } else if (section.security_updates_warning_count <= security) {
                issues.push_back(issue);
                raiseTo(level, 1);
            }
        }
        labels["upgradable_packages"] = std::to_string(upgradable);
        labels["security_updates"] = std::to_string(security);
    }

    // Package database audit.
    {
        CommandResult audit = runCheckCommand({"dpkg", "--audit"});
        if (audit.exit_code == 0) {
            // dpkg --audit prints nothing for a consistent package database, so any text with exit
            // code 0 is a finding.
            if (!trimCopy(audit.output).empty()) {
                issues.push_back("dpkg audit has issues");
                raiseTo(level, 2);
                labels["dpkg_audit"] = "problem";
            } else {
                labels["dpkg_audit"] = "ok";
            }
        } else {
            if (!trimCopy(audit.error).empty()) {
                issues.push_back("dpkg audit failed: " + redactCheckText(audit.error, 120));
                raiseTo(level, 1);
            }
            labels["dpkg_audit"] = "problem";
        }
    }

    // Failed SSH logins against their moving baseline.
    {
        const SshFailedLoginsConfig& ssh = config.anomaly_detection.ssh_failed_logins;
        int count = 0;
        double previousBaseline = 0.0;
        if (config.anomaly_detection.enabled && ssh.enabled && commandExists("journalctl")) {
            // The window is quoted because it comes from the configuration and must stay one shell
            // word. grep -c prints 0 but exits with 1 when nothing matches; "|| true" turns that
            // normal case into success.
            const std::string script =
                "journalctl -u ssh -u sshd --since " + shellQuote(journalSinceText(ssh.window)) +
                " --no-pager 2>/dev/null | grep -Eic 'Failed password|Invalid user|authentication failure|"
                "Connection closed by authenticating user' || true";
            count = firstInteger(runCheckCommand({"/bin/bash", "-lc", script}).output);
            // The baseline is updated before the spike is judged and also while a cooldown is
            // running, so muted runs still feed it.
            previousBaseline = updateStateBaseline(context.store, kBaselineKey, static_cast<double>(count));

            enum class Spike { None, Warning, Critical } spike = Spike::None;
            // The absolute limit needs no history: reaching it is critical whatever the baseline
            // says. Below it, the minimum count keeps small numbers from being judged by ratio.
            if (ssh.critical_absolute_count <= count) {
                spike = Spike::Critical;
            } else if (count >= ssh.min_absolute_count) {
                // A baseline of 1 or less would divide by zero or inflate the ratio, so the count
                // itself is used. 30 failures against a baseline of 10 give 3.0; against 0.5 they
                // give 30, not 60.
                const double ratio = previousBaseline > 1.0 ? count / previousBaseline : static_cast<double>(count);
                if (ratio >= ssh.critical_ratio) spike = Spike::Critical;
                else if (ratio >= ssh.warning_ratio) spike = Spike::Warning;
            }

            const std::string issue = "SSH failed logins spike: " + std::to_string(count) + " in " + ssh.window;
            // A critical spike skips the cooldown: it is reported in each run, and the stored end
            // time is neither read nor changed.
            if (spike == Spike::Critical) {
                labels["ssh_anomaly_cooldown"] = "started";
                issues.push_back(issue);
                raiseTo(level, 2);
            } else if (spike == Spike::Warning && context.store == nullptr) {
                // With no store a cooldown could not be remembered, so each warning spike is
                // reported.
                labels["ssh_anomaly_cooldown"] = "started";
                issues.push_back(issue);
                raiseTo(level, 1);
            } else if (spike == Spike::Warning) {
                const std::uint64_t now = static_cast<std::uint64_t>(nowMicros());
                std::optional<std::uint64_t> until = parseLeadingU64(context.store->getState(kCooldownKey, ""));
                // An absent or unparsable end time counts as no cooldown. While one is running the
                // issue and the level are left alone, but the labels still show that the spike
                // goes on.
                if (until && now < *until) {
                    labels["ssh_anomaly_cooldown"] = "active";
                    labels["threshold_active"] = "true";
                } else {
                    // At least one second is used, so the stored end lies after the present time
                    // even for a zero or negative setting. A cooldown of 1800 seconds adds
                    // 1,800,000,000 microseconds.
                    std::int64_t seconds = std::max<std::int64_t>(parseDurationSeconds(ssh.cooldown, 1800), 1);
                    context.store->setState(kCooldownKey,
                                            std::to_string(now + static_cast<std::uint64_t>(seconds) * 1000000ULL));
                    labels["ssh_anomaly_cooldown"] = "started";
                    issues.push_back(issue);
                    raiseTo(level, 1);
                }
            }
        }
        labels["ssh_failed_logins"] = std::to_string(count);
        labels["ssh_failed_logins_baseline"] = formatFixed(previousBaseline, 1);
    }

    // fail2ban.
    if (section.fail2ban) {
        // A host without fail2ban is not a problem: the label says "skipped" and the level stays
        // as it is.
        if (!commandExists("fail2ban-client")) {
            labels["fail2ban"] = "skipped";
        } else {
            CommandResult status = runCheckCommand({"fail2ban-client", "status"});
            labels["fail2ban"] = status.exit_code == 0 ? "ok" : "problem";
            // The jail count is the first number in the status text; the clamp keeps a negative
            // parse out of the label.
            labels["fail2ban_jails"] = std::to_string(std::max(firstInteger(status.output), 0));
            if (status.exit_code != 0) {
                issues.push_back("fail2ban status problem");
                raiseTo(level, 1);
            }
        }
    }

    labels["summary"] = issues.empty() ? "ok" : summarizeList(issues, 4);
    const std::string message = issues.empty() ? "Ubuntu health is ok" : summarizeList(issues, 6);
    std::vector<CheckResult> results;
    // The cast relies on Severity using the values 0, 1 and 2 in rising order. The numeric value
    // is the count of failed units, even when another block raised the level.
    results.emplace_back("ubuntu_health", "ubuntu_health", "system", static_cast<Severity>(level), "Ubuntu health",
                         message, static_cast<double>(failedUnits), "", std::move(labels));
    return results;
}

}  // namespace kelvo_monitoring
