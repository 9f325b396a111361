#include "agent/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/checks_off.h"
#include "support/child_process.h"
#include "support/http_stand_in.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"
#include "support/scoped_time_zone.h"
#include "support/service_wait.h"
#include "support/temp_dir.h"
#include "support/unreadable_answers.h"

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

// ---- The service as its systemd unit runs it: the real program, iteration after iteration, over
// a configuration file in a temporary directory. Every wait has a deadline.

const std::string kAgentProgram = KELVO_BINARY_DIR "/src/cli/kelvo-monitoring-agent";

// Every wait is for a state of the service; its time limit is only a safety net.
using kelvo_test::waitUntil;

// Rows of one query on the database file over a connection of its own, read-only (safe from any
// thread while the service writes).
std::int64_t countRows(const std::string& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return count;
}

using kelvo_test::clockAt;
using kelvo_test::LocalClock;

// A service run: the configuration (every check off, history kept local, relay commands on with
// a one-second pace so that iterations follow each other quickly, the relay's REST API on a
// stand-in), the running program and a store connection of the test's own.
class ServiceRun {
public:
    ServiceRun() {
        relay.serveRestApi();
        config = defaultConfig();
        kelvo_test::disableAllChecks(config.checks);
        config.storage.local_db = dir.file("agent.db");
        config.kvl.enabled = false;
        config.kvl.wallet_file = dir.file("agent.kvl");
        config.agent.server_name = "web-1";
        config.telegram.api_base = relay.apiBase();
        config.telegram.project_id = "p1";
        config.telegram.integration_id = "i1";
        config.telegram_commands.enabled = true;
        config.telegram_commands.poll_interval_sec = 1;
    }
    ~ServiceRun() { stop(); }

    void start(const kelvo_test::EnvChanges& env = {}) {
        const std::string path = dir.file("config.yaml");
        writeConfigYaml(config, path);
        kelvo_test::EnvChanges changes = env;
        changes.push_back({"KELVO_MONITORING_CONFIG", std::nullopt});
        child = std::make_unique<kelvo_test::BackgroundChild>(
            std::vector<std::string>{kAgentProgram, "--config", path, "run"}, changes, "", dir.path().string());
    }
    // Ends the service as systemd does (SIGTERM) and returns its status as runChild reports it.
    int stop() { return child ? child->stop() : -1; }
    void signal(int number) {
        if (child) child->signal(number);
    }
    // The status once the service has ended, -1 while it runs after `timeoutMs`.
    int wait(int timeoutMs) { return child ? child->wait(timeoutMs) : -1; }
    bool running() { return child && child->running(); }

    // The test's own connection to the service's database (opened once it exists).
    StateStore& store() {
        if (!store_) store_ = std::make_unique<StateStore>(config.storage.local_db);
        return *store_;
    }
    std::int64_t count(const std::string& sql) const { return countRows(config.storage.local_db, sql); }
    // Waits until the service has stored `passes` more results of its HTTP check.
    bool waitForHttpPasses(int passes) const {
        const std::string sql = "SELECT count(*) FROM check_results WHERE check_type = 'http'";
        const std::int64_t start = count(sql);
        return waitUntil([&]() { return count(sql) >= start + passes; });
    }
    // What the service wrote on its standard error (its log lines), for failure messages.
    std::string log() const { return kelvo_test::readText(dir.file("stderr.log")); }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    AgentConfig config;

private:
    std::unique_ptr<kelvo_test::BackgroundChild> child;
    std::unique_ptr<StateStore> store_;
};

struct QueueRow {
    std::string kind;
    nlohmann::json payload;
    std::string status;
    std::string created_at;
};

std::vector<QueueRow> queueRows(StateStore& store) {
    std::vector<QueueRow> rows;
    Statement statement(store, "SELECT kind, payload, status, created_at FROM notification_queue ORDER BY id");
    while (statement.next()) {
        rows.push_back({columnText(statement.stmt, 0), nlohmann::json::parse(columnText(statement.stmt, 1)),
                        columnText(statement.stmt, 2), columnText(statement.stmt, 3)});
    }
    return rows;
}

std::vector<nlohmann::json> bodies(const std::vector<kelvo_test::RecordedRequest>& requests) {
    std::vector<nlohmann::json> out;
    for (const kelvo_test::RecordedRequest& request : requests) out.push_back(nlohmann::json::parse(request.body));
    return out;
}

bool isDailyReportText(const nlohmann::json& body) {
    return body.value("text", "").find("Ежедневный отчёт Kelvo Monitoring") != std::string::npos;
}

