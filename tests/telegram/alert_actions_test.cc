#include "telegram/alert_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/relay_stand_in.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// Joins nine fields into one text, so that a mismatch shows the whole action. Empty fields leave
// bars side by side, as in "17||||mute|{}|||". `ignored_reason` is not part of it and has to be
// checked on its own.
std::string describe(const AlertAction& a) {
    return a.id + "|" + a.send_id + "|" + a.external_alert_id + "|" + a.external_incident_id + "|" + a.action + "|" +
           a.payload + "|" + a.telegram_user_id + "|" + a.created_at + "|" + a.chat_id;
}

std::vector<std::string> describe(const std::vector<AlertAction>& actions) {
    std::vector<std::string> out;
    for (const AlertAction& a : actions) out.push_back(describe(a));
    return out;
}

TEST(AlertActionParts, CallbackDataCursorsAndExpiredErrors) {
    // The first colon splits, so a target may hold colons itself: "mute:inc_7:x" gives "mute" and
    // "inc_7:x". Without a colon, or with either side empty, the split fails and both outputs are
    // empty.
    const std::vector<std::tuple<std::string, bool, std::string, std::string>> data = {
        {"acknowledge:inc_7", true, "acknowledge", "inc_7"},
        {"mute:inc_7:x", true, "mute", "inc_7:x"},
        {"details", false, "", ""},
        {":inc_7", false, "", ""},
        {"ack:", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& [text, ok, action, target] : data) {
        std::string a, t;
        EXPECT_EQ(splitCallbackData(text, a, t), ok) << text;
        EXPECT_EQ(a, action);
        EXPECT_EQ(t, target);
    }
    // A cursor counts by its leading number: blanks and a plus sign before it and text after it
    // are accepted. Without a digit there is no offset. One past the largest 64-bit value gives
    // none either, rather than being clamped to the limit.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cursors = {
        {"100", 100},        {"100abc", 100},    {"  +12", 12},       {"-3", -3},
        {"act_9", std::nullopt}, {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt},
        {"9223372036854775807", INT64_MAX},      {"9223372036854775808", std::nullopt},
    };
    for (const auto& [cursor, offset] : cursors) EXPECT_EQ(cursorOffset(cursor), offset) << cursor;
    // The phrases are found inside a longer error text, be it JSON or plain. Case matters: "Query
    // is too old" with a capital Q does not count.
    EXPECT_TRUE(isExpiredCallbackError("HTTP 400: {\"description\":\"Bad Request: query is too old and response timeout expired\"}"));
    EXPECT_TRUE(isExpiredCallbackError("HTTP 400: Bad Request: query ID is invalid"));
    EXPECT_FALSE(isExpiredCallbackError("HTTP 400: Query is too old"));
    EXPECT_FALSE(isExpiredCallbackError("HTTP 502: bad gateway"));
}

TEST(AlertActionParts, OnlyTheConfiguredChatMayChangeIncidentsOnTheBotTransport) {
    AgentConfig config;
    config.telegram.bot_chat_id = "-1001";
    AlertAction action;
    struct Case {
        const char* transport;
        const char* chat;
        bool trusted;
    };
    // "bot" and "direct" compare the action's chat with the configured one. "service" accepts any
    // chat, even an empty one, as relay actions may come without a chat.
    const std::vector<Case> cases = {
        {"bot", "-1001", true}, {"direct", "-1001", true}, {"bot", "-1002", false},
        {"bot", "", false},     {"service", "", true},     {"service", "-1002", true},
    };
    for (const Case& c : cases) {
        config.telegram.transport = c.transport;
        action.chat_id = c.chat;
        EXPECT_EQ(alertActionFromTrustedChat(config, action), c.trusted) << c.transport << " " << c.chat;
    }
    // With no chat configured, an action without a chat would pass a plain comparison of the two
    // texts, so this case has to be refused separately.
    config.telegram.transport = "bot";
    config.telegram.bot_chat_id = "";
    action.chat_id = "";
    EXPECT_FALSE(alertActionFromTrustedChat(config, action));
}

