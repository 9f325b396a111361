// incidents, checks and kvl commands of the real program over a temporary database.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "cli/check_names.h"
#include "cli_test_util.h"
#include "foundation/config_loader.h"
#include "support/file_size_limit.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_cli_test::queryRows;
using kelvo_test::ChildResult;

const std::string kUsage = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/cli/data/usage.txt");

// A database holding one open synthetic incident; returns its id.
std::string openOneIncident(AgentSetup& setup) {
    // With this check always failing, the single pass below is certain to have something to open
    // an incident for.
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.mode = "always_fail";
    setup.write();
    EXPECT_EQ(setup.agent({"run", "--once"}).exit_code, 0);
    const auto ids = queryRows(setup.dbPath(), "SELECT id FROM incidents");
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // returns a string. On a failure the caller gets an empty id and its own checks go on.
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
}

// Follows one database from empty to a resolved incident: the first list prints nothing and still
// exits with 0, then one incident is opened and every later command works on its id.
TEST(Incidents, ListShowAndStatusChanges) {
    AgentSetup setup;
    setup.write();
    ChildResult result = setup.agent({"incidents", "list"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::exists(setup.dbPath())) << "opening creates the database";

    const std::string id = openOneIncident(setup);
    // The whole line that list prints for an incident, reused for the first line of show. The id
    // goes into the pattern unescaped, so it must hold no characters special to a regex.
    const std::regex line(id + " critical new test_incident/test_incident target=synthetic "
                               "last_seen=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "
                               "title=\"Synthetic incident check\"\n");
    result = setup.agent({"incidents", "list"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;

    result = setup.agent({"incidents", "show", id});
    EXPECT_EQ(result.exit_code, 0);
    // One past the first line feed, which splits the incident line from its events. Without a line
    // feed npos + 1 wraps to 0, the first part is empty and the match below fails.
    const auto firstBreak = result.out.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(result.out.substr(0, firstBreak), line)) << result.out;
    // A dot in the pattern does not match a line feed, so this accepts exactly one event line, the
    // creation.
    EXPECT_TRUE(std::regex_match(result.out.substr(firstBreak),
                                 std::regex("  \\S+Z incident_created \\{.*\\}\n")))
        << result.out;

    // "ack" and "acknowledge" set the same status; each change is recorded.
    for (const std::string action : {"ack", "acknowledge", "investigate", "mute", "snooze", "resolve"}) {
        SCOPED_TRACE(action);
        result = setup.agent({"incidents", action, id});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "Incident updated\n");
    }
    // There is one incident row, and the last action of the loop decides its status.
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT status FROM incidents"),
              std::vector<std::string>{"resolved"});
    // Six commands leave six events in the order they were given. The second acknowledgement is
    // recorded too, although the status was already set.
    EXPECT_EQ(queryRows(setup.dbPath(),
                        "SELECT type FROM incident_events WHERE type != 'incident_created' ORDER BY rowid"),
              (std::vector<std::string>{"incident_acknowledged", "incident_acknowledged",
                                        "incident_investigating", "incident_muted",
                                        "incident_snoozed", "incident_resolved"}));
    // The queued row is a JSON document with its own type and payload members, hence the nested
    // path. The reason tells that the change came from the command line.
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT json_extract(payload, '$.payload.reason') FROM kvl_sync_queue "
                                        "WHERE json_extract(payload, '$.type') = 'incident_muted'"),
              std::vector<std::string>{"cli"});
}

// A refusal exits with 1, prints nothing on standard output and puts one error line on standard
// error. The first two cases pair a valid action with an unknown id, the last two an existing id
// with an action that is not accepted; "ACK" shows that actions are case-sensitive.
TEST(Incidents, Refusals) {
    AgentSetup setup;
    const std::string id = openOneIncident(setup);
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"incidents", "show", "inc_missing"}, "ERROR: incident not found: inc_missing\n"},
        {{"incidents", "resolve", "inc_missing"}, "ERROR: incident not found: inc_missing\n"},
        {{"incidents", "ACK", id}, "ERROR: unknown incident action: ACK\n"},
        {{"incidents", "close", id}, "ERROR: unknown incident action: close\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        const ChildResult result = setup.agent(c.words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // None of the refused commands touched the incident that does exist.
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT status FROM incidents"), std::vector<std::string>{"new"});
}