// The whole life of one incident in the service, with Telegram on the Bot API: the failing check's
// card, a reminder once the incident is old enough, the resolved card after the recovery, and the
// daily report at its minute (the service's local clock is set so that the minute comes a few
// seconds after the start) and only then.
TEST(RunLoopService, IncidentCardReminderRecoveryAndDailyReportOverTheBotApi) {
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    kelvo_test::HttpStandIn site;
    site.reply("/health", kelvo_test::StandInResponse(503, "down", "text/plain"));
    run.config.checks.http.enabled = true;
    run.config.checks.http.interval = "1s";
    HttpCheckItem item;
    item.name = "site";
    item.url = site.url("/health");
    item.timeout = "3s";
    run.config.checks.http.items = {item};

    const std::time_t started = std::time(nullptr);
    const LocalClock clock = clockAt(started, 12 * 3600 + 52);  // 12:00:52 on the service's clock
    const std::time_t reportAt = started + 8;                   // 12:01:00
    run.config.reports.daily.time = "12:01";
    run.config.reports.daily.send_window_minutes = 60;
    run.start({{"TZ", clock.zone}});

    const auto sent = [&bot]() { return bodies(bot.calls("sendMessage")); };
    const auto dailyReportsSent = [&sent]() {
        const std::vector<nlohmann::json> messages = sent();
        return std::count_if(messages.begin(), messages.end(), isDailyReportText);
    };
    const auto httpResults = [&run]() {
        return run.count("SELECT count(*) FROM check_results WHERE check_type = 'http'");
    };

    // 1. The failing check opens an incident and its card goes out.
    ASSERT_TRUE(waitUntil([&sent]() { return !sent().empty(); })) << run.log();
    StateStore& store = run.store();
    const std::vector<Incident> incidents = store.listRecentIncidents(10);
    ASSERT_EQ(incidents.size(), 1u);
    const std::string id = incidents[0].id;
    EXPECT_EQ(incidents[0].check_type, "http");
    const nlohmann::json card = sent()[0];
    EXPECT_EQ(card.at("chat_id"), "42");
    EXPECT_EQ(card.at("reply_markup").at("inline_keyboard")[0][0].at("callback_data"), "acknowledge:" + id);

    // 2. The incident is made six minutes old while the service runs: the first reminder step
    // (5 minutes) is due, once.
    {
        Statement seed(store, "UPDATE incidents SET first_seen_at = ? WHERE id = ?");
        seed.bindText(1, utcTextFromNow(-6 * 60));
        seed.bindText(2, id);
        seed.run();
    }
    const auto reminders = [&store]() {
        std::vector<QueueRow> found;
        for (QueueRow& row : queueRows(store)) {
            if (row.kind == "alert" && row.payload.at("template_vars").contains("repeat_key")) found.push_back(row);
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&]() {
        const std::vector<QueueRow> rows = reminders();
        return rows.size() == 1 && rows[0].status == "sent";
    })) << run.log();
    EXPECT_EQ(reminders()[0].payload.at("template_vars").at("repeat_key"), "schedule-0");
    EXPECT_EQ(reminders()[0].payload.at("idempotency_key"), "p1:incident:" + id + ":repeat:schedule-0");
    EXPECT_FALSE(store.getState("telegram.repeat." + id + ".schedule.0", "").empty());
    // On a slow machine the report's minute may already have come: it is left out here.
    const std::vector<nlohmann::json> messages = sent();
    std::vector<std::size_t> alerts;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!isDailyReportText(messages[i])) alerts.push_back(i);
    }
    ASSERT_EQ(alerts.size(), 2u) << "the card, then the reminder";
    EXPECT_EQ(alerts[0], 0u);
    EXPECT_EQ(messages[alerts[1]].at("reply_markup").at("inline_keyboard")[0][0].at("callback_data"),
              "acknowledge:" + id);
    const int reminderMessageId = 101 + static_cast<int>(alerts[1]);  // the stand-in counts from 101

    // 3. The site answers again: the next pass resolves the incident and edits its card. The card
    // state follows the card's newest message, the reminder.
    site.reply("/health", kelvo_test::StandInResponse(200, "ok", "text/plain"));
    const auto resolvedEdits = [&bot]() {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& body : bodies(bot.calls("editMessageText"))) {
            if (body.value("text", "").find("RESOLVED") != std::string::npos) found.push_back(body);
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&]() { return !resolvedEdits().empty(); })) << run.log();
    EXPECT_EQ(resolvedEdits()[0].at("message_id"), reminderMessageId);
    EXPECT_EQ(store.findIncident(id)->status, IncidentStatus::AutoResolved);
    if (std::time(nullptr) < reportAt) {
        EXPECT_EQ(dailyReportsSent(), 0) << "the report waits for its minute";
        EXPECT_EQ(store.getState("reports.daily.last_sent_date", "none"), "none");
    }

    // 4. The daily report goes out once its minute has come, and only once.
    // The service records the delivery after the Bot API has answered: wait for the record too.
    const auto dailyRows = [&store]() {
        std::vector<QueueRow> found;
        for (QueueRow& row : queueRows(store)) {
            if (row.kind == "message") found.push_back(row);
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&]() {
        const std::vector<QueueRow> rows = dailyRows();
        return dailyReportsSent() == 1 && !rows.empty() && rows[0].status == "sent" &&
               !store.getState("reports.daily.last_sent_date", "").empty();
    })) << run.log();
    EXPECT_EQ(store.getState("reports.daily.last_sent_date", ""), clock.dateAt(reportAt));
    const std::vector<QueueRow> daily = dailyRows();
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0].payload.at("local_date"), clock.dateAt(reportAt));
    EXPECT_GE(daily[0].created_at, iso8601FromEpochSeconds(reportAt)) << "queued before its minute";
    const std::int64_t results = httpResults();
    ASSERT_TRUE(waitUntil([&]() { return httpResults() >= results + 2; })) << run.log();
    EXPECT_EQ(dailyReportsSent(), 1);
    EXPECT_EQ(reminders().size(), 1u) << "a resolved incident gets no more reminders";
    EXPECT_EQ(sent().size(), 3u) << "card, reminder, report";

    ASSERT_TRUE(run.running());
    EXPECT_EQ(run.stop(), 0);
    for (const JournalEntry& entry : store.listJournal(1000, "agent")) {
        EXPECT_NE(entry.action, "iteration") << entry.message;
    }
}

// A failing HTTP check of the service, every second, against a site that answers 503 until
// `recover` is called.
struct FailingSite {
    explicit FailingSite(AgentConfig& config) {
        site.reply("/health", kelvo_test::StandInResponse(503, "down", "text/plain"));
        config.checks.http.enabled = true;
        config.checks.http.interval = "1s";
        HttpCheckItem item;
        item.name = "site";
        item.url = site.url("/health");
        item.timeout = "3s";
        config.checks.http.items = {item};
        config.reports.daily.enabled = false;
        config.incidents.repeat.enabled = false;
    }
    void recover() { site.reply("/health", kelvo_test::StandInResponse(200, "ok", "text/plain")); }
    void fail() { site.reply("/health", kelvo_test::StandInResponse(503, "down", "text/plain")); }
    kelvo_test::HttpStandIn site;
};

// The one incident of a service run, once it is stored.
std::optional<Incident> onlyIncident(StateStore& store) {
    const std::vector<Incident> incidents = store.listRecentIncidents(10);
    if (incidents.size() != 1) return std::nullopt;
    return incidents[0];
}