// The settings are chosen to show in the request: the slash after the base must not double, the
// space in the project id must be encoded, and the agent id must come from `agent`, not from
// `telegram_commands`.
class RelayActionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    RelayActionsTest() {
        relay.serveRestApi();
        config.agent.id = "a1";
        config.telegram_commands.agent_id = "not-used";
        config.telegram.enabled = true;
        config.telegram.api_base = relay.apiBase() + "/";
        config.telegram.project_id = "p 1";
        config.telegram.integration_id = "i1";
    }
    kelvo_test::RelayStandIn relay;
    AgentConfig config;
};

TEST_F(RelayActionsTest, PollsReadsAndAcknowledges) {
    const std::string path = "/api/v1/alerts/actions/poll";
    // One answer per poll, in this order. The first holds a full action, one without an id, an
    // entry that is no object, and one with a numeric id and a text as payload.
    relay.setRouteSequence(path, {
        {200, R"({"actions":[{"id":"act1","send_id":"s1","external_alert_id":"inc_1","external_incident_id":"inc_1",)"
              R"("action":"acknowledge","payload":{"z":1,"a":"b"},"telegram_user_id":42,"created_at":"2026-01-01T00:00:00Z"},)"
              R"({"action":"mute"},"junk",{"id":17,"action":"mute","payload":"x"}]})"},
        {200, R"({"actions":[],"next_cursor":"c9"})"},
        {200, R"({"next_cursor":5})"},
        {200, R"([{"id":"x"}])"},
        {200, ""},
        {500, "down", "text/plain"},
    });
    TelegramClient client(config);
    std::vector<AlertAction> actions;
    std::string next, error;
    ASSERT_TRUE(client.pollAlertActions("", actions, next, &error)) << error;
    // Two of the four entries survive. The numbers 42 and 17 become text, the payload is written
    // out with its keys sorted, and a payload that is no object becomes {}.
    EXPECT_EQ(describe(actions), (std::vector<std::string>{
                                     R"(act1|s1|inc_1|inc_1|acknowledge|{"a":"b","z":1}|42|2026-01-01T00:00:00Z|)",
                                     "17||||mute|{}|||"}));
    EXPECT_EQ(next, "17") << "the last action's id when the relay names no cursor";
    // Answers two to five: a cursor from the relay replaces the one sent, and the number 5 becomes
    // text. A bare array and an empty body both count as success without actions. The cursor sent
    // is not carried over: the poll with "5" ends with an empty one.
    const std::vector<std::pair<std::string, std::string>> later = {{"c 9", "c9"}, {"c9", "5"}, {"5", ""}, {"", ""}};
    for (const auto& [cursor, expected] : later) {
        ASSERT_TRUE(client.pollAlertActions(cursor, actions, next, &error)) << error;
        EXPECT_TRUE(actions.empty());
        EXPECT_EQ(next, expected) << cursor;
    }
    // A failed poll empties `next` too, so the caller's own copy is the only cursor left after an
    // error.
    next = "stale";
    EXPECT_FALSE(client.pollAlertActions("", actions, next, &error));
    EXPECT_EQ(error, "HTTP 500: down");
    EXPECT_EQ(next, "");

    const auto polls = relay.requestsTo(path);
    // One request for each of the six polls: the answer with status 500 was not tried again.
    ASSERT_EQ(polls.size(), 6u);
    // Without a cursor the parameter is left out altogether; the blank in "c 9" goes out as %20.
    EXPECT_EQ(polls[0].target, path + "?project_id=p%201&integration_id=i1&agent_id=a1&limit=50");
    EXPECT_EQ(polls[1].target, path + "?project_id=p%201&integration_id=i1&agent_id=a1&limit=50&cursor=c%209");

    // The relay gets the list as it is, empty id included. The bot transport passes over empty ids
    // instead.
    ASSERT_TRUE(client.ackAlertActions({"act1", "", "17"}, &error)) << error;
    const auto acks = relay.requestsTo("/api/v1/alerts/actions/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].body, R"({"action_ids":["act1","","17"],"integration_id":"i1","project_id":"p 1"})");
    relay.setRoute("/api/v1/alerts/actions/ack", {409, "stale", "text/plain"});
    EXPECT_FALSE(client.ackAlertActions({"act1"}, &error));
    EXPECT_EQ(error, "HTTP 409: stale");
}

TEST_F(RelayActionsTest, OneAnswerIsReadUpToItsLimitAndWithinBounds) {
    json items = json::array();
    for (int i = 1; i <= 120; ++i) items.push_back({{"id", "a" + std::to_string(i)}, {"action", "mute"}, {"external_incident_id", "inc_1"}});
    // Each of these four entries breaks one bound: the target, the action name (65 characters),
    // the payload and the id. The first three still have an id that can be acknowledged, so they
    // come back marked as ignored; the fourth cannot be acknowledged and is dropped.
    items[1] = {{"id", "a2"}, {"action", "mute"}, {"external_incident_id", std::string(200000, 'x')}};
    items[2] = {{"id", "a3"}, {"action", std::string(65, 'm')}, {"external_incident_id", "inc_1"}};
    items[3] = {{"id", "a4"}, {"action", "mute"}, {"payload", {{"pad", std::string(2000, 'p')}}}};
    items[4] = {{"id", std::string(300, 'i')}, {"action", "mute"}};
    relay.setRoute("/api/v1/alerts/actions/poll", {200, json{{"actions", items}, {"next_cursor", "c_end"}}.dump()});
    TelegramClient client(config);
    std::vector<AlertAction> actions;
    std::string next, error;
    ASSERT_TRUE(client.pollAlertActions("", actions, next, &error)) << error;
    // The dropped a5 takes no place in the count: a1 to a51 without a5 are 50 actions, the same
    // number the request asks for as its limit.
    ASSERT_EQ(actions.size(), kRelayActionsPerPoll);
    // The relay's own "c_end" must not be used here, since it would pass over a52 to a120, which
    // were not read.
    EXPECT_EQ(next, "a51") << "what was left unread comes back from the last action read";
    EXPECT_EQ(describe(actions[0]), "a1|||inc_1|mute|{}|||");
    for (int i : {1, 2, 3}) {
        EXPECT_FALSE(actions[i].ignored_reason.empty()) << i;
        EXPECT_EQ(describe(actions[i]), actions[i].id + "|||||{}|||") << "nothing of an oversized action is kept";
    }
    EXPECT_TRUE(actions[0].ignored_reason.empty());
    EXPECT_EQ(actions[4].id, "a6") << "an id too long to acknowledge is no action";
}

TEST_F(RelayActionsTest, InertWithoutReadinessOrPolling) {
    // Filled beforehand, so that the checks below show that the poll clears both outputs and does
    // not merely leave them alone.
    std::vector<AlertAction> actions(2);
    std::string next = "x", error;
    config.telegram.poll_actions = false;
    EXPECT_TRUE(TelegramClient(config).pollAlertActions("c1", actions, next, &error));
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(next, "");
    EXPECT_TRUE(TelegramClient(config).ackAlertActions({}, &error));
    config.telegram.poll_actions = true;
    config.telegram.enabled = false;
    EXPECT_TRUE(TelegramClient(config).pollAlertActions("c1", actions, next, &error));
    EXPECT_TRUE(TelegramClient(config).ackAlertActions({"a"}, &error));
    // All the calls so far reported success without a single request reaching the relay.
    EXPECT_TRUE(relay.http().requests().empty());
    config.telegram.enabled = true;
    config.telegram.poll_actions = false;
    ASSERT_TRUE(TelegramClient(config).ackAlertActions({"a"}, &error)) << "acknowledging does not depend on polling";
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/actions/ack").size(), 1u);
}

class BotActionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    BotActionsTest() {
        config.telegram.enabled = true;
        config.telegram.transport = "bot";
        config.telegram.bot_api_base = bot.baseUrl();
        config.telegram.bot_token = bot.token();
        config.telegram.bot_chat_id = "-1001";
        config.telegram.poll_actions = false;  // the bot transport polls regardless
    }
    // A null chat id leaves the whole message out, and `from` is taken as given, so a test can
    // build a press without a chat or with a malformed sender.
    static json callback(const std::string& id, const std::string& data, const json& from, const json& chatId) {
        json query = {{"id", id}, {"data", data}, {"from", from}};
        if (!chatId.is_null()) query["message"] = {{"chat", {{"id", chatId}}}, {"message_id", 5}};
        return query;
    }
    kelvo_test::BotApiStandIn bot;
    AgentConfig config;
};

