// status, status current/now, journal, overview and telegram status of the real program over temporary
// configurations and databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cli/status_commands.h"
#include "cli_test_util.h"
#include "foundation/command_runner.h"
#include "store/state_store.h"
#include "support/child_process.h"
#include "support/fake_tools.h"
#include "support/installed_package.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_cli_test::queryRows;
using kelvo_monitoring::Incident;
using kelvo_monitoring::IncidentStatus;
using kelvo_monitoring::StateStore;
using kelvo_test::ChildResult;

// Loaded during static initialisation from the source tree, so the test binary needs that tree at
// run time. KELVO_SOURCE_DIR has to expand to a string literal, because it is joined to the path
// by literal concatenation.
const std::string kUsage = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/cli/data/usage.txt");

// The rows differ only in id, fingerprint and status. The fingerprint is derived from the id
// ("inc_a" gives "fp_inc_a"), so incidents seeded together stay distinct although check, target
// and times are the same.
Incident incident(const std::string& id, IncidentStatus status) {
    Incident row;
    row.id = id;
    row.fingerprint = "fp_" + id;
    row.check_type = "cpu";
    row.check_name = "cpu";
    row.target = "system";
    row.level = kelvo_monitoring::Severity::Warning;
    row.status = status;
    row.first_seen_at = row.last_seen_at = "2025-03-07T10:00:00Z";
    return row;
}

// Two open incidents and a resolved one, two pending notifications and a sent one, two pending
// history events of which one waits for its retry, and a last run.
void seedQueues(const AgentSetup& setup) {
    // The store is a local, so its connection is gone when the function returns and the program
    // started afterwards has the database to itself.
    StateStore store(setup.dbPath());
    store.insertIncident(incident("inc_a", IncidentStatus::New));
    store.insertIncident(incident("inc_b", IncidentStatus::Snoozed));
    // The row that must not be counted: the table holds three incidents, while the program has to
    // report active_incidents=2.
    store.insertIncident(incident("inc_c", IncidentStatus::Resolved));
    store.enqueueNotification("alert", "{}");
    store.enqueueNotification("message", "{}");
    store.enqueueNotification("message", "{}");
    // Three notifications were queued. Marking the first one the store lists as sent leaves the
    // two that pending_telegram_notifications reports.
    store.markNotificationSent(store.listPendingNotifications(1)[0].id);
    store.enqueueKvlEvent("evt_1", "{}");
    store.enqueueKvlEvent("evt_2", "{}");
    // An event waiting for its retry still counts as pending, so evt_1 and evt_2 together give
    // pending_kvl_events=2.
    store.scheduleKvlEventRetry("evt_2", "backend down");
    // The summary prints this value as it is stored; without the key it prints "never".
    store.setState("last_run_at", "2025-03-07T10:05:00Z");
}

// Runs the program under a pseudo-terminal (script), with the environment changes.
ChildResult underTerminal(const AgentSetup& setup, const std::vector<std::string>& words,
                          kelvo_test::EnvChanges env = {}) {
    // script takes the command as a single string and hands it to a shell, so each word is quoted
    // on its own. Otherwise a space or a shell character in the temporary path would split or
    // change the command.
    std::string line = kelvo_monitoring::shellQuote(kelvo_cli_test::kAgent) + " --config " +
                       kelvo_monitoring::shellQuote(setup.configPath());
    for (const std::string& word : words) line += " " + kelvo_monitoring::shellQuote(word);
    // The value is an optional, which keeps "no value" apart from an empty string; the NO_COLOR
    // cases below depend on that difference. The entry goes in front of the caller's changes and
    // leaves their order alone.
    env.insert(env.begin(), {"KELVO_MONITORING_CONFIG", std::nullopt});
    // With -e script returns the exit status of the command instead of its own, which the exit
    // code checks of the callers need. -q drops script's start and end messages, and the
    // typescript goes to /dev/null because the output is read from the child itself.
    const std::vector<std::string> argv = {"/usr/bin/script", "-qec", line, "/dev/null"};
    // The helper gives back an optional command line; where it has none to offer, the plain one is
    // run.
    return kelvo_test::runChild(kelvo_test::withoutInstalledPackage(argv).value_or(argv), env);
}

