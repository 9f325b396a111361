/*
 * Builds the statistics reply from the store in one go. The handler settles the period, turns it
 * into a start time written as ISO text, and uses that single cut-off both for the incidents it
 * tallies and for the averages and peaks it queries, so incident and metric figures cover the same
 * window. The tallies sit in a struct that is filled once and then only read while the text is put
 * together. No state is kept between calls.
 */
#include "commands/stats_command.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

constexpr std::int64_t kWeekSeconds = 604800;
constexpr std::int64_t kMonthSeconds = 2592000;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// An empty optional means there is no figure for the window; it is shown as n/a so that it cannot
// be taken for a measured 0.
std::string percentOrNa(const std::optional<double>& value) { return value ? oneDecimal(*value) + "%" : "n/a"; }
std::string millisOrNa(const std::optional<double>& value) { return value ? fixedDecimals(0, *value) + "ms" : "n/a"; }

// Tallies of one window. The maps count per key, and operator[] starts a new key at 0, so no
// lookup is needed before adding. An incident that is neither critical nor warning still counts in
// total, so the two need not add up to it.
struct IncidentCounts {
    std::int32_t total = 0;
    std::int32_t active = 0;
    std::int32_t critical = 0;
    std::int32_t warning = 0;
    std::int64_t criticalSeconds = 0;
    std::int64_t warningSeconds = 0;
    std::int32_t sshAnomalies = 0;
    std::int32_t logIssues = 0;
    std::map<std::string, std::int32_t> problems;
    std::map<std::string, std::int32_t> services;
    std::map<std::string, std::int32_t> containers;
};

// One incident can feed several tallies: an unresolved warning of type systemd with "ssh" in its
// title raises total, active, warning, problems, services and sshAnomalies by one each.
IncidentCounts countIncidents(StateStore& store, const std::string& since) {
    IncidentCounts counts;
    for (const Incident& incident : store.listRecentIncidents(1000)) {
        // The times are compared as text, which follows time order only while both use the same
        // ISO 8601 layout and zone. An incident without a start time is kept.
        if (!incident.first_seen_at.empty() && incident.first_seen_at < since) continue;
        ++counts.total;
        // Relies on the order of the enumerators: whatever is declared before Resolved counts as
        // active, so where a new status is placed decides how it is counted here.
        if (static_cast<std::int32_t>(incident.status) < static_cast<std::int32_t>(IncidentStatus::Resolved)) {
            ++counts.active;
        }
        if (incident.level == Severity::Critical) {
            ++counts.critical;
            // Durations are summed per incident, not merged: two critical incidents of 600 seconds
            // at the same time give 1200.
            counts.criticalSeconds += incidentDurationSeconds(incident);
        } else if (incident.level == Severity::Warning) {
            ++counts.warning;
            counts.warningSeconds += incidentDurationSeconds(incident);
        }
        ++counts.problems[incident.check_type.empty() ? "unknown" : incident.check_type];
        // With no target the check's name becomes the key, so the incident still shows up under
        // services or containers.
        const std::string key = incident.target.empty() ? incident.check_name : incident.target;
        if (incident.check_type == "systemd" || incident.check_type == "ubuntu_health") ++counts.services[key];
        if (incident.check_type == "docker" || incident.check_type == "containers_health") ++counts.containers[key];
        // The space keeps the end of the message and the start of the title from joining into a
        // false match, as "lo" and "g" would.
        const std::string words = lowerText(incident.message + " " + incident.title);
        if (contains(words, "ssh")) ++counts.sshAnomalies;
        if (incident.check_type == "logs_health" || contains(words, "log") || contains(words, "journal")) {
            ++counts.logIssues;
        }
    }
    return counts;
}

}  // namespace

CommandReply handleStatsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command) {
    std::string period = commandArg(command, {"period"});
    // An explicit period wins over the command's own name: "stats month" with the period "week"
    // covers 7 days.
    if (period.empty()) period = normalizeToken(command.command) == "stats month" ? "month" : "week";
    const bool month = lowerText(period) == "month";
    const std::int64_t seconds = month ? kMonthSeconds : kWeekSeconds;
    // With a clock at 1000000 and the week's 604800 seconds, the cut-off is the ISO text of
    // 395200.
    const std::string since = iso8601FromEpochSeconds(static_cast<std::int64_t>(std::time(nullptr)) - seconds);

    const IncidentCounts counts = countIncidents(store, since);
    const auto average = [&](const char* type, const char* name) { return store.averageCheckValueSince(type, name, since); };
    const auto peak = [&](const char* type, const char* name) { return store.maxCheckValueSince(type, name, since); };
    const std::optional<double> cpuAverage = average("cpu", "cpu");
    const std::optional<double> cpuPeak = peak("cpu", "cpu");
    const std::optional<double> ramPeak = peak("ram", "ram");
    const std::optional<double> loadPeak = peak("load", "load1");
    const std::optional<double> diskPeak = peak("disk", "disk");
    const std::optional<double> diskHealthPeak = peak("disk_health", "disk_health");
    const std::optional<double> pingAverage = average("telegram_ping", "agent");
    const std::optional<double> pingWorst = peak("telegram_ping", "agent");

    std::string text = "📊 <b>" + escapeReplyHtml(commandsServerName(config)) + " за " + (month ? "30" : "7") +
                       " дней</b>\n\n";
    text += "Инциденты: " + std::to_string(counts.total) + "\n";
    text += "Critical: " + std::to_string(counts.critical) + "\n";
    text += "Warning: " + std::to_string(counts.warning) + "\n";
    text += "Active: " + std::to_string(counts.active) + "\n";
    text += "Warning time: " + durationText(counts.warningSeconds) + "\n";
    text += "Critical time: " + durationText(counts.criticalSeconds) + "\n\n";
    text += "<b>Топ проблем:</b>\n" + rankedCountList(counts.problems, 5);
    text += "\n<b>Сервисы:</b>\n" + rankedCountList(counts.services, 3);
    text += "\n<b>Контейнеры:</b>\n" + rankedCountList(counts.containers, 3);
    text += "\nLoad max: " + (loadPeak ? twoDecimals(*loadPeak) : std::string("n/a"));
    text += "\nCPU avg/max: " + percentOrNa(cpuAverage) + " / " + percentOrNa(cpuPeak);
    text += "\nRAM max: " + percentOrNa(ramPeak);
    // The disk_health peak is preferred; the plain disk peak is used only when the window has none
    // of the former.
    text += "\nDisk max: " + percentOrNa(diskHealthPeak ? diskHealthPeak : diskPeak);
    text += "\nSSH anomalies: " + std::to_string(counts.sshAnomalies);
    text += "\nLog issues: " + std::to_string(counts.logIssues);
    text += "\nPing avg/worst: " + millisOrNa(pingAverage) + " / " + millisOrNa(pingWorst);
    // Both values are stored as text, not numbers, so they are escaped before they enter the HTML.
    text += "\nPing last: to_agent=" + escapeReplyHtml(store.getState("telegram.ping.last_to_agent_ms", "n/a")) +
            "ms, agent_check=" + escapeReplyHtml(store.getState("telegram.ping.last_agent_check_ms", "n/a")) + "ms\n";
    return makeCommandReply(config, "stats", text, nlohmann::json::array());
}

}  // namespace kelvo_monitoring
