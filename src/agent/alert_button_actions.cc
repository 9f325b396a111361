/*
 * Fetches a batch of Telegram button presses when a poll is due and turns them into history
 * events, status changes and details replies. pollTelegramActions drives the work: it passes the
 * readiness, gate and interval checks, fetches the batch, then takes the presses in order and
 * hands them to applyStatusChange or applyDetails. Both share one PollReplies object, which bounds
 * the replies of the batch. Presses are acknowledged together at the end, and only after that
 * attempt does the cursor move for a batch that held presses, so an exception halfway leaves it
 * where it was.
 */
#include "agent/alert_button_actions.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/alert_queueing.h"
#include "agent/button_targets.h"
#include "agent/daemon_support.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/names.h"
#include "foundation/peer_text.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Maps a button's action text to the status it sets. "details" is absent on purpose of the lookup
// in pollTelegramActions, which tests for it separately; a text found in neither place is recorded
// and acknowledged without effect.
const std::map<std::string, IncidentStatus>& statusActions() {
    static const std::map<std::string, IncidentStatus> actions = {
        {"acknowledge", IncidentStatus::Acknowledged}, {"investigate", IncidentStatus::Investigating},
        {"mute", IncidentStatus::Muted},               {"snooze", IncidentStatus::Snoozed},
        {"resolve", IncidentStatus::Resolved},
    };
    return actions;
}

// Bounds replies, not status changes: with 60 different status presses in one poll all 60 are
// applied, but only the first 50 are answered and 10 are counted as dropped.
constexpr int kRepliesPerPoll = 50;

// The replies of one poll: at most one press per chat, target and action is applied, and at most
// kRepliesPerPoll replies are queued; what was left out is logged once at the end of the poll.
struct PollReplies {
    std::set<std::string> pressed;
    int queued = 0;
    int repeated = 0;
    int dropped = 0;

    // False for a press already seen in this poll.
    bool firstPress(const AlertAction& action, const std::string& target) {
        // insert().second is true only for a new key. The chat is part of the key, so a press from
        // another chat cannot use up the one from the configured chat. The newlines keep the three
        // parts apart.
        return pressed.insert(action.chat_id + '\n' + target + '\n' + action.action).second;
    }
    // True (and the reply counted as dropped) when this poll's replies are all queued.
    bool spent() {
        // Not a plain query: at the limit each call adds one to dropped, so it must be called once
        // per reply that is being given up.
        if (queued < kRepliesPerPoll) return false;
        ++dropped;
        return true;
    }
};

void queueReply(StateStore& store, const AgentConfig& config, PollReplies& replies, const std::string& text) {
    if (replies.spent()) return;
    queueTextReply(store, config, text);
    ++replies.queued;
}

// The incident id wins, and the alert id stands in only when it is empty. The result is the raw
// target, before resolveButtonTarget has seen it.
std::string actionIncidentId(const AlertAction& action) {
    return action.external_incident_id.empty() ? action.external_alert_id : action.external_incident_id;
}

