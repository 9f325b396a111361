#include "agent/notification_delivery.h"

#include <charconv>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <vector>

#include "agent/alert_card_keys.h"
#include "agent/alert_queueing.h"
#include "agent/daemon_support.h"
#include "agent/delivery_gate.h"
#include "agent/load_grouping.h"
#include "agent/report_format.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/stop_signal.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"  // compactJson

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

constexpr std::int32_t kRowsPerPass = 50;
// The card state that counts the unconfirmed answers to the card's rows since its last readable
// success or hold: a card's rows (its reminders beside it) share the bound.
constexpr const char* kCardUnconfirmedField = "unconfirmed_answers";
// A card that would be held this many times in a row (kCardHoldsInARowField) is given up: a peer
// that never confirms it keeps neither its rows nor its incident; the card keeps what it paid for
// and the message it was delivered as.
constexpr std::int32_t kHoldsBeforeGivingUp = 3;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Errors that the same row meets on every attempt: retrying it only holds back every newer row.
bool isPermanentFailure(const std::string& error) {
    return startsWith(error, "unknown telegram notification kind") || error == "telegram message_id is empty" ||
           contains(error, "telegram alert updates require telegram.transport=bot");
}

bool isCard(const std::string& kind) { return kind == "alert" || kind == "alert_update"; }

// The card a card row shows, as its state is kept: telegram_card_key, else external_incident_id.
std::string cardKeyOf(const json& payload) {
    std::string key = jsonFieldAsString(payload, "telegram_card_key", "");
    if (key.empty()) key = jsonFieldAsString(payload, "external_incident_id", "");
    return key;
}

// A Bot API refusal that no retry can cure: HTTP 400. (The edit's "message is not modified" counts
// as done and its "message to edit not found" / "message can't be edited" were sent anew before.)
bool isBotRefusal(const AgentConfig& config, const TelegramDeliveryResult& result) {
    return isBotTransport(config.telegram) && result.transport.status == 400;
}

// The card whose text was refused for good: the queue does not offer the same text again soon.
void recordCardRefusal(StateStore& store, const json& payload, const std::string& reason) {
    const std::string key = cardKeyOf(payload);
    if (key.empty()) return;
    store.setState(cardStateKey(key, "refused_text_hash"), jsonFieldAsString(payload, "telegram_text_hash", ""));
    store.setState(cardStateKey(key, "refused_at"), nowIso8601());
    store.setState(cardStateKey(key, "refused_reason"), reason);
    store.setState(cardStateKey(key, "refused_state"), cardIncidentState(payload));
}

std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

// The reason a pending daily report may no longer go out, or empty.
std::string dailyExpiryReason(const AgentConfig& config, const std::string& localDate) {
    const std::tm local = localNow();
    const std::string today = localDateText(local);
    if (!localDate.empty() && localDate != today) {
        return "daily report expired: queued for " + localDate + ", today is " + today;
    }
    const DailyReportWindow window = dailyReportWindow(config, local);
    if (window.valid && window.window_passed) {
        return "daily report expired: send window closed at " + minuteOfDayText(window.end_minute);
    }
    return "";
}

void recordCardState(StateStore& store, const json& payload, const TelegramDeliveryResult& result) {
    if (payload.contains("track_message_id") && payload.at("track_message_id").is_boolean() &&
        !payload.at("track_message_id").get<bool>()) {
        return;
    }
    const std::string key = cardKeyOf(payload);
    if (key.empty()) return;
    if (!result.send_id.empty()) {
        store.setState(cardStateKey(key, "send_id"), result.send_id);
        store.setState(cardStateKey(key, "message_id"),
                       result.telegram_message_id.empty() ? result.send_id : result.telegram_message_id);
        const std::string incidentId = jsonFieldAsString(payload, "external_incident_id", "");
        if (!incidentId.empty() && !startsWith(incidentId, "incident:") && !startsWith(incidentId, "server_load:")) {
            store.setState("telegram.incident." + incidentId + ".message_id", result.send_id);
        }
    }
    if (!result.telegram_message_id.empty()) {
        store.setState(cardStateKey(key, "telegram_message_id"), result.telegram_message_id);
    }
    const json vars = payload.contains("template_vars") ? payload.at("template_vars") : json::object();
    store.setState(cardStateKey(key, "last_edit_at"), nowIso8601());
    store.setState(cardStateKey(key, "last_text_hash"), jsonFieldAsString(payload, "telegram_text_hash", ""));
    store.setState(cardStateKey(key, "last_level"), jsonFieldAsString(vars, "level", ""));
    store.setState(cardStateKey(key, "last_status"), jsonFieldAsString(vars, "incident_status", ""));
    store.setState(cardStateKey(key, "last_top_signature"), topProcessSignature(payload));
    store.setState(cardStateKey(key, "last_value"), fixedText(4, loadGroupCurrentValue(payload)));
}

