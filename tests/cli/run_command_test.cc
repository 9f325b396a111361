// `run`, `run --once` and `test` of the real program over a temporary configuration: what the
// pass leaves in the database, the failing iteration, the service loop ended by its pid, and the
// service's memory while its tools print without end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_test_util.h"
#include "foundation/telegram_text_length.h"
#include "foundation/utf8_text.h"
#include "support/bot_api_stand_in.h"
#include "support/fake_tools.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/child_process.h"
#include "support/service_answer.h"
#include "support/service_wait.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_cli_test::failCheckResultWrites;
using kelvo_cli_test::queryRows;

std::vector<std::string> historyTypes(const std::string& db) {
    return queryRows(db, "SELECT json_extract(payload, '$.type') FROM kvl_sync_queue ORDER BY rowid");
}

std::string historyPayload(const std::string& db, const std::string& type) {
    const auto rows = queryRows(db, "SELECT json_extract(payload, '$.payload') FROM kvl_sync_queue "
                                    "WHERE json_extract(payload, '$.type') = '" + type + "'");
    return rows.empty() ? "" : rows.back();
}

std::vector<std::string> journal(const std::string& db) {
    return queryRows(db, "SELECT category, action, status, message, details FROM agent_journal ORDER BY id");
}

TEST(RunOnce, PassingAndFailingChecksBothEndWithZeroAndTheRecordsOfThePass) {
    struct Case {
        const char* mode;
        std::vector<std::string> words;
        std::vector<std::string> history;
        std::string failures;
    };
    const std::vector<Case> cases = {
        {"always_ok", {"run", "--once"}, {"agent_started", "agent_stopped"}, "0"},
        {"always_fail",
         {"run", "--once"},
         {"agent_started", "incident_created", "agent_stopped"},
         "1"},
        // `test` alone, or with a word that selects no other test, is the same single pass.
        {"always_fail", {"test"}, {"agent_started", "incident_created", "agent_stopped"}, "1"},
        {"always_fail",
         {"test", "whatever"},
         {"agent_started", "incident_created", "agent_stopped"},
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.words[0]);
        AgentSetup setup;
        setup.config.checks.test_incident.enabled = true;
        setup.config.checks.test_incident.mode = c.mode;
        setup.write();
        const auto result = setup.agent(c.words);
        EXPECT_EQ(result.exit_code, 0) << result.err;

        const std::string db = setup.dbPath();
        std::vector<std::string> types = historyTypes(db);
        EXPECT_EQ(types, c.history);
        EXPECT_EQ(historyPayload(db, "agent_started"), "{\"once\":true}");
        EXPECT_EQ(historyPayload(db, "agent_stopped"),
                  "{\"failures\":" + c.failures + ",\"once\":true}");
        EXPECT_EQ(journal(db),
                  (std::vector<std::string>{
                      "agent|start|ok|agent run once started|{\"once\":true}",
                      "agent|stop|ok|agent stopped|{\"failures\":" + c.failures + ",\"once\":true}"}));
        const auto lastRun = queryRows(db, "SELECT value FROM agent_state WHERE key = 'last_run_at'");
        ASSERT_EQ(lastRun.size(), 1u);
        EXPECT_EQ(lastRun[0].size(), 20u);
        EXPECT_EQ(queryRows(db, "SELECT check_type, state FROM check_results"),
                  (std::vector<std::string>{std::string("test_incident|") +
                                            (c.failures == "0" ? "ok" : "failed")}));
    }
}

