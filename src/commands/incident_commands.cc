/*
 * Lists the open incidents for the chat and carries out the status change asked for by an incident
 * action. The list reads recent rows from the store, drops the resolved ones, renders the rest as
 * HTML blocks and attaches buttons for the first one shown. The action passes its checks first,
 * then writes the status and lastly the journal row, so a refused request changes no incident.
 */
#include "commands/incident_commands.h"

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// Defined by exclusion: a status that is neither of the two resolved ones counts as open, and so
// would a value added to the enum later.
bool isOpen(IncidentStatus status) {
    return status != IncidentStatus::Resolved && status != IncidentStatus::AutoResolved;
}

}  // namespace

CommandReply handleIncidentsCommand(const AgentConfig& config, StateStore& store) {
    std::string text;
    std::string firstId;
    // The limit counts resolved rows too: if 45 of the 50 rows are resolved, the reply has 5
    // blocks.
    for (const Incident& incident : store.listRecentIncidents(50)) {
        if (!isOpen(incident.status)) continue;
        // Taken after the filter, so for a resolved A followed by open B and C the buttons belong
        // to B.
        if (firstId.empty()) firstId = incident.id;
        const std::string server = incident.target.empty() ? commandsServerName(config) : incident.target;
        text += "🚨 <b>" + escapeReplyHtml(incident.id) + "</b>\n";
        text += "Server: " + escapeReplyHtml(server) + "\n";
        text += "Level: " + escapeReplyHtml(severityName(incident.level)) + "\n";
        text += "Check: " + escapeReplyHtml(incident.check_type + "/" + incident.check_name) + "\n";
        text += "Current: " + escapeReplyHtml(incident.current_value) + "\n";
        text += "Status: " + escapeReplyHtml(incidentStatusName(incident.status)) + "\n";
        text += "Since: " + escapeReplyHtml(incident.first_seen_at) + "\n";
        text += "Updated: " + escapeReplyHtml(incident.last_seen_at) + "\n\n";
    }
    if (text.empty()) {
        return makeCommandReply(config, "incidents", "🟢 Активных инцидентов нет.", nlohmann::json::array());
    }
    return makeCommandReply(config, "incidents", text, incidentButtons(config, firstId));
}

CommandReply handleIncidentAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                  const std::string& name, IncidentStatus target) {
    const std::string requestedBy = actorLabel(command);
    // Only this refusal leaves a journal row; the ones after it just answer.
    if (!config.monitoring_commands.allow_actions) {
        writeCommandJournal(store, "command_denied", "failed", "command denied by allowlist",
                            {{"command", name}, {"requested_by", requestedBy}});
        return makeFailureReply(config, name, "actions are disabled");
    }
    if (!command.confirmed) return makeFailureReply(config, name, "confirmed=true is required");
    const std::string id = jsonValueText(command.payload, "external_incident_id", "");
    if (id.empty()) return makeFailureReply(config, name, "external_incident_id is required");
    // Looked up before the write, so an unknown id gets a failed reply and no "completed" row.
    if (!store.findIncident(id)) return makeFailureReply(config, name, "incident not found: " + id);
    // The current status is not compared, so resolving an incident again passes a fresh time.
    store.setIncidentStatus(id, target, target == IncidentStatus::Resolved ? nowIso8601() : std::string());
    writeCommandJournal(store, "command_handler_completed", "ok", "incident action completed",
                        {{"command", name}, {"incident_id", id}, {"requested_by", requestedBy}});
    return makeCommandReply(config, name,
                            "✅ Incident " + escapeReplyHtml(id) + " -&gt; " + escapeReplyHtml(incidentStatusName(target)),
                            nlohmann::json::array());
}

}  // namespace kelvo_monitoring