TEST(Checks, ListEnableAndDisableEditTheFile) {
    AgentSetup setup;
    setup.config.checks.ram.enabled = true;
    setup.write();
    ChildResult result = setup.agent({"checks", "list"});
    EXPECT_EQ(result.exit_code, 0);
    // A result of 0 from rfind at position 0 makes this a prefix test: the list starts with these
    // four lines, and ram shows the value set in the file.
    EXPECT_EQ(result.out.rfind("cpu disabled\nram enabled\nswap disabled\nload disabled\n", 0), 0u);
    // One line for each check, so adding or removing a check changes this count.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 28);
    // The leading line feed makes content_change match as a whole line and not as the end of a
    // longer name.
    const std::string tail = "\ncontent_change disabled\nbackups disabled\ntest_incident disabled\n";
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);

    ::chmod(setup.configPath().c_str(), 0604);
    result = setup.agent({"checks", "enable", "cpu"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Check cpu enabled\n");
    result = setup.agent({"checks", "disable", "ram"});
    EXPECT_EQ(result.out, "Check ram disabled\n");
    // Read back after both commands: cpu still being on shows that the second edit kept the first
    // one.
    const kelvo_monitoring::AgentConfig edited = kelvo_monitoring::loadConfig(setup.configPath());
    EXPECT_TRUE(edited.checks.cpu.enabled);
    EXPECT_FALSE(edited.checks.ram.enabled);
    EXPECT_EQ(edited.storage.local_db, setup.config.storage.local_db) << "other keys kept";
    struct stat st {};
    ASSERT_EQ(::stat(setup.configPath().c_str(), &st), 0);
    // The mask drops the file type bits. 0604 is an unusual mode, so a rewritten file that simply
    // took a common default such as 0600 or 0644 would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0604u) << "the file keeps its mode";

    // Check names are case-sensitive, and an unknown one is an error.
    result = setup.agent({"checks", "enable", "CPU"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ERROR: unknown check: CPU\n");
}

// Each program reads, changes and rewrites the same file, so without mutual exclusion a later
// writer could put back an older copy and lose another's change.
TEST(Checks, ConcurrentSwitchesAreAllKept) {
    // Twenty programs enabling twenty different checks at once: each change survives.
    AgentSetup setup;
    setup.write();
    const std::vector<std::string>& names = kelvo_monitoring::checkNames();
    // The threads below index the first twenty names.
    ASSERT_GE(names.size(), 20u);
    // Sized before the threads start: each one writes its own element, and the vector never grows
    // while they run.
    std::vector<ChildResult> results(20);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing its variable while the
        // thread runs.
        runs.emplace_back([&, i] { results[i] = setup.agent({"checks", "enable", names[i]}); });
    }
    // The results may be read only after every thread has ended.
    for (std::thread& run : runs) run.join();
    const kelvo_monitoring::AgentConfig edited = kelvo_monitoring::loadConfig(setup.configPath());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i < results.size()) {
            EXPECT_EQ(results[i].exit_code, 0) << names[i] << ": " << results[i].err;
            EXPECT_EQ(results[i].out, "Check " + names[i] + " enabled\n");
        }
        // The first twenty checks must be on and the remaining ones still off, so a switch that
        // hit the wrong check shows up as well.
        EXPECT_EQ(kelvo_monitoring::isCheckEnabled(edited, names[i]), i < results.size()) << names[i];
    }
    EXPECT_EQ(edited.storage.local_db, setup.config.storage.local_db) << "other keys kept";
}

