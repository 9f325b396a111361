/*
 * Answers the details and check commands with Telegram HTML replies. Details either summarises the
 * server from check results already in the store or, when the payload names an incident, shows
 * that incident's card; it runs no checks itself. Check does start a run through runAllChecks and
 * then picks the results that match the requested name. Successful texts leave through
 * makeCommandReply, which applies the length limit and the buttons.
 */
#include "commands/details_commands.h"

#include <optional>
#include <string>

#include "checks/check_runner.h"
#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/host_probes.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"
#include "foundation/default_config.h"

namespace kelvo_monitoring {

namespace {

// The fallback is used only when the key is missing; a label that is present but empty stays
// empty. Both come back escaped, so callers append the result as it is, and escaping it again
// would show entities as text.
std::string label(const CheckResult& result, const std::string& key, const std::string& fallback) {
    const auto found = result.labels.find(key);
    return escapeReplyHtml(found == result.labels.end() ? fallback : found->second);
}

std::string levelLine(const CheckResult& result) {
    return "- status: " + escapeReplyHtml(levelText(static_cast<std::uint32_t>(result.level))) + "\n";
}

// Tests whether a value is present, not whether it is zero: an average of 0 is printed as a
// number, and "n/a" means there was none.
std::string metricText(const std::optional<double>& value) { return value ? twoDecimals(*value) : "n/a"; }

CommandReply serverSummary(const AgentConfig& config, StateStore& store) {
    // One read serves all four lookups below, so the sections describe the same set of results.
    const std::vector<CheckResult> results = store.listCheckResults(120, "");
    const auto newest = [&](const char* type) { return lookupCheckResult(results, type, type); };
    const std::optional<CheckResult> ubuntu = newest("ubuntu_health");
    const std::optional<CheckResult> containers = newest("containers_health");
    const std::optional<CheckResult> disk = newest("disk_health");
    const std::optional<CheckResult> logs = newest("logs_health");

    std::string text = "📊 <b>" + escapeReplyHtml(commandsServerName(config)) + " details</b>\n\n<b>Ubuntu:</b>\n";
    if (ubuntu) {
        text += levelLine(*ubuntu);
        text += "- summary: " + label(*ubuntu, "summary", ubuntu->message) + "\n";
        text += "- security updates: " + label(*ubuntu, "security_updates", "n/a") + "\n";
        text += "- SSH failed: " + label(*ubuntu, "ssh_failed_logins", "n/a") + "\n";
    } else {
        text += "- no recent ubuntu_health result\n";
    }
    text += "\n<b>Disk:</b>\n";
    if (disk) {
        text += levelLine(*disk);
        text += "- worst disk: " + label(*disk, "worst_disk_path", "n/a") + " " +
                label(*disk, "worst_disk_percent", "n/a") + "%\n";
        text += "- inode worst: " + label(*disk, "worst_inode_percent", "n/a") + "%\n";
        text += "- SMART: " + label(*disk, "smart", "n/a") + "\n";
    } else {
        text += "- no recent disk_health result\n";
    }
    text += "\n<b>Containers:</b>\n";
    if (containers) {
        text += levelLine(*containers);
        text += "- running: " + label(*containers, "running", "n/a") + "\n";
        text += "- unhealthy: " + label(*containers, "unhealthy", "n/a") + "\n";
        text += "- summary: " + label(*containers, "summary", containers->message) + "\n";
    } else {
        text += "- no recent containers_health result\n";
    }
    // Unlike the three sections above, which keep their heading and say that no recent result
    // exists, this one is left out entirely when there is no result.
    if (logs) {
        text += "\n<b>Logs:</b>\n" + levelLine(*logs);
        text += "- summary: " + label(*logs, "summary", logs->message) + "\n";
    }
    text += "\nIncidents active: " + std::to_string(store.countOpenIncidents()) + "\n";
    return makeCommandReply(config, "details", text, nlohmann::json::array());
}

CommandReply incidentCard(const AgentConfig& config, StateStore& store, const std::string& id) {
    const std::optional<Incident> found = store.findIncident(id);
    // The id goes in unescaped because makeFailureReply escapes the whole message.
    if (!found) return makeFailureReply(config, "details", "incident not found: " + id);
    const Incident& incident = *found;
    std::string text = "📊 <b>Incident details</b>\n\n";
    text += "<b>ID:</b> " + escapeReplyHtml(incident.id) + "\n";
    text += "<b>Status:</b> " + escapeReplyHtml(incidentStatusName(incident.status)) + "\n";
    text += "<b>Level:</b> " + escapeReplyHtml(severityName(incident.level)) + "\n";
    text += "<b>Check:</b> " + escapeReplyHtml(incident.check_type + "/" + incident.check_name) + "\n";
    text += "<b>Current:</b> " + escapeReplyHtml(incident.current_value) + "\n";
    text += "<b>First seen:</b> " + escapeReplyHtml(incident.first_seen_at) + "\n";
    text += "<b>Last update:</b> " + escapeReplyHtml(incident.last_seen_at) + "\n\n";
    // Average and peak both start at the incident's first sighting, and no end is passed.
    const std::optional<double> average =
        store.averageCheckValueSince(incident.check_type, incident.check_name, incident.first_seen_at);
    const std::optional<double> peak =
        store.maxCheckValueSince(incident.check_type, incident.check_name, incident.first_seen_at);
    text += "<b>Period metrics:</b>\nAverage: " + metricText(average) + "\nPeak: " + metricText(peak) + "\n\n";
    if (!incident.check_event_payload.empty()) {
        // max_output_chars is passed here and also bounds the whole reply in makeCommandReply, so
        // a long snapshot can push the recommendation after it past the cut.
        text += "<b>Diagnostic snapshot:</b>\n" +
                redactSecrets(config.monitoring_commands.max_output_chars, incident.check_event_payload) + "\n";
    }
    text += "<b>Recommendation:</b> проверьте метрику, top processes и последние изменения на сервере.\n";
    return makeCommandReply(config, "details", text, incidentButtons(config, incident.id));
}

}  // namespace

CommandReply handleDetailsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command) {
    const std::string id = jsonValueText(command.payload, "external_incident_id", "");
    // A non-empty id that matches no incident gives a failed reply, not the server summary.
    return id.empty() ? serverSummary(config, store) : incidentCard(config, store, id);
}

