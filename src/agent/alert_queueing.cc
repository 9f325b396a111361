#include "agent/alert_queueing.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/daemon_support.h"
#include "agent/load_grouping.h"
#include "checks/check_helpers.h"
#include "foundation/json_reading.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

constexpr const char* kReceiptMembers[] = {"tx_hash", "payer_wallet_id", "payment_code", "payment", "payment_mode"};
// The template variables that make a queued row a reminder (composeRepeatAlert).
constexpr const char* kRepeatMembers[] = {"repeat", "repeat_key", "repeat_count"};
// How long a text that Telegram refused for good is not queued again for its card.
constexpr std::int64_t kRefusalBackOffSeconds = 3600;

void journalCard(StateStore& store, const std::string& action, const std::string& status,
                 const std::string& message, const std::string& key) {
    writeJournal(store, "telegram", action, status, message, {{"card_key", key}});
}

// The stored last_value as a number; nothing for an empty text or one that holds no number, so a
// damaged value never stops the card's updates.
std::optional<double> storedValue(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

// Copies a receipt kept from a payment whose row was never written into `payload`.
void restoreReceipt(StateStore& store, const std::string& key, json& payload) {
    const std::string kept = store.getState(cardStateKey(key, "unqueued_receipt"), "");
    if (kept.empty()) return;
    const json receipt = readBoundedJsonOrDiscarded(kept);
    if (!receipt.is_object()) return;
    for (const auto& [member, value] : receipt.items()) payload[member] = value;
}

json receiptOf(const json& payload) {
    json receipt = json::object();
    for (const char* member : kReceiptMembers) {
        if (payload.contains(member)) receipt[member] = payload.at(member);
    }
    return receipt;
}

// True (after one journal row per refusal) when Telegram refused this card for good less than an
// hour ago and `payload` (whose text hashes to `hash`) shows the same text or the same incident
// state: only a new status or level is worth another try before the hour is over, not the figures
// and the duration that every pass changes.
bool refusedRecently(StateStore& store, const std::string& key, const json& payload, const std::string& hash,
                     const std::string& action) {
    const std::string refusedHash = store.getState(cardStateKey(key, "refused_text_hash"), "");
    if (refusedHash.empty()) return false;
    const std::string refusedState = store.getState(cardStateKey(key, "refused_state"), "");
    if (refusedHash != hash && (refusedState.empty() || refusedState != cardIncidentState(payload))) return false;
    const std::string refusedAt = store.getState(cardStateKey(key, "refused_at"), "");
    const std::optional<std::int64_t> at = epochSecondsFromIso8601(refusedAt);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!at || *at > now || now - *at >= kRefusalBackOffSeconds) return false;
    if (store.getState(cardStateKey(key, "refused_skip_journaled"), "") != refusedAt) {
        journalCard(store, action, "skipped",
                    "telegram alert skipped: refused by telegram: " +
                        store.getState(cardStateKey(key, "refused_reason"), ""),
                    key);
        store.setState(cardStateKey(key, "refused_skip_journaled"), refusedAt);
    }
    return true;
}

// `latest` as the pending row `row` goes out: the row's own kind, Telegram message, idempotency
// key, count of unreadable answers, repeat members and payment receipt kept.
json pendingRowUpdate(const TelegramClient& client, const json& row, const json& latest) {
    json merged = latest;
    for (const char* member : kReceiptMembers) {
        merged.erase(member);
        if (row.contains(member)) merged[member] = row.at(member);
    }
    for (const char* member : {"message_id", "idempotency_key", kUnreadableAnswersMember}) {
        merged.erase(member);
        if (row.contains(member)) merged[member] = row.at(member);
    }
    const json rowVars = row.contains("template_vars") && row.at("template_vars").is_object() ? row.at("template_vars")
                                                                                                : json::object();
    if (!merged.contains("template_vars") || !merged.at("template_vars").is_object()) {
        merged["template_vars"] = json::object();
    }
    for (const char* member : kRepeatMembers) {
        if (rowVars.contains(member)) merged["template_vars"][member] = rowVars.at(member);
    }
    merged["telegram_text_hash"] = fnv1aHex(client.renderBotAlertText(merged));
    return merged;
}

// template_vars' incident_status is resolved or auto_resolved.
bool showsResolved(const json& payload) {
    const json vars = payload.contains("template_vars") ? payload.at("template_vars") : json::object();
    const std::string status = jsonFieldAsString(vars, "incident_status", "");
    return status == "resolved" || status == "auto_resolved";
}