// The card's edits fail (the Bot API answers 502) while the incident changes and resolves; once
// edits go through again, the card ends RESOLVED: the waiting edit took the newest state.
TEST(RunLoopService, CardWhoseEditsFailEndsResolvedOnceDeliveryRecovers) {
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    FailingSite failing(run.config);
    run.config.telegram.alert_min_edit_interval_sec = 0;  // every changed text is an edit
    bot.refuse("editMessageText", 502, "Bad Gateway");
    run.start();

    // 1. The card goes out; an edit of the firing card fails at least once.
    ASSERT_TRUE(waitUntil([&bot]() { return !bot.calls("sendMessage").empty(); })) << run.log();
    const std::string failedEdits =
        "SELECT count(*) FROM notification_queue WHERE kind = 'alert_update' AND status = 'pending' "
        "AND attempt_count > 0";
    ASSERT_TRUE(waitUntil([&]() { return run.count(failedEdits) == 1; })) << run.log();
    StateStore& store = run.store();
    const std::string id = onlyIncident(store)->id;

    // 2. The incident resolves while the edits fail: the waiting edit becomes the resolved card.
    failing.recover();
    const auto waitingEdits = [&store]() {
        std::vector<QueueRow> found;
        for (QueueRow& row : queueRows(store)) {
            if (row.status == "pending") found.push_back(row);
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&]() {
        const std::vector<QueueRow> rows = waitingEdits();
        return store.findIncident(id)->status == IncidentStatus::AutoResolved && rows.size() == 1 &&
               rows[0].payload.at("template_vars").at("incident_status") == "auto_resolved";
    })) << run.log();
    EXPECT_EQ(waitingEdits()[0].kind, "alert_update");
    EXPECT_EQ(waitingEdits()[0].payload.at("message_id"), "101");
    const std::size_t refused = bot.calls("editMessageText").size();
    ASSERT_TRUE(waitUntil([&]() { return bot.calls("editMessageText").size() > refused; })) << run.log();

    // 3. Edits go through again: the last text Telegram got for the card says resolved.
    bot.answerMessageOk("editMessageText");
    ASSERT_TRUE(waitUntil([&]() {
        return waitingEdits().empty() && store.getState(cardStateKey("incident:" + id, "last_status"), "") == "auto_resolved";
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();
    const std::vector<nlohmann::json> edits = bodies(bot.calls("editMessageText"));
    ASSERT_FALSE(edits.empty());
    EXPECT_EQ(edits.back().at("message_id"), 101);
    EXPECT_NE(edits.back().at("text").get<std::string>().find("RESOLVED"), std::string::npos) << edits.back();
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u) << "the card is edited, never sent again";
    EXPECT_EQ(run.stop(), 0) << "SIGTERM ends the service at its next safe point";
}

// The Bot API answers the card's first sends with a web page and with a refusal nested past the
// depth limit: neither is a delivery. The card waits and goes out once the answer can be read.
TEST(RunLoopService, ACardAnsweredUnreadablyGoesOutOnceTheAnswerCanBeRead) {
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    FailingSite failing(run.config);
    const std::vector<kelvo_test::UnreadableAnswer> forms = kelvo_test::unreadableAnswers(true);
    bot.answerSequence("sendMessage",
                       {forms.front().response, forms.at(3).response,
                        kelvo_test::StandInResponse(200, kelvo_test::BotApiStandIn::okBody(
                                                             {{"message_id", 555}, {"chat", {{"id", "42"}}}}))});
    run.start();

    StateStore& store = run.store();
    ASSERT_TRUE(waitUntil([&]() {
        const std::optional<Incident> incident = onlyIncident(store);
        return incident && store.getState(cardStateKey("incident:" + incident->id, "message_id"), "") == "555";
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();
    EXPECT_EQ(bot.calls("sendMessage").size(), 3u) << "two unreadable answers, then the one delivery";
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue WHERE kind = 'alert' AND status = 'sent' "
                        "AND attempt_count = 2"),
              1);
    // No card row is left behind and none expired. The card's edits are no part of this: its figures
    // (the host's load and busiest process) move on a loaded machine, and an edit then follows.
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue WHERE kind = 'alert' AND status <> 'sent'"), 0);
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue WHERE status = 'expired'"), 0);
    EXPECT_EQ(run.count("SELECT count(*) FROM agent_journal WHERE category = 'telegram' AND status = 'failed' "
                        "AND json_extract(details, '$.reply_unreadable') = 1"),
              2);
    EXPECT_NE(run.log().find(forms.at(3).error), std::string::npos) << run.log();
    EXPECT_EQ(run.stop(), 0);
}

// The Bot API answers the card's first send with a 429 naming a 3 s wait, late in a second (at
// x.9 s): no call of the Bot API (a send, a button poll) comes earlier than 3 s after that answer,
// and the card goes out once the wait is over.
TEST(RunLoopService, NoBotApiCallComesBeforeTheWaitOfA429HasPassed) {
    using Clock = std::chrono::system_clock;
    ServiceRun run;
    // What the stand-in saw, kept until it has stopped.
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> calls;  // every request and when it came
    std::optional<std::size_t> limitedCall;                        // the one answered with the 429
    Clock::time_point answeredAt;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    run.config.telegram.poll_interval = "0";  // the buttons are polled every iteration
    FailingSite failing(run.config);
    const std::string sendPath = "/bot" + bot.token() + "/sendMessage";
    bot.http().intercept([&](const kelvo_test::RecordedRequest& request) -> std::optional<kelvo_test::StandInResponse> {
        const Clock::time_point arrived = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(request.path, arrived);
            if (limitedCall || request.path != sendPath) return std::nullopt;
            limitedCall = calls.size() - 1;
        }
        Clock::time_point at = arrived - arrived.time_since_epoch() % std::chrono::seconds(1) +
                               std::chrono::milliseconds(900);
        if (at <= arrived) at += std::chrono::seconds(1);
        std::this_thread::sleep_until(at);
        std::lock_guard<std::mutex> lock(mutex);
        answeredAt = Clock::now();  // the answer leaves after this
        return kelvo_test::StandInResponse(
            429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3",)"
                 R"("parameters":{"retry_after":3}})");
    });
    run.start();

    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM notification_queue WHERE kind = 'alert' AND status = 'sent'") == 1;
    })) << run.log();
    std::unique_lock<std::mutex> lock(mutex);
    const std::vector<std::pair<std::string, Clock::time_point>> seen = calls;
    const std::optional<std::size_t> limited = limitedCall;
    const Clock::time_point answered = answeredAt;
    lock.unlock();
    ASSERT_TRUE(limited.has_value());
    ASSERT_GT(seen.size(), *limited + 1);
    for (std::size_t i = *limited + 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].second - answered, std::chrono::seconds(3))
            << seen[i].first << ": " << std::chrono::duration<double>(seen[i].second - answered).count()
            << " s after the 429";
    }
    // The wait stored ends at a whole second no earlier than the answer's plus the wait.
    const std::optional<std::int64_t> retryAt =
        epochSecondsFromIso8601(run.store().getState("telegram.delivery.retry_at", ""));
    ASSERT_TRUE(retryAt.has_value());
    const std::int64_t answeredMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(answered.time_since_epoch()).count();
    EXPECT_GE(*retryAt * 1000000, answeredMicros + 3000000);
    EXPECT_EQ(run.stop(), 0);
}

