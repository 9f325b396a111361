// Relay command polling end to end: the real dispatcher, a real SQLite store and the relay stand-in
// over 127.0.0.1; progress, reply and acknowledgement bodies as the relay receives them.
#include "agent/relay_command_polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/state_store.h"
#include "support/checks_off.h"
#include "support/fake_tools.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// Each test gets its own directory, database and relay. A test scripts the relay's answers, polls,
// then reads what the relay received and what the store kept.
class RelayCommandPolling : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

protected:
    RelayCommandPolling() : store_(dir_.file("agent.db")) {
        // The general routes come first; tests then replace single paths with setRoute, for
        // instance to make one reply fail.
        relay_.serveRestApi();
        config_ = defaultConfig();
        // Commands are answered from a configuration with no check enabled, so the results do not
        // depend on the machine running the test.
        kelvo_test::disableAllChecks(config_.checks);
        // The configuration names the same database file that store_ has open, so code that opens
        // it by path sees the same rows.
        config_.storage.local_db = dir_.file("agent.db");
        config_.agent.server_name = "web-1";
        config_.telegram.enabled = true;
        config_.telegram.api_base = relay_.apiBase();
        config_.telegram.project_id = "p1";
        config_.telegram.integration_id = "i1";
        config_.telegram_commands.enabled = true;
        config_.telegram_commands.ack_enabled = true;
    }

    // The client is built anew for each poll and picks up the current config_, so what carries
    // over from one poll to the next has to be in the store.
    void poll() {
        TelegramClient client(config_);
        pollTelegramCommands(store_, client, config_);
    }
    // The route stays in place until it is replaced: a further poll gets the same commands again,
    // acknowledged or not.
    void offer(const json& commands) {
        relay_.setRoute("/api/v1/commands/poll", StandInResponse(200, json{{"commands", commands}}.dump()));
    }
    // The journal lists its newest row first, so inserting at the front restores the order of
    // events. The dispatcher's own "command_handler_" rows are dropped, leaving those of the
    // polling. The limit of 100 applies before that filter.
    std::vector<std::string> journalActions() {
        std::vector<std::string> actions;
        for (const JournalEntry& entry : store_.listJournal(100, "telegram_commands")) {
            if (entry.action.rfind("command_handler_", 0) != 0) actions.insert(actions.begin(), entry.action);
        }
        return actions;
    }
    // Bodies come in the order received. One that is not JSON throws and so fails the test.
    std::vector<json> bodies(const std::string& path) {
        std::vector<json> out;
        for (const kelvo_test::RecordedRequest& request : relay_.requestsTo(path)) out.push_back(json::parse(request.body));
        return out;
    }

    // dir_ has to be declared before store_: members are built in declaration order, and the store
    // opens a file inside the directory. Destruction runs the other way, so the store closes
    // before its directory goes.
    kelvo_test::TempDir dir_;
    kelvo_test::RelayStandIn relay_;
    StateStore store_;
    AgentConfig config_;
};