TelegramDeliveryResult sendRow(const TelegramClient& client, const std::string& kind, json& payload,
                               bool& fallback) {
    if (kind == "alert") return client.deliverAlert(payload);
    if (kind == "alert_update") {
        TelegramDeliveryResult result =
            client.editAlertMessage(jsonFieldAsString(payload, "message_id", ""), payload);
        if (!result.ok && !result.transport.unconfirmed &&
            (contains(result.error, "message to edit not found") ||
             contains(result.error, "message can't be edited"))) {
            fallback = true;
            result = client.deliverAlert(payload);
        }
        return result;
    }
    if (kind == "alert_reply") {
        return client.replyToAlert(jsonFieldAsString(payload, "send_id", ""), jsonFieldAsString(payload, "text", ""),
                                   jsonFieldAsString(payload, "idempotency_key", ""), payload);
    }
    if (kind == "message") {
        return client.sendTextMessage(jsonFieldAsString(payload, "text", ""), payload,
                                      jsonFieldAsString(payload, "idempotency_key", ""));
    }
    TelegramDeliveryResult result;
    result.error = "unknown telegram notification kind: " + kind;
    return result;
}

// The unconfirmed answers a row has had so far (its payload's count; 0 when it has none).
std::int32_t unconfirmedAnswers(const json& payload) { return jsonFieldCount(payload, kUnreadableAnswersMember); }

// A count the card `key` keeps in its state `field` (0 when it has none).
std::int32_t cardCount(StateStore& store, const std::string& key, const char* field) {
    const std::string text = store.getState(cardStateKey(key, field), "");
    std::int32_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size() && count > 0 ? count : 0;
}

// Empties the fields of the card `key`'s state that hold something.
void clearCardFields(StateStore& store, const std::string& key, std::initializer_list<const char*> fields) {
    if (key.empty()) return;
    for (const char* field : fields) {
        const std::string stateKey = cardStateKey(key, field);
        if (!store.getState(stateKey, "").empty()) store.setState(stateKey, "");
    }
}

// A readable success of a card: its hold, if any, is over, and its counts start again.
void endCardHold(StateStore& store, const std::string& key) {
    clearCardFields(store, key, {kCardHeldUntilField, kCardUnconfirmedField, kCardHoldsInARowField});
}

void expireRow(StateStore& store, const NotificationQueueItem& row, const std::string& action,
               const std::string& reason, json details, const char* logPrefix, const std::string& logSuffix = "") {
    store.expireNotification(row.id, reason);
    details["error"] = reason;
    writeJournal(store, "telegram", action, "expired", reason, details);
    logMessage(LogLevel::Warn, std::string(logPrefix) + reason + logSuffix);
}

// The third unconfirmed attempt of the card `key` (row `row`, which `payload` shows as the attempt
// left it): the card is held for kCardHoldSec, counted from now rounded up. Its row waits out the
// hold in a row of its own, as the attempt left it (what it paid, its idempotency key): later states
// bring that row up to date, and it goes out when the hold ends even if no later state comes (a
// resolution already in it). Held for the kHoldsBeforeGivingUp-th time in a row, the card is given
// up instead: every pending row of it expires and its counts start again, but for this last hold,
// which the rows a later state of the card queues wait out. The give-up ends the card's attempts,
// not what it holds: the receipt its rows carried is kept for its next new row (keepUnqueuedReceipt)
// and its delivery (send_id, message_id, last_edit_at) stays, so that the incident's next state
// pays nothing again and edits the card the peer took instead of sending a second one.
void holdCard(StateStore& store, const NotificationQueueItem& row, const std::string& action, const std::string& key,
              const json& payload, const std::string& reason, json details) {
    const std::string until = iso8601FromEpochSeconds(nowSecondsRoundedUp() + kCardHoldSec);
    const std::string heldLog = "; card held until " + until;
    details["held_until"] = until;
    const std::int32_t holds = cardCount(store, key, kCardHoldsInARowField) + 1;
    if (holds < kHoldsBeforeGivingUp) {
        json waiting = payload;
        waiting.erase(kUnreadableAnswersMember);
        store.enqueueNotification(row.kind, compactJson(waiting));
        store.setState(cardStateKey(key, kCardHeldUntilField), until);
        store.setState(cardStateKey(key, kCardUnconfirmedField), "");
        store.setState(cardStateKey(key, kCardHoldsInARowField), std::to_string(holds));
        expireRow(store, row, action, reason, details, "telegram notification expired: ", heldLog);
        return;
    }
    const std::string message =
        reason + "; card " + key + " given up after " + std::to_string(holds) + " holds in a row";
    json expired = json::array({row.id});
    bool receiptKept = keepUnqueuedReceipt(store, key, payload);
    store.expireNotification(row.id, message);
    for (const NotificationQueueItem& other : store.listPendingCardNotifications(key)) {
        if (!receiptKept) receiptKept = keepUnqueuedReceipt(store, key, readBoundedJsonOrDiscarded(other.payload));
        store.expireNotification(other.id, message);
        expired.push_back(other.id);
    }
    clearCardFields(store, key, {kCardUnconfirmedField, kCardHoldsInARowField});
    store.setState(cardStateKey(key, kCardHeldUntilField), until);
    details["card_key"] = key;
    details["given_up"] = true;
    details["holds_in_a_row"] = holds;
    details["expired_notification_ids"] = expired;
    details["error"] = message;
    writeJournal(store, "telegram", action, "expired", message, details);
    logMessage(LogLevel::Warn, "telegram notification expired: " + message + heldLog);
}