// On the relay transport: the incident opens and resolves while the relay refuses payments and
// alert upserts; after the relay is back its card arrives once, paid once, showing it resolved.
TEST(RunLoopService, IncidentOfARelayOutageArrivesResolvedAfterRecovery) {
    ServiceRun run;
    kelvo_test::PaymentNetwork network;
    const nlohmann::json prices = {{"server_alert_basic", "0.25"}};
    network.payOnRelayTransport(run.config, run.dir, run.relay, prices);
    run.config.telegram.enabled = true;
    FailingSite failing(run.config);
    run.relay.setRoute("/api/v1/wallet", {503, "relay down"});
    run.relay.setRoute("/api/v1/alerts/upsert", {503, "relay down"});
    run.start();

    // 1. The incident opens; its card cannot be paid for and stays due.
    StateStore& store = run.store();
    ASSERT_TRUE(waitUntil([&]() { return run.relay.requestsTo("/api/v1/wallet").size() >= 2; })) << run.log();
    ASSERT_TRUE(onlyIncident(store).has_value());
    const std::string id = onlyIncident(store)->id;
    EXPECT_NE(store.getState("telegram.alert_handoff.due", "").find(id), std::string::npos);

    // 2. It resolves during the outage; the service keeps trying.
    failing.recover();
    ASSERT_TRUE(waitUntil([&]() { return store.findIncident(id)->status == IncidentStatus::AutoResolved; }))
        << run.log();
    const std::size_t tries = run.relay.requestsTo("/api/v1/wallet").size();
    ASSERT_TRUE(waitUntil([&]() { return run.relay.requestsTo("/api/v1/wallet").size() >= tries + 2; })) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue"), 0);
    EXPECT_TRUE(network.ledger.bookings().empty());

    // 3. The relay is back: the card is paid, queued and upserted, as a resolved card.
    kelvo_test::PaymentNetwork::priceList(run.relay, prices);
    run.relay.setRoute("/api/v1/alerts/upsert", {200, R"({"mode":"created","send_id":"send_1"})"});
    const auto delivered = [&]() {
        for (const nlohmann::json& body : bodies(run.relay.requestsTo("/api/v1/alerts/upsert"))) {
            if (body.value("status", "") == "resolved") return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(delivered)) << run.log();
    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM notification_queue WHERE status = 'sent'") == 1;
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();

    const std::vector<nlohmann::json> upserts = bodies(run.relay.requestsTo("/api/v1/alerts/upsert"));
    ASSERT_EQ(upserts.size(), 1u) << "one card, sent once";
    EXPECT_EQ(upserts[0].at("external_incident_id"), id);
    EXPECT_EQ(upserts[0].at("level"), "resolved");
    EXPECT_NE(upserts[0].at("text").get<std::string>().find("RESOLVED"), std::string::npos) << upserts[0];
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    EXPECT_EQ(upserts[0].at("tx_hash"), network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(store.getState("telegram.alert_handoff.due", ""), "[]");
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue"), 1);
    EXPECT_EQ(run.stop(), 0) << "SIGTERM ends the service at its next safe point";
}

// Card state rows of the agent (its card, incident and repeat rows) that name no stored incident.
const char* kCardRowsOfNoStoredIncident =
    "SELECT count(*) FROM agent_state WHERE (key LIKE 'telegram.card.incident:%' OR key LIKE 'telegram.incident.%' "
    "OR key LIKE 'telegram.repeat.%') AND NOT EXISTS (SELECT 1 FROM incidents WHERE agent_state.key LIKE "
    "'telegram.card.incident:' || incidents.id || '.%' OR agent_state.key LIKE 'telegram.incident.' || "
    "incidents.id || '.%' OR agent_state.key LIKE 'telegram.repeat.' || incidents.id || '.%')";

// A relay outage with more incidents than retention keeps (thirty sites fail and recover while the
// relay refuses payments and upserts, storage.max_local_incidents at its default): every card
// arrives once after the relay is back, and once delivered the incidents past the newest ten go,
// their card state with them.
TEST(RunLoopService, EveryCardOfARelayOutageArrivesWithRetentionAtItsDefault) {
    constexpr int kSites = 30;
    ServiceRun run;
    ASSERT_EQ(run.config.storage.max_local_incidents, 10);
    kelvo_test::PaymentNetwork network;
    const nlohmann::json prices = {{"server_alert_basic", "0.25"}};
    network.payOnRelayTransport(run.config, run.dir, run.relay, prices);
    run.config.telegram.enabled = true;
    run.config.reports.daily.enabled = false;
    run.config.incidents.repeat.enabled = false;
    kelvo_test::HttpStandIn sites;
    run.config.checks.http.enabled = true;
    run.config.checks.http.interval = "1s";
    for (int n = 0; n < kSites; ++n) {
        const std::string path = "/health/" + std::to_string(n);
        sites.reply(path, kelvo_test::StandInResponse(503, "down", "text/plain"));
        HttpCheckItem item;
        item.name = "site" + std::to_string(n);
        item.url = sites.url(path);
        item.timeout = "3s";
        run.config.checks.http.items.push_back(item);
    }
    run.relay.setRoute("/api/v1/wallet", {503, "relay down"});
    run.relay.setRoute("/api/v1/alerts/upsert", {503, "relay down"});
    run.start();

    // 1. Thirty incidents open; none of their cards can be paid for, all stay due.
    const std::string dueCount =
        "SELECT ifnull((SELECT json_array_length(value) FROM agent_state WHERE key = 'telegram.alert_handoff.due'), 0)";
    ASSERT_TRUE(waitUntil([&]() { return run.count(dueCount) == kSites; })) << run.log();

    // 2. All resolve during the outage; the passes (and their retention) go on, every one is kept.
    for (int n = 0; n < kSites; ++n) {
        sites.reply("/health/" + std::to_string(n), kelvo_test::StandInResponse(200, "ok", "text/plain"));
    }
    const std::string resolved = "SELECT count(*) FROM incidents WHERE status = 'auto_resolved'";
    ASSERT_TRUE(waitUntil([&]() { return run.count(resolved) == kSites; })) << run.log();
    const std::size_t tries = run.relay.requestsTo("/api/v1/wallet").size();
    ASSERT_TRUE(waitUntil([&]() { return run.relay.requestsTo("/api/v1/wallet").size() >= tries + 2; })) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM incidents"), kSites);
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue"), 0);

    // 3. The relay is back: thirty cards, each paid and upserted once, showing it resolved.
    kelvo_test::PaymentNetwork::priceList(run.relay, prices);
    run.relay.setRoute("/api/v1/alerts/upsert", {200, R"({"mode":"created","send_id":"send_1"})"});
    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM notification_queue WHERE status = 'sent'") == kSites;
    })) << run.log();
    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM incidents") == 10 && run.count(kCardRowsOfNoStoredIncident) == 0;
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();

    std::set<std::string> ids;
    const std::vector<nlohmann::json> upserts = bodies(run.relay.requestsTo("/api/v1/alerts/upsert"));
    for (const nlohmann::json& body : upserts) {
        EXPECT_EQ(body.at("level"), "resolved") << body;
        ids.insert(body.at("external_incident_id").get<std::string>());
    }
    EXPECT_EQ(upserts.size(), static_cast<std::size_t>(kSites)) << "each card sent once";
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSites));
    EXPECT_EQ(network.ledger.bookings().size(), static_cast<std::size_t>(kSites));
    EXPECT_EQ(run.count("SELECT count(*) FROM agent_journal WHERE message LIKE '%incident no longer stored%'"), 0);
    EXPECT_EQ(run.store().getState("telegram.alert_handoff.due", ""), "[]");
    EXPECT_EQ(run.count(kCardRowsOfNoStoredIncident), 0);
    EXPECT_GE(run.count("SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.incident:%.send_id'"), 10)
        << "the stored incidents keep their cards' state";
    EXPECT_EQ(run.stop(), 0) << "SIGTERM ends the service at its next safe point";
}

// A service run at a one-second pace whose peer (the Bot API, or the relay with payments, as the
// parameter says) takes every card: it answers the cards of the first sites badly, each in a form
// of unconfirmed answer of its own (support/unreadable_answers.h), until it is healed, and the
// cards of the rest well. Holds are ended by moving their time into the past in the database.
class CardHoldService : public ::testing::TestWithParam<bool> {
protected:
    CardHoldService() : viaBot(GetParam()), failing(run.config) {
        if (viaBot) {
            bot.configure(run.config.telegram);
        } else {
            network = std::make_unique<kelvo_test::PaymentNetwork>();
            network->payOnRelayTransport(run.config, run.dir, run.relay, {{"server_alert_basic", "0.25"}});
            run.config.telegram.enabled = true;
        }
        run.config.checks.http.items.clear();
    }

    // One failing site per form of `badForms`, then `wellAnswered` more; each at a path of its own,
    // which its card shows. Called before the service starts.
    void serveSites(std::vector<kelvo_test::UnreadableAnswer> badForms, std::size_t wellAnswered) {
        forms = std::move(badForms);
        for (std::size_t i = 0; i < forms.size() + wellAnswered; ++i) sites.push_back("s" + std::to_string(i) + "-site");
        answerSites(503);
        for (const std::string& site : sites) {
            HttpCheckItem item;
            item.name = site;
            item.url = failing.site.url("/" + site);
            item.timeout = "3s";
            run.config.checks.http.items.push_back(item);
        }
        answer = [forms = forms, sites = sites, healed = healed, spoilt = spoilt, messageId = messageId,
                  spoilForm = kelvo_test::unconfirmedAnswers(viaBot).front().response,
                  viaBot = viaBot](const kelvo_test::RecordedRequest& request) {
            const std::size_t site = siteOf(sites, nlohmann::json::parse(request.body, nullptr, false));
            if (!*healed && site < forms.size()) return forms[site].response;
            if (!*healed && *spoilt) return spoilForm;
            if (!viaBot) return kelvo_test::StandInResponse(200, R"({"mode":"created","send_id":"send_1"})");
            return kelvo_test::StandInResponse(
                200, kelvo_test::BotApiStandIn::okBody({{"message_id", ++*messageId}, {"chat", {{"id", "42"}}}}));
        };
        if (viaBot) {
            bot.http().on("/bot" + bot.token() + "/sendMessage", answer);
        } else {
            run.relay.http().on("/api/v1/alerts/upsert", answer);
        }
    }
    // From now on, until healed, the peer answers every card badly, whatever its site (with the first
    // of the unconfirmed answers); on the Bot API its edits too, which it answers well otherwise.
    void spoil() {
        *spoilt = true;
        if (viaBot) bot.http().on("/bot" + bot.token() + "/editMessageText", answer);
    }
    void answerSites(int status) {
        for (std::size_t i = 0; i < sites.size(); ++i) answerSite(i, status);
    }
    void answerSite(std::size_t i, int status) { failing.site.reply("/" + sites[i], {status, "", "text/plain"}); }
    // From now on the peer answers every card well.
    void heal() { *healed = true; }

