// Text messages and alert replies on both transports, against the relay and Bot API stand-ins.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/unreadable_answers.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

class TextMessages : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

    TextMessages() {
        relay.serveRestApi();
        kelvo_test::PaymentNetwork::priceList(relay, json::object());  // free unless a test sets a price
        config.telegram.enabled = true;
        config.telegram.api_base = relay.apiBase();
        config.telegram.project_id = "p1";
        config.telegram.integration_id = "i1";
        config.telegram.recipient_ref = "r1";
        config.telegram.bot_api_base = bot.baseUrl();
        config.telegram.bot_token = bot.token();
        config.telegram.bot_chat_id = "-100200";
        config.storage.local_db = dir.file("state/agent.db");
    }
    void useBot() { config.telegram.transport = "bot"; }
    // Builds a new client from the current configuration on each call, so a changed setting
    // applies to the next send, and whatever must survive between two sends has to live in the
    // caller's payment record.
    TelegramClient client() const { return TelegramClient(config); }
    json lastBody(const std::string& path) const {
        const auto requests = relay.requestsTo(path);
        // Without a request this gives a JSON null, so a comparison fails with a readable message
        // instead of calling back() on an empty list.
        return requests.empty() ? json() : json::parse(requests.back().body);
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config;
};

// Compares the result members that callers read, except `transport`, which tests check themselves
// where it matters. The label names the table row in a failure message.
void expectResult(const TelegramDeliveryResult& r, bool ok, const std::string& sendId, const std::string& messageId,
                  const std::string& status, const std::string& paymentStatus, int buttons, const std::string& error,
                  const std::string& label) {
    EXPECT_EQ(r.ok, ok) << label;
    EXPECT_EQ(r.send_id, sendId) << label;
    EXPECT_EQ(r.telegram_message_id, messageId) << label;
    EXPECT_EQ(r.status, status) << label;
    EXPECT_EQ(r.payment_status, paymentStatus) << label;
    EXPECT_EQ(r.action_buttons, buttons) << label;
    EXPECT_EQ(r.error, error) << label;
}

// A disabled client reports success with every other member empty. The switch is looked at before
// the arguments: the empty send id passed to replyToAlert is an error on an enabled relay client,
// but not here.
TEST_F(TextMessages, NotReadyMeansDoneWithoutARequest) {
    config.telegram.enabled = false;
    json payment = json::object();
    for (const char* transport : {"service", "bot"}) {
        config.telegram.transport = transport;
        expectResult(client().sendTextMessage("hi", payment, ""), true, "", "", "", "", 0, "", transport);
        expectResult(client().replyToAlert("", "hi", "", payment), true, "", "", "", "", 0, "", transport);
    }
    EXPECT_TRUE(relay.http().requests().empty());
    EXPECT_TRUE(bot.requests().empty());
}

