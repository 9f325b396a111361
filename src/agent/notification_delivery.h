#pragma once
// Sends what the notification queue holds: alert cards, card edits, replies under a card and text
// messages, the 50 oldest pending rows a pass, over the Bot API or the relay. Each row ends sent,
// stays pending with its failure counted, or is expired (a stale daily report, or a row that can
// never succeed); the card state of a delivered card is kept for the update rules and the buttons.
#include <nlohmann/json.hpp>

#include <string>

#include "foundation/config.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One pass; nothing while the client is not ready. Store and history errors outside the send
// propagate (rows handled before stay handled).
void deliverNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                          const AgentConfig& config);

// Kind "message" whose payload is an object with "report" "daily".
bool isDailyReportMessage(const std::string& kind, const nlohmann::json& payload);

}  // namespace kelvo_monitoring