TEST(RunOnce, RetentionDropsPendingHistoryOnlyWhileTheHistoryIsQueueOnly) {
    // A database seeded with 3000 pending history events of 500 bytes, above a cap of 256 KiB,
    // and one pass of the program: queue-only history may go; with a transport (here one that
    // cannot deliver yet: a file stands where its directory must be) none of it does.
    struct Case {
        bool queueOnly;
        bool dropped;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.queueOnly ? "queue-only" : "spool");
        AgentSetup setup;
        setup.config.storage.max_local_bytes = 256 * 1024;
        setup.config.kvl.queue_only = c.queueOnly;
        setup.config.kvl.transport = "spool";
        setup.config.kvl.export_dir = setup.dir.write("blocker", "x") + "/spool";
        setup.write();
        {
            kelvo_monitoring::StateStore store(setup.dbPath());
            store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                       "INSERT INTO kvl_sync_queue (event_id, payload, created_at) SELECT 'seeded-' || i, "
                       "printf('%0500d', i), '2025-03-01T08:00:00Z' FROM n");
        }
        const auto result = setup.agent({"run", "--once"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const long long seededLeft = std::stoll(
            queryRows(setup.dbPath(), "SELECT count(*) FROM kvl_sync_queue WHERE event_id LIKE 'seeded-%'")
                .at(0));
        const auto dropped =
            queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key='storage.cap.history_dropped'");
        if (c.dropped) {
            EXPECT_LT(seededLeft, 3000);
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_GE(std::stoll(dropped[0]), 3000 - seededLeft);
        } else {
            EXPECT_EQ(seededLeft, 3000);
            EXPECT_TRUE(dropped.empty() || dropped[0] == "0") << dropped.at(0);
        }
    }
}

TEST(RunOnce, HistoryAWorkingTransportHandsOnIsNotCountedAsHoldingTheCap) {
    // Fifty pending history events of 10 KB, above a cap of 256 KiB, and a spool that takes them:
    // the pass hands every one of them on, so nothing undelivered holds the database above its cap.
    AgentSetup setup;
    setup.config.storage.max_local_bytes = 256 * 1024;
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "spool";
    setup.config.kvl.export_dir = setup.dir.file("spool");
    setup.write();
    {
        kelvo_monitoring::StateStore store(setup.dbPath());
        store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                   "INSERT INTO kvl_sync_queue (event_id, payload, created_at) SELECT 'seeded-' || i, "
                   "json_object('type', 'seeded', 'text', printf('%010000d', i)), '2025-03-01T08:00:00Z' FROM n");
    }
    const auto result = setup.agent({"run", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'"),
              (std::vector<std::string>{"0"}));
    const auto held =
        queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key='storage.cap.history_holds_since'");
    EXPECT_TRUE(held.empty() || held[0].empty()) << held.at(0);
    const auto doctor = setup.agent({"doctor"});
    EXPECT_EQ(doctor.out.find("undelivered history"), std::string::npos) << doctor.out;
}