TEST_F(TextMessages, RelaySendCarriesTheReceiptItWasGiven) {
    // The numeric id comes back as text, and the "ok" member of the relay's answer is ignored: the
    // 200 answer with its id and status counts as accepted.
    relay.setRoute("/api/v1/send", {200, R"({"id":12,"status":"accepted","payment_status":"paid","ok":false})"});
    // A receipt with a usable tx_hash stands for a payment already made. Known members are sent as
    // text (7 becomes "7"), the blank wallet id is left out and "other" is not passed on.
    json payment{{"tx_hash", "abc"}, {"payment_code", 7}, {"payer_wallet_id", "  "}, {"other", "x"}};
    const json before = payment;
    const TelegramDeliveryResult result = client().sendTextMessage("<b>disk</b> full", payment, "key-1");
    expectResult(result, true, "12", "", "accepted", "paid", 0, "", "send");
    EXPECT_EQ(lastBody("/api/v1/send"), (json{{"project_id", "p1"},
                                              {"integration_id", "i1"},
                                              {"recipient_ref", "r1"},
                                              {"template", "text_message"},
                                              {"template_vars", {{"text", "<b>disk</b> full"}}},
                                              {"payment_mode", "dsr"},
                                              {"idempotency_key", "key-1"},
                                              {"tx_hash", "abc"},
                                              {"payment_code", "7"}}));
    EXPECT_TRUE(relay.requestsTo("/api/v1/wallet").empty());  // paid before: no payment
    // The conversion to text happens on the way out; the caller's record keeps its number and its
    // blank member.
    EXPECT_EQ(payment, before);

    // An answer with anything in it is read leniently, missing members falling back.
    relay.setRoute("/api/v1/send", {200, R"({"ok":false})"});
    expectResult(client().sendTextMessage("x", payment, "k"), true, "", "", "queued", "", 0, "", "no id");

    // A 2xx answer with nothing to read in it is unconfirmed, as one that is no JSON: the relay may
    // have sent the message, but nothing says so.
    const struct {
        const char* name;
        StandInResponse response;
        std::string error;
    } empty[] = {{"empty 200", {200, ""}, "{}"},
                 {"204", {204, "", "text/plain"}, "{}"},
                 {"empty object", {200, "{}"}, "{}"},
                 {"array", {200, "[1]"}, "[1]"},
                 {"null", {200, "null"}, "null"}};
    for (const auto& c : empty) {
        relay.setRoute("/api/v1/send", c.response);
        const TelegramDeliveryResult result = client().sendTextMessage("x", payment, "k");
        expectResult(result, false, "", "", "", "", 0, c.error, c.name);
        // An answer did arrive, so this is not a transport failure, yet nothing in it shows
        // whether the message was taken. The two flags keep these cases apart.
        EXPECT_TRUE(result.transport.unconfirmed) << c.name;
        EXPECT_FALSE(result.transport.transport_failed) << c.name;
    }
    for (const kelvo_test::UnreadableAnswer& c : kelvo_test::unreadableAnswers(false)) {
        relay.setRoute("/api/v1/send", c.response);
        const TelegramDeliveryResult result = client().sendTextMessage("x", payment, "k");
        expectResult(result, false, "", "", "", "", 0, c.error, c.name);
        EXPECT_TRUE(result.transport.unconfirmed) << c.name;
    }
    relay.setRoute("/api/v1/send", {503, "busy", "text/plain"});
    const TelegramDeliveryResult busy = client().sendTextMessage("x", payment, "k");
    expectResult(busy, false, "", "", "", "", 0, "HTTP 503: busy", "503");
    // An HTTP error status is a clear refusal, so the outcome is known.
    EXPECT_FALSE(busy.transport.unconfirmed);
    EXPECT_EQ(payment, before) << "paid before: the receipt is kept, nothing paid again";
}

TEST_F(TextMessages, AGeneratedIdempotencyKey) {
    json payment = json::object();
    // The generated key holds a timestamp in whole seconds. Taking the time before and after the
    // send allows for a second that ticks over in between.
    const std::string before = compactTimestamp();
    ASSERT_TRUE(client().sendTextMessage("x", payment, "").ok);
    const std::string after = compactTimestamp();
    const std::string key = lastBody("/api/v1/send")["idempotency_key"];
    EXPECT_TRUE(key == "p1:message:" + before || key == "p1:message:" + after) << key;
    EXPECT_TRUE(std::regex_match(key, std::regex("p1:message:\\d{8}T\\d{6}Z"))) << key;
    config.telegram.project_id.clear();
    ASSERT_TRUE(client().sendTextMessage("x", payment, "").ok);
    // rfind with position 0 tests for a prefix: an empty project id leaves the key starting with
    // the colon.
    EXPECT_EQ(lastBody("/api/v1/send")["idempotency_key"].get<std::string>().rfind(":message:", 0), 0u);
}

