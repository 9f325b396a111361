#include "telegram/alert_delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/discovery_http.h"
#include "store/incident.h"
#include "support/bot_api_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/unreadable_answers.h"
#include "telegram/callback_data.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::BotApiStandIn;
using kelvo_test::RelayStandIn;
using kelvo_test::StandInResponse;
using nlohmann::json;

// Used both to filter the relay's recorded requests and to replace the answer of that route, so
// the two cannot drift apart.
const char* const kUpsert = "/api/v1/alerts/upsert";

// The two timestamps lie exactly 15 minutes apart, the point at which a warning is presented as
// high. Tests below expect HIGH in the text and "high" in the relay request, so moving either time
// breaks them.
Incident diskIncident() {
    Incident incident;
    incident.id = "inc_1";
    incident.check_name = "disk";
    incident.level = Severity::Warning;
    incident.title = "Disk / almost full";
    incident.current_value = "91.5%";
    incident.first_seen_at = "2024-05-01T14:00:00Z";
    incident.last_seen_at = "2024-05-01T14:15:00Z";
    incident.check_event_payload = R"({"check":"disk","target":"/","unit":"%","labels":{"threshold_warning":90}})";
    return incident;
}

// A braced list of pairs that start with a string becomes a JSON object, so this yields
// {"action":...,"label":...} and not an array of arrays.
json button(const std::string& label, const std::string& action) { return {{"label", label}, {"action", action}}; }

// The delivered requests' bodies, parsed.
std::vector<json> bodies(const std::vector<kelvo_test::RecordedRequest>& requests) {
    std::vector<json> out;
    // A body that is not JSON throws here and fails the calling test. The order of the requests is
    // kept, so index 0 is the oldest one recorded.
    for (const auto& request : requests) out.push_back(json::parse(request.body));
    return out;
}

// Uses EXPECT rather than ASSERT so that one run reports each differing field. The transport part
// of the result is not compared here; tests that care about its unconfirmed flag or HTTP status
// check it separately.
void expectResult(const TelegramDeliveryResult& result, const TelegramDeliveryResult& expected, const std::string& what) {
    EXPECT_EQ(result.ok, expected.ok) << what;
    EXPECT_EQ(result.send_id, expected.send_id) << what;
    EXPECT_EQ(result.telegram_message_id, expected.telegram_message_id) << what;
    EXPECT_EQ(result.status, expected.status) << what;
    EXPECT_EQ(result.payment_status, expected.payment_status) << what;
    EXPECT_EQ(result.action_buttons, expected.action_buttons) << what;
    EXPECT_EQ(result.error, expected.error) << what;
}

// The lookup order is template_vars.incident_status, then group.status, then
// diagnostic.incident_status. The first one present wins even when it is empty: "" in
// template_vars beside a resolved group gives "active", not "resolved". Unmapped names such as
// "new" and "investigating" also end as "active", as does a card with no status.
TEST(AlertIncidentStatus, MapsTheFirstStatusFound) {
    const struct {
        json alert;
        std::string status;
    } cases[] = {
        {json::object(), "active"},
        {{{"template_vars", {{"incident_status", "new"}}}}, "active"},
        {{{"template_vars", {{"incident_status", "investigating"}}}}, "active"},
        {{{"template_vars", {{"incident_status", "acknowledged"}}}}, "acknowledged"},
        {{{"template_vars", {{"incident_status", "snoozed"}}}}, "muted"},
        {{{"template_vars", {{"incident_status", "muted"}}}}, "muted"},
        {{{"template_vars", {{"incident_status", "auto_resolved"}}}}, "resolved"},
        {{{"template_vars", {{"incident_status", ""}}}, {"group", {{"status", "resolved"}}}}, "active"},
        {{{"group", {{"status", "resolved"}}}, {"diagnostic", {{"incident_status", "muted"}}}}, "resolved"},
        {{{"diagnostic", {{"incident_status", "snoozed"}}}}, "muted"},
    };
    for (const auto& c : cases) EXPECT_EQ(alertIncidentStatus(c.alert), c.status) << c.alert.dump();
    // A section that holds a string where an object is expected throws; it is not treated as
    // absent.
    EXPECT_THROW(alertIncidentStatus(json{{"group", "server_load"}}), json::type_error);
}