// The summary is compared as a whole, so the order of the keys, an empty project_id and the final
// line break are all part of the expected output. Scripts can split it line by line at the first
// equals sign.
TEST(StatusCommand, SummaryLines) {
    AgentSetup setup;
    setup.config.agent.id = "agent_web1";
    setup.config.agent.server_name = "web1";
    setup.config.agent.project_id = "";
    setup.write();
    const std::string fresh =
        "service=kelvo-monitoring-agent\nagent_id=agent_web1\nserver_name=web1\nproject_id=\n"
        "active_incidents=0\npending_telegram_notifications=0\npending_kvl_events=0\nlast_run_at=never\n";
    // Only the exact words current and now select the live view. An unknown word falls back to the
    // summary, and so does "Current", which shows that the comparison minds the case.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"status"}, {"status", "other"}, {"status", "--verbose", "Current"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, fresh);
        EXPECT_EQ(result.err, "");
    }

    // Seeding comes after the fresh runs, since those expect zero counts and no last run in the
    // same database.
    seedQueues(setup);
    const ChildResult seeded = setup.agent({"status"});
    EXPECT_EQ(seeded.exit_code, 0);
    EXPECT_EQ(seeded.out,
              "service=kelvo-monitoring-agent\nagent_id=agent_web1\nserver_name=web1\nproject_id=\n"
              "active_incidents=2\npending_telegram_notifications=2\npending_kvl_events=2\n"
              "last_run_at=2025-03-07T10:05:00Z\n");
}