// A write that cannot finish must cost nothing: the command reports the path, the old text stays
// byte for byte, and no temporary file is left in the directory.
TEST(Checks, FailedWriteIsReportedAndLeavesTheFile) {
    AgentSetup setup;
    setup.write();
    const std::string before = kelvo_test::readText(setup.configPath());
    ChildResult result;
    {
        // The block ends the limit's lifetime right after the one command, so the reads below run
        // outside it.
        kelvo_test::FileSizeLimit limit(64);
        result = setup.agent({"checks", "enable", "cpu"});
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "") << "no confirmation";
    EXPECT_EQ(result.err, "ERROR: cannot write " + setup.configPath() + "\n");
    EXPECT_EQ(kelvo_test::readText(setup.configPath()), before);
    for (const auto& entry : fs::directory_iterator(setup.dir.path())) {
        // Looks for the fragment anywhere in the name, so a leftover with any suffix is found.
        EXPECT_EQ(entry.path().filename().string().find(".config.yaml.tmp"), std::string::npos)
            << "temporary file left: " << entry.path();
    }
}

TEST(Kvl, StatusTestEventAndSync) {
    AgentSetup setup;
    setup.write();
    // The event is only queued, as this configuration is queue-only: flushed is 0 here and the
    // status below counts one pending row.
    ChildResult result = setup.agent({"test", "kvl"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "KVL test event queued, flushed=0\n");

    result = setup.agent({"kvl", "status"});
    EXPECT_EQ(result.exit_code, 0);
    // The output is compared whole, so the order of the lines is fixed too. A missing key file is
    // described but is not a failure while the key is not required.
    EXPECT_EQ(result.out,
              "enabled=true\nqueue_only=true\ntransport=queue\npending=1\ndropped_for_cap=0\nwallet_file=" +
                  setup.dir.file("agent.kvl") +
                  "\nwallet_required=false\nwallet_exists=false\nwallet_ok=false\n"
                  "wallet_permissions=missing\nwallet_problem=\"файл ключа не создан\"\n"
                  "history_block_id_configured=false\nappend_ready=false\n");
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT json_extract(payload, '$.type') || ' ' || "
                                        "json_extract(payload, '$.payload') FROM kvl_sync_queue"),
              std::vector<std::string>{"agent_started {\"test\":true}"});

    // Queue-only history is not sent by an explicit sync either; the key status below still counts
    // one queued event.
    result = setup.agent({"kvl", "sync"});
    EXPECT_EQ(result.out, "flushed=0\n");

    result = setup.agent({"kvl", "key", "status"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("  Статус: not_required\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  Очередь KVL: 1\n"), std::string::npos);
    // "wallet" is another word for "key" and gives the same text.
    EXPECT_EQ(setup.agent({"kvl", "wallet", "status"}).out, result.out);

    // The same database with no key path set: status prints a placeholder for the path and names
    // the setting as the problem.
    setup.config.kvl.wallet_file = "";
    setup.write();
    result = setup.agent({"kvl", "status"});
    EXPECT_NE(result.out.find("\nwallet_file=not_configured\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nwallet_problem=\"kvl.wallet_file не задан\"\n"), std::string::npos);
}