// A reminder's row: its template_vars carry the repeat members.
bool isReminderRow(const json& payload) {
    return payload.is_object() && payload.contains("template_vars") && payload.at("template_vars").is_object() &&
           payload.at("template_vars").contains("repeat_key");
}

// The card's pending rows without the reminders that may no longer go out, which are expired (one
// journal row each): every reminder once `latest` shows the incident resolved, and every reminder
// of a held card beside a row of the card's own, which goes out alone when the hold ends.
std::vector<NotificationQueueItem> withoutSpentReminders(StateStore& store, const std::string& key, const json& latest,
                                                         std::vector<NotificationQueueItem> rows) {
    std::vector<bool> reminder;
    bool anyReminder = false;
    bool anyOwn = false;
    for (const NotificationQueueItem& row : rows) {
        reminder.push_back(isReminderRow(readBoundedJsonOrDiscarded(row.payload)));
        anyReminder = anyReminder || reminder.back();
        anyOwn = anyOwn || !reminder.back();
    }
    if (!anyReminder) return rows;
    const bool resolved = showsResolved(latest);
    if (!resolved && !(anyOwn && store.cardHeld(key))) return rows;
    const std::string reason = resolved ? "telegram reminder given up: the incident is resolved"
                                        : "telegram reminder folded into the held card's waiting row";
    std::vector<NotificationQueueItem> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!reminder[i]) {
            kept.push_back(std::move(rows[i]));
            continue;
        }
        store.expireNotification(rows[i].id, reason);
        writeJournal(store, "telegram", "alert_repeat", "expired", reason,
                     {{"card_key", key}, {"notification_id", rows[i].id}});
    }
    return kept;
}

// Brings the card's pending rows up to `latest`; nothing when none is pending (or none is left once
// the spent reminders are expired). A row whose text is already the newest is left as it is.
std::optional<CardQueueing> updatePendingRows(StateStore& store, const TelegramClient& client, const std::string& key,
                                              const json& latest, const std::string& action,
                                              const std::string& pendingMessage) {
    const std::vector<NotificationQueueItem> rows =
        withoutSpentReminders(store, key, latest, store.listPendingCardNotifications(key));
    if (rows.empty()) return std::nullopt;
    bool updated = false;
    for (const NotificationQueueItem& row : rows) {
        const json old = readBoundedJsonOrDiscarded(row.payload);
        if (!old.is_object()) continue;
        const json merged = pendingRowUpdate(client, old, latest);
        if (jsonFieldAsString(old, "telegram_text_hash", "") == merged.at("telegram_text_hash").get<std::string>()) {
            continue;
        }
        store.updateNotificationPayload(row.id, compactJson(merged));
        updated = true;
    }
    if (!updated) {
        journalCard(store, action, "skipped", pendingMessage, key);
        return CardQueueing::NotNeeded;
    }
    journalCard(store, action, "updated", pendingMessage + ": brought up to date", key);
    return CardQueueing::Updated;
}

}  // namespace

bool findPendingAlertUpdate(StateStore& store, const std::string& cardKey) {
    return !store.listPendingCardNotifications(cardKey).empty();
}

bool keepUnqueuedReceipt(StateStore& store, const std::string& cardKey, const json& row) {
    if (cardKey.empty() || !row.is_object() || isReminderRow(row)) return false;
    const json receipt = receiptOf(row);
    if (!receipt.contains("tx_hash")) return false;
    store.setState(cardStateKey(cardKey, "unqueued_receipt"), compactJson(receipt));
    return true;
}