TEST_F(TextMessages, TheTextIsCutBeforeAnyTransportSeesIt) {
    std::string longText;
    // This gives 7990 bytes, well over the limit. The ASSERT_LT below makes sure that the text
    // really was cut; otherwise the comparisons would prove nothing.
    for (int i = 0; i < 900; ++i) longText += "line " + std::to_string(i) + "\n";
    const std::string cut = truncateForTelegram(longText);
    ASSERT_LT(cut.size(), longText.size());
    json payment = json::object();
    ASSERT_TRUE(client().sendTextMessage(longText, payment, "k").ok);
    // A relay send carries the text inside template_vars, while a relay reply and the Bot API take
    // it as a top-level member.
    EXPECT_EQ(lastBody("/api/v1/send")["template_vars"]["text"], cut);
    ASSERT_TRUE(client().replyToAlert("s1", longText, "k", payment).ok);
    EXPECT_EQ(lastBody("/api/v1/alerts/s1/reply")["text"], cut);
    useBot();
    ASSERT_TRUE(client().sendTextMessage(longText, payment, "k").ok);
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    EXPECT_EQ(json::parse(bot.calls("sendMessage")[0].body)["text"], cut);
}

// With a price set, a send without a receipt first pays and then passes the receipt on to the
// relay. The transaction hash and memo in the request must be those of the ledger booking, and the
// amount is written with nine decimals.
TEST_F(TextMessages, PaysWhenTheRecordHoldsNoPayment) {
    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"text_message", "0.1"}});
    json payment{{"tx_hash", "   "}};  // blank: no payment
    ASSERT_TRUE(client().sendTextMessage("x", payment, "k").ok);
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    const json body = lastBody("/api/v1/send");
    EXPECT_EQ(body["tx_hash"], network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(body["payer_wallet_id"], kelvo_test::kPaymentAgentWallet);
    EXPECT_EQ(body["payment_code"], network.ledger.bookings()[0].body["memo"]);
    EXPECT_EQ(body["payment"]["paid_amount_kvl"], "0.100000000");

    // A refused payment sends nothing.
    relay.setRoute("/api/v1/wallet", {200, R"({"wallet_id":""})"});
    json unpaid = json::object();
    expectResult(client().sendTextMessage("x", unpaid, "k2"), false, "", "", "", "", 0,
                 "telegram-service wallet_id is empty", "refused");
    EXPECT_EQ(relay.requestsTo("/api/v1/send").size(), 1u);
}

// The daily report sent at once pays for itself; when its send fails the receipt stays with the
// caller's record, and sending the report again uses it instead of paying twice.
TEST_F(TextMessages, AFailedSendKeepsItsPaymentForTheRetry) {
    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"text_message", "0.1"}});
    // The first send is paid and then refused, the second is accepted.
    relay.setRouteSequence("/api/v1/send", {StandInResponse(502, "bad gateway", "text/plain"),
                                            StandInResponse(200, R"({"id":"m1","status":"queued"})")});
    json record = json::object();
    const TelegramDeliveryResult first = client().sendTextMessage("report", record, "");
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, "HTTP 502: bad gateway");
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    const std::string hash = network.ledger.bookings()[0].tx_hash;
    // The receipt is written into the record even though the send failed. Without that, the retry
    // would find no tx_hash and pay a second time.
    EXPECT_EQ(record["tx_hash"], hash);
    EXPECT_EQ(record["payer_wallet_id"], kelvo_test::kPaymentAgentWallet);

    const TelegramDeliveryResult retry = client().sendTextMessage("report", record, "");
    EXPECT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(network.ledger.bookings().size(), 1u);
    // Bookings count what was paid; attempts show that the ledger was not even asked again.
    EXPECT_EQ(network.ledger.attempts(), 1u);
    EXPECT_EQ(relay.requestsTo("/api/v1/wallet").size(), 1u);
    EXPECT_EQ(lastBody("/api/v1/send")["tx_hash"], hash);
}

