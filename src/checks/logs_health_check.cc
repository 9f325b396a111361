/*
 * Combines three host readings into one result: journal error count, server errors in the access
 * logs, and journal disk use. Each part works out its own figure, adds an issue text when a limit
 * is reached and lifts a shared level that can only rise, so the worst part decides the outcome.
 * Labels record the figures even when no limit is reached.
 */
#include "checks/logs_health_check.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "checks/ubuntu_health_check.h"
#include "foundation/command_runner.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

constexpr const char* kBaselineKey = "logs_health.error_count.baseline";

// Counts, among the last 5000 lines, those whose ninth field is exactly 500, 502 or 504.
constexpr const char* kServerErrorsAwk = "'{ if ($9 ~ /^50[024]$/) n++ } END { print n+0 }'";

// Levels are 0, 1 and 2; taking the maximum keeps a later, milder finding from lowering an earlier
// one.
void raiseTo(int& level, int to) { level = std::max(level, to); }

// An access log that cannot even be looked at (no permission on its directory) counts as absent.
bool pathPresent(const std::string& path) {
    // With an error_code argument, status reports a failure here instead of throwing, so an
    // unreadable path cannot end the whole check.
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) return false;
    return std::filesystem::exists(status);
}

}  // namespace

std::vector<CheckResult> checkLogsHealth(const CheckContext& context) {
    return checkLogsHealthAt(context, LogsHealthPaths{});
}

std::vector<CheckResult> checkLogsHealthAt(const CheckContext& context, const LogsHealthPaths& paths) {
    const LogsHealthCheckConfig& section = context.config->checks.logs_health;
    if (!section.enabled) return {};

    int level = 0;
    std::vector<std::string> issues;
    Labels labels;

    // Journal errors against the limits and the moving baseline.
    int journalErrors = 0;
    // Without journalctl the count stays 0, the stored baseline is left alone and the
    // journal_errors_baseline label is missing.
    if (commandExists("journalctl")) {
        const std::string script = "journalctl -p err..alert --since " +
                                   shellQuote(journalSinceText(section.window)) + " --no-pager 2>/dev/null | wc -l";
        journalErrors = firstInteger(runCheckCommand({"/bin/bash", "-lc", script}).output);
        // The baseline is updated on each run that gets here, quiet ones included, not just when a
        // limit is exceeded.
        const double previous = updateStateBaseline(context.store, kBaselineKey, static_cast<double>(journalErrors));
        int stepLevel = 0;
        if (section.critical_error_count <= journalErrors) {
            stepLevel = 2;
        } else if (journalErrors >= section.warning_error_count) {
            // Between the two count limits the growth decides. 30 errors against a baseline of 10
            // give a ratio of 3; a baseline of 1 or less is not divided by, so 30 against 0.5
            // gives 30, not 60.
            const double ratio = previous > 1.0 ? journalErrors / previous : static_cast<double>(journalErrors);
            if (ratio >= section.critical_ratio) stepLevel = 2;
            else if (ratio >= section.warning_ratio) stepLevel = 1;
        }
        raiseTo(level, stepLevel);
        labels["journal_errors_baseline"] = formatFixed(previous, 1);
    }
    // Only the count matters here, so the issue can be listed while the ratio test above left the
    // level at 0.
    if (section.warning_error_count <= journalErrors) {
        issues.push_back("journal errors=" + std::to_string(journalErrors));
    }
    labels["journal_errors"] = std::to_string(journalErrors);

    // HTTP 500, 502 and 504 answers at the end of the access logs.
    int serverErrors = 0;
    // The counts of all present logs are added before judging: 30 in one and 25 in another are
    // held against the limits as 55.
    for (const std::string& path : paths.access_logs) {
        if (!pathPresent(path)) continue;
        const std::string script =
            "tail -n 5000 " + shellQuote(path) + " 2>/dev/null | awk " + std::string(kServerErrorsAwk);
        serverErrors += firstInteger(runCheckCommand({"/bin/bash", "-lc", script}).output);
    }
    {
        const std::string issue = "HTTP 500/502/504=" + std::to_string(serverErrors);
        if (section.critical_error_count <= serverErrors) {
            issues.push_back(issue);
            raiseTo(level, 2);
        } else if (section.warning_error_count <= serverErrors) {
            issues.push_back(issue);
            raiseTo(level, 1);
        }
    }
    labels["http_5xx_tail"] = std::to_string(serverErrors);

    // Disk space of the journal.
    std::uint64_t journalBytes = 0;
    for (const std::string& dir : paths.journal_dirs) journalBytes += pathSizeDu(dir);
    {
        // Decimal gigabytes, for display: 1500000000 bytes read "1.50GB". The comparisons below
        // use the exact byte count, not this rounded text.
        const std::string issue =
            "journald size=" + formatFixed(static_cast<double>(journalBytes) / 1000000000.0, 2) + "GB";
        if (section.journald_critical_bytes <= journalBytes) {
            issues.push_back(issue);
            raiseTo(level, 2);
        } else if (section.journald_warning_bytes <= journalBytes) {
            issues.push_back(issue);
            raiseTo(level, 1);
        }
    }
    labels["journald_bytes"] = std::to_string(journalBytes);

    const std::string message = issues.empty() ? "Logs health ok" : summarizeList(issues, 5);
    labels["summary"] = message;
    std::vector<CheckResult> results;
    // The cast relies on Severity's values matching levels 0 to 2. The result's value adds up the
    // two event counts; the journal size appears only in the label and the message.
    results.emplace_back("logs_health", "logs_health", "system", static_cast<Severity>(level), "Logs health", message,
                         static_cast<double>(journalErrors + serverErrors), "events", std::move(labels));
    return results;
}

}  // namespace kelvo_monitoring
