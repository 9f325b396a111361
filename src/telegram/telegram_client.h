#pragma once
// The client through which the agent talks to people: the Telegram Bot API (transport "bot" or
// "direct") or the relay's REST API (any other transport). One libcurl handle per request, TLS
// verification on, no state besides the configuration it views. libcurl's global set-up is the
// SDK's kelvo::initCurlOnce, called once by each program's main.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config.h"
#include "foundation/json_reading.h"
#include "telegram/delivery_result.h"
#include "telegram/http_exchange.h"
#include "telegram/alert_actions.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

struct Incident;

// The time limit every relay and Bot API request uses, in milliseconds.
inline constexpr std::int64_t kTelegramRequestTimeoutMs = 10000;
// The most of a relay or Bot API answer that is read; a longer one aborts the transfer.
inline constexpr std::size_t kTelegramReplyLimitBytes = 4 * 1024 * 1024;

// What a getUpdates answer may build: the Bot API sends at most 100 updates an answer, each of a
// few hundred values; later updates are dropped unbuilt, and an answer of more values than this is
// "reply too large".
inline constexpr JsonReadLimits kBotUpdatesReadLimits{kJsonDepthLimit, 100, 100000};

// True when `telegram.transport` is exactly "bot" or "direct".
bool isBotTransport(const TelegramConfig& telegram);

// True when `url` starts with "https://", or with "http://" and names a loopback host
// (127.0.0.0/8, [::1], localhost). Scheme compared without regard to case.
bool isSecureTransportUrl(std::string_view url);

// One JSON request. "POST" sends `body` (compact JSON, keys sorted, invalid UTF-8 replaced); any other
// method is a GET. True only for a 2xx answer whose body is empty (reply becomes {}) or JSON (reply
// becomes it). Otherwise false with `error` set: "curl init failed", libcurl's text, "HTTP <status>:
// <body>", "invalid JSON response: <parser message>", "reply too large" (more than `replyLimitBytes`
// arrived: the transfer is aborted) or "reply too deeply nested" (kJsonDepthLimit); the peer's part
// is cut with peerText. `exchange` gets the status, whether no answer came (a URL refused by
// isSecureTransportUrl included), the wait a refusal asked for, and whether a 2xx status came whose
// answer could not be read (its transfer cut or out of time after the status included: then also a
// transport failure). Never throws; never logs; redirects not followed.
bool httpJsonRequest(const std::string& method, const std::string& url, const nlohmann::json* body,
                     nlohmann::json& reply, std::string* error = nullptr, HttpExchange* exchange = nullptr,
                     std::int64_t timeoutMs = kTelegramRequestTimeoutMs,
                     std::size_t replyLimitBytes = kTelegramReplyLimitBytes);

// `value` percent-encoded by libcurl through `handle` (all but letters, digits, "-._~"); empty
// when libcurl cannot escape.
std::string escapeQueryValue(CURL* handle, const std::string& value);
// `value` percent-encoded as one path segment: all but letters, digits, "-_~" (and "." unless the
// value is only dots), so "a/b" gives "a%2Fb" and an identifier can never leave its segment.
std::string escapePathSegment(const std::string& value);

// `base` without its trailing "/" characters, then `path` unchanged.
std::string relayEndpointUrl(const std::string& base, const std::string& path);
// base (the public Bot API endpoint when empty) + "/bot" + token + "/" + method.
std::string telegramBotApiUrl(const std::string& base, const std::string& token, const std::string& method);
// telegramBotApiUrl of telegram.bot_api_base and telegram.bot_token.
std::string configuredBotApiUrl(const TelegramConfig& telegram, const std::string& method);

// One Bot API call: POST `body` (none: an empty body) to telegramBotApiUrl(base, token, method).
// A base that is set but not secure (isSecureTransportUrl) is refused with "<baseKey> must use
// https://". A getUpdates answer is read under kBotUpdatesReadLimits. A 2xx answer that is not an
// object with "ok" true fails with the whole answer as compact JSON (`exchange` unconfirmed). Every
// occurrence of the token in the error text is replaced by "<token>" before the text is cut, so that
// the error may be logged.
bool botApiRequest(const std::string& baseKey, const std::string& base, const std::string& token,
                   const std::string& method, const nlohmann::json* body, nlohmann::json& reply,
                   std::string* error = nullptr, HttpExchange* exchange = nullptr);

// `text` with every occurrence of `token` replaced by "<token>" (nothing for an empty token), also
// where its ":" is percent-encoded ("%3A" or "%3a"), as a URL echoed by a peer carries it.
std::string maskToken(std::string text, const std::string& token);
// Moves a getUpdates offset past `update`: to update_id + 1 when that is an integer above it.
void advanceUpdateOffset(const nlohmann::json& update, std::int64_t& offset);

// `text` without leading and trailing C-locale white space (space, \t, \n, \v, \f, \r).
std::string trimWhitespace(std::string text);