TEST_F(RelayCommandPolling, AnswersPingAndStatusIgnoresOtherServersAndAcknowledges) {
    // The division drops the fraction of a second, so the command is at least two seconds old: at
    // 10.7 s it is stamped 8, which is 2.7 s ago.
    const std::string created = iso8601FromEpochSeconds(nowMicros() / 1000000 - 2);
    // The three entries differ in how they are addressed and written: c1 names this server, c2
    // another one, c3 all of them. c3 also carries its command inside the payload, in capitals and
    // with spaces around it, and must still be taken as a ping.
    offer(json::array({
        {{"id", "c1"}, {"command", "ping"}, {"server_name", "web-1"}, {"timing", {{"command_created_at", created}}}},
        {{"id", "c2"}, {"command", "status"}, {"server_name", "other"}},
        {{"id", "c3"}, {"payload", {{"command", " PING "}}}, {"server_name", "all"}},
    }));
    poll();

    // Progress: one "running" per answered command, none for the other server's.
    const std::vector<json> progress = bodies("/api/v1/commands/c1/progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].at("status"), "running");
    EXPECT_EQ(progress[0].at("progress"),
              json({{"stage", "started"}, {"percent", 5}, {"message", "Команда получена агентом"}}));
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/c2/progress").empty());
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/c2/reply").empty());

    const std::vector<json> reply = bodies("/api/v1/commands/c1/reply");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].at("status"), "ok");
    EXPECT_EQ(reply[0].at("parse_mode"), "HTML");
    const json& timing = reply[0].at("timing");
    for (const char* member : {"agent_received_at", "agent_check_started_at", "agent_check_finished_at"}) {
        // Twenty characters is the length of a UTC time in whole seconds, such as
        // 2026-01-01T00:00:00Z.
        EXPECT_EQ(timing.at(member).get<std::string>().size(), 20u) << member;
    }
    // The timing the relay sent comes back unchanged under "command", beside the agent's own
    // times.
    EXPECT_EQ(timing.at("command"), json({{"command_created_at", created}}));
    EXPECT_EQ(bodies("/api/v1/commands/c3/reply").size(), 1u);

    const std::vector<json> acks = bodies("/api/v1/commands/ack");
    ASSERT_EQ(acks.size(), 1u);
    // c2 is acknowledged although it was neither run nor answered. One request carries the ids of
    // the whole batch, in the order they were offered.
    EXPECT_EQ(acks[0].at("command_ids"), json({"c1", "c2", "c3"}));

    // Commands are handled strictly one after another: each is received and settled before the
    // next, and the acknowledgement follows the last reply.
    EXPECT_EQ(journalActions(),
              (std::vector<std::string>{"command_polling_started", "command_received", "command_reply_sent",
                                        "command_received", "command_ignored_wrong_server", "command_received",
                                        "command_reply_sent", "command_ack_sent"}));
    // The newest row is the acknowledgement, and its count of 3 includes the ignored command.
    EXPECT_EQ(store_.listJournal(1, "telegram_commands")[0].details, R"({"command_count":3})");

    // Ping bookkeeping: the relay's clock two seconds behind, a check result that is no incident.
    EXPECT_FALSE(store_.getState("telegram.ping.last_at", "").empty());
    const std::string toAgent = store_.getState("telegram.ping.last_to_agent_ms", "");
    // The bound is half of the two seconds built in above, so it tells a measured delay from a
    // missing one without depending on exact timing.
    EXPECT_GE(std::stoi(toAgent), 1000) << toAgent;  // c1's; c3 had no timing and left it alone
    const std::vector<CheckResult> pings = store_.listCheckResults(10, "telegram_ping");
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].labels.at("to_agent_ms"), "n/a");  // c3, newest first
    EXPECT_GE(std::stoi(pings[1].labels.at("to_agent_ms")), 1000);
    EXPECT_EQ(pings[0].check_name, "agent");
    EXPECT_EQ(store_.countOpenIncidents(), 0);
}

// One command's exception must stay its own: it becomes a failed reply, and the command after it
// still runs.
TEST_F(RelayCommandPolling, AThrowingCommandIsAnsweredAsFailedAndTheBatchGoesOn) {
    // The store refuses the dispatcher's journal row of one command, as a busy database would.
    store_.exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON agent_journal WHEN NEW.action = 'command_handler_started' "
        "AND NEW.details LIKE '%\"boom\"%' BEGIN SELECT RAISE(ABORT, 'database is locked'); END;");
    // Neither command names a server, and both are still taken as meant for this agent.
    offer(json::array({{{"id", "boom"}, {"command", "status"}}, {{"id", "next"}, {"command", "ping"}}}));
    poll();
    const std::vector<json> failed = bodies("/api/v1/commands/boom/reply");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("status"), "failed");
    // The text of the exception reaches the user in the reply, so the cause is not lost.
    EXPECT_NE(failed[0].at("text").get<std::string>().find("database is locked"), std::string::npos);
    const std::vector<json> next = bodies("/api/v1/commands/next/reply");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].at("status"), "ok");
    // A failed command whose reply was delivered is settled, so "boom" is acknowledged together
    // with "next". What decides is the delivery of the reply, not the outcome of the command.
    EXPECT_EQ(bodies("/api/v1/commands/ack").at(0).at("command_ids"), json({"boom", "next"}));
}

