#pragma once
// The outcome of one Telegram send: an alert, a card edit, a text message or an alert reply.
#include <cstdint>
#include <string>

#include "telegram/http_exchange.h"

namespace kelvo_monitoring {

struct TelegramDeliveryResult {
    bool ok = false;                  // sent, or counts as done
    std::string send_id;              // the relay's send id, or the Telegram message id (bot)
    std::string telegram_message_id;  // in decimal, when known
    std::string status;               // "sent", "updated", "not_modified", a relay mode, ...
    std::string payment_status;       // "direct" on the bot transport, else the relay's
    std::int32_t action_buttons = 0;  // action buttons attached to the message
    std::string error;                // why, when not ok (peer text masked and cut)
    HttpExchange transport;           // what the last request to the peer saw
};

}  // namespace kelvo_monitoring