    // The site whose card `body` shows, from the text the card shows; sites.size() for none.
    static std::size_t siteOf(const std::vector<std::string>& sites, const nlohmann::json& body) {
        const std::string text = body.value("text", "");
        for (std::size_t i = 0; i < sites.size(); ++i)
            if (text.find(sites[i]) != std::string::npos) return i;
        return sites.size();
    }
    // The copies each site's card got, as the peer received them (Bot API: new messages only), one
    // list a site and a last one for cards of no site; a resolved card shows its incident's id
    // instead of its site.
    std::vector<std::vector<nlohmann::json>> copies() {
        std::map<std::string, std::size_t> siteOfIncident;
        for (const Incident& incident : run.store().listRecentIncidents(100)) {
            const auto at = std::find(sites.begin(), sites.end(), incident.check_name);
            siteOfIncident[incident.id] = static_cast<std::size_t>(at - sites.begin());
        }
        std::vector<std::vector<nlohmann::json>> bySite(sites.size() + 1);
        for (const nlohmann::json& body :
             bodies(viaBot ? bot.calls("sendMessage") : run.relay.requestsTo("/api/v1/alerts/upsert"))) {
            std::size_t site = siteOf(sites, body);
            for (const auto& [id, its] : siteOfIncident)
                if (body.value("text", "").find(id) != std::string::npos) site = its;
            bySite[site].push_back(body);
        }
        return bySite;
    }
    // The cards held now.
    std::int64_t heldCards() const {
        return run.count(
            "SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.%.held_until' "
            "AND value > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')");
    }
    // 15 minutes on: every hold ends.
    void endHolds() {
        Statement statement(run.store(),
                            "UPDATE agent_state SET value = ? WHERE key LIKE 'telegram.card.%.held_until' AND value <> ''");
        statement.bindText(1, utcTextFromNow(-1));
        statement.run();
    }

    const bool viaBot;
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    std::unique_ptr<kelvo_test::PaymentNetwork> network;
    FailingSite failing;
    std::vector<kelvo_test::UnreadableAnswer> forms;  // site i's cards answered with forms[i] until healed
    std::vector<std::string> sites;
    std::shared_ptr<std::atomic<bool>> healed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> spoilt = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> messageId = std::make_shared<std::atomic<int>>(500);
    kelvo_test::HttpStandIn::Handler answer;  // the peer's answer to a card (serveSites)
};

// One site per form of bad answer, one more whose card the peer answers well. Over 30 minutes of
// the test's clock every badly answered card gets three copies a hold, none while held; healed,
// each arrives once its hold ends, in its latest state (resolved while it was held); on the relay
// each card is paid once and keeps one idempotency key; the card answered well is sent once.
TEST_P(CardHoldService, APeerThatAnswersCardsBadlyGetsThreeCopiesAHold) {
    serveSites(kelvo_test::unconfirmedAnswers(viaBot), 1);
    run.start();

    const auto expectCopies = [&](std::size_t bad, const std::string& when) {
        const auto bySite = copies();
        for (std::size_t i = 0; i < forms.size(); ++i)
            EXPECT_EQ(bySite[i].size(), bad) << when << ": " << forms[i].name;
        EXPECT_TRUE(bySite[sites.size()].empty()) << when << ": no card of another site";
        // The card answered well is sent once: on the relay its later states edit it (one key).
        const std::vector<nlohmann::json>& well = bySite[forms.size()];
        if (viaBot) {
            EXPECT_EQ(well.size(), 1u) << when << ": the card answered well";
        } else {
            ASSERT_FALSE(well.empty()) << when;
            for (const nlohmann::json& body : well) EXPECT_EQ(body.at("idempotency_key"), well[0].at("idempotency_key"));
        }
    };
    // Every badly answered card held, and the card answered well delivered.
    const auto held = [&]() {
        return heldCards() == static_cast<std::int64_t>(forms.size()) &&
               run.count("SELECT count(*) FROM notification_queue WHERE status = 'sent'") >= 1;
    };

    // 1. The first 15 minutes: three copies of each badly answered card, then it is held.
    ASSERT_TRUE(waitUntil(held, 120)) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(3)) << run.log();
    expectCopies(3, "first hold");

    // 2. The next 15 minutes: three more, then held again.
    endHolds();
    ASSERT_TRUE(waitUntil(held, 120)) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(3)) << run.log();
    expectCopies(6, "second hold");

    // 3. The sites recover while the cards are held, and the peer heals: when the holds end each
    // card goes out once more, resolved.
    answerSites(200);
    const std::string resolvedRows =
        "SELECT count(*) FROM notification_queue WHERE status = 'pending' AND "
        "json_extract(payload, '$.template_vars.incident_status') = 'auto_resolved'";
    ASSERT_TRUE(waitUntil([&]() { return run.count(resolvedRows) == static_cast<std::int64_t>(forms.size()); }, 60))
        << run.log();
    ASSERT_TRUE(held()) << "the resolution waits out the hold";
    heal();
    endHolds();
    const std::string sent = "SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.%.last_status' AND "
                             "value = 'auto_resolved'";
    ASSERT_TRUE(waitUntil([&]() { return run.count(sent) == static_cast<std::int64_t>(sites.size()); }, 60))
        << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue WHERE status = 'pending'"), 0);
    EXPECT_EQ(heldCards(), 0);

    const auto bySite = copies();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].name);
        ASSERT_EQ(bySite[i].size(), 7u) << "three copies a hold, then the one that arrived";
        const nlohmann::json& last = bySite[i].back();
        if (viaBot) {
            EXPECT_NE(last.at("text").get<std::string>().find("RESOLVED"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last.at("status"), "resolved") << last;
            std::set<std::string> keys, receipts;
            for (const nlohmann::json& body : bySite[i]) {
                keys.insert(body.at("idempotency_key").get<std::string>());
                receipts.insert(body.value("tx_hash", ""));
            }
            EXPECT_EQ(keys.size(), 1u) << "one idempotency key";
            EXPECT_EQ(receipts.size(), 1u) << "one payment";
            EXPECT_NE(*receipts.begin(), "");
        }
    }
    if (viaBot) {
        EXPECT_EQ(bySite[forms.size()].size(), 1u) << "the card answered well: one send, then its edit";
    } else {
        EXPECT_EQ(network->ledger.bookings().size(), sites.size()) << "one payment a card";
    }
    EXPECT_EQ(run.stop(), 0);
}