// An id is acknowledged only once its reply got through; otherwise the relay would take as done a
// command whose answer nobody received.
TEST_F(RelayCommandPolling, ReplyFailuresAreNotAcknowledged) {
    offer(json::array({{{"id", "a"}, {"command", "ping"}}, {{"id", "b"}, {"command", "ping"}}}));
    relay_.setRoute("/api/v1/commands/a/reply", StandInResponse(500, "{}"));
    relay_.setRoute("/api/v1/commands/b/reply", StandInResponse(500, "{}"));
    poll();
    // With both replies refused there is no id left to acknowledge, and no request with an empty
    // list is sent.
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/ack").empty());
    const std::vector<std::string> actions = journalActions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "command_reply_failed"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "command_ack_sent"), 0);

    // With acknowledgements off the answered ones are still journaled as acknowledged, nothing sent.
    kelvo_test::TempDir other;
    // A second database has neither handled ids nor a time of last poll, so both commands run
    // afresh and the poll interval does not hold them back.
    StateStore store(other.file("agent.db"));
    config_.telegram_commands.ack_enabled = false;
    // Only a's reply now succeeds; b's route still answers 500. That is why the count below is 1
    // and not 2.
    relay_.setRoute("/api/v1/commands/a/reply", StandInResponse(200, "{}"));
    TelegramClient client(config_);
    pollTelegramCommands(store, client, config_);
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/ack").empty());
    // The journal row is written even though no request went out, so the row alone does not prove
    // that the relay was told.
    EXPECT_EQ(store.listJournal(1, "telegram_commands")[0].action, "command_ack_sent");
    EXPECT_EQ(store.listJournal(1, "telegram_commands")[0].details, R"({"command_count":1})");
}

// The agent applies the limit itself as well as asking for it, since a relay may answer with more
// than was requested.
TEST_F(RelayCommandPolling, OfALongAnswerOnlyPollLimitCommandsRunTheRestComeBack) {
    config_.telegram_commands.poll_limit = 20;
    json commands = json::array();
    for (int i = 0; i < 200; ++i) commands.push_back({{"id", "c" + std::to_string(i)}, {"command", "ping"}});
    offer(commands);
    poll();
    // The limit goes to the relay as a query parameter of the poll.
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/poll").at(0).params.find("limit")->second, "20");
    json expected = json::array();
    for (int i = 0; i < 20; ++i) expected.push_back("c" + std::to_string(i));
    // The first 20 in the relay's order are taken, c0 to c19, and only those are acknowledged.
    EXPECT_EQ(bodies("/api/v1/commands/ack").at(0).at("command_ids"), expected);
    // c19 and c20 sit on either side of the limit. A command beyond it must leave no progress and
    // no reply, or it would look started.
    EXPECT_EQ(bodies("/api/v1/commands/c19/reply").size(), 1u);
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/c20/reply").empty()) << "left for the relay to hand out again";
    EXPECT_TRUE(relay_.requestsTo("/api/v1/commands/c20/progress").empty());
}

// A restart is the telling case: running it twice has an effect outside the agent, so the runs are
// counted at the tool itself and not only in the journal.
TEST_F(RelayCommandPolling, ACommandDeliveredAgainRunsOnceAndIsAnsweredAndAcknowledgedEachTime) {
    kelvo_test::RestrictedPath path{{"sh", "timeout", "echo"}};
    kelvo_test::FakeTools tools;
    // Each call appends one line with its arguments, which makes a second run visible as a second
    // line.
    tools.add("systemctl", "echo \"$*\" >> '" + tools.scratch("runs") + "'\n");
    // The restart needs both settings here: actions allowed in general, and nginx on the list of
    // permitted services.
    config_.monitoring_commands.allow_actions = true;
    config_.monitoring_commands.allowed_systemd_services = {"nginx"};
    const json restart = {{"id", "r-1"},
                          {"command", "restart_service"},
                          {"server_name", "web-1"},
                          {"confirmed", true},
                          {"payload", {{"service", "nginx"}}}};
    // Twice in one poll, as a relay whose acknowledgement was lost hands it out; once more in the
    // next poll, of an agent started again on the same database.
    offer(json::array({restart, restart}));
    poll();
    offer(json::array({restart}));
    {
        StateStore restarted(dir_.file("agent.db"));
        // Zero puts the last poll far in the past; without it the poll interval could hold this
        // one back, and the third delivery would never be seen.
        restarted.setState("telegram.commands.poll.last_poll_at", "0");
        TelegramClient client(config_);
        pollTelegramCommands(restarted, client, config_);
    }

    // Three deliveries, one line. The "--" ends systemctl's options, so a service name cannot be
    // read as one.
    EXPECT_EQ(kelvo_test::readText(tools.scratch("runs")), "restart -- nginx\n");
    // Progress belongs to a run, so the two repeats send none.
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/r-1/progress").size(), 1u);
    const std::vector<json> replies = bodies("/api/v1/commands/r-1/reply");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].at("status"), "ok");
    EXPECT_EQ(replies[0].at("text"), "🔁 Service restarted: nginx");
    EXPECT_EQ(replies[1], replies[0]) << "the kept reply, timing included";
    EXPECT_EQ(replies[2], replies[0]);
    const std::vector<json> acks = bodies("/api/v1/commands/ack");
    // One acknowledgement per poll. The id delivered twice in the first batch appears only once in
    // its list.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].at("command_ids"), json({"r-1"}));
    EXPECT_EQ(acks[1].at("command_ids"), json({"r-1"}));
    // The second agent wrote to the same database file, so store_ reads the rows of both polls:
    // one run and two repeats give three replies.
    const std::vector<std::string> actions = journalActions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "command_already_handled"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "command_reply_sent"), 3);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "command_ack_sent"), 2);
}

