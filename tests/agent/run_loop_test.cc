#include "agent/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "store/state_store.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/checks_off.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(RunLoop, SleepLength) {
    struct Case {
        bool commands;
        int interval;
        std::int32_t seconds;
    };
    const std::vector<Case> cases = {
        {false, 5, 30}, {false, 1, 30}, {false, 120, 30}, {true, 5, 5},
        {true, 0, 1},   {true, -3, 1},  {true, 120, 30},  {true, 30, 30},
    };
    for (const Case& c : cases) {
        AgentConfig config = defaultConfig();
        config.telegram_commands.enabled = c.commands;
        config.telegram_commands.poll_interval_sec = c.interval;
        EXPECT_EQ(agentSleepSeconds(config), c.seconds) << c.commands << " " << c.interval;
    }
}

void onAlarm(int) {}

TEST(RunLoop, SleepResumesAfterASignal) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onAlarm;  // no SA_RESTART: the signal interrupts the sleep
    ::sigaction(SIGALRM, &action, &old);
    itimerval timer{};
    timer.it_value.tv_usec = 200000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    const auto start = std::chrono::steady_clock::now();
    sleepWholeSeconds(1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(990));
}

AgentConfig quietConfig(const kelvo_test::TempDir& dir) {
    AgentConfig config = defaultConfig();
    config.storage.local_db = dir.file("state/agent.db");
    kelvo_test::disableAllChecks(config.checks);
    config.checks.test_incident.enabled = true;
    return config;
}

TEST(RunLoop, RepeatedSinglePassesRefreshTheIncident) {
    kelvo_test::TempDir dir;
    const AgentConfig config = quietConfig(dir);
    EXPECT_EQ(runAgent(config, true), 0);
    EXPECT_EQ(runAgent(config, true), 0);

    StateStore store(config.storage.local_db);
    const std::vector<Incident> incidents = store.listRecentIncidents(10);
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].status, IncidentStatus::New);
    EXPECT_EQ(incidents[0].repeat_count, 1);
    std::vector<std::string> types;
    for (const KvlQueueItem& item : store.listPendingKvlEvents(100, true)) {
        types.push_back(nlohmann::json::parse(item.payload).at("type").get<std::string>());
    }
    // The second pass refreshes the open incident: "check_failed", no second "incident_created".
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"agent_started", "agent_started", "agent_stopped",
                                               "agent_stopped", "check_failed", "incident_created"}));
    const std::vector<JournalEntry> journal = store.listJournal(10, "agent");
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].action, "stop");
    EXPECT_EQ(journal[0].details, "{\"failures\":1,\"once\":true}");
}

TEST(RunLoop, FailingPatternKeepsItsIncidentWhileAPassingSiblingRuns) {
    // Two patterns of one log file share check type, name, target and title.
    kelvo_test::TempDir dir;
    const std::string log = dir.write("app.log", "error one\nerror two\n");
    for (const bool failingFirst : {true, false}) {
        AgentConfig config = quietConfig(dir);
        config.storage.local_db = dir.file(failingFirst ? "first/agent.db" : "second/agent.db");
        config.checks.test_incident.enabled = false;
        config.checks.logs.enabled = true;
        LogPatternItem failing;
        failing.regex = "error";
        LogPatternItem passing;
        passing.regex = "panic";
        config.checks.logs.files = {
            {log, failingFirst ? std::vector<LogPatternItem>{failing, passing}
                               : std::vector<LogPatternItem>{passing, failing}}};
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(runAgent(config, true), 0);

        StateStore store(config.storage.local_db);
        const std::vector<Incident> incidents = store.listRecentIncidents(10);
        ASSERT_EQ(incidents.size(), 1u) << failingFirst;
        EXPECT_EQ(incidents[0].status, IncidentStatus::New) << failingFirst;
        EXPECT_EQ(incidents[0].repeat_count, 2) << failingFirst;
    }
}

TEST(RunLoop, StartUpRemovesEventFilesAKilledDeliveryLeft) {
    kelvo_test::TempDir dir;
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    const std::string left = dir.write("tmp/kvl-event_20250301T080000Z_9f.json", "{}\n", 0600);
    const std::string fresh = dir.write("tmp/kvl-event_20250301T090000Z_9e.json", "{}\n", 0600);
    const std::filesystem::file_time_type old = std::filesystem::last_write_time(left) - std::chrono::hours(2);
    std::filesystem::last_write_time(left, old);
    const kelvo_test::ScopedEnv env("TMPDIR", tmp);
    EXPECT_EQ(runAgent(quietConfig(dir), true), 0);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(RunLoop, StartUpFailuresReachTheCaller) {
    kelvo_test::TempDir dir;
    dir.write("blocker", "x");
    AgentConfig config = quietConfig(dir);
    config.storage.local_db = dir.file("blocker/agent.db");
    EXPECT_THROW(runAgent(config, true), std::filesystem::filesystem_error);
}

// One pass with Telegram on the Bot API and relay commands on: the relay's command is answered
// before the checks, the failing check's card and the daily report (due this minute) go out.
TEST(RunLoop, PassWithTelegramAndRelayCommands) {
    kelvo::initCurlOnce();
    kelvo_test::TempDir dir;
    kelvo_test::BotApiStandIn bot;
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    relay.setRoute("/api/v1/commands/poll",
                   kelvo_test::StandInResponse(200, R"({"commands":[{"id":"c1","command":"ping"}]})"));
    AgentConfig config = quietConfig(dir);
    config.telegram.enabled = true;
    config.telegram.transport = "bot";
    config.telegram.bot_api_base = bot.baseUrl();
    config.telegram.bot_token = bot.token();
    config.telegram.bot_chat_id = "-100200";
    config.telegram.api_base = relay.apiBase();
    config.telegram.project_id = "p1";
    config.telegram.integration_id = "i1";
    config.telegram_commands.enabled = true;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char minute[8];
    std::strftime(minute, sizeof minute, "%H:%M", &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    config.reports.daily.time = minute;
    config.reports.daily.send_window_minutes = 60;

    EXPECT_EQ(runAgent(config, true), 0);
    EXPECT_EQ(relay.requestsTo("/api/v1/commands/c1/reply").size(), 1u);
    std::vector<std::string> texts;
    for (const kelvo_test::RecordedRequest& request : bot.calls("sendMessage")) {
        texts.push_back(nlohmann::json::parse(request.body).at("text").get<std::string>());
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find("Ежедневный отчёт Kelvo Monitoring"), std::string::npos) << texts[1];
    StateStore store(config.storage.local_db);
    EXPECT_EQ(store.getState("reports.daily.last_sent_date", ""), date);
    EXPECT_TRUE(store.listPendingNotifications(10).empty());
}

}  // namespace
}  // namespace kelvo_monitoring
