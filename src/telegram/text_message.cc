// Free text to Telegram: standalone messages and replies under an alert the relay delivered.
#include <string>

#include "foundation/peer_text.h"
#include "foundation/time_utils.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// The members that carry a payment over into a later request; sendTextMessage takes "tx_hash"
// among them as the sign that payment was made.
constexpr const char* kReceiptMembers[] = {"tx_hash", "payer_wallet_id", "payment_code"};

// Dumps on one line and leaves non-ASCII characters readable. The replace handler substitutes
// invalid UTF-8, where the default handler would throw.
std::string compactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The receipt members of an earlier payment that are present, always as text.
void copyReceipt(const json& payment, json& body) {
    for (const char* member : kReceiptMembers)
        if (jsonFieldPresent(payment, member)) body[member] = jsonFieldText(payment, member, "");
}

// A client that is not ready reports success with no ids, so callers do not see it as a failed
// delivery.
TelegramDeliveryResult okWithoutSending() {
    TelegramDeliveryResult result;
    result.ok = true;
    return result;
}

// The default exchange is for failures found before any request was made.
TelegramDeliveryResult failed(std::string error, const HttpExchange& transport = {}) {
    TelegramDeliveryResult result;
    result.error = std::move(error);
    result.transport = transport;
    return result;
}

}  // namespace

// Sends directly through the bot or through the relay, which needs a payment first. `payment`
// works in both directions on the relay route: a receipt in it is reused, and a new one is written
// back. The bot route leaves it and the idempotency key untouched.
TelegramDeliveryResult TelegramClient::sendTextMessage(const std::string& text, json& payment,
                                                       const std::string& idempotencyKey) const {
    if (!isReady()) return okWithoutSending();
    const TelegramConfig& telegram = config_->telegram;
    const std::string message = truncateForTelegram(text);
    TelegramDeliveryResult result;
    json reply;
    std::string error;
    HttpExchange exchange;

    if (isBotTransport(telegram)) {
        const json body{{"chat_id", telegram.bot_chat_id},
                        {"text", message},
                        {"parse_mode", "HTML"},
                        {"disable_web_page_preview", true}};
        if (!botRequest("sendMessage", &body, reply, &error, &exchange)) return failed(error, exchange);
        result.ok = true;
        result.transport = exchange;
        const auto sent = reply.find("result");
        // A reply without "result" still counts as sent, only with an empty id. The bot route has
        // a single id, so it fills both id fields.
        const std::string messageId = sent == reply.end() ? std::string() : messageIdText(*sent);
        result.send_id = messageId;
        result.telegram_message_id = messageId;
        result.status = "sent";
        result.payment_status = "direct";
        return result;
    }

    // Without a caller's key the key is built from the project and the current time, so a later
    // retry gets a different one. Pass a key to keep it the same across retries.
    json body{{"project_id", telegram.project_id},
              {"integration_id", telegram.integration_id},
              {"recipient_ref", telegram.recipient_ref},
              {"template", "text_message"},
              {"template_vars", {{"text", message}}},
              {"payment_mode", "dsr"},
              {"idempotency_key",
               idempotencyKey.empty() ? telegram.project_id + ":message:" + compactTimestamp() : idempotencyKey}};
    copyReceipt(payment, body);
    // The receipt has to be copied before this test: with a "tx_hash" from the caller, no second
    // payment is made.
    if (!body.contains("tx_hash")) {
        std::string paymentError;
        if (!payForTemplate(body, "text_message", &paymentError, &exchange)) return failed(paymentError, exchange);
        // The caller keeps the receipt with its message: a retry after a failed send reuses it
        // instead of paying again.
        if (payment.is_null()) payment = json::object();
        // This runs before the send, so the receipt is kept even when the request below fails. A
        // `payment` that is neither null nor an object is left as it is.
        if (payment.is_object() && body.contains("tx_hash")) {
            for (const char* member : {"tx_hash", "payer_wallet_id", "payment_code", "payment_mode", "payment"})
                if (body.contains(member)) payment[member] = body[member];
        }
    }
    if (!relayDeliveryRequest("/api/v1/send", body, reply, error, exchange)) return failed(error, exchange);
    result.ok = true;
    result.transport = exchange;
    result.send_id = jsonFieldText(reply, "id", "");
    result.status = jsonFieldText(reply, "status", "queued");
    result.payment_status = jsonFieldText(reply, "payment_status", "");
    return result;
}

// Never pays by itself: a receipt in `payment` is passed on, but none is obtained or written back.
TelegramDeliveryResult TelegramClient::replyToAlert(const std::string& sendId, const std::string& text,
                                                    const std::string& idempotencyKey, const json& payment) const {
    if (!isReady()) return okWithoutSending();
    if (isBotTransport(config_->telegram)) {
        // sendTextMessage needs a json it may modify, and `payment` is const here. On this route
        // the reply goes out as a standalone message, without sendId, key or receipt.
        json none = json::object();
        return sendTextMessage(text, none, "");
    }
    // Checked after the bot branch, which needs no id, and before the path is built, where an
    // empty id would leave an empty segment.
    if (sendId.empty()) return failed("telegram send_id is empty");

    json body{{"text", truncateForTelegram(text)}, {"parse_mode", "HTML"}, {"idempotency_key", idempotencyKey}};
    copyReceipt(payment, body);
    json reply;
    std::string error;
    HttpExchange exchange;
    if (!relayDeliveryRequest("/api/v1/alerts/" + escapePathSegment(sendId) + "/reply", body, reply, error, exchange))
        return failed(error, exchange);
    const std::string status = jsonFieldText(reply, "status", "ok");
    // The request itself can succeed while the reply reports a failed delivery. The whole reply
    // then becomes the error text; a reply without "status" counts as "ok".
    if (status == "failed") return failed(peerText(compactJson(reply)), exchange);
    TelegramDeliveryResult result;
    result.ok = true;
    result.transport = exchange;
    // Falls back to the id of the alert being answered when the reply names none.
    result.send_id = jsonFieldText(reply, "send_id", sendId);
    result.telegram_message_id = jsonFieldText(reply, "telegram_message_id", "");
    result.status = status;
    result.payment_status = jsonFieldText(reply, "payment_status", "");
    result.action_buttons = jsonFieldCount(reply, "action_buttons");
    return result;
}

}  // namespace kelvo_monitoring