// Two cards answered badly and held; while held, a short repeat schedule's steps all come due (the
// incidents made ten minutes old), the first site fails in a new way and the second recovers. The
// reminders fold into the cards' waiting rows: when the holds end each card goes out once, in its
// latest state (the first as it fails now, the second resolved), and no reminder goes out; on the
// relay each card keeps one idempotency key and is paid once.
TEST_P(CardHoldService, RemindersDueDuringAHoldFoldIntoTheOneCopyAtItsEnd) {
    run.config.incidents.repeat.enabled = true;
    run.config.incidents.repeat.schedule = {{"5m"}, {"6m"}, {"7m"}, {"8m"}};
    const kelvo_test::UnreadableAnswer bad = kelvo_test::unconfirmedAnswers(viaBot).front();
    serveSites({bad, bad}, 0);
    run.start();

    // 1. Three copies of each card, then both are held.
    ASSERT_TRUE(waitUntil([&]() { return heldCards() == 2; }, 120)) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(3)) << run.log();
    for (std::size_t i = 0; i < sites.size(); ++i) EXPECT_EQ(copies()[i].size(), 3u) << sites[i];

    // 2. Ten minutes on: every step of the schedule is due for both incidents, and recorded.
    const std::string start = utcTextFromNow(-600);
    {
        Statement older(run.store(), "UPDATE incidents SET first_seen_at = ?");
        older.bindText(1, start);
        older.run();
    }
    answerSite(0, 500);
    const std::string steps =
        "SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.repeat.%.schedule.%' AND value <> ''";
    ASSERT_TRUE(waitUntil([&]() { return run.count(steps) == 8; })) << run.log();

    // 3. The second site recovers: the waiting rows show the latest states.
    answerSite(1, 200);
    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM notification_queue WHERE status = 'pending' AND "
                         "json_extract(payload, '$.template_vars.incident_status') = 'auto_resolved'") >= 1 &&
               run.count("SELECT count(*) FROM notification_queue WHERE status = 'pending' AND "
                         "json_extract(payload, '$.diagnostic.labels.status_code') = '500'") >= 1;
    })) << run.log();
    ASSERT_EQ(heldCards(), 2) << "the states wait out the holds";

    // 4. The peer heals and the holds end: each card goes out once.
    heal();
    endHolds();
    ASSERT_TRUE(waitUntil([&]() {
        return run.count("SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.%.last_edit_at' "
                         "AND value <> ''") == 2;
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(3)) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM notification_queue WHERE "
                        "json_extract(payload, '$.template_vars.repeat_key') IS NOT NULL"),
              0)
        << "no reminder row";

    const auto bySite = copies();
    EXPECT_TRUE(bySite[sites.size()].empty()) << "no card of another site";
    const std::vector<nlohmann::json>& steady = bySite[0];
    const std::vector<nlohmann::json>& resolved = bySite[1];
    // The resolved card has nothing to send after its one copy; the steady card, once delivered,
    // is edited (on the relay, an upsert of the same card).
    ASSERT_EQ(resolved.size(), 4u) << "three copies, then the one at the hold's end";
    ASSERT_GE(steady.size(), 4u);
    if (viaBot) {
        EXPECT_EQ(steady.size(), 4u) << "three copies, then the one at the hold's end";
    }
    const std::string text = steady[3].at("text").get<std::string>();
    EXPECT_NE(text.find("Status: 500 / expect"), std::string::npos) << text;
    EXPECT_NE(text.find(start), std::string::npos) << "its start as the incident has it now: " << text;
    if (viaBot) {
        EXPECT_NE(resolved.back().at("text").get<std::string>().find("RESOLVED"), std::string::npos);
    } else {
        EXPECT_EQ(resolved.back().at("status"), "resolved");
        for (const std::vector<nlohmann::json>* card : {&steady, &resolved}) {
            std::set<std::string> keys;
            for (const nlohmann::json& body : *card) keys.insert(body.at("idempotency_key").get<std::string>());
            ASSERT_EQ(keys.size(), 1u) << "one idempotency key";
            EXPECT_EQ(keys.begin()->find(":repeat:"), std::string::npos) << *keys.begin();
        }
        EXPECT_EQ(network->ledger.bookings().size(), 2u) << "one payment a card, none for a reminder";
    }
    EXPECT_EQ(run.stop(), 0);
}

// A peer that answers every card badly while one incident stays open over simulated hours: the
// card is given up three times, each time at its third hold in a row (three copies, the two holds
// before it shifted in the database with the hold ends), and each next state of the incident goes
// out with what the card holds. On the Bot API the card was delivered before the peer turned bad: every copy is an edit of
// that message and, once the peer heals, the card is edited, never sent as a second message. On
// the relay the card was never taken: one payment and one idempotency key in all, and the upsert
// that arrives once the peer heals carries that payment.
TEST_P(CardHoldService, AGivenUpCardKeepsItsPaymentAndTheMessageItWasDeliveredAs) {
    // On the Bot API every pass's state is an edit; on the relay the card, once taken, waits out the
    // edit interval, so that every upsert the peer gets until then is the new card's.
    if (viaBot) run.config.telegram.alert_min_edit_interval_sec = 0;
    serveSites({}, 1);
    if (!viaBot) spoil();
    run.start();

    ASSERT_TRUE(waitUntil([&]() { return run.count("SELECT count(*) FROM incidents") == 1; })) << run.log();
    StateStore& store = run.store();
    const std::string key = "incident:" + onlyIncident(store)->id;
    if (viaBot) {
        // 1. The card is delivered (and edited) while the peer answers well; then every answer is bad.
        ASSERT_TRUE(waitUntil([&]() {
            return store.getState(cardStateKey(key, "message_id"), "") == "501" &&
                   run.count("SELECT count(*) FROM notification_queue WHERE kind = 'alert_update' AND "
                             "status = 'sent'") >= 1;
        })) << run.log();
        spoil();
    }
    const std::string givenUp =
        "SELECT count(*) FROM agent_journal WHERE category = 'telegram' AND json_extract(details, '$.given_up') = 1";
    const std::string answeredBadly = "SELECT count(*) FROM agent_state WHERE key = '" +
                                      cardStateKey(key, "unconfirmed_answers") + "' AND value <> ''";
    // The card's next hold is its third in a row: the two before it shifted, and a hold it is in ended.
    const auto lastHoldNext = [&]() {
        StoreTransaction transaction(store);
        store.setState(cardStateKey(key, kCardHoldsInARowField), "2");
        endHolds();
        transaction.commit();
    };

    // 2. Three give-ups; the incident's next state after each waits out the last hold (ended at once).
    ASSERT_TRUE(waitUntil([&]() { return run.count(answeredBadly) == 1 || heldCards() == 1; })) << run.log();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("give-up " + std::to_string(round));
        lastHoldNext();
        ASSERT_TRUE(waitUntil([&]() { return run.count(givenUp) == round && heldCards() == 1; }, 60)) << run.log();
    }
    ASSERT_TRUE(waitUntil([&]() { return !store.listPendingCardNotifications(key).empty(); })) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM incidents WHERE status NOT IN ('resolved', 'auto_resolved')"), 1)
        << "the incident is open";

    // 3. The peer heals and the last hold ends: the card's next state arrives.
    const std::string sentRows = "SELECT count(*) FROM notification_queue WHERE status = 'sent'";
    const std::int64_t sentBefore = run.count(sentRows);
    const std::size_t badUpserts = run.relay.requestsTo("/api/v1/alerts/upsert").size();
    heal();
    endHolds();
    ASSERT_TRUE(waitUntil([&]() { return run.count(sentRows) > sentBefore; })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(1)) << run.log();

    if (viaBot) {
        EXPECT_EQ(bot.calls("sendMessage").size(), 1u) << "the card is never sent again as a new message";
        const std::vector<nlohmann::json> edits = bodies(bot.calls("editMessageText"));
        ASSERT_GE(edits.size(), 3u * 3) << "three copies a give-up";
        std::set<std::string> messages;
        for (const nlohmann::json& body : edits) messages.insert(body.at("message_id").dump());
        EXPECT_EQ(messages, std::set<std::string>{"501"}) << "one message id";
        EXPECT_EQ(store.getState(cardStateKey(key, "message_id"), ""), "501");
        EXPECT_GE(run.count("SELECT count(*) FROM notification_queue WHERE kind = 'alert_update' AND status = 'sent' "
                            "AND json_extract(payload, '$.message_id') = '501'"),
                  2)
            << "edited before the peer turned bad and after it healed";
    } else {
        const std::vector<nlohmann::json> upserts = bodies(run.relay.requestsTo("/api/v1/alerts/upsert"));
        ASSERT_GE(badUpserts, 3u * 3) << "three copies a give-up";
        ASSERT_GT(upserts.size(), badUpserts) << "then the one that arrived";
        std::set<std::string> keys, receipts;
        for (std::size_t i = 0; i < upserts.size(); ++i) {
            keys.insert(upserts[i].at("idempotency_key").get<std::string>());
            // Once the card is taken, its later states are upserts of it that pay nothing.
            if (i <= badUpserts) receipts.insert(upserts[i].value("tx_hash", ""));
        }
        EXPECT_EQ(keys.size(), 1u) << "one idempotency key";
        EXPECT_EQ(receipts.size(), 1u) << "one payment in every upsert until the card was taken";
        EXPECT_NE(*receipts.begin(), "");
        EXPECT_EQ(network->ledger.bookings().size(), 1u) << "one payment in all";
        EXPECT_EQ(store.getState(cardStateKey(key, "send_id"), ""), "send_1");
    }
    EXPECT_EQ(run.count(givenUp), 3);
    EXPECT_EQ(run.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(RunLoopService, CardHoldService, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BotApi" : "Relay");
                         });

