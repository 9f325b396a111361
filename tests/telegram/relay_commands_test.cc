#include "telegram/relay_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/discovery_http.h"
#include "support/relay_stand_in.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// "id|command|server|user|recipient|confirmed|payload|timing" of each command, for compact tables.
std::vector<std::string> describe(const std::vector<MonitoringCommand>& commands) {
    // An item with nothing but an id and a command gives "c1|status||||no|{}|{}": three empty
    // texts, not confirmed, and empty objects for payload and timing.
    std::vector<std::string> out;
    for (const MonitoringCommand& c : commands)
        out.push_back(c.command_id + "|" + c.command + "|" + c.server_name + "|" + c.telegram_user_id + "|" +
                      c.recipient_ref + "|" + (c.confirmed ? "yes" : "no") + "|" + c.payload.dump() + "|" +
                      c.timing.dump());
    return out;
}

TEST(CommandPollReply, EveryShapeGivesItsCommands) {
    // The two items use both spellings, "id" with "command" and "command_id" with "name", so each
    // row that reuses them covers both.
    const std::string two = R"([{"id":"c1","command":"status"},{"command_id":"c2","name":"disk"}])";
    const std::vector<std::string> twoCommands = {"c1|status||||no|{}|{}", "c2|disk||||no|{}|{}"};
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::string> commands;
    };
    // Fields missing at the top level are taken from the payload, which is itself kept whole. An
    // item is skipped, without an error, if it is not an object or lacks an id or a command.
    // Numeric ids become text.
    const std::vector<Case> cases = {
        {"array", two, twoCommands},
        {"commands", R"({"commands":)" + two + "}", twoCommands},
        {"items", R"({"items":)" + two + "}", twoCommands},
        {"commands not an array falls back to items", R"({"commands":{"id":"x"},"items":)" + two + "}", twoCommands},
        {"neither", R"({"commands":"c1"})", {}},
        {"empty object", "{}", {}},
        {"not a container", R"("c1")", {}},
        {"null", "null", {}},
        {"integer id", R"([{"id":42,"command":"status"}])", {"42|status||||no|{}|{}"}},
        {"command inside the payload",
         R"([{"id":"c3","payload":{"command":"logs","server_name":"p-srv","telegram_user_id":7,"recipient_ref":"r1","lines":5}}])",
         {R"(c3|logs|p-srv|7|r1|no|{"command":"logs","lines":5,"recipient_ref":"r1","server_name":"p-srv","telegram_user_id":7}|{})"}},
        {"top level wins over the payload",
         R"([{"id":"c4","command":"top","server_name":"web","payload":{"command":"other","server_name":"db"}}])",
         {R"(c4|top|web|||no|{"command":"other","server_name":"db"}|{})"}},
        {"payload of another type is ignored", R"([{"id":"c5","command":"x","payload":"y","timing":"z"}])",
         {"c5|x||||no|{}|{}"}},
        {"top level timing wins", R"([{"id":"c6","command":"x","timing":{"t":1},"payload":{"timing":{"t":2}}}])",
         {R"(c6|x||||no|{"timing":{"t":2}}|{"t":1})"}},
        {"payload timing", R"([{"id":"c7","command":"x","payload":{"timing":{"t":2}}}])",
         {R"(c7|x||||no|{"timing":{"t":2}}|{"t":2})"}},
        {"skipped items keep the order",
         R"([1,"s",{"id":"a","command":"one"},{"id":"","command":"none"},{"id":"b"},{"command":"lost"},{"id":"c","command":"two"}])",
         {"a|one||||no|{}|{}", "c|two||||no|{}|{}"}},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(commandsFromPollReply(json::parse(c.reply))), c.commands) << c.name;
}

TEST(CommandPollReply, ConfirmationFromItemOrPayload) {
    // Only the item's own members confirm a command; the same members inside the payload do not.
    // `confirmed` takes true or a word such as "yes", "on" or "TRUE", without trimming, so " yes"
    // and the number 1 fail. A `confirmed_at` counts unless it is blank.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"confirmed":"yes"})", true},
        {R"({"confirmed":true})", true},
        {R"({"confirmed":"TRUE"})", true},
        {R"({"confirmed_at":"2026-01-01T00:00:00Z"})", true},
        {R"({"payload":{"confirmed":true}})", false},
        {R"({"payload":{"confirmed_at":"now"}})", false},
        {R"({"payload":{"confirmed":false},"confirmed":"on"})", true},
        {R"({"confirmed":1})", false},
        {R"({"confirmed_at":"  "})", false},
        {R"({"payload":{"confirmed_at":""}})", false},
        {R"({"confirmed":" yes"})", false},
        {R"({})", false},
    };
    for (const auto& [members, confirmed] : cases) {
        json item = json::parse(members);
        // Without an id and a command the parser would drop the item, and there would be no flag
        // to look at.
        item["id"] = "c";
        item["command"] = "restart";
        const auto commands = commandsFromPollReply(json::array({item}));
        // Stops the test here if the item was dropped, since the next line reads the first
        // element.
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].confirmed, confirmed) << members;
    }
}

class RelayCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    RelayCommandsTest() {
        relay.serveRestApi();
        config.agent.id = "a1";
        config.agent.server_name = "web 1";
        config.telegram.api_base = relay.apiBase() + "/";
        // The space and the "&" in the next value would break the poll's query if they were not
        // escaped.
        config.telegram.project_id = "p 1";
        config.telegram.integration_id = "i&1";
        config.telegram_commands.enabled = true;
    }
    std::vector<kelvo_test::RecordedRequest> allRequests() { return relay.http().requests(); }
    kelvo_test::RelayStandIn relay;
    AgentConfig config;
};

TEST_F(RelayCommandsTest, PollQueryAndReply) {
    // Answers for three polls in turn: one command, a success with an empty body, and a server
    // error.
    relay.setRouteSequence("/api/v1/commands/poll",
                           {{200, R"({"commands":[{"id":"c1","command":"status","server_name":"web 1"}]})"},
                            {200, ""},
                            {500, "down", "text/plain"}});
    TelegramClient client(config);
    // Starts with three leftovers, to show that a poll replaces the content of the list and does
    // not append to it.
    std::vector<MonitoringCommand> commands(3);
    std::string error;
    ASSERT_TRUE(client.pollCommands(commands, &error)) << error;
    EXPECT_EQ(describe(commands), std::vector<std::string>{"c1|status|web 1|||no|{}|{}"});
    // An empty server name removes the parameter from the query altogether, as the second target
    // shows.
    config.agent.server_name = "";
    config.telegram_commands.executor_key = "ex/1";
    config.telegram_commands.poll_limit = 100;
    ASSERT_TRUE(client.pollCommands(commands, &error)) << error;
    EXPECT_TRUE(commands.empty()) << "an empty 2xx answer holds no commands";
    // Filled again so that the failed poll has something to clear; old commands must not be left
    // for the caller to run twice.
    commands.resize(2);
    EXPECT_FALSE(client.pollCommands(commands, &error));
    EXPECT_EQ(error, "HTTP 500: down");
    EXPECT_TRUE(commands.empty());

    const auto polls = relay.requestsTo("/api/v1/commands/poll");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].method, "GET");
    // The defaults show here: executor key "monitoring-agent" and a limit of 20. The space becomes
    // %20 and the "&" %26.
    EXPECT_EQ(polls[0].target,
              "/api/v1/commands/poll?project_id=p%201&integration_id=i%261&executor_key=monitoring-agent"
              "&agent_id=a1&limit=20&server_name=web%201");
    EXPECT_EQ(polls[1].target,
              "/api/v1/commands/poll?project_id=p%201&integration_id=i%261&executor_key=ex%2F1&agent_id=a1&limit=100");
    EXPECT_EQ(polls[0].body, "");
}