TEST_F(BotActionsTest, CallbackQueriesBecomeActionsAndTheOffsetMoves) {
    // In the first answer update 100 is a plain message, 103 has data without a colon, 104 has an
    // empty query id, and the last entry is no object; none of these becomes an action. Update 105
    // does, though its sender is no object and it has no message: its user and chat stay empty.
    bot.queueUpdates({
        json::array({{{"update_id", 100}, {"message", {{"chat", {{"id", -1001}}}, {"text", "hi"}}}},
                     {{"update_id", 101}, {"callback_query", callback("q1", "acknowledge:inc_7", {{"id", 42}}, -1001)}},
                     {{"update_id", 102}, {"callback_query", callback("q2", "mute:inc_8:x", {{"id", "u9"}}, -2002)}},
                     {{"update_id", 103}, {"callback_query", callback("q3", "details", {{"id", 1}}, -1001)}},
                     {{"update_id", 104}, {"callback_query", callback("", "mute:inc_9", {{"id", 1}}, -1001)}},
                     {{"update_id", 105}, {"callback_query", callback("q4", "resolve:inc_1", "nobody", nullptr)}},
                     "junk"}),
        json::array({{{"update_id", "12"}}, {{"update_id", 12}}}),
    });
    TelegramClient client(config);
    std::vector<AlertAction> actions;
    std::string next, error;
    ASSERT_TRUE(client.pollAlertActions("", actions, next, &error)) << error;
    EXPECT_EQ(describe(actions), (std::vector<std::string>{
                                     R"(q1||inc_7|inc_7|acknowledge|{"data":"acknowledge:inc_7","direct_bot":true}|42||-1001)",
                                     R"(q2||inc_8:x|inc_8:x|mute|{"data":"mute:inc_8:x","direct_bot":true}|u9||-2002)",
                                     R"(q4||inc_1|inc_1|resolve|{"data":"resolve:inc_1","direct_bot":true}|||)"}));
    // One past the highest update id received, 105 + 1. The Bot API takes an offset as confirming
    // the updates below it, so they are not delivered again.
    EXPECT_EQ(next, "106");
    // Only the press from the configured chat may change an incident.
    std::vector<bool> trusted;
    for (const AlertAction& action : actions) trusted.push_back(alertActionFromTrustedChat(config, action));
    // The first press comes from the configured chat, the second from another one, and the third
    // names no chat.
    EXPECT_EQ(trusted, (std::vector<bool>{true, false, false}));
    // The second queued answer: neither entry is a callback query, yet the numeric id 12 moves the
    // offset to 13.
    ASSERT_TRUE(client.pollAlertActions("act_9", actions, next, &error)) << error;
    EXPECT_EQ(next, "13") << "a cursor that is no number starts from the updates received";
    // The queue is used up, so these polls receive no updates. The offset sent comes back as a
    // plain number ("100abc" becomes "100"), and without one the cursor stays empty.
    const std::vector<std::pair<std::string, std::string>> quiet = {{"100", "100"}, {"", ""}, {"100abc", "100"}};
    for (const auto& [cursor, expected] : quiet) {
        ASSERT_TRUE(client.pollAlertActions(cursor, actions, next, &error)) << error;
        EXPECT_TRUE(actions.empty());
        EXPECT_EQ(next, expected) << cursor;
    }
    std::vector<std::string> bodies;
    for (const auto& request : bot.calls("getUpdates")) bodies.push_back(request.body);
    // The offset is sent only when the cursor starts with a number: polls one, two and four, with
    // "", "act_9" and "", leave it out.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"timeout":0})", R"({"timeout":0})", R"({"offset":100,"timeout":0})",
                                                R"({"timeout":0})", R"({"offset":100,"timeout":0})"}));
}