// A peer that takes new cards but answers every edit with an HTML page, and a check that flaps:
// each flap's incident resolves, and the edit that shows its card resolved is never confirmed. Over
// simulated hours (one flap per 15-minute hold, each hold ended by moving its time into the past in
// the service's database) every card gets three edits a hold, is held twice and given up at its
// third hold, journalled; the pending rows, the resolved incidents kept and the card state stay
// under bounds that do not grow with the flaps, and once every card is given up, retention keeps no
// more incidents than its setting.
TEST(RunLoopService, CardsThatAPeerNeverConfirmsAreGivenUpAndTheStoreStaysBounded) {
    constexpr int kFlaps = 10;
    constexpr int kKept = 2;
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    FailingSite failing(run.config);
    run.config.storage.max_local_incidents = kKept;
    run.config.telegram.alert_min_edit_interval_sec = 3600;  // a firing card's figures are not edited
    bot.answer("editMessageText", kelvo_test::unconfirmedAnswers(true).front().response);
    run.start();

    const std::string now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
    const std::string unheldRows =
        "SELECT count(*) FROM notification_queue AS q WHERE status = 'pending' AND NOT EXISTS (SELECT 1 FROM "
        "agent_state WHERE key = 'telegram.card.' || q.card_key || '.held_until' AND value > " + now + ")";
    const std::string newestHeld =
        "SELECT count(*) FROM agent_state WHERE key = 'telegram.card.incident:' || (SELECT id FROM incidents "
        "ORDER BY rowid DESC LIMIT 1) || '.held_until' AND value > " + now;
    const std::string pendingRows = "SELECT count(*) FROM notification_queue WHERE status = 'pending'";
    const std::string openIncidents =
        "SELECT count(*) FROM incidents WHERE status NOT IN ('resolved', 'auto_resolved')";
    const std::string resolvedIncidents = "SELECT count(*) FROM incidents WHERE status IN ('resolved', 'auto_resolved')";
    const std::string cardStateKeys =
        "SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.%' OR key LIKE 'telegram.incident.%' OR "
        "key LIKE 'telegram.repeat.%'";
    const std::string givenUp =
        "SELECT count(DISTINCT json_extract(details, '$.card_key')) FROM agent_journal WHERE category = 'telegram' "
        "AND status = 'expired' AND json_extract(details, '$.given_up') = 1";
    // 15 minutes on: every hold ends.
    const auto endHolds = [&]() {
        Statement statement(run.store(),
                            "UPDATE agent_state SET value = ? WHERE key LIKE 'telegram.card.%.held_until' AND value <> ''");
        statement.bindText(1, utcTextFromNow(-1));
        statement.run();
    };
    // Every pending row waits out its card's hold, the newest incident's card held among them.
    const auto allHeld = [&]() { return run.count(unheldRows) == 0 && run.count(newestHeld) == 1; };
    // The edits each card got, by the message the card is.
    const auto editsByCard = [&]() {
        std::map<std::string, int> edits;
        for (const nlohmann::json& body : bodies(bot.calls("editMessageText"))) ++edits[body.at("message_id").dump()];
        return edits;
    };

    for (int flap = 1; flap <= kFlaps; ++flap) {
        SCOPED_TRACE("flap " + std::to_string(flap));
        failing.fail();
        ASSERT_TRUE(waitUntil([&]() {
            return bot.calls("sendMessage").size() == static_cast<std::size_t>(flap) && run.count(openIncidents) == 1;
        })) << run.log();
        failing.recover();
        ASSERT_TRUE(waitUntil([&]() { return run.count(openIncidents) == 0 && allHeld(); })) << run.log();

        // This flap's card is in its first hold, the one before in its second; older ones gave up.
        EXPECT_EQ(run.count(pendingRows), std::min(flap, 2));
        EXPECT_LE(run.count(resolvedIncidents), kKept + 3);
        EXPECT_LE(run.count(cardStateKeys), 16 * (kKept + 3));
        EXPECT_EQ(run.count(givenUp), std::max(flap - 2, 0));
        int edits = 0;
        for (int card = 1; card <= flap; ++card) edits += 3 * std::min(flap - card + 1, 3);
        EXPECT_EQ(bot.calls("editMessageText").size(), static_cast<std::size_t>(edits));
        endHolds();
    }
    // Two more holds, and no more flaps: the last cards give up too.
    for (int hold = 0; hold < 2; ++hold) {
        ASSERT_TRUE(waitUntil([&]() { return run.count(unheldRows) == 0; })) << run.log();
        endHolds();
    }
    ASSERT_TRUE(waitUntil([&]() {
        return run.count(givenUp) == kFlaps && run.count(pendingRows) == 0 &&
               run.count("SELECT count(*) FROM incidents") == kKept;
    })) << run.log();
    ASSERT_TRUE(run.waitForHttpPasses(2)) << run.log();
    EXPECT_EQ(run.count("SELECT count(*) FROM incidents"), kKept);
    EXPECT_LE(run.count(cardStateKeys), 16 * kKept);
    const std::map<std::string, int> edits = editsByCard();
    EXPECT_EQ(edits.size(), static_cast<std::size_t>(kFlaps));
    for (const auto& [card, count] : edits) EXPECT_EQ(count, 9) << "message " << card;
    EXPECT_EQ(bot.calls("sendMessage").size(), static_cast<std::size_t>(kFlaps)) << "one new message a flap";
    EXPECT_EQ(run.count("SELECT count(*) FROM agent_journal WHERE message LIKE '%given up after 3 holds in a row'"),
              kFlaps);
    EXPECT_NE(run.log().find("given up after 3 holds in a row; card held until "), std::string::npos) << run.log();
    EXPECT_EQ(run.stop(), 0);
}