TEST(RunOnce, FailedIterationReturnsTwoWithTheFailureRecords) {
    AgentSetup setup;
    // A store error in the middle of the pass: the check result cannot be written.
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.mode = "always_ok";
    setup.write();
    failCheckResultWrites(setup, "forced failure");

    const auto result = setup.agent({"run", "--once"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(" ERROR agent iteration failed: forced failure\n"), std::string::npos) << result.err;

    const std::string db = setup.dbPath();
    EXPECT_EQ(historyTypes(db), (std::vector<std::string>{"agent_started", "agent_iteration_failed"}));
    EXPECT_EQ(historyPayload(db, "agent_iteration_failed"), "{\"error\":\"forced failure\"}");
    EXPECT_EQ(journal(db), (std::vector<std::string>{
                               "agent|start|ok|agent run once started|{\"once\":true}",
                               "agent|iteration|failed|forced failure|{}"}));
    EXPECT_TRUE(queryRows(db, "SELECT value FROM agent_state WHERE key = 'last_run_at'").empty());
    // The log file beside the database holds the same line.
    EXPECT_NE(kelvo_test::readText(setup.dir.file("agent.log")).find("agent iteration failed: forced failure"),
              std::string::npos);
}

TEST(RunOnce, StartUpLogWarnsWhenRemoteActionsOverridesMonitoringCommands) {
    AgentSetup setup;
    kelvo_cli_test::writeNarrowedServices(setup);
    const auto result = setup.agent({"run", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string line = " WARN " + kelvo_cli_test::kServicesOverridden + "\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_NE(kelvo_test::readText(setup.dir.file("agent.log")).find(line), std::string::npos);

    setup.write();  // both sections agree again: no warning
    EXPECT_EQ(setup.agent({"run", "--once"}).err.find("overrides"), std::string::npos);
}

TEST(RunOnce, DatabaseDirectoryModeOnlyWhenCreated) {
    kelvo_test::TempDir shared;
    fs::permissions(shared.path(), fs::perms(01777));
    struct Case {
        std::string database;
        std::string directory;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        {shared.file("new/state/agent.db"), shared.file("new/state"), 0750},
        {shared.file("agent.db"), shared.path().string(), 01777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database);
        AgentSetup setup;
        setup.config.storage.local_db = c.database;
        setup.write();
        EXPECT_EQ(setup.agent({"run", "--once"}).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(::stat(c.directory.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(fs::exists(c.database));
    }
}

TEST(RunService, RunsIterationAfterIterationUntilItsProcessIsEnded) {
    AgentSetup setup;
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.mode = "always_ok";
    setup.config.checks.test_incident.interval = "1s";
    // With relay commands on, the service sleeps poll_interval_sec (here 1 s) between iterations.
    setup.config.telegram_commands.enabled = true;
    setup.config.telegram_commands.poll_interval_sec = 1;
    setup.write();

    kelvo_test::BackgroundChild service(
        {kelvo_cli_test::kAgent, "--config", setup.configPath(), "run"},
        {{"KELVO_MONITORING_CONFIG", std::nullopt}}, "", setup.dir.path().string());
    const std::string db = setup.dbPath();
    EXPECT_TRUE(kelvo_test::waitUntil([&db]() { return queryRows(db, "SELECT id FROM check_results").size() >= 2; }))
        << "two due iterations";
    ASSERT_TRUE(service.running());
    const int status = service.stop();
    EXPECT_EQ(status, 0) << "SIGTERM ends the service at its next safe point";

    EXPECT_EQ(journal(db).front(), "agent|start|ok|agent service started|{\"once\":false}");
    EXPECT_EQ(journal(db).back(), "agent|stop|ok|agent stopped|{\"once\":false,\"signal\":\"SIGTERM\"}");
    const auto types = historyTypes(db);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "agent_started");
    EXPECT_EQ(historyPayload(db, "agent_started"), "{\"once\":false}");
    EXPECT_EQ(std::count(types.begin(), types.end(), "agent_stopped"), 1);
    EXPECT_EQ(historyPayload(db, "agent_stopped"), "{\"once\":false,\"signal\":\"SIGTERM\"}");
    EXPECT_EQ(queryRows(db, "SELECT value FROM agent_state WHERE key = 'last_run_at'").size(), 1u);
}

// Under the umask of a shell (022) what a service creates is its owner's only: the database, the
// -wal and -shm files SQLite makes beside it, and the log. Files that exist keep their modes.
TEST(RunService, CreatesItsDatabaseAndLogForItsOwnerOnlyWhateverTheUmask) {
    const struct {
        const char* name;
        bool existing;  // empty database and log files of mode 0644 are there before
        unsigned mode;
    } cases[] = {{"new files", false, 0600}, {"existing files keep their mode", true, 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSetup setup;
        setup.config.checks.test_incident.enabled = true;
        setup.config.checks.test_incident.mode = "always_ok";
        setup.config.checks.test_incident.interval = "1s";
        setup.write();
        if (c.existing) {
            setup.dir.write("agent.db", "", 0644);
            setup.dir.write("agent.log", "", 0644);
        }
        kelvo_test::BackgroundChild service(
            {"/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\"", kelvo_cli_test::kAgent, "--config",
             setup.configPath(), "run"},
            {{"KELVO_MONITORING_CONFIG", std::nullopt}});
        // A stored result: the database is open in WAL mode, with its -wal and -shm files.
        const std::string db = setup.dbPath();
        bool stored = false;
        for (int i = 0; i < 1200 && !stored && service.running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stored = !queryRows(db, "SELECT id FROM check_results").empty();
        }
        ASSERT_TRUE(stored);
        const auto expectMode = [&](const std::string& file) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << file;
        };
        for (const std::string& file : {db, db + "-wal", db + "-shm"}) expectMode(file);
        // The service logs its stop.
        EXPECT_EQ(service.stop(), 0);
        EXPECT_NE(kelvo_test::readText(setup.dir.file("agent.log")).find("agent service stopping on SIGTERM"),
                  std::string::npos);
        expectMode(setup.dir.file("agent.log"));
    }
}

TEST(RunService, FailedIterationIsFollowedByTheNextOne) {
    AgentSetup setup;
    // No check result can be stored, so every iteration fails.
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.interval = "1s";
    setup.config.telegram_commands.enabled = true;
    setup.config.telegram_commands.poll_interval_sec = 0;  // raised to 1 s
    setup.write();
    failCheckResultWrites(setup, "forced failure");

    kelvo_test::BackgroundChild service(
        {kelvo_cli_test::kAgent, "--config", setup.configPath(), "run"},
        {{"KELVO_MONITORING_CONFIG", std::nullopt}});
    const std::string db = setup.dbPath();
    EXPECT_TRUE(kelvo_test::waitUntil([&db]() {
        return queryRows(db, "SELECT id FROM agent_journal WHERE action = 'iteration'").size() >= 2;
    }));
    EXPECT_TRUE(service.running());
}


// A pressed card button as the Bot API reports it.
nlohmann::json buttonPress(int updateId, const std::string& data, const std::string& chat) {
    return {{"update_id", updateId},
            {"callback_query",
             {{"id", "cb" + std::to_string(updateId)},
              {"data", data},
              {"from", {{"id", 777}}},
              {"message", {{"message_id", 101}, {"chat", {{"id", chat}}}}}}}};
}

TEST(RunOnce, AlertCardsFollowTheIncidentOverTheBotApi) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.config.reports.daily.enabled = false;  // its report, due at a time of day, is no card
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.level = "warning";
    setup.config.kvl.enabled = false;
    bot.configure(setup.config.telegram);
    setup.config.telegram.poll_interval = "0";
    const auto runOnce = [&setup]() {
        setup.write();
        const kelvo_test::ChildResult result = setup.agent({"run", "--once"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
    };
    const auto alertJournal = [&setup]() {
        const auto rows = queryRows(setup.dbPath(), "SELECT action || ' ' || status || ': ' || message FROM agent_journal "
                                                    "WHERE category = 'telegram' ORDER BY id DESC LIMIT 1");
        return rows.empty() ? std::string() : rows[0];
    };

    runOnce();
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    const nlohmann::json card = nlohmann::json::parse(bot.calls("sendMessage")[0].body);
    EXPECT_EQ(card["chat_id"], "42");
    const std::string id = queryRows(setup.dbPath(), "SELECT id FROM incidents")[0];
    EXPECT_EQ(card["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "acknowledge:" + id);
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key = 'telegram.card.incident:" + id +
                                            ".message_id'"),
              std::vector<std::string>{"101"});

    runOnce();  // the same failure
    EXPECT_TRUE(bot.calls("editMessageText").empty());
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u);
    // Unchanged text, or a changed duration inside the edit interval: nothing is edited either way.
    EXPECT_EQ(alertJournal().rfind("alert_update skipped: telegram alert update ", 0), 0u) << alertJournal();

    setup.config.checks.test_incident.level = "critical";  // worse
    runOnce();
    ASSERT_EQ(bot.calls("editMessageText").size(), 1u);
    const nlohmann::json edit = nlohmann::json::parse(bot.calls("editMessageText")[0].body);
    EXPECT_EQ(edit["message_id"], nlohmann::json(101));
    EXPECT_NE(edit["text"], card["text"]);

    bot.queueUpdates({nlohmann::json::array({buttonPress(7, "acknowledge:" + id, "666")})});
    runOnce();
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 1u);
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT status FROM incidents"), std::vector<std::string>{"new"})
        << "a press from another chat changes nothing";
    bot.queueUpdates({nlohmann::json::array({buttonPress(8, "acknowledge:" + id, "42")})});
    runOnce();
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 2u);
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT status FROM incidents"), std::vector<std::string>{"acknowledged"});
    // The reply to the press went out in the same run.
    EXPECT_NE(nlohmann::json::parse(bot.calls("sendMessage").back().body)["text"].get<std::string>().find(
                  "Статус обновлён: acknowledged"),
              std::string::npos);

    setup.config.checks.test_incident.mode = "always_ok";  // recovery
    const std::size_t edits = bot.calls("editMessageText").size();
    runOnce();
    ASSERT_EQ(bot.calls("editMessageText").size(), edits + 1);
    EXPECT_NE(nlohmann::json::parse(bot.calls("editMessageText").back().body)["text"].get<std::string>().find(
                  "RESOLVED"),
              std::string::npos);
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT count(*) FROM notification_queue WHERE status = 'pending'"),
              std::vector<std::string>{"0"});
}


TEST(RunOnce, AlertCardsFollowTheIncidentOverTheRelay) {
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    kelvo_test::PaymentNetwork::priceList(relay, nlohmann::json::object());  // cards are free here
    AgentSetup setup;
    setup.config.reports.daily.enabled = false;  // its report, due at a time of day, is no card
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.level = "warning";
    setup.config.kvl.enabled = false;
    setup.config.telegram.enabled = true;
    setup.config.telegram.transport = "service";
    setup.config.telegram.api_base = relay.apiBase();
    setup.config.telegram.project_id = "p1";
    setup.config.telegram.poll_interval = "0";
    const auto runOnce = [&setup]() {
        setup.write();
        const kelvo_test::ChildResult result = setup.agent({"run", "--once"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
    };
    const auto upserts = [&relay]() {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : relay.requestsTo("/api/v1/alerts/upsert"))
            bodies.push_back(nlohmann::json::parse(request.body));
        return bodies;
    };

    runOnce();
    ASSERT_EQ(upserts().size(), 1u) << ::testing::PrintToString(journal(setup.dbPath()));
    const std::string id = queryRows(setup.dbPath(), "SELECT id FROM incidents")[0];
    EXPECT_EQ(upserts()[0]["idempotency_key"], "p1:incident:" + id);
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key = 'telegram.card.incident:" + id +
                                            ".send_id'"),
              std::vector<std::string>{"send_1"});

    setup.config.checks.test_incident.level = "critical";
    runOnce();
    ASSERT_EQ(upserts().size(), 2u) << "the changed card is upserted again under the same key";
    EXPECT_EQ(upserts()[1]["idempotency_key"], "p1:incident:" + id);

    relay.setRouteSequence("/api/v1/alerts/actions/poll",
                           {kelvo_test::StandInResponse(
                                200, nlohmann::json({{"actions", {{{"id", "a1"}, {"action", "acknowledge"},
                                                                   {"external_incident_id", id}}}},
                                                     {"next_cursor", "c1"}})
                                         .dump()),
                            kelvo_test::StandInResponse(200, R"({"actions":[],"next_cursor":""})")});
    runOnce();
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT status FROM incidents"), std::vector<std::string>{"acknowledged"});
    ASSERT_EQ(relay.requestsTo("/api/v1/alerts/actions/ack").size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(relay.requestsTo("/api/v1/alerts/actions/ack")[0].body)["action_ids"],
              nlohmann::json::array({"a1"}));
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key = 'telegram.actions.cursor'"),
              std::vector<std::string>{"c1"});
    EXPECT_TRUE(relay.requestsTo("/api/v1/send").empty()) << "no text replies on the relay";

    setup.config.checks.test_incident.mode = "always_ok";
    runOnce();
    const std::vector<nlohmann::json> bodies = upserts();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back().value("status", ""), "resolved");
    EXPECT_EQ(bodies.back().value("idempotency_key", ""), "p1:incident:" + id);
}