// Ids and replies have separate limits. An id that has lost its reply still keeps its command from
// running again; an id that has been dropped does not.
TEST_F(RelayCommandPolling, TheMemoryOfHandledIdsAndTheirRepliesIsBounded) {
    // 499 ids an earlier run of the agent handled, then 21 commands in one poll: the newest 500 ids
    // are remembered, the newest 20 with their reply. (Commands that no handler takes: their replies
    // are quick to make, and are still replies.)
    json earlier = json::array();
    for (int i = 0; i < 499; ++i) earlier.push_back({{"id", "old" + std::to_string(i)}, {"at", "2026-01-01T00:00:00Z"}});
    store_.setState("telegram.commands.handled", earlier.dump());
    // Raised to the size of the batch, so that all 21 commands fit into one poll.
    config_.telegram_commands.poll_limit = 21;
    const auto command = [](const std::string& id) { return json{{"id", id}, {"command", "nope"}}; };
    json commands = json::array();
    for (int i = 0; i < 21; ++i) commands.push_back(command("c" + std::to_string(i)));
    offer(commands);
    poll();

    const json handled = json::parse(store_.getState("telegram.commands.handled", ""));
    ASSERT_EQ(handled.size(), 500u);
    // 499 + 21 makes 520 ids, so the 20 oldest, old0 to old19, are dropped. The 479 old ones that
    // remain fill places 0 to 478, which puts c0 at 479 and c20 at 499.
    EXPECT_EQ(handled.front().at("id"), "old20");
    EXPECT_EQ(handled.at(479).at("id"), "c0");
    EXPECT_EQ(handled.back().at("id"), "c20");
    EXPECT_EQ(handled.back().at("at").get<std::string>().size(), 20u);
    std::size_t withReply = 0;
    // The seeded entries had no reply, so the ones counted here all come from this poll: c1 to
    // c20.
    for (const json& entry : handled) withReply += entry.contains("reply") ? 1 : 0;
    EXPECT_EQ(withReply, 20u);
    EXPECT_FALSE(handled.at(479).contains("reply")) << "c0, one older than the newest 20";

    // old20 and c0 are not run again and get the short reply, c20 its own; old19 is forgotten and
    // runs.
    const json c20 = bodies("/api/v1/commands/c20/reply").at(0);
    EXPECT_EQ(c20.at("status"), "failed");
    // One id for each state of the memory: old20 was seeded without a reply, c0 lost its reply to
    // the limit, c20 still has one, and old19 was dropped.
    offer(json::array({command("old20"), command("c0"), command("c20"), command("old19")}));
    store_.setState("telegram.commands.poll.last_poll_at", "0");
    poll();
    // Progress shows who ran: old19 for the first time now, old20 not at all. c0 and c20 stay at
    // the 1 from the first poll.
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/old19/progress").size(), 1u);
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/old20/progress").size(), 0u);
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/c0/progress").size(), 1u);
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/c20/progress").size(), 1u);
    EXPECT_EQ(bodies("/api/v1/commands/c20/reply").at(1), c20);
    for (const char* id : {"old20", "c0"}) {
        // The last body is the one to look at, as c0 also has its full reply from the first poll.
        const json reply = bodies(std::string("/api/v1/commands/") + id + "/reply").back();
        EXPECT_EQ(reply.at("status"), "ok") << id;
        EXPECT_EQ(reply.at("text"), "ℹ️ Команда уже обработана.") << id;
        EXPECT_EQ(reply.at("buttons"), json::array({{{"label", "⬅️ Меню"}, {"action", "menu"}}})) << id;
    }
    EXPECT_EQ(bodies("/api/v1/commands/old19/reply").at(0).at("status"), "failed");
    // Repeats are acknowledged along with the command that ran, so the relay can stop handing them
    // out.
    EXPECT_EQ(bodies("/api/v1/commands/ack").back().at("command_ids"), json({"old20", "c0", "c20", "old19"}));

    // An unreadable memory is none: the command runs.
    store_.setState("telegram.commands.handled", "[{\"id\": 7}, \"x\"");
    offer(json::array({command("c20")}));
    store_.setState("telegram.commands.poll.last_poll_at", "0");
    poll();
    // The count goes from 1 to 2: the id is no longer known, so the same command is run again
    // instead of being answered from memory.
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/c20/progress").size(), 2u);
}