TEST(AlertInlineKeyboard, TwoButtonsARowWithCallbackData) {
    // Starts at a value that no expected count has, so the check for 5 proves that the call wrote
    // the output parameter.
    std::int32_t count = -1;
    // Both ids are present and the callback data uses the incident id, so "a:inc_9" and not
    // "a:alert_9". Five buttons fill rows of 2, 2 and 1.
    const json five = {{"external_incident_id", "inc_9"},
                       {"external_alert_id", "alert_9"},
                       {"buttons", {button("A", "a"), button("B", "b"), button("C", "c"), button("D", "d"), button("E", "e")}}};
    EXPECT_EQ(alertInlineKeyboard(five, count),
              json::parse(R"([[{"callback_data":"a:inc_9","text":"A"},{"callback_data":"b:inc_9","text":"B"}],
                              [{"callback_data":"c:inc_9","text":"C"},{"callback_data":"d:inc_9","text":"D"}],
                              [{"callback_data":"e:inc_9","text":"E"}]])"));
    EXPECT_EQ(count, 5);

    // Entries with an empty label, an empty action or no action are dropped before the rows are
    // formed. Of five entries only C and E survive, and they share one row although they were
    // third and fifth. With neither id in the card, the part after the colon stays empty.
    const json gaps = {{"buttons", {button("", "a"), button("B", ""), button("C", "c"), {{"label", "D"}}, button("E", "e")}}};
    EXPECT_EQ(alertInlineKeyboard(gaps, count),
              json::parse(R"([[{"callback_data":"c:","text":"C"},{"callback_data":"e:","text":"E"}]])"));
    EXPECT_EQ(count, 2);

    // Without an external_incident_id the alert id takes its place after the colon.
    const json byAlertId = {{"external_alert_id", "alert_3"}, {"buttons", {{"x", button("X", "x")}}}};  // an object of buttons
    EXPECT_EQ(alertInlineKeyboard(byAlertId, count), json::parse(R"([[{"callback_data":"x:alert_3","text":"X"}]])"));
    EXPECT_EQ(count, 1);

    // The buttons are still in the card; the status under diagnostic is what removes them. The
    // count must be written as 0 as well, since it still holds the previous call's value.
    for (const char* status : {"resolved", "auto_resolved"}) {
        json resolved = five;
        resolved["diagnostic"] = {{"incident_status", status}};
        EXPECT_EQ(alertInlineKeyboard(resolved, count), json::array()) << status;
        EXPECT_EQ(count, 0);
    }
    json groupResolved = five;  // the group's status does not remove buttons here
    groupResolved["group"] = {{"status", "resolved"}};
    // alertIncidentStatus calls a card with this group status resolved, so the two functions
    // differ on purpose in which sections they read. Using one for the other would change the
    // three rows expected here.
    EXPECT_EQ(alertInlineKeyboard(groupResolved, count).size(), 3u);
    EXPECT_EQ(alertInlineKeyboard(json::object(), count), json::array());
    // The entry inside the list is a bare string, which throws, unlike an object with missing
    // members, which is skipped.
    EXPECT_THROW(alertInlineKeyboard(json{{"buttons", {"not an object"}}}, count), json::type_error);
}

// The Bot API limits callback_data to 64 bytes, and this key alone has 74. The expected values are
// therefore built from callbackReference(key), the same function that anything matching a pressed
// button to its card has to agree with.
TEST(AlertInlineKeyboard, CallbackDataFitsForLongCardKeys) {
    const std::string key = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20250301T100000Z";
    const json card = {{"external_incident_id", key},
                       {"buttons", json::array({{{"label", "✅ Принял"}, {"action", "acknowledge"}},
                                                {{"label", "🔕 Заглушить на 1 час"}, {"action", "mute"}, {"payload", {{"duration", "1h"}}}},
                                                {{"label", "📊 Детали"}, {"action", "details"}},
                                                {{"label", "✅ Решено вручную"}, {"action", "resolve"}}})}};
    std::int32_t count = 0;
    const json rows = alertInlineKeyboard(card, count);
    EXPECT_EQ(count, 4);
    // Flattening the rows keeps the order left to right and top to bottom, so the comparison also
    // fixes the order of the buttons.
    std::vector<std::string> data;
    for (const json& row : rows)
        for (const json& button : row) data.push_back(button.at("callback_data"));
    const std::string reference = callbackReference(key);
    EXPECT_EQ(data, (std::vector<std::string>{"acknowledge:" + reference, "mute:" + reference, "details:" + reference,
                                              "resolve:" + reference}));
}