// Lenient readers of reply members: they never throw and never insert.
// False for a non-object, a missing or null member and a string that trims to empty; true otherwise.
bool jsonFieldPresent(const nlohmann::json& object, const std::string& key);
// A string member as is, an integer member in decimal; the fallback otherwise.
std::string jsonFieldText(const nlohmann::json& object, const std::string& key, const std::string& fallback);
std::string jsonFieldTextOrEmpty(const nlohmann::json& object, const std::string& key);
// message["chat"]["id"]: an integer in decimal, a string as is; empty otherwise.
std::string messageChatId(const nlohmann::json& message);
// message["message_id"] when it is an integer (64-bit), in decimal; empty otherwise.
std::string messageIdText(const nlohmann::json& message);
// An integer member within 0..INT32_MAX; 0 otherwise.
std::int32_t jsonFieldCount(const nlohmann::json& object, const std::string& key);
// A boolean member's value; a string that lower-cases to "1", "true", "yes" or "on"; false otherwise.
bool jsonFieldFlag(const nlohmann::json& object, const std::string& key);

// One client serves one pass of the service (or one command): once a request to the Bot API or to
// the relay has failed in transport (no answer, time limit, cut transfer), every later request of
// this client (and of its copies) to that peer fails at once with the same error and a transport
// failure, so a stalled peer costs one time limit per pass, not one per request.
class TelegramClient {
public:
    // Borrows `config`, which must outlive the client.
    explicit TelegramClient(const AgentConfig& config) : config_(&config) {}

    // --- Configuration and readiness
    const AgentConfig& config() const { return *config_; }
    // telegram.enabled, and the bot token and chat (bot transport) or the relay base (relay) set.
    bool isReady() const;
    // True once a request of this client to the peer of telegram.transport (the Bot API for "bot" and
    // "direct", else the relay) has failed in transport.
    bool peerUnreachable() const;

    // --- Requests shared by every operation (httpJsonRequest: 10000 ms, 4 MiB each)
    // `method` to relayEndpointUrl(telegram.api_base, path); a base that is empty or not secure is
    // refused ("telegram.api_base is not set", "telegram.api_base must use https://").
    bool relayRequest(const std::string& method, const std::string& path, const nlohmann::json* body,
                      nlohmann::json& reply, std::string* error, HttpExchange* exchange = nullptr) const;
    // Every relay call that delivers a message (the alert upsert, the text send, the reply under an
    // alert): POST `body` to `path` with relayRequest, whose 2xx answer must then be an object with
    // at least one member. An empty body, an empty object or a value that is no object confirms
    // nothing, as a body that is no JSON, too large, too deep or cut short does not: false with
    // `exchange.unconfirmed` set and `error` the answer as compact JSON (cut with peerText). On true
    // the caller reads the members it needs.
    bool relayDeliveryRequest(const std::string& path, const nlohmann::json& body, nlohmann::json& reply,
                              std::string& error, HttpExchange& exchange) const;
    // POST `body` to the configured Bot API method (botApiRequest with telegram.bot_api_base).
    bool botRequest(const std::string& method, const nlohmann::json* body, nlohmann::json& reply,
                    std::string* error, HttpExchange* exchange = nullptr) const;

    // --- Alerts: payload, card text, delivery and card edits (alert_payload.cc, alert_card.cc,
    // alert_delivery.cc). A payload member of the wrong JSON type throws nlohmann::json::type_error;
    // the peer's answers are read leniently, but a 2xx answer without a success that can be read fails
    // with transport.unconfirmed set. Every result carries what its request saw.
    // The payload of an incident for both transports; needs no readiness, sends nothing.
    nlohmann::json buildAlertPayload(const Incident& incident) const;
    // truncateForTelegram(renderAlertCard(alert, config)): at most 3800 bytes.
    std::string renderBotAlertText(const nlohmann::json& alert) const;
    // Bot: sendMessage with the card and its keyboard; an accepted send is a success even without a
    // readable message id (the ids are then empty). Relay: the alert upsert, a success for the modes
    // created, edited, replaced, skipped and throttled (any other 2xx answer is unconfirmed). Not
    // ready: ok without a request.
    TelegramDeliveryResult deliverAlert(const nlohmann::json& alert) const;
    // Bot only: editMessageText of `messageId` with the card and its keyboard ("message is not
    // modified" counts as done). Not ready: ok without a request.
    TelegramDeliveryResult editAlertMessage(const std::string& messageId, const nlohmann::json& alert) const;

    // --- Agent registration, commands manifest and heartbeat (relay_agent.cc)
    // Each returns true when nothing had to be sent (commands off; bot transport for register and
    // heartbeat; register_manifest off for the upload) or the relay answered 2xx. The documents are
    // built by the caller (the commands' manifest and capabilities); a manifest that is not an object
    // raises the JSON library's type error.
    bool registerAgent(const nlohmann::json& capabilities, const nlohmann::json& manifest, std::string* error) const;
    bool registerCommandsManifest(const nlohmann::json& manifest, std::string* error) const;
    // An empty status is sent as "online".
    bool sendHeartbeat(const nlohmann::json& capabilities, const nlohmann::json& manifest, const std::string& status,
                       std::string* error) const;

