/*
 * Sends an alert to Telegram and edits a message already sent. deliverAlert splits by transport:
 * on the bot it posts the rendered card with an inline keyboard, on the relay it posts the same
 * card with status, level, ids and an idempotency key, leaving it to the relay whether a card is
 * created or edited. editAlertMessage works on the bot transport only and needs the message id
 * that an earlier send returned. Each outcome becomes a TelegramDeliveryResult, in which a failed
 * request also carries its HTTP exchange, whose unconfirmed flag marks a request that may have
 * taken effect.
 */
#include "telegram/alert_delivery.h"

#include <stdexcept>
#include <string>

#include "foundation/peer_text.h"
#include "telegram/callback_data.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

constexpr const char* kAlertUpsertPath = "/api/v1/alerts/upsert";

bool isResolvedStatus(const std::string& status) { return status == "resolved" || status == "auto_resolved"; }

// Invalid UTF-8 is replaced and not thrown on, since the text being dumped is a peer's reply that
// is about to become an error message.
std::string compactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string incidentIdOf(const json& alert) {
    return firstPresentText({{alert, "external_incident_id"}, {alert, "external_alert_id"}});
}

// The Bot API message body shared by sendMessage and editMessageText.
json botMessageBody(const TelegramConfig& telegram, const std::string& text) {
    // The text must already be escaped, as parse_mode makes Telegram read it as HTML and refuse a
    // message with broken tags.
    return {{"chat_id", telegram.bot_chat_id}, {"text", text}, {"parse_mode", "HTML"}, {"disable_web_page_preview", true}};
}

// The relay level of an alert that is not resolved: its level escalated by duration, and
// anything but "high", "critical" or "warning" sent as "warning".
std::string relayLevel(const json& vars, const json& group, const json& diagnostic) {
    std::string level = firstPresentText({{vars, "level"}, {group, "level"}, {diagnostic, "level"}});
    if (level.empty()) level = "warning";
    const std::string start =
        firstPresentText({{vars, "first_seen_at"}, {group, "first_seen_at"}, {diagnostic, "incident_started_at"}});
    const std::string end =
        firstPresentText({{vars, "last_seen_at"}, {group, "last_seen_at"}, {diagnostic, "incident_last_seen_at"}});
    // Escalation runs before the final check, so whatever it returns is limited to the three
    // accepted words: a result of "info", for one, goes out as "warning".
    level = escalatedSeverity(level, start, end);
    return level == "high" || level == "critical" || level == "warning" ? level : "warning";
}

// The payload's buttons as the relay takes them: label, action and an object payload.
json relayButtons(const json& alert) {
    json buttons = json::array();
    for (const json& button : alert.value("buttons", json::array())) {
        const std::string label = button.value("label", std::string());
        const std::string action = button.value("action", std::string());
        if (label.empty() || action.empty()) continue;
        json cleaned = {{"label", label}, {"action", action}};
        const auto payload = button.find("payload");
        // A payload that is not an object is left out and the button kept, while a missing label
        // or action above drops the whole button.
        if (payload != button.end() && payload->is_object()) cleaned["payload"] = *payload;
        buttons.push_back(std::move(cleaned));
    }
    return buttons;
}

// The relay's mode: its "mode" text, else its "status" text; empty when neither is a non-empty text.
std::string relayMode(const json& reply) {
    if (!reply.is_object()) return "";
    for (const char* key : {"mode", "status"}) {
        const auto member = reply.find(key);
        // A member of the wrong type is passed over and is not an error: a numeric mode next to
        // the status "edited" gives "edited".
        if (member != reply.end() && member->is_string() && !member->get_ref<const std::string&>().empty())
            return member->get<std::string>();
    }
    return "";
}

// The message id as a JSON integer when the text starts with a decimal number (as std::stoll
// reads it), else as the text.
json messageIdValue(const std::string& messageId) {
    try {
        // Text with no leading number throws invalid_argument and a value beyond long long throws
        // out_of_range; both derive from std::logic_error, so either way the text itself is sent.
        return std::stoll(messageId);
    } catch (const std::logic_error&) {
        return messageId;
    }
}

// A client that is not ready sends nothing and counts the alert as done.
TelegramDeliveryResult nothingToSend() {
    TelegramDeliveryResult result;
    result.ok = true;
    return result;
}