// Both peers are running in each test, whichever transport is used, so a test can also prove that
// the other peer received nothing.
class AlertDeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

    AlertDeliveryTest() {
        config.agent.server_name = "web-1";
        // Needed for requests to go out at all: a disabled client reports success without sending,
        // which would make many checks below fail on missing requests.
        config.telegram.enabled = true;
        config.telegram.project_id = "p1";
        config.telegram.integration_id = "int1";
        config.telegram.recipient_ref = "rcpt1";
        config.telegram.bot_api_base = bot.baseUrl();
        config.telegram.bot_token = bot.token();
        config.telegram.bot_chat_id = "-1001234";
        config.telegram.api_base = relay.apiBase();
        relay.serveRestApi();
    }

    // Writes the transport into the shared config before building the client, so config holds the
    // choice of whichever helper ran last.
    TelegramClient botClient() {
        config.telegram.transport = "bot";
        return TelegramClient(config);
    }
    // The transport named "service" sends alerts to the relay's upsert route instead of the Bot
    // API.
    TelegramClient relayClient() {
        config.telegram.transport = "service";
        return TelegramClient(config);
    }

    AgentConfig config;
    BotApiStandIn bot;
    RelayStandIn relay;
};

TEST_F(AlertDeliveryTest, BotSendsTheCardWithItsKeyboard) {
    const TelegramClient client = botClient();
    const json payload = client.buildAlertPayload(diskIncident());
    // On the bot path the message id from the answer fills both send_id and telegram_message_id,
    // and payment_status is "direct". The 4 counts the buttons that were sent, since the answer
    // does not supply it in the cases below either.
    expectResult(client.deliverAlert(payload), {true, "101", "101", "sent", "direct", 4, "", {}}, "first send");
    const std::vector<json> sent = bodies(bot.calls("sendMessage"));
    ASSERT_EQ(sent.size(), 1u);
    // The chat id goes out as the configured string, not as a number. Comparing the whole body
    // also rules out additional members.
    EXPECT_EQ(sent[0], (json{{"chat_id", "-1001234"},
                             {"text", client.renderBotAlertText(payload)},
                             {"parse_mode", "HTML"},
                             {"disable_web_page_preview", true},
                             {"reply_markup", json::parse(R"({"inline_keyboard":[
                                 [{"callback_data":"acknowledge:inc_1","text":"✅ Принял"},
                                  {"callback_data":"mute:inc_1","text":"🔕 Заглушить на 1 час"}],
                                 [{"callback_data":"details:inc_1","text":"📊 Детали"},
                                  {"callback_data":"resolve:inc_1","text":"✅ Решено вручную"}]]})")}}));
    // The text above is compared with the renderer's own output, which would hold for whatever it
    // renders. This check fixes real wording: the incident is stored as a warning, but 15 minutes
    // of it are headed HIGH.
    EXPECT_NE(sent[0]["text"].get<std::string>().find("🟠 HIGH: Disk / almost full"), std::string::npos);
    EXPECT_TRUE(relay.requestsTo(kUpsert).empty());

    // Without buttons, or resolved, the message has no keyboard at all.
    json resolved = payload;
    resolved["template_vars"]["incident_status"] = "resolved";
    json noButtons = payload;
    // Removes the member altogether, which must behave like a card whose buttons were withheld
    // because it is resolved.
    noButtons.erase("buttons");
    for (const json& p : {resolved, noButtons}) {
        // Without this, at(0) below would read the first send, which has a keyboard.
        bot.http().clearRequests();
        const TelegramDeliveryResult result = client.deliverAlert(p);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.action_buttons, 0);
        // A new message leaves reply_markup out, whereas an edit has to send an empty keyboard to
        // remove buttons already shown.
        EXPECT_FALSE(bodies(bot.calls("sendMessage")).at(0).contains("reply_markup"));
    }
}

// The error text depends on the HTTP status. Outside 2xx it is "HTTP 403: " followed by the body
// as received. For a 2xx answer that parses but reports no success it is the parsed JSON written
// out again, with its keys sorted: {"ok":false,"description":"odd"} comes back as
// {"description":"odd","ok":false}. A failure leaves the ids, status and button count at their
// empty values.
TEST_F(AlertDeliveryTest, BotFailures) {
    const TelegramClient client = botClient();
    const json payload = client.buildAlertPayload(diskIncident());
    // Each answer with whether it is unconfirmed: a 2xx without a success that can be read.
    const struct {
        const char* name;
        StandInResponse response;
        TelegramDeliveryResult expected;
        // Kept beside the expected result because expectResult does not look at the transport
        // part. A 403 or 500 is a definite refusal, so it is false there, and it is also false for
        // an accepted message whose id is missing.
        bool unconfirmed;
    } cases[] = {
        {"refused", {403, R"({"ok":false,"description":"Forbidden: bot was blocked"})"},
         {false, "", "", "", "", 0, R"(HTTP 403: {"ok":false,"description":"Forbidden: bot was blocked"})", {}}, false},
        {"not ok", {200, R"({"ok":false,"description":"odd"})"},
         {false, "", "", "", "", 0, R"({"description":"odd","ok":false})", {}}, true},
        {"no ok member", {200, R"({"result":{"message_id":5}})"},
         {false, "", "", "", "", 0, R"({"result":{"message_id":5}})", {}}, true},
        {"ok without a message id", {200, R"({"ok":true,"result":true})"}, {true, "", "", "sent", "direct", 4, "", {}},
         false},
        {"answer 100 000 levels deep", {200, std::string(100000, '[') + std::string(100000, ']')},
         {false, "", "", "", "", 0, "reply too deeply nested", {}}, true},
        {"500", {500, R"({"ok":false})"}, {false, "", "", "", "", 0, R"(HTTP 500: {"ok":false})", {}}, false},
        {"a 2xx but 200", {202, R"({"ok":false})"}, {false, "", "", "", "", 0, R"({"ok":false})", {}}, true},
    };
    for (const auto& c : cases) {
        bot.answer("sendMessage", c.response);
        const TelegramDeliveryResult result = client.deliverAlert(payload);
        expectResult(result, c.expected, c.name);
        EXPECT_EQ(result.transport.unconfirmed, c.unconfirmed) << c.name;
    }
    // A 2xx answer without a success that can be read is no delivery, whatever Telegram may have done.
    std::vector<kelvo_test::UnreadableAnswer> unconfirmed = kelvo_test::unreadableAnswers(true);
    // Joins both lists so that the same checks run on them; their elements are moved out of the
    // returned list, which is not used again.
    for (kelvo_test::UnreadableAnswer& c : kelvo_test::unconfirmedAnswers(true)) unconfirmed.push_back(std::move(c));
    for (const kelvo_test::UnreadableAnswer& c : unconfirmed) {
        bot.answer("sendMessage", c.response);
        // A client of its own: after a cut one, a client calls the peer no more.
        const TelegramDeliveryResult result = botClient().deliverAlert(payload);
        expectResult(result, {false, "", "", "", "", 0, c.error, {}}, c.name);
        EXPECT_TRUE(result.transport.unconfirmed) << c.name;
        // The HTTP status is kept although the body gave no readable success, so a caller can see
        // that the peer did answer with 200.
        EXPECT_EQ(result.transport.status, 200) << c.name;
    }
    // Accepted: an id that cannot be read leaves the ids empty, a 64-bit one is kept whole.
    const struct {
        const char* answer;
        // 1099511627776 is 2 to the power of 40. Squeezed into 32 bits it would become 0, so the
        // last case fails if the id is narrowed on the way.
        std::string id;
    } accepted[] = {
        {R"({"ok":true,"result":{"message_id":"seven"}})", ""},
        {R"({"ok":true,"result":{"message_id":1.5,"chat":"odd"}})", ""},
        {R"({"ok":true,"result":{"message_id":1099511627776}})", "1099511627776"},
    };
    for (const auto& c : accepted) {
        bot.answer("sendMessage", {200, c.answer});
        // A message without a usable id still counts as sent, with all 4 buttons; reporting it as
        // failed could lead to a second copy of the same alert.
        expectResult(client.deliverAlert(payload), {true, c.id, c.id, "sent", "direct", 4, "", {}}, c.answer);
    }
}

// Readiness is checked before anything is sent, and the result has ok set with an empty status and
// no ids. A caller that must know whether a message went out therefore has to look beyond ok.
TEST_F(AlertDeliveryTest, ClientThatIsNotReadyCountsAsDeliveredWithoutARequest) {
    const struct {
        const char* name;
        std::string transport;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(TelegramConfig&);
    } cases[] = {
        {"disabled bot", "bot", [](TelegramConfig& t) { t.enabled = false; }},
        {"disabled relay", "service", [](TelegramConfig& t) { t.enabled = false; }},
        {"bot without token", "direct", [](TelegramConfig& t) { t.bot_token.clear(); }},
        {"bot without chat", "bot", [](TelegramConfig& t) { t.bot_chat_id.clear(); }},
        {"relay without base", "service", [](TelegramConfig& t) { t.api_base.clear(); }},
    };
    for (const auto& c : cases) {
        // Changes a copy, so a cleared token or chat does not carry over into the next case.
        AgentConfig changed = config;
        changed.telegram.transport = c.transport;
        c.change(changed.telegram);
        const TelegramClient client(changed);
        // Building the payload works on a client that is not ready; only delivering and editing
        // are cut short.
        const json payload = client.buildAlertPayload(diskIncident());
        expectResult(client.deliverAlert(payload), {true, "", "", "", "", 0, "", {}}, c.name);
        // For the relay cases this also shows the order of checks: a ready relay client refuses
        // edits with an error, as EditOutcomes shows, while one that is not ready returns success
        // first.
        expectResult(client.editAlertMessage("42", payload), {true, "", "", "", "", 0, "", {}}, c.name);
    }
    // Checked once after the loop, so it covers the ten calls made by the five cases.
    EXPECT_TRUE(bot.requests().empty());
    EXPECT_TRUE(relay.http().requests().empty());
}

// Fixes the full request for an ordinary card. The level is worked out from the incident's
// duration and the text is the one rendered for the bot, so both transports show the same wording.
TEST_F(AlertDeliveryTest, RelayUpsertCarriesThirteenMembers) {
    const TelegramClient client = relayClient();
    const json payload = client.buildAlertPayload(diskIncident());
    // Unlike the bot path, the ids and status come from the relay's reply: no message id was
    // named, so it stays empty, and the 4 buttons sent are not counted as 0 becomes the result.
    expectResult(client.deliverAlert(payload), {true, "send_1", "", "created", "", 0, "", {}}, "upsert");
    const std::vector<json> sent = bodies(relay.requestsTo(kUpsert));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"project_id", "p1"},
                             {"integration_id", "int1"},
                             {"recipient_ref", "rcpt1"},
                             {"external_incident_id", "inc_1"},
                             {"external_alert_id", "inc_1"},
                             {"status", "active"},
                             {"level", "high"},  // a warning for 15 minutes
                             {"title", "Disk / almost full"},
                             {"text", client.renderBotAlertText(payload)},
                             {"parse_mode", "HTML"},
                             {"buttons", payload["buttons"]},
                             {"payment_mode", "dsr"},
                             {"idempotency_key", "p1:incident:inc_1"}}));
    // The optional members, such as tx_hash and force, are left out when unset and not sent as
    // null. RelayRequestFallbacksReceiptAndForce builds on this base count.
    EXPECT_EQ(sent[0].size(), 13u);
    EXPECT_TRUE(bot.requests().empty());
}