    // --- Monitoring commands from the relay (relay_commands.cc); all true when commands are off
    // Empties `commands`, then fills it from the relay's poll (at most telegram_commands.poll_limit
    // of one answer; the rest stay unacknowledged at the relay); false only for a failed request.
    bool pollCommands(std::vector<MonitoringCommand>& commands, std::string* error) const;
    // Nothing is sent for an empty command id; an empty status is sent as "progress".
    bool sendCommandProgress(const std::string& commandId, const std::string& status, const nlohmann::json& progress,
                             std::string* error = nullptr) const;
    // False with "command id is empty" for an empty id.
    bool sendCommandReply(const std::string& commandId, const CommandReply& reply, std::string* error = nullptr) const;
    // Nothing is sent while acknowledgements are off or the list is empty.
    bool ackCommands(const std::vector<std::string>& commandIds, std::string* error) const;

    // --- Alert button actions (alert_actions.cc); both true with nothing when not ready
    // One batch from the relay's action queue (only while telegram.poll_actions) or, on the bot
    // transport, from getUpdates; `cursor` is the caller's, `nextCursor` the one to keep next.
    // False only for a failed request; a bot answer that is not an object throws json::type_error.
    // `exchange` gets what the request saw (nothing sent: an empty exchange).
    bool pollAlertActions(const std::string& cursor, std::vector<AlertAction>& actions, std::string& nextCursor,
                          std::string* error, HttpExchange* exchange = nullptr) const;
    // Relay: one acknowledgement of every id. Bot: answerCallbackQuery for each non-empty id, an
    // expired or invalid callback counting as done; any other failure stops at once with false.
    // `exchange` gets what the last request saw.
    bool ackAlertActions(const std::vector<std::string>& actionIds, std::string* error,
                         HttpExchange* exchange = nullptr) const;

    // --- Wallet payment (wallet_payment.cc)
    // Pays for one message of `templateName` on the relay transport: the relay's wallet and price,
    // then a transfer signed with the service key, posted to the discovered relays in turn (the
    // same signed body to each, 2000 ms each). Writes "payment_mode" and, when something was paid,
    // "tx_hash", "payer_wallet_id", "payment_code" and "payment" into `payload`. True when paid or
    // nothing was due (not ready, bot transport, already paid, free template); false with `error`.
    // Throws the JSON library's type errors for a malformed price list and "OpenSSL random failed".
    // `exchange` gets what the last request to telegram.api_base saw (the transfers go elsewhere).
    bool payForTemplate(nlohmann::json& payload, const std::string& templateName, std::string* error = nullptr,
                        HttpExchange* exchange = nullptr) const;

    // --- Text messages and alert replies (text_message.cc); not ready: ok without a request
    // Bot: sendMessage to telegram.bot_chat_id. Relay: "/api/v1/send" of template "text_message"
    // with the receipt members present in `payment`; without a "tx_hash" it pays first and then
    // copies the receipt into `payment`, so that the caller keeps it with the message and a retry
    // after a failed send does not pay again. An empty key becomes "<project>:message:<UTC time>".
    // The relay's answer is read by relayDeliveryRequest: one with nothing in it is unconfirmed.
    TelegramDeliveryResult sendTextMessage(const std::string& text, nlohmann::json& payment,
                                           const std::string& idempotencyKey) const;
    // Bot: a new standalone message (sendTextMessage). Relay: "/api/v1/alerts/<send id>/reply", the
    // send id percent-encoded as one path segment, with the receipt members present in `payment`
    // (nothing is paid here); an empty send id fails with "telegram send_id is empty"; an answer
    // whose "status" is "failed" fails with the answer as compact JSON, one with nothing in it is
    // unconfirmed (relayDeliveryRequest).
    TelegramDeliveryResult replyToAlert(const std::string& sendId, const std::string& text,
                                        const std::string& idempotencyKey, const nlohmann::json& payment) const;

    // --- Single alerts (single_alert.cc)
    // The payload of `incident`, paid for as "server_alert_basic", then delivered (deliverAlert); a
    // failed payment gives its error and sends nothing.
    TelegramDeliveryResult sendAlert(const Incident& incident) const;
    // A made-up incident ("test_<UTC time>", never stored) sent with sendAlert. False with "telegram
    // integration is disabled" when not ready, else with the payment's or the delivery's error.
    bool sendTestAlert(std::string* error = nullptr) const;

private:
    // The first transport failure of each peer; empty while the peer answers.
    struct PeerFailures {
        std::string bot;
        std::string relay;
    };
    const AgentConfig* config_;
    std::shared_ptr<PeerFailures> failures_ = std::make_shared<PeerFailures>();
};

}  // namespace kelvo_monitoring