// Relay commands in the service: the relay hands a command out at its third poll; it is answered
// (progress, reply, acknowledgement) in that iteration, and the checks run in the iterations
// before and after it.
TEST(RunLoopService, RelayCommandIsAnsweredBetweenCheckPasses) {
    ServiceRun run;
    run.config.telegram.enabled = true;  // on the relay ("service" transport)
    run.config.telegram_commands.ack_enabled = true;
    run.config.reports.daily.enabled = false;
    run.config.checks.test_incident.enabled = true;
    run.config.checks.test_incident.mode = "always_ok";
    run.config.checks.test_incident.interval = "1s";
    const kelvo_test::StandInResponse none(200, R"({"commands":[]})");
    const kelvo_test::StandInResponse ping(
        200, R"({"commands":[{"id":"c7","command":"ping","server_name":"web-1","telegram_user_id":"77"}]})");
    run.relay.setRouteSequence("/api/v1/commands/poll", {none, none, ping, none});
    const std::string db = run.config.storage.local_db;
    const std::string checkRows = "SELECT count(*) FROM check_results WHERE check_type = 'test_incident'";
    // The check results the service had stored when its reply arrived.
    std::atomic<std::int64_t> checksAtReply{-1};
    run.relay.http().on("/api/v1/commands/c7/reply", [&](const kelvo_test::RecordedRequest&) {
        checksAtReply = countRows(db, checkRows);
        return kelvo_test::StandInResponse(200, "{}");
    });
    run.start();

    ASSERT_TRUE(waitUntil([&run]() { return !run.relay.requestsTo("/api/v1/commands/ack").empty(); })) << run.log();
    EXPECT_GE(checksAtReply.load(), 2) << "two check passes before the poll that handed the command out";
    EXPECT_GE(run.relay.requestsTo("/api/v1/commands/poll").size(), 3u);
    const std::int64_t atReply = checksAtReply.load();
    ASSERT_TRUE(waitUntil([&]() { return run.count(checkRows) >= atReply + 2; })) << run.log();

    const std::vector<nlohmann::json> progress = bodies(run.relay.requestsTo("/api/v1/commands/c7/progress"));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].at("status"), "running");
    const std::vector<nlohmann::json> reply = bodies(run.relay.requestsTo("/api/v1/commands/c7/reply"));
    ASSERT_EQ(reply.size(), 1u) << "answered once, in the iteration that polled it";
    EXPECT_EQ(reply[0].at("status"), "ok");
    EXPECT_NE(reply[0].at("text").get<std::string>().find("Pong от web-1"), std::string::npos) << reply[0];
    const std::vector<nlohmann::json> acks = bodies(run.relay.requestsTo("/api/v1/commands/ack"));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("command_ids"), nlohmann::json::array({"c7"}));
    EXPECT_GE(run.relay.requestsTo("/api/v1/commands/poll").size(), 4u) << "polling goes on";
    EXPECT_EQ(run.relay.requestsTo("/api/v1/agents/register").size(), 1u) << "registered by the first iteration only";

    ASSERT_TRUE(run.running());
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(run.store().listCheckResults(10, "telegram_ping").size(), 1u);
}

// `systemctl stop` while a card is being sent: the service waits for the Bot API's answer, records
// the row as sent and ends with 0 and a journal "stop" row; started again, it sends no second card.
TEST(RunLoopService, StopDuringASendEndsAfterTheAnswerAndTheCardIsNotSentAgain) {
    ServiceRun run;
    kelvo_test::BotApiStandIn bot;
    bot.configure(run.config.telegram);
    bot.answerOk("sendMessage", {{"chat", {{"id", "42"}}}, {"message_id", 101}}, 3000);
    kelvo_test::HttpStandIn site;
    site.reply("/health", kelvo_test::StandInResponse(503, "down", "text/plain"));
    run.config.reports.daily.enabled = false;
    run.config.checks.http.enabled = true;
    run.config.checks.http.interval = "1s";
    HttpCheckItem item;
    item.name = "site";
    item.url = site.url("/health");
    item.timeout = "3s";
    run.config.checks.http.items = {item};
    run.start();

    ASSERT_TRUE(waitUntil([&bot]() { return !bot.calls("sendMessage").empty(); })) << run.log();
    run.signal(SIGTERM);  // the request is in flight: the stand-in answers 3 s after it arrived
    EXPECT_EQ(run.wait(kelvo_test::kServiceWaitSeconds * 1000), 0) << run.log();
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u);
    const std::vector<QueueRow> rows = queueRows(run.store());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert");
    EXPECT_EQ(rows[0].status, "sent") << "the answer was recorded before the service ended";
    const std::vector<JournalEntry> journal = run.store().listJournal(10, "agent");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0].action, "stop");
    EXPECT_EQ(journal[0].status, "ok");
    EXPECT_EQ(journal[0].details, "{\"once\":false,\"signal\":\"SIGTERM\"}");

    // Started again: the incident is still open, its card was sent, nothing goes out twice.
    const std::string httpRows = "SELECT count(*) FROM check_results WHERE check_type = 'http'";
    const std::int64_t before = run.count(httpRows);
    run.start();
    ASSERT_TRUE(waitUntil([&]() { return run.count(httpRows) >= before + 2; })) << run.log();
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u) << "no second card after the restart";
}

// A stop while the service sleeps between iterations (30 s without relay commands) ends it at once.
TEST(RunLoopService, StopWhileSleepingEndsAtOnce) {
    for (const auto& [number, name] : std::vector<std::pair<int, std::string>>{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
        ServiceRun run;
        run.config.telegram_commands.enabled = false;
        run.config.checks.test_incident.enabled = true;
        run.config.checks.test_incident.mode = "always_ok";
        run.start();
        ASSERT_TRUE(waitUntil([&run]() {
            return run.count("SELECT count(*) FROM agent_state WHERE key = 'last_run_at'") == 1;
        })) << run.log();
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(number);
        EXPECT_EQ(run.wait(kelvo_test::kServiceWaitSeconds * 1000), 0) << name << run.log();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20))
            << name << ": the 30 s sleep was cut short";
        const std::vector<JournalEntry> journal = run.store().listJournal(10, "agent");
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal[0].action, "stop") << name;
        EXPECT_EQ(journal[0].details, "{\"once\":false,\"signal\":\"" + name + "\"}");
        EXPECT_EQ(run.count("SELECT count(*) FROM check_results"), 1) << name << ": one iteration only";
    }
}

}  // namespace
}  // namespace kelvo_monitoring