TEST_F(RelayCommandsTest, ProgressReplyAndAcknowledgementBodies) {
    config.telegram_commands.ack_enabled = true;
    config.telegram_commands.agent_id = "cmd-a";
    TelegramClient client(config);
    std::string error;
    // The empty status is sent as "progress", while the next call's "uploading" is kept.
    ASSERT_TRUE(client.sendCommandProgress("c/1", "", {{"stage", "running"}, {"percent", 10}, {"message", "go"}}, &error))
        << error;
    // A plain ".." would be taken as a step up in the path, so its dots are sent as %2E%2E. The
    // progress value may be any JSON, here an array.
    ASSERT_TRUE(client.sendCommandProgress("..", "uploading", json::array({1}))) << "ids that are dots stay one segment";
    CommandReply failed;
    // With no status text the flag decides: false gives "failed", and `okByFlag` below gives "ok".
    failed.ok = false;
    failed.status = "";
    // The last byte is not valid UTF-8, which a strict JSON dump would reject with an exception.
    // It is sent as U+FFFD, the bytes ef bf bd, and the rest of the text arrives intact.
    failed.text = "<b>нет</b> \xff";
    ASSERT_TRUE(client.sendCommandReply("c/1", failed, &error)) << error;
    CommandReply full;
    full.text = "ok";
    full.buttons = json::array({json::array({{{"text", "Again"}, {"callback_data", "status"}}})});
    full.documents = json::array({{{"name", "a.txt"}}});
    full.timing = {{"ms", 5}};
    ASSERT_TRUE(client.sendCommandReply("c2", full, &error)) << error;
    CommandReply okByFlag;
    okByFlag.status = "";
    // Null buttons and documents that are not an array are left out of the body, as is the timing
    // that was never set.
    okByFlag.buttons = json(nullptr);
    okByFlag.documents = json::object();
    ASSERT_TRUE(client.sendCommandReply("c3", okByFlag, &error)) << error;
    // The list is passed on as given, including the empty id, and the slash needs no escaping
    // inside a body.
    ASSERT_TRUE(client.ackCommands({"c1", "", "c/2"}, &error)) << error;

    // Compares the whole traffic in order, so an extra request or a swapped one fails as well.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& request : allRequests()) sent.emplace_back(request.method + " " + request.target, request.body);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"POST /api/v1/commands/c%2F1/progress",
         R"({"agent_id":"cmd-a","integration_id":"i&1","progress":{"message":"go","percent":10,"stage":"running"},)"
         R"("project_id":"p 1","status":"progress"})"},
        {"POST /api/v1/commands/%2E%2E/progress",
         R"({"agent_id":"cmd-a","integration_id":"i&1","progress":[1],"project_id":"p 1","status":"uploading"})"},
        {"POST /api/v1/commands/c%2F1/reply", "{\"parse_mode\":\"HTML\",\"status\":\"failed\",\"text\":\"<b>нет</b> \xef\xbf\xbd\"}"},
        {"POST /api/v1/commands/c2/reply",
         R"({"buttons":[[{"callback_data":"status","text":"Again"}]],"documents":[{"name":"a.txt"}],)"
         R"("parse_mode":"HTML","status":"ok","text":"ok","timing":{"ms":5}})"},
        {"POST /api/v1/commands/c3/reply", R"({"parse_mode":"HTML","status":"ok","text":""})"},
        {"POST /api/v1/commands/ack", R"({"command_ids":["c1","","c/2"],"integration_id":"i&1","project_id":"p 1"})"},
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(RelayCommandsTest, InertAndRefusedCases) {
    TelegramClient client(config);
    std::string error;
    // Progress without an id is dropped quietly, but a final reply without one is an error,
    // because its result would be lost.
    EXPECT_TRUE(client.sendCommandProgress("", "running", json::object(), &error));
    EXPECT_FALSE(client.sendCommandReply("", CommandReply{}, &error));
    EXPECT_EQ(error, "command id is empty");
    EXPECT_FALSE(client.sendCommandReply("", CommandReply{})) << "no error holder";
    EXPECT_TRUE(client.ackCommands({"c1"}, &error)) << "acknowledgements are off by default";
    config.telegram_commands.ack_enabled = true;
    EXPECT_TRUE(client.ackCommands({}, &error));
    // Covers all the calls above: not one of them, refused or inert, reached the relay.
    EXPECT_TRUE(allRequests().empty());

    config.telegram_commands.enabled = false;
    // Polling empties the list even when commands are off, so nothing stale is left to run.
    std::vector<MonitoringCommand> commands(1);
    EXPECT_TRUE(client.pollCommands(commands, &error));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(client.sendCommandProgress("c1", "", json::object(), &error));
    // The same call failed above for its empty id. Now it succeeds, so the switch is checked
    // before the id.
    EXPECT_TRUE(client.sendCommandReply("", CommandReply{}, &error));
    EXPECT_TRUE(client.ackCommands({"c1"}, &error));
    EXPECT_TRUE(allRequests().empty());

    // The transport does not matter to commands.
    config.telegram_commands.enabled = true;
    config.telegram.transport = "bot";
    relay.setRoute("/api/v1/commands/c1/reply", {404, "no such command", "text/plain"});
    // The request still goes to the relay although the transport is "bot", unlike registration and
    // heartbeat, and its refusal is reported with status and body.
    EXPECT_FALSE(client.sendCommandReply("c1", CommandReply{}, &error));
    EXPECT_EQ(error, "HTTP 404: no such command");
}

}  // namespace
}  // namespace kelvo_monitoring
