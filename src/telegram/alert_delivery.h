#pragma once
// What alert delivery reads from an alert payload: the incident state in the relay's words and
// the Bot API inline keyboard of its action buttons. The delivery itself and the card edits are
// operations of TelegramClient (telegram_client.h).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kelvo_monitoring {

// "resolved" (resolved, auto_resolved), "acknowledged", "muted" (muted, snoozed) or "active", from
// template_vars.incident_status, else group.status, else diagnostic.incident_status.
std::string alertIncidentStatus(const nlohmann::json& alert);

// Rows of at most two {"text","callback_data"} buttons, callback data callbackData(action,
// incident id) (callback_data.h: never over 64 bytes); buttons without a label or an action are
// left out. No rows for a resolved alert. `count`
// receives the number of buttons. A payload member of the wrong JSON type throws
// nlohmann::json::type_error.
nlohmann::json alertInlineKeyboard(const nlohmann::json& alert, std::int32_t& count);

}  // namespace kelvo_monitoring