// The daily report whose row met its last unconfirmed answer, or was refused for good: that day's
// report is not queued again, so a peer that answers badly gets its copies of one row, a peer that
// refuses it gets one, and either is paid for once. `after` says why ("after 3 unconfirmed
// answers"); the status view shows it.
void giveUpDailyReport(StateStore& store, const NotificationQueueItem& row, const json& payload,
                       const std::string& after, const std::string& error) {
    const std::string localDate = jsonFieldAsString(payload, "local_date", "");
    if (!localDate.empty()) {
        store.setState(kDailyReportGivenUpKey, localDate);
        store.setState(kDailyReportGivenUpReasonKey, "daily report given up " + after);
    }
    const std::string message = "daily report" + (localDate.empty() ? "" : " for " + localDate) + " given up " + after;
    writeJournal(store, "telegram", "daily_report", "given_up", message,
                 {{"notification_id", row.id}, {"local_date", localDate}, {"error", error}});
    logMessage(LogLevel::Warn, "telegram " + message + ": no other copy goes out today");
}

// A row refused for good (a request that can never be made, a Bot API refusal): expired at once;
// a daily report's row gives up that day's report.
void expireRefusedRow(StateStore& store, const NotificationQueueItem& row, bool daily, const std::string& action,
                      const std::string& error, const json& details, const char* logPrefix, const json& payload) {
    StoreTransaction transaction(store);
    expireRow(store, row, action, error, details, logPrefix);
    if (daily) giveUpDailyReport(store, row, payload, kDailyReportRefusedText, error);
    transaction.commit();
}

