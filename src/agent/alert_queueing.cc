#include "agent/alert_queueing.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/daemon_support.h"
#include "agent/load_grouping.h"
#include "checks/check_helpers.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

constexpr const char* kReceiptMembers[] = {"tx_hash", "payer_wallet_id", "payment_code", "payment", "payment_mode"};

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
    const json receipt = json::parse(kept, nullptr, false);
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

}  // namespace

bool findPendingAlertUpdate(StateStore& store, const std::string& cardKey) {
    for (const NotificationQueueItem& row : store.listPendingNotifications(1000000)) {
        if (row.kind != "alert" && row.kind != "alert_update") continue;
        const json payload = json::parse(row.payload, nullptr, false);
        if (!payload.is_object()) continue;
        const auto found = payload.find("telegram_card_key");
        if (found == payload.end() || !found->is_string()) continue;
        if (found->get<std::string>() == cardKey) return true;
    }
    return false;
}

bool enqueueIncidentAlert(StateStore& store, TelegramClient& client, const AgentConfig& config,
                          const Incident& incident) {
    if (!client.isReady()) return false;
    json payload = composeIncidentAlert(store, client, config, incident);
    const std::string key = payload.contains("telegram_card_key") ? payload.at("telegram_card_key").get<std::string>()
                                                                  : alertCardKey(config, incident);
    const bool relay = config.telegram.transport == "service";
    const std::string sendId = store.getState(cardStateKey(key, "send_id"), "");
    const std::string messageId = store.getState(cardStateKey(key, "message_id"), "");
    const bool exists = relay ? !sendId.empty() : !messageId.empty();

    if (!exists) {
        if (findPendingAlertUpdate(store, key)) {
            journalCard(store, "alert", "skipped", "telegram alert already pending", key);
            return false;
        }
        payload["telegram_text_hash"] = fnv1aHex(client.renderBotAlertText(payload));
        if (relay) restoreReceipt(store, key, payload);
        if (!payTelegramTemplate(store, client, config, payload, "server_alert_basic", "alert")) return false;
        const json receipt = receiptOf(payload);
        const bool paid = relay && receipt.contains("tx_hash");
        if (paid) store.setState(cardStateKey(key, "unqueued_receipt"), compactJson(receipt));
        store.enqueueNotification("alert", compactJson(payload));
        if (paid) store.setState(cardStateKey(key, "unqueued_receipt"), "");
        journalCard(store, "alert", "queued", "telegram alert queued", key);
        return true;
    }

    if (config.telegram.alert_mode != "edit") return false;
    const std::string hash = fnv1aHex(client.renderBotAlertText(payload));
    const json vars = payload.contains("template_vars") ? payload.at("template_vars") : json::object();
    const std::string status = jsonFieldAsString(vars, "incident_status", "");
    const std::string level = jsonFieldAsString(vars, "level", "");
    const bool resolved = status == "resolved" || status == "auto_resolved";

    const std::string lastHash = store.getState(cardStateKey(key, "last_text_hash"), "");
    if (!lastHash.empty() && lastHash == hash) {
        journalCard(store, "alert_update", "skipped", "telegram alert update skipped: text unchanged", key);
        return false;
    }
    bool forced = resolved;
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
            return false;
        }
    }
    if (findPendingAlertUpdate(store, key)) {
        journalCard(store, "alert_update", "skipped", "telegram alert update already pending", key);
        return false;
    }
    payload["telegram_text_hash"] = hash;
    if (relay) {
        store.enqueueNotification("alert", compactJson(payload));
    } else {
        payload["message_id"] = messageId;
        store.enqueueNotification("alert_update", compactJson(payload));
    }
    journalCard(store, "alert_update", "queued", "telegram alert update queued", key);
    return true;
}

}  // namespace kelvo_monitoring