TEST(RunService, DeliversTheCardAndAppliesAPressOnALaterIteration) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.config.reports.daily.enabled = false;  // its report, due at a time of day, is no card
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.interval = "1s";
    setup.config.telegram_commands.enabled = true;
    setup.config.telegram_commands.poll_interval_sec = 1;
    setup.config.kvl.enabled = false;
    bot.configure(setup.config.telegram);
    setup.config.telegram.poll_interval = "0";
    setup.write();

    kelvo_test::BackgroundChild service(
        {kelvo_cli_test::kAgent, "--config", setup.configPath(), "run"},
        {{"KELVO_MONITORING_CONFIG", std::nullopt}}, "", setup.dir.path().string());
    const std::string db = setup.dbPath();
    const auto waitFor = [](const std::function<bool()>& done) { return kelvo_test::waitUntil(done); };
    ASSERT_TRUE(waitFor([&bot]() { return bot.calls("sendMessage").size() == 1; }));
    const std::string id = queryRows(db, "SELECT id FROM incidents")[0];
    bot.queueUpdates({nlohmann::json::array({buttonPress(1, "acknowledge:" + id, "42")})});
    EXPECT_TRUE(waitFor([&db]() {
        return queryRows(db, "SELECT status FROM incidents") == std::vector<std::string>{"acknowledged"};
    }));
    EXPECT_TRUE(waitFor([&bot]() { return bot.calls("sendMessage").size() == 2; })) << "the reply to the press";
    EXPECT_TRUE(waitFor([&bot]() { return bot.calls("answerCallbackQuery").size() == 1; }));
    ASSERT_TRUE(service.running());
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(bot.calls("sendMessage").size(), 2u) << "one card, one reply, no second card";
}