// Each case enables the synthetic check alone, so its result decides both the overall status and
// the exit code: 0 for ok, 2 for warning as well as for critical.
TEST(StatusCommand, CurrentRunsTheChecksAndStoresNothing) {
    struct Case {
        std::string name;
        std::string mode;
        std::string level;
        int exitCode;
        std::string overall;
        std::string line;
    };
    // The first case sets the level to critical but lets the check pass, and it must still come
    // out as ok: the level only takes effect when the check fails. The value goes with the mode,
    // 0.00 when passing and 1.00 when failing.
    const std::vector<Case> cases = {
        {"passing", "always_ok", "critical", 0, "ok",
         "test_incident/test_incident status=ok value=0.00 unit=state target=synthetic "
         "message=\"synthetic incident is OK\""},
        {"warning", "always_fail", "warning", 2, "warning",
         "test_incident/test_incident status=warning value=1.00 unit=state target=synthetic "
         "message=\"synthetic incident is failing\""},
        {"critical", "always_fail", "critical", 2, "critical",
         "test_incident/test_incident status=critical value=1.00 unit=state target=synthetic "
         "message=\"synthetic incident is failing\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSetup setup;
        setup.config.agent.server_name = "web1";
        setup.config.checks.test_incident.enabled = true;
        setup.config.checks.test_incident.mode = c.mode;
        setup.config.checks.test_incident.level = c.level;
        setup.write();
        // The queues are filled so that active_incidents=2 can only come from the database. A
        // failing check that was counted on top of them would give 3.
        seedQueues(setup);
        for (const std::string word : {"current", "now"}) {
            const ChildResult result = setup.agent({"status", word});
            EXPECT_EQ(result.exit_code, c.exitCode);
            EXPECT_EQ(result.err, "");
            // The time of the run can't be predicted, so only the shape of checked_at is matched.
            // The case's line goes into the pattern unescaped; a new case whose text holds
            // brackets, a plus or another special character has to escape it.
            const std::regex expected("overall=" + c.overall +
                                      "\nchecked_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                                      "server_name=web1\nactive_incidents=2\nchecks=1\n" +
                                      c.line + "\n");
            // regex_match has to cover the whole output, so an extra line before or after the
            // expected ones fails the test too.
            EXPECT_TRUE(std::regex_match(result.out, expected)) << result.out;
        }
        // Nothing was fed to the store or to the incident engine.
        EXPECT_EQ(queryRows(setup.dbPath(), "SELECT count(*) FROM check_results")[0], "0");
        // The three incidents are those from seedQueues. Two runs, failing ones included, must not
        // have added a fourth.
        EXPECT_EQ(queryRows(setup.dbPath(), "SELECT count(*) FROM incidents")[0], "3");
    }
}

// Two checks with different results run together here: the docker check fails and the synthetic
// one passes. This covers the choice of the overall status and the order of the check lines as
// well as the message text.
TEST(StatusCommand, CurrentShowsMessagesUnchangedAndEmptyUnitsAsNone) {
    AgentSetup setup;
    kelvo_test::FakeTools tools;
    // A container that is not there: the check's message is the tool's text, quotes and all.
    tools.add("docker", "echo 'Error: No such object: \"web\"' >&2\nexit 1\n");
    setup.config.checks.docker.enabled = true;
    // The list gets one item with default settings, and only its name is changed, so the other
    // container options keep their defaults.
    setup.config.checks.docker.containers = {kelvo_monitoring::DockerContainerItem{}};
    setup.config.checks.docker.containers[0].name = "web";
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.mode = "always_ok";
    setup.write();
    const ChildResult result = setup.agent({"status", "current"});
    // The worst result decides: one critical check next to one that is ok gives overall=critical
    // and exit code 2.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.out.find("overall=critical\n"), std::string::npos) << result.out;
    // The quotes inside the message are not escaped, so the line ends in two quotes, the tool's
    // own and the closing one. Whoever parses it has to take the message up to the last quote of
    // the line. The docker check has no unit, which is printed as none instead of leaving the
    // field empty.
    EXPECT_NE(result.out.find("\nchecks=2\ndocker/web status=critical value=0.00 unit=none target=web "
                              "message=\"Error: No such object: \"web\"\"\ntest_incident/test_incident status=ok"),
              std::string::npos)
        << result.out;
}

// With nothing to run there is no result that could be worse than ok, so the exit code is 0 and
// checks=0 tells the reader why. The server name is the configuration's default.
TEST(StatusCommand, NoEnabledCheckIsOk) {
    AgentSetup setup;
    setup.write();
    const ChildResult result = setup.agent({"status", "current"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::regex_match(result.out, std::regex("overall=ok\nchecked_at=\\S+Z\nserver_name=localhost\n"
                                                        "active_incidents=0\nchecks=0\n")))
        << result.out;
}

TEST(JournalCommand, FramingLimitsAndCategories) {
    AgentSetup setup;
    setup.write();
    // An empty journal is not an error: a message takes the place of the list and the exit code
    // stays 0. With a category the message names it, so that a mistyped one can be noticed.
    ChildResult result = setup.agent({"journal"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Журнал пуст\n");
    result = setup.agent({"journal", "--category", "telegram"});
    EXPECT_EQ(result.out, "Журнал пуст для категории telegram\n");

    {
        // The inner block closes this connection before the program is started on the same
        // database.
        StateStore store(setup.dbPath());
        // The three entries cover the parts of a line that can be left out. Details of "{}" or ""
        // print no details line, and an empty message drops the " - " as well, which is why row2
        // ends right after telegram/alert.
        store.addJournalEntry("agent", "start", "ok", "agent service started", "{}");
        store.addJournalEntry("telegram", "alert", "failed", "", "{\"reason\":\"нет связи\"}");
        store.addJournalEntry("agent", "iteration", "failed", "boom \"x\"", "");
        // The times are rewritten from the row ids, 1 to 3, giving 10:01 to 10:03, so the expected
        // text doesn't depend on the clock. The pattern leaves room for one digit, so a tenth
        // entry would need another formula.
        store.exec("UPDATE agent_journal SET created_at='2025-03-07T10:0' || id || ':00Z'");
    }
    const std::string row3 = "2025-03-07T10:03:00Z [failed] agent/iteration - boom \"x\"\n";
    const std::string row2 = "2025-03-07T10:02:00Z [failed] telegram/alert\n  details: {\"reason\":\"нет связи\"}\n";
    const std::string row1 = "2025-03-07T10:01:00Z [ok] agent/start - agent service started\n";
    // The heading comes only with entries; the messages for an empty journal are printed without
    // it.
    const std::string heading = "Журнал Kelvo Monitoring Agent\n";
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    // The newest entry comes first, so a limit cuts off the oldest ones: 2 keeps row3 and row2. A
    // limit of 0 or -3 is raised to 1 instead of being refused. The category is applied before the
    // limit: agent with limit 1 gives row3. It is compared exactly, so "Agent" finds nothing,
    // while an empty category means no filter.
    const std::vector<Case> cases = {
        {{}, heading + row3 + row2 + row1},
        {{"--limit", "2"}, heading + row3 + row2},
        {{"--limit", "0"}, heading + row3},
        {{"--limit", "-3"}, heading + row3},
        {{"--limit", " +2x"}, heading + row3 + row2},  // white space and a sign, digits up to the first other
        {{"--limit", "2", "--verbose"}, heading + row3 + row2},
        {{"--category", "agent"}, heading + row3 + row1},
        {{"--category", "agent", "--limit", "1"}, heading + row3},
        {{"--category", "telegram"}, heading + row2},
        {{"--category", "Agent"}, "Журнал пуст для категории Agent\n"},
        {{"--category", ""}, heading + row3 + row2 + row1},
        {{"--limit"}, heading + row3 + row2 + row1},  // standing last it counts as absent
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"journal"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(testing::PrintToString(words));
        result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, c.expected);
        EXPECT_EQ(result.err, "");
    }
    // These are refused because no number can be read from them or because it doesn't fit a signed
    // 32-bit integer: 2147483648 is one above the largest value and -2147483649 one below the
    // smallest. A negative number within the range is not an error, as -3 above shows.
    for (const std::string bad : {"abc", "", "-", "2147483648", "-2147483649", "99999999999"}) {
        SCOPED_TRACE("--limit '" + bad + "'");
        result = setup.agent({"journal", "--limit", bad});
        EXPECT_EQ(result.exit_code, 1);
        // The limit is checked before anything is printed, so a refused command leaves standard
        // output empty and a script can't mistake part of a journal for the answer.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ERROR: --limit must be a positive number\n");
    }
}

// Calls the parser directly for the values whose effect can't be told apart in a journal of three
// entries, such as 7, 12 or 50.
TEST(JournalCommand, LimitParsing) {
    struct Case {
        std::string text;
        std::uint32_t limit;
    };
    // Leading white space and a plus sign are skipped, and reading stops at the first character
    // that is no digit, so "7days" gives 7. Zero and negative numbers become 1, which is why the
    // result can be unsigned. 2147483647 is the largest value accepted.
    for (const Case& c : std::vector<Case>{{"50", 50}, {"0", 1}, {"-7", 1}, {"\t 12", 12}, {"+3", 3},
                                           {"7days", 7}, {"2147483647", 2147483647u}}) {
        EXPECT_EQ(kelvo_monitoring::parseJournalLimit(c.text), c.limit) << c.text;
    }
}

// Exit code 2 stands for a Telegram that is switched on but can't send. A disabled one isn't ready
// either, yet it returns 0, because nothing is wrong with an integration nobody has turned on.
TEST(TelegramStatusCommand, ReadinessDecidesTheExitStatus) {
    struct Case {
        std::string name;
        bool enabled;
        std::string chatId;
        int exitCode;
        std::string ready;
    };
    for (const Case& c : std::vector<Case>{{"disabled", false, "", 0, "false"},
                                           {"bot without a chat id", true, "", 2, "false"},
                                           {"bot ready", true, "-100200", 0, "true"}}) {
        SCOPED_TRACE(c.name);
        AgentSetup setup;
        setup.config.telegram.enabled = c.enabled;
        setup.config.telegram.transport = "bot";
        // The token is set in each of the cases, also in the disabled one. Its presence therefore
        // has to show as bot_token_set=true, and its text must not show anywhere.
        setup.config.telegram.bot_token = "123456:SECRET-token";
        setup.config.telegram.bot_chat_id = c.chatId;
        setup.write();
        const ChildResult result = setup.agent({"telegram", "status"});
        EXPECT_EQ(result.exit_code, c.exitCode) << result.err;
        // rfind with position 0 can only match at the start, so this is a prefix test: the three
        // lines have to open the output, in this order.
        EXPECT_EQ(result.out.rfind("telegram=" + std::string(c.enabled ? "enabled" : "disabled") +
                                       "\ntransport=bot\nready=" + c.ready + "\n",
                                   0),
                  0u)
            << result.out;
        EXPECT_NE(result.out.find("\nbot_token_set=true\n"), std::string::npos);
        EXPECT_EQ(result.out.find("SECRET"), std::string::npos) << result.out;
        // 34 is the length of the expected ending with both of its line breaks, so this compares
        // the very end of the output. A changed text needs a new number.
        EXPECT_EQ(result.out.substr(result.out.size() - 34), "\npending_telegram_notifications=0\n");
    }
    // Another Telegram word is not built yet: the usage text.
    AgentSetup setup;
    setup.write();
    // "Status" with a capital letter isn't the status command. Both forms print the usage text on
    // standard output and return 1, which keeps them apart from the 2 of a Telegram that isn't
    // ready.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"telegram"}, {"telegram", "Status"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, kUsage);
    }
}

// The complete plain output for the configuration AgentSetup writes when a test changes nothing.
// Only the path of the configuration differs between runs, and a changed default in the program
// has to be changed here too. A disabled Telegram on the service transport counts as ready and
// needs no key, and a service that isn't installed still leaves overall=ok.
std::string defaultPlain(const AgentSetup& setup) {
    return "overall=ok\nconfig=" + setup.configPath() +
           "\nagent_id=agent_local\nserver_name=localhost\nproject_id=project_local\n"
           "service=not_installed\nconfig_validation=ok\nstore=ok\nlast_run_at=never\nactive_incidents=0\n"
           "pending_telegram_notifications=0\npending_kvl_events=0\nchecks_enabled=none\n"
           "network_quota=disabled window=30d warning_gb=225 critical_gb=250\n"
           "telegram=disabled transport=service ready=true\ntelegram_service_key=not_required\n"
           "daily_report=enabled time=08:00\n"
           "updates=enabled auto_install=true channel=latest base_url=https://packages.kelvo.network/agents/monitoring\n"
           "kvl=enabled queue_only=true transport=queue\n";
}

// The same state as in defaultPlain, laid out for a reader. The hints at the end are suggestions
// and not problems: Telegram and the traffic quota are off by default, so both are offered while
// the status stays OK.
std::string defaultTable(const AgentSetup& setup) {
    return "Kelvo Monitoring Agent\n  Статус: OK\n  Конфиг: " + setup.configPath() +
           "\n  Агент: agent_local / localhost\n  Проект: project_local\n"
           "\nСервис\n  systemd: not_installed\n  Последний цикл: never\n  Хранилище: ok\n"
           "  Активные инциденты: 0\n"
           "\nПроверки\n  Включены: none\n  Трафик 30d: disabled / warning 225GB / critical 250GB\n"
           "\nTelegram\n  Интеграция: disabled\n  Транспорт: service\n  Готовность: ready\n"
           "  Service-key: not_required\n  Ежедневный отчёт: enabled / 08:00\n"
           "\nОчереди\n  Telegram: 0\n  KVL: 0 / queue-only\n"
           "\nОбновления\n  Автообновление: enabled\n  Автоустановка: true\n  Канал: latest\n"
           "  Источник: https://packages.kelvo.network/agents/monitoring\n"
           "\nЧто сделать\n  - настроить Telegram: sudo kelvo-monitoring-agent telegram setup-bot\n"
           "  - включить лимит трафика: checks.network.enabled=true и traffic_quota_enabled=true\n";
}

TEST(OverviewCommand, PlainAndTableOfAHealthyAgent) {
    AgentSetup setup;
    setup.write();
    // Both forms are compared in full, so a new, lost or moved line is noticed here. The tests
    // below look for single pieces only and leave that to this one.
    ChildResult result = setup.agent({"overview", "--plain"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, defaultPlain(setup));
    EXPECT_EQ(result.err, "");
    // Piped output, --no-color or NO_COLOR: the table without escape sequences.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"overview"}, {"overview", "--no-color"}}) {
        result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, defaultTable(setup));
    }
}

// The output goes to a pseudo-terminal here, because the program writes no colours into a pipe.
// The terminal turns each line break into \r\n, which is why the expected pieces end that way and
// can't be shared with defaultTable.
TEST(OverviewCommand, ColourOnlyOnATerminalWithoutNoColor) {
    AgentSetup setup;
    setup.write();
    ChildResult result = underTerminal(setup, {"overview"});
    // Without a successful first run the searches below would only repeat the same failure for
    // each piece, so the test stops here and shows what was printed.
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string& out = result.out;
    // The codes are bold with green (32), yellow (33), red (31) or cyan (36), and bold alone for
    // the title. Good states are green, things that are off or not installed yellow, and headings
    // cyan. A zero queue and the plain setting "true" carry no colour, so those rows are expected
    // without escape sequences.
    for (const std::string piece :
         {"\x1b[1mKelvo Monitoring Agent\x1b[0m\r\n", "  Статус: \x1b[32;1mOK\x1b[0m\r\n",
          "\r\n\x1b[36;1mСервис\x1b[0m\r\n", "  systemd: \x1b[33;1mnot_installed\x1b[0m\r\n",
          "  Хранилище: \x1b[32;1mok\x1b[0m\r\n", "  Интеграция: \x1b[33;1mdisabled\x1b[0m\r\n",
          "  Готовность: \x1b[32;1mready\x1b[0m\r\n",
          // Telegram is off, so the key is no problem, but the row still shows red.
          "  Service-key: \x1b[31;1mnot_required\x1b[0m\r\n",
          "  Трафик 30d: \x1b[33;1mdisabled\x1b[0m / warning 225GB", "  KVL: 0 / queue-only\r\n",
          "  Автоустановка: true\r\n"}) {
        EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
    }
    // The presence of NO_COLOR decides and not its value, so the empty string has to switch the
    // colours off as well.
    for (const kelvo_test::EnvChanges& env :
         std::vector<kelvo_test::EnvChanges>{{{"NO_COLOR", "1"}}, {{"NO_COLOR", ""}}}) {
        result = underTerminal(setup, {"overview"}, env);
        EXPECT_EQ(result.exit_code, 0);
        // Finding the title without codes proves that the table was printed at all; an empty
        // output would pass the search for the escape character.
        EXPECT_NE(result.out.find("Kelvo Monitoring Agent\r\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    }
    // On a terminal --no-color keeps the table and --plain changes to the key=value form. Neither
    // may write escape sequences although the terminal would take them.
    result = underTerminal(setup, {"overview", "--no-color"});
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    result = underTerminal(setup, {"overview", "--plain"});
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
}

// Each case breaks one thing in an otherwise default setup and has to end with overall=problem and
// exit code 2 in both forms. The pieces are searched independently of each other, so an order of
// lines is checked only within one piece.
TEST(OverviewCommand, ProblemsAreCountedAndShown) {
    struct Case {
        std::string name;
        std::function<void(AgentSetup&)> change;
        std::vector<std::string> plainLines;
        std::vector<std::string> tableLines;
        std::vector<std::string> absentFromTable;
    };
    const std::vector<Case> cases = {
        {"two configuration errors",
         [](AgentSetup& s) {
             // Both errors have to be reported and not just the first one found. They come in the
             // order of the checks, time before language, and not in the order in which they are
             // set here. "8:00" is refused for its missing leading zero.
             s.config.reports.daily.language = "fr";
             s.config.reports.daily.time = "8:00";
         },
         {"overall=problem\n", "config_validation=failed\n"
                               "config_error=\"reports.daily.time must use HH:MM format\"\n"
                               "config_error=\"reports.daily.language must be ru or en\"\nstore=ok\n"},
         {"  Статус: PROBLEM\n", "\nКонфигурация\n  Проверка: failed\n"
                                 "  Ошибка: reports.daily.time must use HH:MM format\n"
                                 "  Ошибка: reports.daily.language must be ru or en\n\nСервис\n"},
         {}},
        {"Telegram on the bot transport without a chat id",
         [](AgentSetup& s) {
             // The integration is on but has no chat to send to, so it isn't ready. The hint is to
             // test Telegram, not to set it up, as that one belongs to a disabled integration. The
             // bot transport uses no service key, so that row has to be absent, and so has the
             // token.
             s.config.telegram.enabled = true;
             s.config.telegram.transport = "bot";
             s.config.telegram.bot_token = "123:abc";
         },
         {"telegram=enabled transport=bot ready=false\n"},
         {"  Интеграция: enabled\n", "  Готовность: not_ready\n",
          "  - проверить Telegram: sudo kelvo-monitoring-agent telegram test\n"},
         {"Service-key", "123:abc", "настроить Telegram"}},
        {"relay transport without a service key",
         [](AgentSetup& s) {
             s.config.telegram.enabled = true;
             s.config.telegram.api_base = "https://relay.example.invalid";
             // A path in the test's own directory at which no file was written. The transport
             // still reports ready=true, so it is the missing key alone that turns the overview
             // into a problem, and the hint is about importing a key.
             s.config.telegram.service_key_file = s.dir.file("none.json");
             s.config.telegram.service_key_passphrase_file = "";
         },
         {"telegram=enabled transport=service ready=true\ntelegram_service_key=missing\n"},
         {"  Готовность: ready\n  Service-key: missing\n",
          "  - импортировать DSR: sudo kelvo-monitoring-agent service-key import "
          "/path/to/service-key.json --passphrase <пароль>\n"},
         {"проверить Telegram"}},
        {"a database that cannot be opened",
         [](AgentSetup& s) {
             // The path runs through a regular file as if it were a directory, so opening the
             // database fails no matter which user runs the test, root included. Taking away
             // permissions would not stop root. The overview goes on with "never" and zero counts,
             // and the sections after the store are still printed.
             s.config.storage.local_db = s.dir.write("blocker", "x") + "/agent.db";
         },
         {"store=failed\nstore_error=\"", "\"\nlast_run_at=never\nactive_incidents=0\n"
                                          "pending_telegram_notifications=0\npending_kvl_events=0\n",
          "\nkvl=enabled queue_only=true transport=queue\n"},
         {"  Хранилище: failed\n  Ошибка SQLite: ", "\nОбновления\n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSetup setup;
        // The change has to come before write(), because the program reads only the file.
        c.change(setup);
        setup.write();
        ChildResult plain = setup.agent({"overview", "--plain"});
        EXPECT_EQ(plain.exit_code, 2) << plain.err;
        EXPECT_EQ(plain.out.rfind("overall=problem\n", 0), 0u) << plain.out;
        for (const std::string& line : c.plainLines) {
            EXPECT_NE(plain.out.find(line), std::string::npos) << line << "\n" << plain.out;
        }
        ChildResult table = setup.agent({"overview"});
        EXPECT_EQ(table.exit_code, 2);
        EXPECT_NE(table.out.find("  Статус: PROBLEM\n"), std::string::npos) << table.out;
        for (const std::string& line : c.tableLines) {
            EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
        }
        // Guards against text that belongs to another state, such as a hint that doesn't apply or
        // the bot token.
        for (const std::string& text : c.absentFromTable) {
            EXPECT_EQ(table.out.find(text), std::string::npos) << text << "\n" << table.out;
        }
    }
}

TEST(OverviewCommand, HistoryDroppedForTheDatabaseCap) {
    AgentSetup setup;
    // 393216 bytes, small enough that the history of 600 runs doesn't fit and the program has to
    // drop events.
    setup.config.storage.max_local_bytes = 384 * 1024;
    setup.write();
    kelvo_cli_test::runLastingIncident(setup, 600);
    const std::string pending =
        kelvo_cli_test::queryRows(setup.dbPath(), "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'").at(0);
    // The exact number dropped depends on how large the rows are, so it is worked out from what is
    // left: with 450 events still pending, 150 must be reported as dropped.
    const std::string dropped = std::to_string(600 - std::stoi(pending));
    // If nothing had been dropped there would be no such line to look for, as defaultPlain shows,
    // and the test would have no subject. The cap or the number of runs would then have to change.
    ASSERT_NE(dropped, "0");
    const ChildResult plain = setup.agent({"overview", "--plain"});
    // The neighbouring lines are part of the searched text, which fixes the place of the extra
    // line: directly after the pending events and before the checks.
    EXPECT_NE(plain.out.find("\nactive_incidents=1\npending_telegram_notifications=0\npending_kvl_events=" + pending +
                             "\nkvl_events_dropped_for_cap=" + dropped + "\nchecks_enabled="),
              std::string::npos)
        << plain.out;
    const ChildResult table = setup.agent({"overview"});
    EXPECT_NE(table.out.find("\nОчереди\n  Telegram: 0\n  KVL: " + pending + " / queue-only\n  KVL удалено по лимиту БД: " +
                             dropped + "\n\nОбновления\n"),
              std::string::npos)
        << table.out;
}

// The counterpart of the case without a service key: with a key the program accepts, the same
// transport gives telegram_service_key=ok and exit code 0.
TEST(OverviewCommand, RelayTransportReadyWithAValidKey) {
    AgentSetup setup;
    setup.config.telegram.enabled = true;
    setup.config.telegram.api_base = "https://relay.example.invalid";
    setup.config.telegram.project_id = "proj_1";
    setup.config.telegram.integration_id = "int_1";
    setup.config.telegram.recipient_ref = "rcp_1";
    // write() returns the path of the new file, which is what the setting needs. The key is built
    // from the fixed test seed, and with the empty passphrase file setting below it is read
    // without a passphrase.
    setup.config.telegram.service_key_file =
        setup.dir.write("service-key.json", kelvo_test::validServiceKey(kelvo_test::testSeed()).dump());
    setup.config.telegram.service_key_passphrase_file = "";
    setup.write();
    const ChildResult plain = setup.agent({"overview", "--plain"});
    EXPECT_EQ(plain.exit_code, 0) << plain.out;
    EXPECT_NE(plain.out.find("\ntelegram=enabled transport=service ready=true\ntelegram_service_key=ok\n"),
              std::string::npos)
        << plain.out;
    const ChildResult table = setup.agent({"overview"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_NE(table.out.find("  Интеграция: enabled\n  Транспорт: service\n  Готовность: ready\n  Service-key: ok\n"),
              std::string::npos)
        << table.out;
    // A ready integration leaves nothing to advise about Telegram. The hint to start the service
    // is absent too, although no service is installed, since it is meant for an installed unit
    // that isn't running.
    for (const std::string hint : {"запустить сервис", "настроить Telegram", "проверить Telegram", "импортировать DSR"}) {
        EXPECT_EQ(table.out.find(hint), std::string::npos) << hint;
    }
    const ChildResult coloured = underTerminal(setup, {"overview"});
    EXPECT_NE(coloured.out.find("  Service-key: \x1b[32;1mok\x1b[0m\r\n"), std::string::npos) << coloured.out;
}

// Everything changed here is a setting or a backlog and not a fault, so the exit code stays 0 even
// with updates switched off and both queues filled.
TEST(OverviewCommand, SettingsAndQueues) {
    AgentSetup setup;
    setup.config.checks.network.enabled = true;
    setup.config.checks.network.traffic_quota_enabled = true;
    setup.config.checks.network.traffic_quota_window = "7d";
    // The limits are printed without decimals. 12.6 becomes 13, while 14.5 lies exactly between
    // two numbers and becomes 14; rounding halves upwards would print 15.
    setup.config.checks.network.warning_total_gb = 12.6;
    setup.config.checks.network.critical_total_gb = 14.5;  // a tie goes to the even digit
    setup.config.updates.enabled = false;
    setup.config.updates.auto_install = false;
    // While queue_only is set the table says "queue-only"; once it is off, the name of the
    // transport takes that place.
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "spool";
    setup.config.telegram.transport = "bot";
    setup.write();
    seedQueues(setup);
    const ChildResult plain = setup.agent({"overview", "--plain"});
    EXPECT_EQ(plain.exit_code, 0);
    for (const std::string line :
         {"\nlast_run_at=2025-03-07T10:05:00Z\nactive_incidents=2\npending_telegram_notifications=2\n"
          "pending_kvl_events=2\nchecks_enabled=network\n"
          "network_quota=enabled window=7d warning_gb=13 critical_gb=14\n",
          "\nupdates=disabled auto_install=false channel=latest", "\nkvl=enabled queue_only=false transport=spool\n"}) {
        EXPECT_NE(plain.out.find(line), std::string::npos) << line << "\n" << plain.out;
    }
    const ChildResult table = setup.agent({"overview"});
    EXPECT_EQ(table.exit_code, 0);
    // The hints follow the settings: the quota is on, so its hint is gone, and the updates are
    // off, so one for them appears. Telegram is still disabled and keeps its setup hint.
    for (const std::string line :
         {"  Включены: network\n  Трафик 30d: enabled / warning 13GB / critical 14GB\n",
          "\nОчереди\n  Telegram: 2\n  KVL: 2 / spool\n", "  Автообновление: disabled\n  Автоустановка: false\n",
          "\nЧто сделать\n  - настроить Telegram: sudo kelvo-monitoring-agent telegram setup-bot\n"
          "  - включить автообновления: updates.enabled=true\n"}) {
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
    }
    EXPECT_EQ(table.out.find("Service-key"), std::string::npos) << "only on the relay transport";
    EXPECT_EQ(table.out.find("лимит трафика"), std::string::npos);

    const ChildResult coloured = underTerminal(setup, {"overview"});
    // A queue that holds something is shown in yellow, while the zero in the colour test above has
    // no colour.
    EXPECT_NE(coloured.out.find("  KVL: \x1b[33;1m2\x1b[0m / spool\r\n"), std::string::npos) << coloured.out;
}

// The unit file present: a private mount namespace lays an empty directory over the systemd unit
// directory, with the unit in it, and another over systemd's runtime directory /run/systemd, with
// its "system" directory in it only where systemd stands for the init system, so that nothing of
// the host's own /etc or /run is touched or read.
const char* const kLayUnit =
    "mount -t tmpfs kelvo-test /etc/systemd/system && : >/etc/systemd/system/kelvo-monitoring-agent.service && "
    "mount -t tmpfs kelvo-test /run/systemd";
// The words after the shell script become its parameters: the program is "$0" and the rest "$@",
// so they reach it unchanged without being quoted. exec replaces the shell, so the exit code is
// the program's own. With private propagation the mounts stay in the new namespace and vanish with
// it. systemdRuns decides whether /run/systemd/system exists, which is the sign of a running
// systemd.
ChildResult withInstalledUnit(const AgentSetup& setup, const std::vector<std::string>& words, bool systemdRuns) {
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        std::string(kLayUnit) + (systemdRuns ? " && mkdir /run/systemd/system" : "") + " && exec \"$0\" \"$@\"",
        kelvo_cli_test::kAgent, "--config", setup.configPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return kelvo_test::runChild(argv, {{"KELVO_MONITORING_CONFIG", std::nullopt}});
}

TEST(OverviewCommand, InstalledUnitAskedThroughSystemctl) {
    // Both directories have to exist, because a mount needs its target. The mounts are then tried
    // for real, as being allowed to make them depends on the user and on the container the test
    // runs in. Without them the test is skipped, not failed.
    if (!fs::is_directory("/etc/systemd/system") || !fs::is_directory("/run/systemd") ||
        kelvo_test::runChild({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kLayUnit})
                .exit_code != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    // Both hints open with the same words, so they can be told apart only by the whole line.
    const std::string enableHint = "запустить сервис: sudo systemctl enable --now kelvo-monitoring-agent";
    const std::string noSystemdHint =
        "запустить сервис без systemd (PID 1 здесь не systemd, например в контейнере): sudo kelvo-monitoring-agent run";
    struct Case {
        std::string systemctl;
        bool systemdRuns;
        std::string service;
        int exitCode;
        std::string hint;  // the service's hint, "" = none
    };
    // The word systemctl prints is taken as the state, and without any output the state is
    // unknown. Only "active" counts as healthy; the others give exit code 2 and the hint to enable
    // the unit. Without systemd that command would not help, so the last case expects the advice
    // to run the program directly.
    for (const Case& c : std::vector<Case>{{"echo active", true, "active", 0, ""},
                                           {"echo inactive; exit 3", true, "inactive", 2, enableHint},
                                           {"echo failed; exit 3", true, "failed", 2, enableHint},
                                           {"exit 0", true, "unknown", 2, enableHint},
                                           // A container: the enabled unit is not asked about, nothing starts it.
                                           {"echo enabled; echo called >>\"$0.called\"", false, "no_systemd", 2,
                                            noSystemdHint}}) {
        SCOPED_TRACE(c.systemctl);
        AgentSetup setup;
        setup.write();
        kelvo_test::FakeTools tools;
        // add() returns the path of the script, which is needed below to find the file it would
        // leave beside itself.
        const std::string systemctl = tools.add("systemctl", c.systemctl);
        const ChildResult plain = withInstalledUnit(setup, {"overview", "--plain"}, c.systemdRuns);
        EXPECT_EQ(plain.exit_code, c.exitCode) << plain.err;
        EXPECT_NE(plain.out.find("\nservice=" + c.service + "\n"), std::string::npos) << plain.out;
        const ChildResult table = withInstalledUnit(setup, {"overview"}, c.systemdRuns);
        EXPECT_EQ(table.exit_code, c.exitCode);
        EXPECT_NE(table.out.find("  systemd: " + c.service + "\n"), std::string::npos) << table.out;
        for (const std::string& hint : {enableHint, noSystemdHint}) {
            // The two sides have to agree, so the expected hint must be there and the other one
            // must not. For the active service the expected hint is empty, which equals neither,
            // and so both must be absent.
            EXPECT_EQ(table.out.find("  - " + hint + "\n") != std::string::npos, hint == c.hint) << table.out;
        }
        EXPECT_EQ(table.out.find("systemctl enable") != std::string::npos, c.hint == enableHint) << table.out;
        // Only the script of the container case writes this file. Its absence there shows that
        // systemctl wasn't started at all, which the printed state alone would not prove.
        EXPECT_EQ(fs::exists(systemctl + ".called"), false);
    }
}

}  // namespace