TEST_F(BotActionsTest, OneAnswerIsReadUpToItsLimitAndOversizedDataIsOnlyAcknowledged) {
    json updates = json::array();
    for (int i = 0; i < 300; ++i)
        updates.push_back({{"update_id", 1000 + i}, {"callback_query", callback("q" + std::to_string(i), "acknowledge:inc_7", {{"id", 42}}, -1001)}});
    // The prefix "acknowledge:" is 12 bytes long, so the three texts have 200012, 65 and 64 bytes.
    // The last one sits exactly on the limit and is still read as an ordinary press.
    updates[0]["callback_query"]["data"] = "acknowledge:" + std::string(200000, 'x');
    updates[1]["callback_query"]["data"] = "acknowledge:" + std::string(53, 'x');  // 65 bytes
    updates[2]["callback_query"]["data"] = "acknowledge:" + std::string(52, 'x');  // 64 bytes
    bot.queueUpdates({updates});
    TelegramClient client(config);
    std::vector<AlertAction> actions;
    std::string next, error;
    ASSERT_TRUE(client.pollAlertActions("", actions, next, &error)) << error;
    // Updates 1000 to 1099 are read, which makes 100 actions and the offset 1100. Oversized
    // presses count towards the limit, as they are returned too.
    ASSERT_EQ(actions.size(), kBotUpdatesPerPoll);
    EXPECT_EQ(next, "1100") << "the updates left unread are fetched again";
    for (int i : {0, 1}) {
        EXPECT_EQ(actions[i].ignored_reason, "callback data of " + std::to_string(i == 0 ? 200012 : 65) + " bytes");
        // Only the query id is kept, which is what an acknowledgement needs. Action, target and
        // payload stay empty, so nothing of the long text is passed on.
        EXPECT_EQ(describe(actions[i]), "q" + std::to_string(i) + "|||||{}|||");
    }
    EXPECT_TRUE(actions[2].ignored_reason.empty());
    EXPECT_EQ(actions[2].external_incident_id, std::string(52, 'x'));
}