// Two separate waits are covered: the interval between ordinary polls, and the growing pause after
// failures. Both are kept in the store as microseconds since the epoch.
TEST_F(RelayCommandPolling, RateAndBackOff) {
    config_.telegram_commands.poll_interval_sec = 5;
    poll();
    poll();  // within the interval
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/poll").size(), 1u);
    // A successful poll writes zeros rather than leaving the keys out, and zero means that no
    // back-off is pending.
    EXPECT_EQ(store_.getState("telegram.commands.poll.failures", ""), "0");
    EXPECT_EQ(store_.getState("telegram.commands.poll.next_attempt_at", ""), "0");
    EXPECT_EQ(journalActions(), std::vector<std::string>{"command_polling_started"});  // an empty batch

    // A clock that went back lets the poll run.
    store_.setState("telegram.commands.poll.last_poll_at", std::to_string(nowMicros() + 3600000000LL));
    relay_.setRoute("/api/v1/commands/poll", StandInResponse(500, "{\"error\":\"down\"}"));
    // Pauses in seconds after the first, second and later failures. The fifth repeats 300, which
    // shows that the pause stops growing there.
    const std::vector<std::int64_t> backOff = {10, 30, 60, 300, 300};
    for (std::size_t i = 0; i < backOff.size(); ++i) {
        SCOPED_TRACE(i);
        // The poll reads the clock somewhere between this moment and the check below, so the next
        // attempt must lie between the two times plus the pause. For the first failure that is
        // 10,000,000 microseconds after each.
        const std::int64_t before = nowMicros();
        poll();
        EXPECT_EQ(store_.getState("telegram.commands.poll.failures", ""), std::to_string(i + 1));
        const std::int64_t next = std::stoll(store_.getState("telegram.commands.poll.next_attempt_at", ""));
        EXPECT_GE(next, before + backOff[i] * 1000000);
        EXPECT_LE(next, nowMicros() + backOff[i] * 1000000);
        const std::size_t polls = relay_.requestsTo("/api/v1/commands/poll").size();
        poll();  // waiting for the back-off
        // A poll skipped for the back-off sends nothing. It does not count as a failure either, or
        // the next round would find a higher number than i + 1.
        EXPECT_EQ(relay_.requestsTo("/api/v1/commands/poll").size(), polls);
        // Moves the end of the pause just into the past, so the next round can poll without really
        // waiting up to five minutes.
        store_.setState("telegram.commands.poll.next_attempt_at", std::to_string(nowMicros() - 1));
    }
    EXPECT_EQ(store_.listJournal(1, "telegram_commands")[0].details, R"({"failures":5})");

    relay_.setRoute("/api/v1/commands/poll", StandInResponse(200, "{\"commands\":[]}"));
    // One success clears the whole history: the next failure would start again at 10 seconds, not
    // at 300.
    poll();
    EXPECT_EQ(store_.getState("telegram.commands.poll.failures", ""), "0");
    EXPECT_EQ(store_.getState("telegram.commands.poll.next_attempt_at", ""), "0");

    config_.telegram_commands.enabled = false;
    const std::size_t polls = relay_.requestsTo("/api/v1/commands/poll").size();
    const std::size_t rows = store_.listJournal(1000, "").size();
    // Rules out the interval as the reason for the silence, as the back-off was already cleared;
    // only the switch can stop this poll.
    store_.setState("telegram.commands.poll.last_poll_at", "0");
    poll();
    EXPECT_EQ(relay_.requestsTo("/api/v1/commands/poll").size(), polls);
    // Switched off, the poll does not even leave a journal row.
    EXPECT_EQ(store_.listJournal(1000, "").size(), rows);
}

}  // namespace
}  // namespace kelvo_monitoring
