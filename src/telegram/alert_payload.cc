// The alert payload of an incident: relay identifiers, idempotency key, template variables,
// action buttons and the check event as diagnostic data.
#include <nlohmann/json.hpp>

#include <string>

#include "foundation/json_reading.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/incident.h"
#include "telegram/server_load_card.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// A fresh array on each call. Each "action" becomes the part before the colon in a button's
// callback data, so renaming one also changes what a press sends back. Of the four, mute alone
// carries a payload, its duration.
json actionButtons() {
    return json::array({
        {{"label", "✅ Принял"}, {"action", "acknowledge"}},
        {{"label", "🔕 Заглушить на 1 час"}, {"action", "mute"}, {"payload", {{"duration", "1h"}}}},
        {{"label", "📊 Детали"}, {"action", "details"}},
        {{"label", "✅ Решено вручную"}, {"action", "resolve"}},
    });
}

// The check event as JSON, with the command lines of its process lists redacted; an empty
// object when the text is not JSON.
json diagnosticFrom(const std::string& checkEventPayload) {
    json diagnostic;
    try {
        // validUtf8 has to run before the parse: the JSON parser rejects ill-formed UTF-8, and one
        // bad byte in a process name would otherwise cost the whole event.
        diagnostic = readBoundedJson(validUtf8(checkEventPayload));
    } catch (const std::exception&) {
        // An event that cannot be parsed costs only the diagnostic data; the alert itself is still
        // built.
        return json::object();
    }
    if (!diagnostic.is_object()) return diagnostic;
    const auto labels = diagnostic.find("labels");
    if (labels == diagnostic.end() || !labels->is_object()) return diagnostic;
    // Just these two lists are redacted. A further process list under "labels" needs its key added
    // here, or its command lines leave the host as they were recorded.
    for (const char* listKey : {"top_cpu_processes", "top_mem_processes"}) {
        const auto list = labels->find(listKey);
        if (list == labels->end() || !list->is_array()) continue;
        // Taken by reference, so the redacted text replaces the original inside `diagnostic`;
        // entries without a string "cmd" stay as they are.
        for (json& process : *list) {
            if (!process.is_object()) continue;
            const auto cmd = process.find("cmd");
            if (cmd != process.end() && cmd->is_string()) *cmd = redactedCommandLine(cmd->get<std::string>());
        }
    }
    return diagnostic;
}

}  // namespace

json TelegramClient::buildAlertPayload(const Incident& incident) const {
    const TelegramConfig& telegram = config().telegram;
    const std::string incidentId = validUtf8(incident.id);
    json payload = json::object();
    payload["project_id"] = validUtf8(telegram.project_id);
    payload["integration_id"] = validUtf8(telegram.integration_id);
    payload["recipient_ref"] = validUtf8(telegram.recipient_ref);
    payload["payment_mode"] = validUtf8(telegram.payment_mode);
    // Built from the project and the incident alone, with no time or status, so every payload of
    // one incident has the same key: project "p1" and incident "42" give "p1:incident:42".
    payload["idempotency_key"] = validUtf8(telegram.project_id) + ":incident:" + incidentId;
    payload["external_alert_id"] = incidentId;
    payload["external_incident_id"] = incidentId;
    // "time" is the moment of this call, while the two seen times come from the incident, so two
    // payloads of an unchanged incident can still differ here.
    payload["template_vars"] = {
        {"alert_title", validUtf8(incident.title)},
        {"server_name", validUtf8(config().agent.server_name)},
        {"level", severityName(incident.level)},
        {"time", nowIso8601()},
        {"current", validUtf8(incident.current_value)},
        {"check_name", validUtf8(incident.check_name)},
        {"first_seen_at", validUtf8(incident.first_seen_at)},
        {"last_seen_at", validUtf8(incident.last_seen_at)},
        {"incident_status", incidentStatusName(incident.status)},
    };
    payload["buttons"] = telegram.alert_ack_enabled ? actionButtons() : json::array();
    // No "diagnostic" member means that the incident had no event text; an empty object there can
    // mean that the text was not JSON.
    if (!incident.check_event_payload.empty()) payload["diagnostic"] = diagnosticFrom(incident.check_event_payload);
    return payload;
}

}  // namespace kelvo_monitoring
