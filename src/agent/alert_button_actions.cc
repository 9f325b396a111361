#include "agent/alert_button_actions.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/alert_queueing.h"
#include "agent/daemon_support.h"
#include "foundation/logger.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

const std::map<std::string, IncidentStatus>& statusActions() {
    static const std::map<std::string, IncidentStatus> actions = {
        {"acknowledge", IncidentStatus::Acknowledged}, {"investigate", IncidentStatus::Investigating},
        {"mute", IncidentStatus::Muted},               {"snooze", IncidentStatus::Snoozed},
        {"resolve", IncidentStatus::Resolved},
    };
    return actions;
}

std::string actionIncidentId(const AlertAction& action) {
    return action.external_incident_id.empty() ? action.external_alert_id : action.external_incident_id;
}

// The stored last poll time; nothing when empty or not a decimal number, so that a damaged value
// polls at once instead of failing every iteration.
std::optional<std::int64_t> lastPollMicros(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

bool pollIsDue(StateStore& store, const AgentConfig& config) {
    const std::int64_t interval = parseDurationSeconds(config.telegram.poll_interval, 15);
    if (interval <= 0) return true;
    const std::optional<std::int64_t> last = lastPollMicros(store.getState("telegram.actions.last_poll_at", ""));
    if (!last) return true;
    const std::int64_t now = nowMicros();
    return now < *last || now - *last >= interval * 1000000;
}

void applyStatusChange(StateStore& store, TelegramClient& client, IncidentEngine& engine, const AgentConfig& config,
                       const AlertAction& action, const std::string& id, IncidentStatus status) {
    const std::vector<Incident> incidents = listLoadIncidents(store, id);
    if (incidents.empty()) {
        queueTextReply(store, config,
                       "Kelvo Monitoring\nНе удалось обновить статус инцидента.\nИнцидент: " + id +
                           "\nПричина: incident not found");
        return;
    }
    int changed = 0;
    std::string firstChanged;
    for (const Incident& incident : incidents) {
        try {
            engine.changeIncidentStatus(incident.id, status, "telegram:" + action.id);
        } catch (const std::exception& error) {
            logMessage(LogLevel::Warn, "cannot apply telegram action " + action.id + ": " + error.what());
            continue;
        }
        if (changed++ == 0) firstChanged = incident.id;
    }
    if (changed > 0) {
        if (const std::optional<Incident> refreshed = store.findIncident(firstChanged)) {
            enqueueIncidentAlert(store, client, config, *refreshed);
        }
    }
    queueTextReply(store, config,
                   "Kelvo Monitoring\nСтатус обновлён: " + incidentStatusName(status) +
                       "\nИнцидентов: " + std::to_string(changed));
}

std::string diagnosticSnapshot(StateStore& store, const std::string& incidentId) {
    for (const IncidentEvent& event : store.listIncidentEvents(incidentId, 20)) {
        const json payload = json::parse(event.payload, nullptr, false);
        if (payload.is_object() && payload.contains("diagnostic_snapshot")) {
            return compactJson(payload.at("diagnostic_snapshot"));
        }
    }
    return "";
}

void applyDetails(StateStore& store, TelegramClient& client, const AgentConfig& config, const AlertAction& action,
                  const std::string& id) {
    const std::vector<Incident> incidents = listLoadIncidents(store, id);
    if (incidents.empty()) {
        queueTextReply(store, config,
                       "Kelvo Monitoring\nПодробности недоступны: инцидент не найден в локальной базе.\nИнцидент: " +
                           id + "\nЕсли это telegram test, это нормально: тестовое сообщение не создаёт реальный "
                                "incident.");
        return;
    }
    Incident copy = incidents.front();
    copy.check_event_payload = diagnosticSnapshot(store, copy.id);
    json payload = isLoadCardKey(id) ? composeIncidentAlert(store, client, config, copy)
                                     : client.buildAlertPayload(copy);
    payload["template_vars"]["detail_mode"] = "verbose";
    const std::string cardKey = payload.contains("telegram_card_key")
                                    ? payload.at("telegram_card_key").get<std::string>()
                                    : alertCardKey(config, copy);
    const std::string field = config.telegram.transport == "service" ? "send_id" : "message_id";
    const std::string target = store.getState(cardStateKey(cardKey, field), "");
    if (target.empty()) {
        writeJournal(store, "telegram", "alert_reply", "failed", "telegram details reply skipped: send_id is missing",
                     {{"incident_id", id}, {"card_key", cardKey}, {"telegram_action_id", action.id}});
        logMessage(LogLevel::Warn, "telegram details reply skipped: send_id is missing for " + id);
        return;
    }
    const std::string external = payload.contains("external_incident_id")
                                     ? jsonFieldAsString(payload, "external_incident_id", id)
                                     : id;
    json reply = {{"send_id", target},
                  {"text", client.renderBotAlertText(payload)},
                  {"idempotency_key", config.telegram.project_id + ":incident:" + external + ":details:" + action.id},
                  {"external_incident_id", external},
                  {"created_at", nowIso8601()}};
    if (!payTelegramTemplate(store, client, config, reply, "server_alert_basic", "alert_reply")) return;
    store.enqueueNotification("alert_reply", compactJson(reply));
    writeJournal(store, "telegram", "alert_reply", "queued", "telegram details reply queued",
                 {{"incident_id", id}, {"card_key", cardKey}, {"send_id", target}});
}

json actionPayloadText(const AlertAction& action) { return action.payload; }

}  // namespace