TEST_F(AlertDeliveryTest, RelayRequestFallbacksReceiptAndForce) {
    const TelegramClient client = relayClient();
    // Packs several edge cases into one card: no alert id, level or title, a button without a
    // label, a button payload that is not an object, a blank receipt field, a numeric one, and
    // force set to false.
    const json bare = {{"external_incident_id", "inc_5"},
                       {"template_vars", {{"incident_status", "snoozed"}}},
                       {"buttons", {button("", "x"), button("Mute", "mute"),
                                    {{"label", "Later"}, {"action", "snooze"}, {"payload", "1h"}}}},
                       {"tx_hash", "   "},
                       {"payer_wallet_id", "w_1"},
                       {"payment_code", 42},
                       {"force", false}};
    // The result is ignored because this test is about the request.
    client.deliverAlert(bare);
    json forced = bare;
    forced["force"] = true;
    forced["external_alert_id"] = "alert_5";
    forced["payment_mode"] = "prepaid";
    // Takes the place of "snoozed", which turns the second request into that of a resolved card.
    forced["template_vars"]["incident_status"] = "auto_resolved";
    client.deliverAlert(forced);
    const std::vector<json> sent = bodies(relay.requestsTo(kUpsert));
    ASSERT_EQ(sent.size(), 2u);
    // With no alert id in the card, the incident id is used for both members.
    EXPECT_EQ(sent[0]["external_alert_id"], "inc_5");
    EXPECT_EQ(sent[0]["status"], "muted");
    EXPECT_EQ(sent[0]["level"], "warning");
    EXPECT_EQ(sent[0]["title"], "Kelvo Monitoring alert");
    EXPECT_EQ(sent[0]["idempotency_key"], "p1:incident:inc_5");
    // The entry with the empty label is gone, and "Later" loses its payload "1h" because it is not
    // an object. The mute button's object payload in the test above is passed on.
    EXPECT_EQ(sent[0]["buttons"], json::parse(R"([{"action":"mute","label":"Mute"},{"action":"snooze","label":"Later"}])"));
    // A value of blanks alone counts as absent.
    EXPECT_FALSE(sent[0].contains("tx_hash"));
    EXPECT_EQ(sent[0]["payer_wallet_id"], "w_1");
    // Receipt values go out as text, so the number 42 becomes "42".
    EXPECT_EQ(sent[0]["payment_code"], "42");
    EXPECT_FALSE(sent[0].contains("force"));
    // The 13 base members plus payer_wallet_id and payment_code. The blank tx_hash and the false
    // force add nothing.
    EXPECT_EQ(sent[0].size(), 15u);

    EXPECT_EQ(sent[1]["external_alert_id"], "alert_5");
    EXPECT_EQ(sent[1]["status"], "resolved");
    // The resolved status overrides the level, which would otherwise fall back to "warning" as in
    // the first request, and it empties the buttons too.
    EXPECT_EQ(sent[1]["level"], "resolved");
    EXPECT_EQ(sent[1]["buttons"], json::array());
    EXPECT_EQ(sent[1]["payment_mode"], "prepaid");
    EXPECT_EQ(sent[1]["force"], true);
}