// One kind of caller of the system tools, answering one chat command in the service: the tools it
// runs (each printing what the case gives it after `prefix`), the command, and what its reply says
// when the tools print little.
struct ToolCaller {
    std::string name;
    std::vector<std::string> tools;
    std::string prefix;
    std::string command;
    std::vector<std::string> args;
    std::function<void(kelvo_monitoring::AgentConfig&)> adjust;
    std::string smallReply;  // part of the reply over small output
};

void PrintTo(const ToolCaller& caller, std::ostream* out) { *out << caller.name; }

class ServiceMemoryOverHugeToolOutput : public ::testing::TestWithParam<ToolCaller> {};

// Each caller once over a few bytes (its baseline) and once over each hostile output: one 300 MB
// line without a line feed and 200 MB of NUL bytes, made as they are read. The service answers
// every time with valid UTF-8 that one Telegram message holds, and its peak memory stays small: in
// an AddressSanitizer build (whose shadow memory inflates every figure) the growth over the
// baseline, else the absolute peak. Keeping a whole output costs hundreds of MB.
TEST_P(ServiceMemoryOverHugeToolOutput, PeakStaysSmallWhateverTheToolsPrint) {
    const ToolCaller& caller = GetParam();
    const struct {
        std::string name;
        std::string output;
    } outputs[] = {
        {"small", "printf 'ok\\n'"},
        {"300 MB line", kelvo_test::FakeTools::largeOutputLine(300 * 1000 * 1000)},
        {"200 MB of NUL", "head -c 200000000 /dev/zero"},
    };
    kelvo_test::RestrictedPath path{{"sh", "bash", "timeout", "head", "tr", "printf", "cat"}};
    kelvo_test::FakeTools tools;
    long baselineKib = -1;
    for (const auto& output : outputs) {
        SCOPED_TRACE(caller.name + " over " + output.name);
        for (const std::string& tool : caller.tools) {
            tools.add(tool, "echo \"$*\" >> '" + tools.scratch("calls") + "'\nprintf '%s' '" + caller.prefix + "'\n" +
                                output.output + "\n");
        }
        std::filesystem::remove(tools.scratch("calls"));
        const kelvo_test::ServiceAnswer answer =
            kelvo_test::serviceAnswer(kelvo_cli_test::kAgent, caller.command, caller.args, caller.adjust);
        std::cout << caller.name << " over " << output.name << ": " << answer.seconds << " s, peak "
                  << answer.peakKib / 1024.0 << " MiB\n";
        ASSERT_FALSE(answer.text.empty()) << "no reply";
        ASSERT_GT(answer.peakKib, 0);
        EXPECT_FALSE(kelvo_test::readText(tools.scratch("calls")).empty()) << "the tools ran";
        EXPECT_EQ(kelvo_monitoring::validUtf8(answer.text), answer.text);
        EXPECT_LE(kelvo_monitoring::telegramTextLength(answer.text), kelvo_monitoring::kTelegramTextLimit);
        if (baselineKib < 0) {
            EXPECT_NE(answer.text.find(caller.smallReply), std::string::npos) << answer.text;
            baselineKib = answer.peakKib;
            continue;
        }
        kelvo_test::expectPeakWithinBound(answer.peakKib, baselineKib, "the small output's run");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ServiceMemoryOverHugeToolOutput,
    ::testing::Values(
        // The RAM check of the service's pass and of the check command lists the top processes
        // through `ps ... | head -n 5`.
        ToolCaller{"Check", {"ps"}, "4242 root java 1.5 2.5 ", "check", {"ram"},
                   [](kelvo_monitoring::AgentConfig& c) { c.checks.ram.enabled = true; }, "ram/ram"},
        // The docker area of a bundle: every docker command, the container listing included.
        ToolCaller{"Collector", {"docker"}, "", "diag", {"docker"}, {}, "Profile: docker"},
        // The service view runs systemctl three times and journalctl once.
        ToolCaller{"ChatCommand", {"systemctl", "journalctl"}, "", "service", {"nginx"}, {}, "Status: ok"}),
    [](const ::testing::TestParamInfo<ToolCaller>& info) { return info.param.name; });

// A getUpdates answer at the reply cap (4 MiB), of the shapes that cost the most once parsed: the
// service polling it stays small. Only the first updates an answer can hold are built; an answer of
// more values than any hundred updates hold is refused whole. Same bounds as the tool outputs above.
TEST(RunService, AGetUpdatesAnswerAtTheCapKeepsTheServiceSmall) {
    constexpr std::size_t kCap = 4 * 1024 * 1024 - 64;
    const auto filled = [](const std::string& element) {
        std::string body = R"({"ok":true,"result":[)";
        while (body.size() + element.size() + 3 < kCap) body += element + ",";
        body.back() = ']';
        return body + "}";
    };
    std::string wide = R"({"ok":true,"result":[{"update_id":1)";
    for (int i = 0; wide.size() < kCap - 16; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
    wide += "}]}";
    std::string hundreds = "[";
    for (int i = 0; i < 100; ++i) hundreds += i == 0 ? "1" : ",1";
    hundreds += "]";
    const struct {
        std::string name;
        std::string body;
    } answers[] = {
        {"no updates", R"({"ok":true,"result":[]})"},
        {"presses", filled(buttonPress(7, "acknowledge:inc_20260101T000000Z_0123456789abcdef", "42").dump())},
        {"small integers", filled("1")},
        {"empty objects", filled("{}")},
        {"one update of many members", wide},
        {"arrays of arrays", filled("[" + hundreds + "," + hundreds + "," + hundreds + "]")},
    };
    // One service polling one answer, its polls and peak counted; three services run side by side.
    struct Measured {
        std::size_t polls = 0;
        long peakKib = -1;
        int stopStatus = -1;
    };
    const auto measure = [](const std::string& body) {
        kelvo_test::BotApiStandIn bot;
        bot.answer("getUpdates", kelvo_test::StandInResponse(200, body));
        AgentSetup setup;
        setup.config.reports.daily.enabled = false;
        setup.config.kvl.enabled = false;
        setup.config.telegram_commands.enabled = true;  // an iteration a second
        setup.config.telegram_commands.poll_interval_sec = 1;
        bot.configure(setup.config.telegram);
        setup.config.telegram.poll_interval = "0";
        setup.write();
        kelvo_test::BackgroundChild service({kelvo_cli_test::kAgent, "--config", setup.configPath(), "run"},
                                            kelvo_test::measuredServiceEnv(), "", setup.dir.path().string());
        // The second poll comes after the first answer was read and let go.
        kelvo_test::waitUntil([&]() { return !service.running() || bot.calls("getUpdates").size() >= 2; });
        Measured measured;
        measured.polls = bot.calls("getUpdates").size();
        measured.peakKib = kelvo_test::peakResidentKib(service.pid());
        measured.stopStatus = service.stop();
        return measured;
    };
    for (const auto& answer : answers) ASSERT_LE(answer.body.size(), kCap) << answer.name;
    std::vector<std::future<Measured>> runs;
    for (const auto& answer : answers) {
        if (runs.size() >= 3) runs[runs.size() - 3].wait();
        runs.push_back(std::async(std::launch::async, measure, answer.body));
    }
    long baselineKib = -1;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& answer = answers[i];
        SCOPED_TRACE(answer.name);
        const Measured measured = runs[i].get();
        ASSERT_GE(measured.polls, 2u) << "the service polls on";
        const long peakKib = measured.peakKib;
        EXPECT_EQ(measured.stopStatus, 0);
        std::cout << answer.name << ": peak " << peakKib / 1024.0 << " MiB\n";
        ASSERT_GT(peakKib, 0);
        if (baselineKib < 0) {
            baselineKib = peakKib;
            continue;
        }
        kelvo_test::expectPeakWithinBound(peakKib, baselineKib, "the run without updates");
    }
}


}  // namespace
