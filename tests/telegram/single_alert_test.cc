// The test alert and single alerts end to end: payload, payment, delivery, on both transports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/incident.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// Gives each test its own relay, Bot API peer and temporary directory, with settings complete for
// both transports, so that a test changes just the setting it is about. Both peers run in each
// test, so the one that should stay idle can be shown to have received nothing.
class TestAlert : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

    TestAlert() {
        relay.serveRestApi();
        // An empty price list makes alerts free, so no payment is needed until a test sets a
        // price.
        kelvo_test::PaymentNetwork::priceList(relay, json::object());
        config.agent.server_name = "web-01";
        config.telegram.enabled = true;
        config.telegram.api_base = relay.apiBase();
        config.telegram.project_id = "p1";
        config.telegram.bot_api_base = bot.baseUrl();
        config.telegram.bot_token = bot.token();
        config.telegram.bot_chat_id = "42";
        config.storage.local_db = dir.file("state/agent.db");
    }
    // Marks the error text first, so that a success can be shown to leave it alone. Each call
    // builds a new client from the current config, so a setting changed between two calls takes
    // effect.
    bool sendTest(std::string& error) {
        error = "(untouched)";
        return TelegramClient(config).sendTestAlert(&error);
    }
    // Takes the latest upsert, so after a second send it shows the second body. With no upsert
    // recorded it gives JSON null, because back() on an empty list is undefined.
    json upsertBody() const {
        const auto requests = relay.requestsTo("/api/v1/alerts/upsert");
        return requests.empty() ? json() : json::parse(requests.back().body);
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config;
};

TEST_F(TestAlert, DisabledMakesNoRequest) {
    config.telegram.enabled = false;
    std::string error;
    EXPECT_FALSE(sendTest(error));
    EXPECT_EQ(error, "telegram integration is disabled");
    config.telegram.enabled = true;
    config.telegram.api_base.clear();  // the relay transport without its base is not ready either
    EXPECT_FALSE(sendTest(error));
    EXPECT_EQ(error, "telegram integration is disabled");
    // A null error pointer must be accepted too; the refusal then shows only in the return value.
    EXPECT_FALSE(TelegramClient(config).sendTestAlert(nullptr));
    EXPECT_TRUE(relay.http().requests().empty());
    EXPECT_TRUE(bot.requests().empty());
}

TEST_F(TestAlert, BotTransportCardWithFourButtonsAndNoPayment) {
    config.telegram.transport = "bot";
    bot.answerOk("sendMessage", {{"message_id", 5}});
    std::string error;
    ASSERT_TRUE(sendTest(error)) << error;
    EXPECT_EQ(error, "(untouched)");
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    const json body = json::parse(bot.calls("sendMessage")[0].body);
    EXPECT_EQ(body["chat_id"], "42");
    EXPECT_NE(body["text"].get<std::string>().find("Kelvo Monitoring Agent test"), std::string::npos);
    const json& rows = body["reply_markup"]["inline_keyboard"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[1].size(), 2u);
    // The callback data is the action, a colon and the incident id. A test alert's id is test_
    // followed by a compact UTC time: eight digits, T, six digits, Z.
    const std::string data = rows[0][0]["callback_data"];
    EXPECT_TRUE(std::regex_match(data, std::regex("acknowledge:test_\\d{8}T\\d{6}Z"))) << data;
    EXPECT_TRUE(relay.http().requests().empty());

    // sendAlert of the same kind of incident reports the delivery itself.
    Incident incident;
    incident.id = "inc_1";
    incident.check_name = "disk";
    incident.level = Severity::Critical;
    incident.title = "Disk full";
    incident.first_seen_at = incident.last_seen_at = nowIso8601();
    const TelegramDeliveryResult result = TelegramClient(config).sendAlert(incident);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, "sent");
    EXPECT_EQ(result.payment_status, "direct");
    EXPECT_EQ(result.action_buttons, 4);
    EXPECT_EQ(result.telegram_message_id, "5");

    // Without acknowledgement the keyboard is left out as a whole, rather than sent with no rows.
    config.telegram.alert_ack_enabled = false;
    ASSERT_TRUE(sendTest(error)) << error;
    EXPECT_FALSE(json::parse(bot.calls("sendMessage").back().body).contains("reply_markup"));
}

TEST_F(TestAlert, RelayTransportFreeAndPaid) {
    // The id is built from the clock during the send, which may cross a second boundary. Reading
    // the time on both sides leaves two acceptable keys instead of a test that fails now and then.
    const std::string before = compactTimestamp();
    std::string error;
    ASSERT_TRUE(sendTest(error)) << error;
    const std::string after = compactTimestamp();
    json body = upsertBody();
    EXPECT_EQ(body["status"], "active");
    EXPECT_EQ(body["level"], "warning");
    EXPECT_EQ(body["title"], "Kelvo Monitoring Agent test");
    const std::string key = body["idempotency_key"];
    EXPECT_TRUE(key == "p1:incident:test_" + before || key == "p1:incident:test_" + after) << key;
    // Cutting the prefix "p1:incident:", where p1 is the project_id, leaves the bare incident id.
    EXPECT_EQ(body["external_incident_id"], key.substr(std::string("p1:incident:").size()));
    EXPECT_EQ(body["buttons"].size(), 4u);
    EXPECT_FALSE(body.contains("tx_hash"));  // free: nothing paid
    EXPECT_EQ(body["payment_mode"], "dsr");

    // With a price: paid from the wallet before the upsert, which carries the receipt.
    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    ASSERT_TRUE(sendTest(error)) << error;
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    body = upsertBody();
    EXPECT_EQ(body["tx_hash"], network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(body["payer_wallet_id"], kelvo_test::kPaymentAgentWallet);
    // The memo of the booking and the payment_code of the upsert must be equal: they tie the
    // payment to this alert.
    EXPECT_EQ(body["payment_code"], network.ledger.bookings()[0].body["memo"]);
    // The price 0.25 is booked with nine decimals.
    EXPECT_EQ(network.ledger.bookings()[0].body["amount"], "0.250000000");
    // One upsert comes from the free send and one from the paid send, so paying caused no extra
    // one.
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), 2u);
}

TEST_F(TestAlert, RelayOutcomes) {
    // A throttled answer counts as success just like a created one: both have status 200. A
    // refusal gives the status and the body, as in "HTTP 500: down".
    struct Case {
        std::string label;
        StandInResponse answer;
        bool ok;
        std::string error;
    } cases[] = {
        {"created", {200, R"({"mode":"created","send_id":"s1"})"}, true, "(untouched)"},
        {"throttled", {200, R"({"mode":"throttled"})"}, true, "(untouched)"},
        {"refused", {500, "down", "text/plain"}, false, "HTTP 500: down"},
    };
    for (const Case& c : cases) {
        relay.setRoute("/api/v1/alerts/upsert", c.answer);
        std::string error;
        EXPECT_EQ(sendTest(error), c.ok) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }

    // A payment that fails sends nothing and gives its error.
    relay.http().clearRequests();
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "1"}});
    // The key file does not exist, so the payment ends when the key is read and no upsert follows.
    config.telegram.service_key_file = dir.file("missing-key.json");
    std::string error;
    EXPECT_FALSE(sendTest(error));
    EXPECT_EQ(error, "cannot read " + dir.file("missing-key.json"));
    EXPECT_TRUE(relay.requestsTo("/api/v1/alerts/upsert").empty());
}

}  // namespace
}  // namespace kelvo_monitoring