TEST(Kvl, StatusCountsTheHistoryDroppedForTheDatabaseCap) {
    AgentSetup setup;
    setup.config.storage.max_local_bytes = 384 * 1024;
    setup.write();
    // The starting point under the same cap: nothing queued and nothing dropped.
    EXPECT_NE(setup.agent({"kvl", "status"}).out.find("\npending=0\ndropped_for_cap=0\n"), std::string::npos);

    // One incident created and refreshed 599 times: 600 history events queued, the oldest dropped.
    kelvo_cli_test::runLastingIncident(setup, 600);
    const std::string pending =
        queryRows(setup.dbPath(), "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'").at(0);
    // Every event that is no longer pending was dropped, since nothing is sent here. With 450 rows
    // left, for example, 150 were dropped.
    const std::string dropped = std::to_string(600 - std::stoi(pending));
    // If nothing had been dropped, the cap was not reached and the comparisons below would prove
    // nothing.
    ASSERT_NE(dropped, "0");
    // Journalled at most hourly: what the trims dropped since the last journal row waits in the state.
    EXPECT_EQ(queryRows(setup.dbPath(), "SELECT (SELECT sum(json_extract(details, '$.history_events')) FROM agent_journal "
                                        "WHERE category='storage' AND action='retention_trim') + coalesce((SELECT "
                                        "json_extract(value, '$.history_events') FROM agent_state WHERE "
                                        "key='storage.cap.trim_unreported' AND value!=''), 0)"),
              std::vector<std::string>{dropped});
    const ChildResult result = setup.agent({"kvl", "status"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("\npending=" + pending + "\ndropped_for_cap=" + dropped + "\nwallet_file="),
              std::string::npos)
        << result.out;
}

// With queue-only off, a command transport and a history block set, the key is needed. A missing
// file then makes the key status exit with 2, and writing the file is enough to bring it back to
// 0.
TEST(Kvl, RequiredKeyThatIsNotUsableExitsWithTwo) {
    AgentSetup setup;
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "command";
    setup.config.kvl.append_command = "true";
    setup.config.kvl.history_block_id = "block";
    setup.write();
    ChildResult result = setup.agent({"kvl", "key", "status"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.out.find("  Статус: problem\n"), std::string::npos) << result.out;

    // Ten bytes with mode 0600, the size and the permissions that the report below must show.
    setup.dir.write("agent.kvl", "secret key", 0600);
    result = setup.agent({"kvl", "key", "status"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("  Статус: ok\n  Файл: " + setup.dir.file("agent.kvl") +
                              "\n  Создан: yes\n  Размер: 10 bytes\n  Права: 0600\n"
                              "  Читается сейчас: yes\n  Читается сервисом: not_checked\n"
                              "  Нужен сейчас: yes\n  Запись в Protocol: ready\n  Очередь KVL: 0\n"),
              std::string::npos)
        << result.out;
    // The line giving a reason is left out when the key is usable.
    EXPECT_EQ(result.out.find("Причина"), std::string::npos);
    result = setup.agent({"kvl", "status"});
    EXPECT_NE(result.out.find("\nwallet_ok=true\nwallet_permissions=0600\nhistory_block_id_configured=true\n"
                              "append_ready=true\n"),
              std::string::npos)
        << result.out;
}

// The agent's own command transport runs the bridge program, which runs the backend; the rows
// are marked sent and each event gets its marker.
TEST(Kvl, SyncThroughTheBridgeProgram) {
    AgentSetup setup;
    const std::string record = setup.dir.file("backend.log");
    // The backend adds one line per call, built from the event id and block id it finds in its
    // environment, so the record shows what arrived and in which order.
    const std::string backend = setup.dir.write(
        "backend.sh", "#!/bin/sh\necho \"$KELVO_KVL_EVENT_ID $KELVO_KVL_HISTORY_BLOCK_ID\" >> " + record + "\n",
        0755);
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "command";
    // Two programs in a chain: the agent calls the bridge as its append command, and the bridge
    // calls the script set as bridge_command.
    setup.config.kvl.append_command = KELVO_BINARY_DIR "/src/append_event/kelvo-kvl-append-event";
    setup.config.kvl.bridge_command = backend;
    setup.config.kvl.history_block_id = "block-9";
    setup.config.checks.test_incident.enabled = true;
    setup.write();

    ChildResult result = setup.agent({"run", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The pass itself delivers the events, the stop event included, before any sync command is
    // given.
    EXPECT_TRUE(queryRows(setup.dbPath(), "SELECT event_id FROM kvl_sync_queue WHERE status != 'sent'").empty());
    const auto ids = queryRows(setup.dbPath(), "SELECT event_id FROM kvl_sync_queue ORDER BY rowid");
    ASSERT_EQ(ids.size(), 3u);  // started, incident created, stopped
    std::string expected;
    for (const std::string& id : ids) {
        expected += id + " block-9\n";
        EXPECT_TRUE(fs::exists(setup.dir.file("kvl-bridge-ledger/" + id + ".ok"))) << id;
    }
    // Comparing the whole record shows that each event reached the backend once, in queue order; a
    // repeated delivery would add a line.
    EXPECT_EQ(kelvo_test::readText(record), expected);

    // Rows already marked sent are not taken again.
    result = setup.agent({"kvl", "sync"});
    EXPECT_EQ(result.out, "flushed=0\n");
}

}  // namespace
