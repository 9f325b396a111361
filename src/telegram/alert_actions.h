#pragma once
// Alert button presses coming back to the agent: the relay's action queue or, on the bot
// transport, the Bot API's callback queries, both read into AlertAction. The requests are
// TelegramClient's pollAlertActions and ackAlertActions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace kelvo_monitoring {

struct AlertAction {
    std::string id;                    // relay action id, or the callback query id
    std::string send_id;               // relay only
    std::string external_alert_id;
    std::string external_incident_id;
    std::string action;                // "acknowledge", "mute", ...
    std::string payload;               // compact JSON text of an object
    std::string telegram_user_id;
    std::string created_at;            // relay only
    std::string chat_id;               // bot only: the chat of the message whose button was pressed
};

// True when `action` may change an incident: on the relay transport always (the relay is the
// authenticated peer); on the bot transport only when it was pressed in telegram.bot_chat_id. An
// action that may not is still acknowledged but changes nothing (the caller logs a warning).
bool alertActionFromTrustedChat(const AgentConfig& config, const AlertAction& action);

// Splits callback data "<action>:<target>" at its first ":"; false unless both parts are non-empty.
bool splitCallbackData(const std::string& data, std::string& action, std::string& target);

// The bot cursor as an update offset: leading blanks and a sign allowed, reading stops at the first
// non-digit; nothing when there is no digit or the value leaves the signed 64-bit range.
std::optional<std::int64_t> cursorOffset(const std::string& cursor);

// The actions of a relay poll reply (objects of its "actions" array that have an id) and the
// cursor to keep: "next_cursor", else the last action's id. Never throws.
std::vector<AlertAction> actionsFromRelayReply(const nlohmann::json& reply, std::string& nextCursor);
// The actions of the callback queries in a getUpdates answer polled with `cursor`, and the next
// cursor (the offset past the last update, in decimal; empty when not above 0). An answer that is
// not an object throws nlohmann::json::type_error.
std::vector<AlertAction> actionsFromBotUpdates(const nlohmann::json& reply, const std::string& cursor,
                                               std::string& nextCursor);

// True for the Bot API's refusals of a callback query that can no longer be answered.
bool isExpiredCallbackError(const std::string& error);

}  // namespace kelvo_monitoring