CardQueueing enqueueIncidentAlert(StateStore& store, TelegramClient& client, const AgentConfig& config,
                                  const Incident& incident, bool mayPay, CardOffer offer) {
    if (!client.isReady()) return CardQueueing::NotNeeded;
    json payload = composeIncidentAlert(store, client, config, incident);
    const std::string key = payload.contains("telegram_card_key") ? payload.at("telegram_card_key").get<std::string>()
                                                                  : alertCardKey(config, incident);
    const bool relay = config.telegram.transport == "service";
    const std::string sendId = store.getState(cardStateKey(key, "send_id"), "");
    const std::string messageId = store.getState(cardStateKey(key, "message_id"), "");
    const bool exists = relay ? !sendId.empty() : !messageId.empty();
    // A card the peer took without an id we could read was delivered all the same: later states
    // replace it; it is never queued again as a new card.
    const bool delivered = exists || !store.getState(cardStateKey(key, "last_edit_at"), "").empty();

    if (!delivered) {
        const std::string hash = fnv1aHex(client.renderBotAlertText(payload));
        if (refusedRecently(store, key, payload, hash, "alert")) return CardQueueing::NotNeeded;
        payload["telegram_text_hash"] = hash;
        if (const std::optional<CardQueueing> pending =
                updatePendingRows(store, client, key, payload, "alert", "telegram alert already pending")) {
            return *pending;
        }
        if (relay) restoreReceipt(store, key, payload);
        if (relay && !mayPay && !receiptOf(payload).contains("tx_hash")) return CardQueueing::Unpaid;
        if (!payTelegramTemplate(store, client, config, payload, "server_alert_basic", "alert")) {
            return CardQueueing::Unpaid;
        }
        const bool paid = relay && keepUnqueuedReceipt(store, key, payload);
        store.enqueueNotification("alert", compactJson(payload));
        if (paid) store.setState(cardStateKey(key, "unqueued_receipt"), "");
        journalCard(store, "alert", "queued", "telegram alert queued", key);
        return CardQueueing::Queued;
    }

    if (config.telegram.alert_mode != "edit") return CardQueueing::NotNeeded;
    const std::string hash = fnv1aHex(client.renderBotAlertText(payload));
    if (refusedRecently(store, key, payload, hash, "alert_update")) return CardQueueing::NotNeeded;
    payload["telegram_text_hash"] = hash;
    // A row already waiting goes out anyway: it takes the newest state whatever the rules below say.
    if (const std::optional<CardQueueing> pending = updatePendingRows(store, client, key, payload, "alert_update",
                                                                      "telegram alert update already pending")) {
        return *pending;
    }
    const json vars = payload.contains("template_vars") ? payload.at("template_vars") : json::object();
    const std::string status = jsonFieldAsString(vars, "incident_status", "");
    const std::string level = jsonFieldAsString(vars, "level", "");
    const bool resolved = showsResolved(payload);

    const std::string lastHash = store.getState(cardStateKey(key, "last_text_hash"), "");
    if (!lastHash.empty() && lastHash == hash) {
        journalCard(store, "alert_update", "skipped", "telegram alert update skipped: text unchanged", key);
        return CardQueueing::NotNeeded;
    }
    // The interval holds back drifting figures, never an operator's action.
    bool forced = resolved || offer == CardOffer::Press;
    if (!forced && config.telegram.alert_force_edit_on_severity_change) {
        const std::string lastLevel = store.getState(cardStateKey(key, "last_level"), "");
        forced = !lastLevel.empty() && lastLevel != level;
    }
    if (!forced) {
        const std::string signature = topProcessSignature(payload);
        const std::string lastSignature = store.getState(cardStateKey(key, "last_top_signature"), "");
        forced = !signature.empty() && !lastSignature.empty() && signature != lastSignature;
    }
    if (!forced) {
        const std::optional<double> last = storedValue(store.getState(cardStateKey(key, "last_value"), ""));
        forced = last && *last > 0 && loadGroupCurrentValue(payload) > *last * 1.2;
    }
    if (!forced) {
        const std::optional<std::int64_t> lastEdit =
            epochSecondsFromIso8601(store.getState(cardStateKey(key, "last_edit_at"), ""));
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        if (lastEdit && *lastEdit <= now && now - *lastEdit < config.telegram.alert_min_edit_interval_sec) {
            journalCard(store, "alert_update", "skipped", "telegram alert update throttled", key);
            return CardQueueing::NotNeeded;
        }
    }
    // Without an id to edit, only a new state (status or level) replaces the card with a new message;
    // its figures wait, so that the chat is not filled with copies of one card.
    if (!relay && messageId.empty() && !resolved &&
        status == store.getState(cardStateKey(key, "last_status"), "") &&
        level == store.getState(cardStateKey(key, "last_level"), "")) {
        journalCard(store, "alert_update", "skipped", "telegram alert update skipped: no message id to edit", key);
        return CardQueueing::NotNeeded;
    }
    if (relay || messageId.empty()) {
        store.enqueueNotification("alert", compactJson(payload));
    } else {
        payload["message_id"] = messageId;
        store.enqueueNotification("alert_update", compactJson(payload));
    }
    journalCard(store, "alert_update", "queued", "telegram alert update queued", key);
    return CardQueueing::Queued;
}

}  // namespace kelvo_monitoring