CommandReply handleCheckCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command) {
    // Lowercased here, as both sides are in the loop, so the comparison ignores case. An empty
    // name is refused before any check is started.
    const std::string name = lowerText(commandArg(command, {"check", "name"}));
    if (name.empty()) return makeFailureReply(config, "check", "check name is required");
    // Holds plain pointers to the caller's config and store, which must outlive the run.
    CheckContext context;
    context.config = &config;
    context.store = &store;
    const std::vector<CheckResult> results = runAllChecks(context);
    std::string text = "🩺 <b>Check " + escapeReplyHtml(name) + "</b>\n\n";
    bool matched = false;
    for (const CheckResult& result : results) {
        // The whole type or the whole name has to match: "disk" does not select "disk_health".
        // Several results can match, and each gets its own block.
        if (lowerText(result.check_type) != name && lowerText(result.check_name) != name) continue;
        matched = true;
        text += escapeReplyHtml(levelText(static_cast<std::uint32_t>(result.level))) + " " +
                escapeReplyHtml(result.check_type + "/" + result.check_name) + " target=" +
                escapeReplyHtml(result.target) + " value=" + twoDecimals(result.value) + escapeReplyHtml(result.unit) +
                "\n" + escapeReplyHtml(result.message) + "\n\n";
    }
    // No match still gives an ok reply with this hint; the failed reply is kept for a missing
    // name.
    if (!matched) text += "Нет результатов. Проверьте имя и включён ли check в конфиге.\n";
    return makeCommandReply(config, "check", text, nlohmann::json::array());
}

}  // namespace kelvo_monitoring