// The empty default is for refusals made before any request. A failure after a request must pass
// its exchange, or the caller loses the unconfirmed flag.
TelegramDeliveryResult failure(std::string error, const HttpExchange& transport = {}) {
    TelegramDeliveryResult result;
    result.error = std::move(error);
    result.transport = transport;
    return result;
}

TelegramDeliveryResult botSuccess(const std::string& messageId, const std::string& status, std::int32_t buttons,
                                  const HttpExchange& transport) {
    TelegramDeliveryResult result;
    result.ok = true;
    result.send_id = messageId;
    result.telegram_message_id = messageId;
    result.status = status;
    result.payment_status = "direct";
    result.action_buttons = buttons;
    result.transport = transport;
    return result;
}

}  // namespace

std::string alertIncidentStatus(const json& alert) {
    const std::string status =
        firstPresentText({{objectMemberOrEmpty(alert, "template_vars"), "incident_status"},
                          {objectMemberOrEmpty(alert, "group"), "status"},
                          {objectMemberOrEmpty(alert, "diagnostic"), "incident_status"}});
    // The statuses are folded into four words: "auto_resolved" becomes "resolved", "snoozed"
    // becomes "muted", and an unknown or absent status counts as "active".
    if (isResolvedStatus(status)) return "resolved";
    if (status == "acknowledged") return "acknowledged";
    if (status == "muted" || status == "snoozed") return "muted";
    return "active";
}