void deliverRow(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                const AgentConfig& config, const NotificationQueueItem& row, DeliveryGate& gate) {
    TelegramDeliveryResult result;
    json payload;
    bool parsed = true;
    try {
        payload = readBoundedJson(row.payload);
    } catch (const std::exception& error) {
        parsed = false;
        result.error = error.what();
    }
    const bool daily = parsed && isDailyReportMessage(row.kind, payload);
    const std::string action = daily ? "daily_report" : row.kind;
    const std::string incidentId =
        payload.is_object() && payload.contains("external_incident_id") && payload.at("external_incident_id").is_string()
            ? payload.at("external_incident_id").get<std::string>()
            : "";
    json details = {{"notification_id", row.id}, {"kind", row.kind}, {"attempt_count", row.attempt_count}};
    if (!incidentId.empty()) details["incident_id"] = incidentId;

    if (daily) {
        const std::string localDate = jsonFieldAsString(payload, "local_date", "");
        details["local_date"] = localDate;
        if (config.reports.daily.enabled) {
            const std::string reason = dailyExpiryReason(config, localDate);
            if (!reason.empty()) {
                expireRow(store, row, action, reason, details, "telegram daily report expired: ");
                return;
            }
        }
    }

    // A card held earlier in this pass (by its other row) waits with the rest of its rows, untried.
    if (parsed && isCard(row.kind) && store.cardHeld(cardKeyOf(payload))) return;

    bool fallback = false;
    const json stored = payload;
    if (parsed) {
        try {
            result = sendRow(client, row.kind, payload, fallback);
        } catch (const std::exception& error) {
            result = TelegramDeliveryResult{};
            result.error = error.what();
        }
    }

    if (!result.ok) {
        // A payload that is not JSON or a request that can never be made is given up at once.
        if (!parsed || isPermanentFailure(result.error)) {
            expireRefusedRow(store, row, daily, action, result.error, details, "telegram notification expired: ",
                             stored);
            return;
        }
        details["http_status"] = result.transport.status;
        if (isBotRefusal(config, result)) {
            if (isCard(row.kind)) recordCardRefusal(store, payload, result.error);
            expireRefusedRow(store, row, daily, action, result.error, details, "telegram notification refused: ",
                             stored);
            return;
        }
        if (result.transport.unconfirmed) {
            details["reply_unreadable"] = true;
            const std::string key = isCard(row.kind) ? cardKeyOf(stored) : "";
            // A card's rows count by the card, so that a count its readable success or hold ended
            // stays ended in every row of it.
            const std::int32_t unconfirmed =
                (key.empty() ? unconfirmedAnswers(stored) : cardCount(store, key, kCardUnconfirmedField)) + 1;
            if (unconfirmed >= kUnconfirmedAnswersPerRow) {
                StoreTransaction transaction(store);
                const std::string reason =
                    std::to_string(unconfirmed) + " unreadable answers, the last: " + result.error;
                if (key.empty()) {
                    expireRow(store, row, action, reason, details, "telegram notification expired: ");
                } else {
                    holdCard(store, row, action, key, payload, reason, details);
                }
                if (daily) {
                    giveUpDailyReport(store, row, stored, "after " + std::to_string(unconfirmed) + " unconfirmed answers",
                                      result.error);
                }
                transaction.commit();
                return;
            }
            payload[kUnreadableAnswersMember] = unconfirmed;
            if (!key.empty()) store.setState(cardStateKey(key, kCardUnconfirmedField), std::to_string(unconfirmed));
        }
        // What the attempt paid for stays with the row, so that the retry does not pay again.
        if (payload != stored) store.updateNotificationPayload(row.id, compactJson(payload));
        store.recordNotificationFailure(row.id, result.error);
        details["error"] = result.error;
        std::string logLine = "telegram notification failed: " + result.error;
        if (noteDeliveryTransport(store, gate, result.transport)) {
            // Journalled here once: the rows behind it wait without an entry of their own.
            details["peer_paused"] = true;
            if (const std::int64_t wait = keptRetryAfterSec(result.transport); wait > 0) {
                details["retry_after_sec"] = wait;
                logLine += "; deliveries wait " + std::to_string(wait) + " s";
            } else {
                logLine += "; deliveries wait for the next pass";
            }
        }
        history.append("telegram_notification_failed",
                       {{"incident_id", incidentId}, {"kind", row.kind}, {"error", result.error}});
        writeJournal(store, "telegram", action, "failed", result.error, details);
        logMessage(LogLevel::Warn, logLine);
        return;
    }

    store.markNotificationSent(row.id);
    details["send_id"] = result.send_id;
    details["telegram_status"] = result.status;
    details["payment_status"] = result.payment_status;
    if (isCard(row.kind)) {
        endCardHold(store, cardKeyOf(payload));
        recordCardState(store, payload, result);
    }
    if (row.kind == "alert_update" && fallback) details["fallback_new_message"] = true;
    if (daily) {
        const std::string localDate = jsonFieldAsString(payload, "local_date", "");
        if (!localDate.empty()) {
            store.setState("reports.daily.last_sent_date", localDate);
            logMessage(LogLevel::Info, "daily telegram report sent for " + localDate);
        }
    }
    history.append("telegram_notification_sent", {{"incident_id", incidentId},
                                                  {"kind", row.kind},
                                                  {"send_id", result.send_id},
                                                  {"action_buttons", result.action_buttons}});
    writeJournal(store, "telegram", action, "sent", row.kind + " sent", details);
}

}  // namespace

bool isDailyReportMessage(const std::string& kind, const json& payload) {
    return kind == "message" && payload.is_object() && jsonFieldAsString(payload, "report", "") == "daily";
}

void deliverNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                          const AgentConfig& config, DeliveryGate& gate) {
    // The client answers "sent" without a request while it is not ready: the rows must wait.
    if (!client.isReady() || client.peerUnreachable() || !deliveryPeerOpen(store, gate)) return;
    store.limitCardHolds();
    for (const NotificationQueueItem& row :
         store.listPendingNotifications(kRowsPerPass, /*cardsFirst=*/true, /*skipHeldCards=*/true)) {
        if (stopRequested()) return;  // the rows left wait for the next start
        if (gate.closed) break;       // the rest waits for the next iteration, its attempts uncounted
        deliverRow(store, client, history, config, row, gate);
    }
}

void deliverNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                          const AgentConfig& config) {
    DeliveryGate gate;
    deliverNotifications(store, client, history, config, gate);
}

}  // namespace kelvo_monitoring