void queueTextReply(StateStore& store, const AgentConfig& config, const std::string& text) {
    if (!config.telegram.enabled || !isBotTransport(config.telegram)) return;
    store.enqueueNotification("message", compactJson({{"created_at", nowIso8601()}, {"text", text}}));
}

void pollTelegramActions(StateStore& store, TelegramClient& client, IncidentEngine& engine,
                         QueueingKvlHistoryWriter& history, const AgentConfig& config) {
    if (!client.isReady()) return;
    if (!pollIsDue(store, config)) return;
    const std::string cursor = store.getState("telegram.actions.cursor", "");
    std::vector<AlertAction> actions;
    std::string nextCursor;
    std::string error;
    if (!client.pollAlertActions(cursor, actions, nextCursor, &error)) {
        logMessage(LogLevel::Warn, "telegram action polling failed: " + error);
        return;
    }
    store.setState("telegram.actions.last_poll_at", std::to_string(nowMicros()));
    if (actions.empty()) {
        if (!nextCursor.empty()) store.setState("telegram.actions.cursor", nextCursor);
        return;
    }

    std::vector<std::string> acknowledged;
    for (const AlertAction& action : actions) {
        const std::string id = actionIncidentId(action);
        history.append("telegram_action_received", {{"incident_id", id},
                                                    {"telegram_action_id", action.id},
                                                    {"action", action.action},
                                                    {"payload", actionPayloadText(action)},
                                                    {"telegram_user_id", action.telegram_user_id}});
        if (!alertActionFromTrustedChat(config, action)) {
            logMessage(LogLevel::Warn, "telegram action " + action.id + " ignored: pressed outside the configured chat");
        } else if (const auto status = statusActions().find(action.action); status != statusActions().end()) {
            applyStatusChange(store, client, engine, config, action, id, status->second);
        } else if (action.action == "details") {
            applyDetails(store, client, config, action, id);
        }
        acknowledged.push_back(action.id);
    }

    const std::string kept = nextCursor.empty() ? actions.back().id : nextCursor;
    if (client.ackAlertActions(acknowledged, &error)) {
        store.setState("telegram.actions.cursor", kept);
        return;
    }
    logMessage(LogLevel::Warn, "telegram action ack failed: " + error);
    if (isBotTransport(config.telegram)) store.setState("telegram.actions.cursor", kept);
}

}  // namespace kelvo_monitoring