json alertInlineKeyboard(const json& alert, std::int32_t& count) {
    count = 0;
    const std::string status = firstPresentText({{objectMemberOrEmpty(alert, "template_vars"), "incident_status"},
                                                 {objectMemberOrEmpty(alert, "diagnostic"), "incident_status"}});
    json rows = json::array();
    if (isResolvedStatus(status)) return rows;
    const std::string incidentId = incidentIdOf(alert);
    json row = json::array();
    for (const json& button : alert.value("buttons", json::array())) {
        const std::string label = button.value("label", std::string());
        const std::string action = button.value("action", std::string());
        const std::string data = callbackData(action, incidentId);
        if (label.empty() || data.empty()) continue;
        row.push_back({{"text", label}, {"callback_data", data}});
        // Buttons are laid out in pairs: five give rows of 2, 2 and 1, the last added after the
        // loop. The row is assigned anew because a moved-from array has no content to rely on.
        if (row.size() == 2) {
            rows.push_back(std::move(row));
            row = json::array();
        }
        ++count;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    return rows;
}

TelegramDeliveryResult TelegramClient::deliverAlert(const json& alert) const {
    if (!isReady()) return nothingToSend();
    const TelegramConfig& telegram = config().telegram;
    if (isBotTransport(telegram)) {
        const std::string text = renderBotAlertText(alert);
        std::int32_t buttons = 0;
        const json keyboard = alertInlineKeyboard(alert, buttons);
        json body = botMessageBody(telegram, text);
        if (!keyboard.empty()) body["reply_markup"] = {{"inline_keyboard", keyboard}};
        json reply;
        std::string error;
        HttpExchange exchange;
        if (!botRequest("sendMessage", &body, reply, &error, &exchange)) return failure(error, exchange);
        // Sent: a reply without a readable message id must not make it go out again.
        const auto sent = reply.find("result");
        // A missing result gives an empty id but still a success; such a message cannot be edited
        // later, as editAlertMessage refuses an empty id.
        const std::string messageId = sent == reply.end() ? std::string() : messageIdText(*sent);
        return botSuccess(messageId, "sent", buttons, exchange);
    }

    const json vars = objectMemberOrEmpty(alert, "template_vars");
    const json group = objectMemberOrEmpty(alert, "group");
    const json diagnostic = objectMemberOrEmpty(alert, "diagnostic");
    const std::string status = alertIncidentStatus(alert);
    const bool resolved = status == "resolved";
    const std::string incidentId = incidentIdOf(alert);
    // The ids stand in for each other: an alert with only the alert id "a7" sends "a7" as both,
    // since incidentIdOf falls back the other way.
    const std::string alertId = firstPresentText({{alert, "external_alert_id"}}, incidentId);

    json body = json::object();
    // Values in the alert win over the configured ones, here and for the payment mode below.
    body["project_id"] = firstPresentText({{alert, "project_id"}}, telegram.project_id);
    body["integration_id"] = firstPresentText({{alert, "integration_id"}}, telegram.integration_id);
    body["recipient_ref"] = firstPresentText({{alert, "recipient_ref"}}, telegram.recipient_ref);
    body["external_incident_id"] = incidentId;
    body["external_alert_id"] = alertId;
    body["status"] = status;
    body["level"] = resolved ? std::string("resolved") : relayLevel(vars, group, diagnostic);
    body["title"] = firstPresentText({{vars, "alert_title"}}, "Kelvo Monitoring alert");
    body["text"] = renderBotAlertText(alert);
    body["parse_mode"] = "HTML";
    body["buttons"] = resolved ? json::array() : relayButtons(alert);
    body["payment_mode"] = firstPresentText({{alert, "payment_mode"}}, telegram.payment_mode);
    // Without a key of its own the alert gets one from project and incident, such as
    // "p1:incident:i9", so repeated sends for one incident use the same key.
    body["idempotency_key"] =
        firstPresentText({{alert, "idempotency_key"}}, telegram.project_id + ":incident:" + incidentId);
    for (const char* receipt : {"tx_hash", "payer_wallet_id", "payment_code"}) {
        if (jsonFieldPresent(alert, receipt)) body[receipt] = jsonFieldText(alert, receipt, "");
    }
    if (alert.value("force", false)) body["force"] = true;

    json reply;
    std::string error;
    HttpExchange exchange;
    if (!relayDeliveryRequest(kAlertUpsertPath, body, reply, error, exchange)) return failure(error, exchange);
    // Only one of the relay's five modes is a success; a mode of another type is none of them. The
    // relay answered 2xx all the same: it may have shown the card.
    const std::string mode = relayMode(reply);
    // An empty mode, which relayMode gives for a reply without a usable text, fails here as well.
    if (mode != "created" && mode != "edited" && mode != "replaced" && mode != "skipped" && mode != "throttled") {
        const std::string reason = jsonFieldText(reply, "reason", "");
        exchange.unconfirmed = true;
        return failure(peerText(reason.empty() ? compactJson(reply) : reason), exchange);
    }
    TelegramDeliveryResult result;
    result.ok = true;
    result.transport = exchange;
    result.send_id = jsonFieldText(reply, "send_id", "");
    if (result.send_id.empty()) result.send_id = jsonFieldText(reply, "alert_id", "");
    result.telegram_message_id = jsonFieldText(reply, "telegram_message_id", "");
    result.status = mode;
    result.payment_status = jsonFieldText(reply, "payment_status", "");
    result.action_buttons = jsonFieldCount(reply, "action_buttons");
    return result;
}

TelegramDeliveryResult TelegramClient::editAlertMessage(const std::string& messageId, const json& alert) const {
    // The order of checks decides the answer: a client that is not ready reports success even for
    // an empty message id. The two refusals after it come before any request, so their exchange is
    // empty.
    if (!isReady()) return nothingToSend();
    if (messageId.empty()) return failure("telegram message_id is empty");
    const TelegramConfig& telegram = config().telegram;
    if (!isBotTransport(telegram)) return failure("telegram alert updates require telegram.transport=bot");
    const std::string text = renderBotAlertText(alert);
    std::int32_t buttons = 0;
    const json keyboard = alertInlineKeyboard(alert, buttons);
    json body = botMessageBody(telegram, text);
    body["message_id"] = messageIdValue(messageId);
    // Unlike a first send, an edit sends the keyboard even when it is empty, so a message whose
    // alert is now resolved ends up without buttons.
    body["reply_markup"] = {{"inline_keyboard", keyboard}};
    json reply;
    std::string error;
    HttpExchange exchange;
    if (!botRequest("editMessageText", &body, reply, &error, &exchange)) {
        // Telegram's own refusal, not a parser's message quoting an unreadable answer.
        if (!exchange.unconfirmed && error.find("message is not modified") != std::string::npos) {
            return botSuccess(messageId, "not_modified", buttons, exchange);
        }
        return failure(error, exchange);
    }
    return botSuccess(messageId, "updated", buttons, exchange);
}

}  // namespace kelvo_monitoring
