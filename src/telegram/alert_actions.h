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
#include "telegram/callback_data.h"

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
    // Why the press is only to be acknowledged (its fields left empty): callback data no Telegram
    // client can send, or relay fields beyond their bounds; empty for a usable press.
    std::string ignored_reason;
};

// Of one poll answer at most this many updates (Bot API) or actions (relay) are read; the rest stay
// with the peer for the next poll.
inline constexpr std::size_t kBotUpdatesPerPoll = 100;
inline constexpr std::size_t kRelayActionsPerPoll = 50;

// True when `action` may change an incident: on the relay transport always (the relay is the
// authenticated peer); on the bot transport only when it was pressed in telegram.bot_chat_id. An
// action that may not is still acknowledged but changes nothing (the caller logs a warning).
bool alertActionFromTrustedChat(const AgentConfig& config, const AlertAction& action);

// The bot cursor as an update offset: leading blanks and a sign allowed, reading stops at the first
// non-digit; nothing when there is no digit or the value leaves the signed 64-bit range.
std::optional<std::int64_t> cursorOffset(const std::string& cursor);

// The actions of a relay poll reply (the first kRelayActionsPerPoll objects of its "actions" array
// that have an id of at most 256 bytes) and the cursor to keep: "next_cursor", else (and whenever
// actions were left unread) the last action's id. An action naming more than 64 bytes of action or
// 512 of an id, or a payload over 1024 bytes, is read with ignored_reason only. Never throws.
std::vector<AlertAction> actionsFromRelayReply(const nlohmann::json& reply, std::string& nextCursor);
// The actions of the callback queries among the first kBotUpdatesPerPoll updates of a getUpdates
// answer polled with `cursor`, and the next cursor (the offset past the last update read, in
// decimal; empty when not above 0). An update whose update_id is below the offset `cursor` asked
// for is skipped. Callback data over kCallbackDataMaxBytes gives an action with
// ignored_reason only. An answer that is not an object throws nlohmann::json::type_error.
std::vector<AlertAction> actionsFromBotUpdates(const nlohmann::json& reply, const std::string& cursor,
                                               std::string& nextCursor);

// True for the Bot API's refusals of a callback query that can no longer be answered.
bool isExpiredCallbackError(const std::string& error);

}  // namespace kelvo_monitoring