TEST_F(BotActionsTest, AnUpdateBelowTheOffsetAskedForIsSkipped) {
    auto update = [](const json& id, const std::string& query) {
        return json{{"update_id", id}, {"callback_query", callback(query, "acknowledge:inc_7", {{"id", 42}}, -1001)}};
    };
    // Ids around the offset 50, and three odd ones: one too large for a signed 64-bit number, a
    // negative one and a text. The reply goes straight to the parser, so no server takes part in
    // this test.
    const json reply = {{"ok", true},
                        {"result", json::array({update(49, "q49"), update(50, "q50"), update(UINT64_MAX, "qmax"),
                                                update(-1, "qneg"), update("12", "qtext")})}};
    const struct {
        std::string cursor;
        // Only ids known to be below the offset are skipped, here 49 and -1. The largest unsigned
        // value would turn into -1 if it were forced into a signed number and would then be
        // skipped; it is kept. The text "12" is not compared as a number and is kept as well.
        std::vector<std::string> ids;
    } cases[] = {
        {"50", {"q50", "qmax", "qtext"}},
        {"", {"q49", "q50", "qmax", "qneg", "qtext"}},
        {"act_9", {"q49", "q50", "qmax", "qneg", "qtext"}},
        {"-5", {"q49", "q50", "qmax", "qneg", "qtext"}},
    };
    for (const auto& c : cases) {
        std::string next;
        std::vector<std::string> ids;
        for (const AlertAction& action : actionsFromBotUpdates(reply, c.cursor, next)) ids.push_back(action.id);
        EXPECT_EQ(ids, c.ids) << c.cursor;
        // The next offset is 50 + 1 in each case: the id too large for a signed number does not
        // move it.
        EXPECT_EQ(next, "51") << c.cursor;
    }
}