// The stored last poll time; nothing when empty or not a decimal number, so that a damaged value
// polls at once instead of failing every iteration.
std::optional<std::int64_t> lastPollMicros(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise make a good value look out of range.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The three tests reject text with no digits at the start, text with something after the
    // number ("17x" stops at the x) and a number too large for long long.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

bool pollIsDue(StateStore& store, const AgentConfig& config) {
    const std::int64_t interval = parseDurationSeconds(config.telegram.poll_interval, 15);
    // A zero or negative interval switches the waiting off, so every pass may poll.
    if (interval <= 0) return true;
    const std::optional<std::int64_t> last = lastPollMicros(store.getState("telegram.actions.last_poll_at", ""));
    if (!last) return true;
    const std::int64_t now = nowMicros();
    // Times are in microseconds and the interval in seconds: with 15 seconds and a last poll at
    // 100000000, the next is due from 115000000. A stored time ahead of the clock counts as due,
    // otherwise a clock set back would stop polling until it caught up.
    return now < *last || now - *last >= interval * 1000000;
}

// Changes every incident behind the button, then offers one card and queues one reply for the
// whole press, however many incidents changed.
void applyStatusChange(StateStore& store, TelegramClient& client, IncidentEngine& engine, const AgentConfig& config,
                       const AlertAction& action, const std::string& id, IncidentStatus status,
                       PollReplies& replies) {
    const std::vector<Incident> incidents = buttonTargetIncidents(store, config, id);
    if (incidents.empty()) {
        // The id came in with the press, so it is escaped before it goes into the message text.
        queueReply(store, config, replies,
                   "Kelvo Monitoring\nНе удалось обновить статус инцидента.\nИнцидент: " + escapeHtml(id) +
                       "\nПричина: incident not found");
        return;
    }
    int changed = 0;
    std::string firstChanged;
    for (const Incident& incident : incidents) {
        // The try block sits inside the loop so that one incident the engine refuses does not keep
        // the others from changing. With three incidents and one failure, changed ends at 2 and
        // the reply reports 2.
        try {
            engine.changeIncidentStatus(incident.id, status, "telegram:" + action.id);
        } catch (const std::exception& error) {
            logMessage(LogLevel::Warn, "cannot apply telegram action " + peerText(action.id) + ": " + error.what());
            continue;
        }
        if (changed++ == 0) firstChanged = incident.id;
    }
    if (changed > 0) {
        // Read again from the store, because the copies in incidents were taken before the change
        // and still hold the old status. One incident is enough to offer a grouped card, as its
        // payload is composed from the whole group.
        if (const std::optional<Incident> refreshed = store.findIncident(firstChanged)) {
            enqueueIncidentAlert(store, client, config, *refreshed, /*mayPay=*/true, CardOffer::Press);
        }
    }
    queueReply(store, config, replies,
               "Kelvo Monitoring\nСтатус обновлён: " + incidentStatusName(status) +
                   "\nИнцидентов: " + std::to_string(changed));
}

std::string diagnosticSnapshot(StateStore& store, const std::string& incidentId) {
    // The first event that carries a snapshot wins, so the result depends on the order of
    // listIncidentEvents. A payload that is not a JSON object is passed over, and an empty string
    // means none of the 20 had a snapshot.
    for (const IncidentEvent& event : store.listIncidentEvents(incidentId, 20)) {
        const json payload = readBoundedJsonOrDiscarded(event.payload);
        if (payload.is_object() && payload.contains("diagnostic_snapshot")) {
            return compactJson(payload.at("diagnostic_snapshot"));
        }
    }
    return "";
}

void applyDetails(StateStore& store, TelegramClient& client, const AgentConfig& config, const AlertAction& action,
                  const std::string& id, PollReplies& replies) {
    // Checked before any lookup or payment, so a details press beyond the limit costs nothing. A
    // status press differs: it still takes effect and loses only its reply.
    if (replies.spent()) return;
    const std::vector<Incident> incidents = buttonTargetIncidents(store, config, id);
    if (incidents.empty()) {
        queueReply(store, config, replies,
                   "Kelvo Monitoring\nПодробности недоступны: инцидент не найден в локальной базе.\nИнцидент: " +
                       escapeHtml(id) +
                       "\nЕсли это telegram test, это нормально: тестовое сообщение не создаёт реальный incident.");
        return;
    }
    Incident copy = incidents.front();
    // Works on a copy, so the snapshot replaces check_event_payload for this reply only and
    // nothing is written back to the store.
    copy.check_event_payload = diagnosticSnapshot(store, copy.id);
    // The button's own target decides the form: a load card key gets the composed payload, which
    // covers the group when grouping is on, and any other id gets the payload of the single
    // incident.
    json payload = isLoadCardKey(id) ? composeIncidentAlert(store, client, config, copy)
                                     : client.buildAlertPayload(copy);
    payload["template_vars"]["detail_mode"] = "verbose";
    // composeIncidentAlert has already set the key of the card it describes. Without one in the
    // payload the key is worked out from the incident.
    const std::string cardKey = payload.contains("telegram_card_key")
                                    ? payload.at("telegram_card_key").get<std::string>()
                                    : alertCardKey(config, copy);
    // The reply needs the identifier of the card already sent, which is kept under a different
    // field for each transport. Either one travels as "send_id" in the queued reply below.
    const std::string field = config.telegram.transport == "service" ? "send_id" : "message_id";
    const std::string target = store.getState(cardStateKey(cardKey, field), "");
    // Without the identifier there is no card to reply under, so the press ends here with a
    // journal entry, before any payment is made.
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
    // Payment must succeed before the row is queued. On failure nothing is queued and the press
    // does not count towards the poll's replies.
    if (!payTelegramTemplate(store, client, config, reply, "server_alert_basic", "alert_reply")) return;
    store.enqueueNotification("alert_reply", compactJson(reply));
    ++replies.queued;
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
                         QueueingKvlHistoryWriter& history, const AgentConfig& config, DeliveryGate& gate) {
    // A peer that did not answer earlier in this pass is not polled again in it; the Bot API's wait
    // after a 429 holds for getUpdates as for the deliveries.
    const bool bot = isBotTransport(config.telegram);
    // The checks run before any state is read for the poll, and none of them touches last_poll_at,
    // so a skipped pass does not start a new interval.
    if (!client.isReady() || client.peerUnreachable()) return;
    if (bot && !deliveryPeerOpen(store, gate)) return;
    if (!pollIsDue(store, config)) return;
    const std::string cursor = store.getState("telegram.actions.cursor", "");
    std::vector<AlertAction> actions;
    std::string nextCursor;
    std::string error;
    HttpExchange exchange;
    if (!client.pollAlertActions(cursor, actions, nextCursor, &error, &exchange)) {
        // Only the Bot API transport shares its peer with deliveries, so only there does a failed
        // call report to the gate.
        if (bot) noteDeliveryTransport(store, gate, exchange);
        logMessage(LogLevel::Warn, "telegram action polling failed: " + error);
        return;
    }
    // Stored only after a successful poll, so a failed one may be tried again without waiting out
    // the interval. It is also stored before the presses are applied, so an exception below still
    // leaves the interval in force.
    store.setState("telegram.actions.last_poll_at", std::to_string(nowMicros()));
    if (actions.empty()) {
        if (!nextCursor.empty()) store.setState("telegram.actions.cursor", nextCursor);
        return;
    }

    std::vector<std::string> acknowledged;
    PollReplies replies;
    for (const AlertAction& action : actions) {
        // Added before any check, so that ignored, repeated and unknown presses are acknowledged
        // too.
        acknowledged.push_back(action.id);
        if (!action.ignored_reason.empty()) {
            logMessage(LogLevel::Warn, "telegram action " + peerText(action.id) + " ignored: " + action.ignored_reason);
            continue;
        }
        const std::string target = actionIncidentId(action);
        // The comparison uses the raw target, before it is resolved, and comes before the history
        // write, so a repeated press leaves no event of its own.
        if (!replies.firstPress(action, target)) {
            ++replies.repeated;
            continue;
        }
        const bool trusted = alertActionFromTrustedChat(config, action);
        // A press from outside the configured chat is recorded with the id exactly as it was sent,
        // without a lookup.
        const std::string id = trusted ? resolveButtonTarget(store, config, target) : target;
        // Recorded before the press is applied, so the event exists even if applying it throws.
        history.append("telegram_action_received", {{"incident_id", id},
                                                    {"telegram_action_id", action.id},
                                                    {"action", action.action},
                                                    {"payload", actionPayloadText(action)},
                                                    {"telegram_user_id", action.telegram_user_id}});
        if (!trusted) {
            logMessage(LogLevel::Warn, "telegram action " + peerText(action.id) +
                                           " ignored: pressed outside the configured chat");
        } else if (const auto status = statusActions().find(action.action); status != statusActions().end()) {
            applyStatusChange(store, client, engine, config, action, id, status->second, replies);
        } else if (action.action == "details") {
            applyDetails(store, client, config, action, id, replies);
        }
    }
    if (replies.repeated > 0)
        logMessage(LogLevel::Info, "telegram actions: " + std::to_string(replies.repeated) +
                                       " repeated presses in one poll acknowledged without effect");
    if (replies.dropped > 0)
        logMessage(LogLevel::Warn, "telegram actions: " + std::to_string(replies.dropped) +
                                       " replies not queued, at most " + std::to_string(kRepliesPerPoll) + " per poll");

    // Falls back to the last press handled when the peer gave no cursor. The early return for an
    // empty batch guarantees that back() has an element.
    const std::string kept = nextCursor.empty() ? actions.back().id : nextCursor;
    if (client.ackAlertActions(acknowledged, &error, &exchange)) {
        store.setState("telegram.actions.cursor", kept);
        return;
    }
    if (bot) noteDeliveryTransport(store, gate, exchange);
    logMessage(LogLevel::Warn, "telegram action ack failed: " + error);
    // On the Bot API transport the cursor moves although the acknowledgement failed, so presses
    // already applied are not fetched from the old cursor again. On the other transport it stays,
    // and the next poll starts from the same place.
    if (bot) store.setState("telegram.actions.cursor", kept);
}

void pollTelegramActions(StateStore& store, TelegramClient& client, IncidentEngine& engine,
                         QueueingKvlHistoryWriter& history, const AgentConfig& config) {
    // The gate lives for this one call, so what shuts it here does not carry over to the next call
    // through this object.
    DeliveryGate gate;
    pollTelegramActions(store, client, engine, history, config, gate);
}

}  // namespace kelvo_monitoring