TEST_F(TextMessages, BotSendMessage) {
    useBot();
    // The type has a name because the table is copied into a vector, to which the unreadable
    // answers are added. Success needs the JSON boolean true in "ok"; the text "true" is refused.
    // A message id is read only when it is a number, and a missing one does not undo the success.
    struct Case {
        std::string label;
        StandInResponse answer;
        bool ok;
        std::string messageId;
        // For a 2xx answer the error is the parsed JSON written out again, with its keys sorted,
        // so "description" comes before "ok". For an HTTP error it is the status followed by the
        // body as received.
        std::string error;
    } cases[] = {
        {"sent", {200, kelvo_test::BotApiStandIn::okBody({{"message_id", 42}})}, true, "42", ""},
        {"result without a message", {200, R"({"ok":true,"result":true})"}, true, "", ""},
        {"refused with 200", {200, R"({"ok":false,"description":"chat not found"})"}, false, "",
         R"({"description":"chat not found","ok":false})"},
        {"ok as text", {200, R"({"ok":"true"})"}, false, "", R"({"ok":"true"})"},
        {"not an object", {200, "[true]"}, false, "", "[true]"},
        {"message id as text", {200, R"({"ok":true,"result":{"message_id":"42"}})"}, true, "", ""},
        {"64-bit message id", {200, kelvo_test::BotApiStandIn::okBody({{"message_id", 1099511627776LL}})}, true,
         "1099511627776", ""},
        {"refused with 400", {400, R"({"ok":false,"error_code":400})"}, false, "", R"(HTTP 400: {"ok":false,"error_code":400})"},
        {"no ok member", {200, R"({"result":{"message_id":1}})"}, false, "", R"({"result":{"message_id":1}})"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A 2xx answer that cannot be read is no delivery, whatever Telegram may have done.
    for (kelvo_test::UnreadableAnswer& c : kelvo_test::unreadableAnswers(true))
        all.push_back({c.name, c.response, false, "", c.error});
    json payment = json::object();
    for (const Case& c : all) {
        bot.answer("sendMessage", c.answer);
        // The Bot API request has no member for an idempotency key, so the given key must not
        // appear in the body checked below.
        const TelegramDeliveryResult r = client().sendTextMessage("<i>hi</i>", payment, "ignored");
        if (c.ok) {
            // The Bot API gives a single id, which fills both the send id and the message id;
            // "direct" takes the place of a payment status.
            expectResult(r, true, c.messageId, c.messageId, "sent", "direct", 0, "", c.label);
        } else {
            expectResult(r, false, "", "", "", "", 0, c.error, c.label);
        }
    }
    ASSERT_FALSE(bot.calls("sendMessage").empty());
    EXPECT_EQ(json::parse(bot.calls("sendMessage").back().body),
              (json{{"chat_id", "-100200"}, {"text", "<i>hi</i>"}, {"parse_mode", "HTML"},
                    {"disable_web_page_preview", true}}));
    EXPECT_TRUE(relay.http().requests().empty());  // nothing paid, nothing sent to the relay

}

TEST_F(TextMessages, RelayReplies) {
    struct Case {
        std::string label;
        StandInResponse answer;
        bool ok;
        std::string sendId, messageId, status, paymentStatus;
        int buttons;
        std::string error;
    } cases[] = {
        {"empty object", {200, "{}"}, false, "", "", "", "", 0, "{}"},
        {"empty body", {200, ""}, false, "", "", "", "", 0, "{}"},
        {"no object", {200, "[1]"}, false, "", "", "", "", 0, "[1]"},
        {"everything",
         {200, R"({"send_id":"s2","telegram_message_id":99,"status":"sent","payment_status":"paid","action_buttons":3})"},
         true, "s2", "99", "sent", "paid", 3, ""},
        {"failed", {200, R"({"status":"failed","reason":"gone"})"}, false, "", "", "", "", 0,
         R"({"reason":"gone","status":"failed"})"},
        {"refused", {404, "no such alert", "text/plain"}, false, "", "", "", "", 0, "HTTP 404: no such alert"},
    };
    // The record is const, so a reply can use a receipt but not add one. The number 5 is sent as
    // text and the null payment_code is left out.
    const json payment{{"tx_hash", "t9"}, {"payer_wallet_id", 5}, {"payment_code", nullptr}};
    for (const Case& c : cases) {
        relay.setRoute("/api/v1/alerts/s/1/reply", c.answer);  // the stand-in routes decoded paths
        const TelegramDeliveryResult r = client().replyToAlert("s/1", "<b>details</b>", "", payment);
        expectResult(r, c.ok, c.sendId, c.messageId, c.status, c.paymentStatus, c.buttons, c.error, c.label);
        // Nothing to read in a 2xx answer: the reply may have gone out, nothing confirms it.
        EXPECT_EQ(r.transport.unconfirmed, c.answer.status == 200 && (c.error == "{}" || c.error == "[1]")) << c.label;
    }
    // The send id stays one path segment; the key is sent even when empty; no payment is made.
    const auto requests = relay.requestsTo("/api/v1/alerts/s/1/reply");
    ASSERT_EQ(requests.size(), 6u);
    // The slash has to be sent as %2F; unescaped, it would split the id into two path segments and
    // address another route.
    for (const auto& request : requests) EXPECT_EQ(request.target, "/api/v1/alerts/s%2F1/reply");
    EXPECT_EQ(json::parse(requests.back().body), (json{{"text", "<b>details</b>"},
                                                       {"parse_mode", "HTML"},
                                                       {"idempotency_key", ""},
                                                       {"tx_hash", "t9"},
                                                       {"payer_wallet_id", "5"}}));
    EXPECT_TRUE(relay.requestsTo("/api/v1/wallet").empty());

    // Members of an unexpected type are read leniently: the reply was accepted.
    const struct {
        const char* answer;
        // Fallbacks at work: without a status the reply counts as "ok", an unusable send_id gives
        // way to the id that was passed in, and a button count that is no number becomes 0.
        std::string status;
    } odd[] = {{R"({"status":5})", "5"}, {R"({"action_buttons":"3"})", "ok"},
               {R"({"action_buttons":null,"send_id":{}})", "ok"}};
    for (const auto& c : odd) {
        relay.setRoute("/api/v1/alerts/s/1/reply", {200, c.answer});
        expectResult(client().replyToAlert("s/1", "x", "", payment), true, "s/1", "", c.status, "", 0, "", c.answer);
    }

    // Drops the requests made above, so that the check below proves that an empty send id is
    // refused before anything is sent.
    relay.http().clearRequests();
    expectResult(client().replyToAlert("", "x", "k", payment), false, "", "", "", "", 0, "telegram send_id is empty",
                 "empty send id");
    EXPECT_TRUE(relay.http().requests().empty());
}

TEST_F(TextMessages, BotRepliesAreNewMessages) {
    useBot();
    bot.answerOk("sendMessage", {{"message_id", 7}});
    const json payment{{"tx_hash", "t9"}};
    // On this transport the send id plays no part: an empty one works too, and the body names no
    // message that is being answered. The receipt is not sent either.
    for (const char* sendId : {"", "s1"}) {
        const TelegramDeliveryResult r = client().replyToAlert(sendId, "under the alert", "k", payment);
        expectResult(r, true, "7", "7", "sent", "direct", 0, "", sendId);
    }
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);
    EXPECT_EQ(json::parse(bot.calls("sendMessage")[0].body),
              (json{{"chat_id", "-100200"}, {"text", "under the alert"}, {"parse_mode", "HTML"},
                    {"disable_web_page_preview", true}}));
    EXPECT_TRUE(relay.http().requests().empty());
}

}  // namespace
}  // namespace kelvo_monitoring