TEST_F(BotActionsTest, OddAnswers) {
    TelegramClient client(config);
    std::vector<AlertAction> actions;
    std::string next, error;
    // An "ok" answer without a result counts as an empty batch, and the cursor stays where it was.
    bot.answer("getUpdates", {200, R"({"ok":true})"});
    EXPECT_TRUE(client.pollAlertActions("7", actions, next, &error));
    EXPECT_EQ(next, "7");
    // The status is 200 but the value is no object, so the poll fails and the body itself becomes
    // the error text.
    bot.answer("getUpdates", {200, "[]"});
    EXPECT_FALSE(client.pollAlertActions("", actions, next, &error)) << "not a Bot API answer";
    EXPECT_EQ(error, "[]");
    bot.refuse("getUpdates", 409, "Conflict: terminated by other getUpdates request");
    EXPECT_FALSE(client.pollAlertActions("", actions, next, &error));
    EXPECT_EQ(error, R"(HTTP 409: {"description":"Conflict: terminated by other getUpdates request","error_code":409,"ok":false})");
}

TEST_F(BotActionsTest, AnswersEveryCallbackAndPassesExpiredOnes) {
    // The answer depends on the query id: "old" and "bad" get the two refusals for expired
    // queries, "broken" a server error, and any other id a success.
    bot.http().on("/bot" + bot.token() + "/answerCallbackQuery", [](const kelvo_test::RecordedRequest& request) {
        const json body = json::parse(request.body);
        const std::string id = body.value("callback_query_id", "");
        auto refuse = [](const std::string& description) {
            return StandInResponse(400, json{{"description", description}, {"error_code", 400}, {"ok", false}}.dump());
        };
        if (id == "old") return refuse("Bad Request: query is too old and response timeout expired or query ID is invalid");
        if (id == "bad") return refuse("Bad Request: query ID is invalid");
        if (id == "broken") return StandInResponse(500, "internal", "text/plain");
        return StandInResponse(200, R"({"ok":true,"result":true})");
    });
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool withHolder;
        bool ok;
        std::vector<std::string> answered;
    };
    // An expired query can no longer be answered, so its refusal is passed over and the list goes
    // on; otherwise one old press would hold up those behind it. Any other failure stops the list
    // at once: after "broken", "q2" is not sent. Empty ids are skipped without a request. The rows
    // without a holder show that the two kinds of failure are told apart even when the caller does
    // not ask for the error text.
    const std::vector<Case> cases = {
        {"expired first", {"old", "q2"}, true, true, {"old", "q2"}},
        {"expired without an error holder", {"old", "", "bad", "q3"}, false, true, {"old", "bad", "q3"}},
        {"other failure stops", {"q1", "broken", "q2"}, true, false, {"q1", "broken"}},
        {"other failure without holder", {"broken", "q2"}, false, false, {"broken"}},
        {"empty list", {}, true, true, {}},
    };
    TelegramClient client(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bot.http().clearRequests();
        std::string error;
        EXPECT_EQ(client.ackAlertActions(c.ids, c.withHolder ? &error : nullptr), c.ok);
        std::vector<std::string> answered;
        for (const auto& request : bot.calls("answerCallbackQuery"))
            answered.push_back(json::parse(request.body)["callback_query_id"]);
        EXPECT_EQ(answered, c.answered);
        // The call succeeded although the holder is not empty, so the return value alone tells
        // whether acknowledging worked.
        if (c.withHolder && c.name == std::string("expired first")) {
            EXPECT_NE(error.find("query is too old"), std::string::npos) << "the last refusal stays in the holder";
        }
        if (!c.ok && c.withHolder) {
            EXPECT_EQ(error, "HTTP 500: internal");
        }
    }
    ASSERT_TRUE(client.ackAlertActions({"q9"}, nullptr));
    EXPECT_EQ(bot.calls("answerCallbackQuery").back().body, R"({"callback_query_id":"q9"})");
}

}  // namespace
}  // namespace kelvo_monitoring