// A warning stays one below 15 minutes, is "high" from 15 and "critical" from 30. The cases sit on
// both sides of the limits: 899 seconds gives "warning", 900 and 1799 give "high", 1800 gives
// "critical". "info" is raised to "warning", and "critical" needs no duration. The times may come
// from group or diagnostic as well as template_vars.
TEST_F(AlertDeliveryTest, RelayLevelEscalatesLongWarnings) {
    const TelegramClient client = relayClient();
    const struct {
        json alert;
        std::string level;
    } cases[] = {
        {{{"template_vars", {{"level", "warning"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:14:59Z"}}}}, "warning"},
        {{{"template_vars", {{"level", "warning"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:15:00Z"}}}}, "high"},
        {{{"template_vars", {{"level", "warning"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:29:59Z"}}}}, "high"},
        {{{"template_vars", {{"level", "warning"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:30:00Z"}}}}, "critical"},
        {{{"template_vars", {{"level", "info"}}}}, "warning"},
        {{{"template_vars", {{"level", "critical"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:00:01Z"}}}}, "critical"},
        {{{"group", {{"level", "warning"}, {"first_seen_at", "2024-05-01T14:00:00Z"}, {"last_seen_at", "2024-05-01T14:20:00Z"}}}}, "high"},
        {{{"diagnostic", {{"level", "warning"}, {"incident_started_at", "2000-01-01T00:00:00Z"}}}}, "critical"},  // until now
        {json::object(), "warning"},
    };
    for (const auto& c : cases) {
        // Lets at(0) below refer to this case's request.
        relay.http().clearRequests();
        client.deliverAlert(c.alert);
        EXPECT_EQ(bodies(relay.requestsTo(kUpsert)).at(0)["level"], c.level) << c.alert.dump();
    }
}

// A non-empty mode is used first, then status; likewise send_id comes before alert_id. So
// {"mode":"","status":"created","alert_id":"a1","send_id":""} gives status "created" and id "a1".
// The accepted modes are created, edited, replaced, skipped and throttled, and the last two count
// as success without an id. For other 2xx replies the error is the reason, or the whole reply if
// there is none; an empty body is treated as {}.
TEST_F(AlertDeliveryTest, RelayReplyModes) {
    const TelegramClient client = relayClient();
    // Each answer with whether it is unconfirmed: a 2xx naming none of the five modes.
    const struct {
        const char* name;
        StandInResponse response;
        TelegramDeliveryResult expected;
        // False for 402 and 503, where the status itself is a refusal, and for accepted modes.
        bool unconfirmed;
    } cases[] = {
        {"created", {200, R"({"mode":"created","send_id":"s1","telegram_message_id":77,"payment_status":"paid","action_buttons":4})"},
         {true, "s1", "77", "created", "paid", 4, "", {}}, false},
        {"edited with an integer send id", {200, R"({"mode":"edited","send_id":17})"}, {true, "17", "", "edited", "", 0, "", {}}, false},
        {"replaced as status with alert id", {200, R"({"status":"replaced","alert_id":"a9"})"}, {true, "a9", "", "replaced", "", 0, "", {}}, false},
        {"created as status", {200, R"({"mode":"","status":"created","alert_id":"a1","send_id":""})"}, {true, "a1", "", "created", "", 0, "", {}}, false},
        {"skipped", {200, R"({"mode":"skipped"})"}, {true, "", "", "skipped", "", 0, "", {}}, false},
        {"throttled", {200, R"({"mode":"throttled"})"}, {true, "", "", "throttled", "", 0, "", {}}, false},
        {"unknown mode with a reason", {200, R"({"mode":"rejected","reason":"balance too low"})"}, {false, "", "", "", "", 0, "balance too low", {}}, true},
        {"unknown mode", {200, R"({"mode":"queued","send_id":"s2"})"}, {false, "", "", "", "", 0, R"({"mode":"queued","send_id":"s2"})", {}}, true},
        {"empty reply", {200, "{}"}, {false, "", "", "", "", 0, "{}", {}}, true},
        {"no body", {200, ""}, {false, "", "", "", "", 0, "{}", {}}, true},
        {"refused", {402, R"({"reason":"payment required"})"}, {false, "", "", "", "", 0, R"(HTTP 402: {"reason":"payment required"})", {}}, false},
        // None of the five modes: no success, whatever the relay did.
        {"mode of another type", {200, R"({"mode":42,"send_id":"s3"})"},
         {false, "", "", "", "", 0, R"({"mode":42,"send_id":"s3"})", {}}, true},
        {"status of another type with a reason", {200, R"({"status":["created"],"reason":"odd"})"},
         {false, "", "", "", "", 0, "odd", {}}, true},
        {"503", {503, "relay down"}, {false, "", "", "", "", 0, "HTTP 503: relay down", {}}, false},
    };
    for (const auto& c : cases) {
        relay.setRoute(kUpsert, c.response);
        // An empty card is enough, since the members it lacks get fallbacks and the reply is what
        // is being tested.
        const TelegramDeliveryResult result = client.deliverAlert(json::object());
        expectResult(result, c.expected, c.name);
        EXPECT_EQ(result.transport.unconfirmed, c.unconfirmed) << c.name;
    }
    std::vector<kelvo_test::UnreadableAnswer> unconfirmed = kelvo_test::unreadableAnswers(false);
    for (kelvo_test::UnreadableAnswer& c : kelvo_test::unconfirmedAnswers(false)) unconfirmed.push_back(std::move(c));
    for (const kelvo_test::UnreadableAnswer& c : unconfirmed) {
        relay.setRoute(kUpsert, c.response);
        // A new client for each answer, for the same reason as in BotFailures.
        const TelegramDeliveryResult result = relayClient().deliverAlert(json::object());
        expectResult(result, {false, "", "", "", "", 0, c.error, {}}, c.name);
        EXPECT_TRUE(result.transport.unconfirmed) << c.name;
    }
    // Members of an unexpected type are read leniently: the upsert was accepted.
    relay.setRoute(kUpsert, {200, R"({"mode":"created","action_buttons":"4","send_id":["s"],"payment_status":{}})"});
    // The mode alone decides success here. The string "4" is not taken as a count and gives 0, and
    // an array or object gives an empty text, whereas the integer ids in the table above were
    // converted to text.
    expectResult(client.deliverAlert(json::object()), {true, "", "", "created", "", 0, "", {}}, "odd members");
}

// The message id arrives as text and is sent as a number when it begins with one that fits. "
// -17x" becomes -17, because the leading blank and the trailing letter are ignored. "abc" has no
// number, and twenty nines exceed 64 bits, so both are sent as the original strings.
TEST_F(AlertDeliveryTest, BotEditsTheCardInPlace) {
    const TelegramClient client = botClient();
    const json payload = client.buildAlertPayload(diskIncident());
    const struct {
        std::string id;
        json sent;
    } ids[] = {{"42", 42}, {" -17x", -17}, {"abc", "abc"}, {"99999999999999999999", "99999999999999999999"}};
    for (const auto& c : ids) {
        bot.http().clearRequests();
        // The result repeats the caller's id unchanged, so " -17x" stays " -17x" even though -17
        // was sent.
        expectResult(client.editAlertMessage(c.id, payload), {true, c.id, c.id, "updated", "direct", 4, "", {}}, c.id);
        const json body = bodies(bot.calls("editMessageText")).at(0);
        EXPECT_EQ(body["message_id"], c.sent) << c.id;
        EXPECT_EQ(body["chat_id"], "-1001234");
        EXPECT_EQ(body["text"], client.renderBotAlertText(payload));
        // Two rows for the card's four buttons.
        EXPECT_EQ(body["reply_markup"]["inline_keyboard"].size(), 2u);
    }

    // A resolved card loses its buttons through an empty keyboard.
    json resolved = payload;
    resolved["template_vars"]["incident_status"] = "resolved";
    bot.http().clearRequests();
    expectResult(client.editAlertMessage("42", resolved), {true, "42", "42", "updated", "direct", 0, "", {}}, "resolved");
    // An empty list inside reply_markup is expected, not a missing member as in a newly sent
    // message.
    EXPECT_EQ(bodies(bot.calls("editMessageText")).at(0)["reply_markup"], json::parse(R"({"inline_keyboard":[]})"));
}

// An edit that changes nothing counts as success, because the card already shows what was wanted.
// The client is not const because a relay client replaces it near the end.
TEST_F(AlertDeliveryTest, EditOutcomes) {
    TelegramClient client = botClient();
    const json payload = client.buildAlertPayload(diskIncident());
    bot.refuse("editMessageText", 400,
               "Bad Request: message is not modified: specified new message content and reply markup are exactly the same");
    expectResult(client.editAlertMessage("42", payload), {true, "42", "42", "not_modified", "direct", 4, "", {}}, "not modified");

    // The same 400 as above with another description is a failure, so the description decides and
    // not the status code.
    bot.refuse("editMessageText", 400, "Bad Request: message to edit not found");
    expectResult(client.editAlertMessage("42", payload),
                 {false, "", "", "", "", 0,
                  R"(HTTP 400: {"description":"Bad Request: message to edit not found","error_code":400,"ok":false})", {}},
                 "gone");
    bot.answer("editMessageText", {200, R"({"ok":false})"});
    expectResult(client.editAlertMessage("42", payload), {false, "", "", "", "", 0, R"({"ok":false})", {}}, "not ok");
    for (const kelvo_test::UnreadableAnswer& c : kelvo_test::unreadableAnswers(true)) {
        bot.answer("editMessageText", c.response);
        expectResult(client.editAlertMessage("42", payload), {false, "", "", "", "", 0, c.error, {}}, c.name);
    }
    // A parser's message quoting the answer is not Telegram's "not modified".
    const std::string quoting = R"("Bad Request: message is not modified)";
    bot.answer("editMessageText", {200, quoting});
    const TelegramDeliveryResult quoted = client.editAlertMessage("42", payload);
    EXPECT_FALSE(quoted.ok) << quoted.error;
    // Searching backwards from position 0 tests for a prefix. What follows it is the parser's own
    // wording, which is not fixed here.
    EXPECT_EQ(quoted.error.rfind("invalid JSON response: ", 0), 0u) << quoted.error;

    // Clears the earlier edits so that the last two checks cover just the empty id and the relay
    // attempt, both of which must fail before a request is made.
    bot.http().clearRequests();
    expectResult(client.editAlertMessage("", payload), {false, "", "", "", "", 0, "telegram message_id is empty", {}}, "no id");
    client = relayClient();
    // The relay has no edit path here, so even a valid id and payload end in an error that names
    // the needed setting.
    expectResult(client.editAlertMessage("42", payload),
                 {false, "", "", "", "", 0, "telegram alert updates require telegram.transport=bot", {}}, "relay");
    EXPECT_TRUE(bot.requests().empty());
    EXPECT_TRUE(relay.http().requests().empty());
}

}  // namespace
}  // namespace kelvo_monitoring
