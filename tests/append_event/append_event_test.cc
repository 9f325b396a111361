/*
 * Runs the built append bridge as a child process and checks its exit status, its two output
 * streams and what it leaves on disk. The fixture prepares a configuration, an event file and a
 * shell backend; a test then varies the configuration or the environment, runs the bridge and
 * looks for two traces. The record file shows that the backend ran, and the marker file shows that
 * the event was noted as delivered. Together the tests pin an order: configuration checks, ledger
 * lookup, backend run, marker write. One test calls the path functions in process, and the last
 * one reaches the bridge through the agent's queueing writer.
 */
#include "append_event/append_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config_loader.h"
#include "foundation/default_config.h"
#include "store/history_event.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_test::ChildResult;
using kelvo_test::EnvChanges;
using kelvo_test::readText;
using kelvo_test::runChild;

// Joined from adjacent string literals at compile time, so KELVO_BINARY_DIR has to be defined as a
// quoted string.
const std::string kBridge = KELVO_BINARY_DIR "/src/append_event/kelvo-kvl-append-event";

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// permission bits along with setuid, setgid and sticky. If lstat fails, the expectation is
// recorded as failed and the zeroed struct makes the result 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A ledger state directory, a configuration, an event file and a backend script that records
// the five variables it receives and exits with $BACKEND_STATUS (0 when unset).
class BridgeTest : public ::testing::Test {
protected:
    // The backend comes before writeConfig(), which copies its path into the configuration.
    // Googletest builds a new fixture object for each test, so records and markers do not carry
    // over from one test to the next.
    void SetUp() override {
        record = dir.file("record.txt");
        // The script appends to the record, so several runs in one test pile up there, and the
        // file does not exist until the first run. Its greeting has no trailing newline, which is
        // why the expected error texts that quote it have none either.
        backend = dir.write("backend.sh",
                            "#!/bin/sh\n"
                            "{ printf 'config=%s\\n' \"$KELVO_MONITORING_CONFIG\";"
                            " printf 'file=%s\\n' \"$KELVO_KVL_EVENT_FILE\";"
                            " printf 'id=%s\\n' \"$KELVO_KVL_EVENT_ID\";"
                            " printf 'block=%s\\n' \"$KELVO_KVL_HISTORY_BLOCK_ID\";"
                            " printf 'wallet=%s\\n' \"$KELVO_KVL_WALLET_FILE\"; } >> " +
                                dir.file("record.txt") +
                                "\n"
                                "printf 'backend says hi'\n"
                                "exit \"${BACKEND_STATUS:-0}\"\n",
                            0755);
        writeConfig();
        eventFile = writeEvent("evt_1", "agent_started");
    }

    // The configuration: the kvl keys below, each replaced or added by `kvl` (values are
    // written as given, so texts carry their own quotes).
    void writeConfig(const std::map<std::string, std::string>& kvl = {}) {
        // Starts from these defaults on every call, so a setting from an earlier call is gone
        // unless it is passed again. For example, after {"enabled", "false"}, a call that changes
        // just bridge_command turns history back on.
        std::map<std::string, std::string> keys = {
            {"enabled", "true"},
            {"history_block_id", "\"block-7\""},
            {"wallet_file", "\"" + dir.file("agent.kvl") + "\""},
            {"bridge_command", "\"" + backend + "\""},
        };
        for (const auto& [key, value] : kvl) keys[key] = value;
        // The database path decides where the ledger goes: with state/agent.db, the markers land
        // in state/kvl-bridge-ledger.
        std::string text = "storage:\n  local_db: " + dir.file("state/agent.db") + "\nkvl:\n";
        for (const auto& [key, value] : keys) text += "  " + key + ": " + value + "\n";
        configFile = dir.write("config.yaml", text);
    }

    // Returns the path and leaves eventFile alone, so a test that uses another event must point
    // KELVO_KVL_EVENT_FILE at the result itself. The id is sanitized for the file name but kept as
    // given inside the event: "evt:dir" is written to event-evt_dir.json.
    std::string writeEvent(const std::string& id, const std::string& type) {
        nlohmann::json event = buildKvlEvent(defaultConfig(), type, {{"event_id", id}, {"once", true}});
        return dir.write("event-" + sanitizeIdentifier(id) + ".json", event.dump() + "\n");
    }

    // Where the bridge is expected to put the marker under the configuration from writeConfig():
    // "evt:dir" gives state/kvl-bridge-ledger/evt_dir.ok.
    std::string markerOf(const std::string& id) {
        return dir.file("state/kvl-bridge-ledger/" + sanitizeIdentifier(id) + ".ok");
    }

    // The nullopt entries unset their variables, so a backend or status exported in the shell that
    // runs the tests cannot change the outcome. The id argument does not select a file: for an id
    // other than evt_1 the file variable has to be overridden too, or the two will not match.
    EnvChanges env(const std::string& id = "evt_1") const {
        return {{"KELVO_KVL_EVENT_FILE", eventFile},
                {"KELVO_KVL_EVENT_ID", id},
                {"KELVO_MONITORING_CONFIG", configFile},
                {"KELVO_KVL_APPEND_BACKEND", std::nullopt},
                {"BACKEND_STATUS", std::nullopt}};
    }

    // Overrides by name and appends names that base lacks, so an override does not leave a second
    // entry for the same variable. With env() and {"BACKEND_STATUS", "3"}, the unset entry becomes
    // "3" in place. Base is taken by value, so the caller's list stays as it was.
    static EnvChanges with(EnvChanges base, const EnvChanges& changes) {
        for (const auto& change : changes) {
            bool replaced = false;
            for (auto& item : base) {
                if (item.first == change.first) {
                    item.second = change.second;
                    replaced = true;
                }
            }
            if (!replaced) base.push_back(change);
        }
        return base;
    }

    kelvo_test::TempDir dir;
    std::string record;
    std::string backend;
    std::string configFile;
    std::string eventFile;
};

TEST_F(BridgeTest, DeliversOnceWithTheFiveVariablesAndWritesTheMarker) {
    const ChildResult first = runChild({kBridge, "ignored", "--args"}, env());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    // The whole record is compared, so this also proves that the backend ran exactly once.
    EXPECT_EQ(readText(record), "config=" + configFile + "\nfile=" + eventFile +
                                    "\nid=evt_1\nblock=block-7\nwallet=" + dir.file("agent.kvl") +
                                    "\n");
    EXPECT_EQ(readText(markerOf("evt_1")), "evt_1\n");
    EXPECT_EQ(modeOf(markerOf("evt_1")), 0600u);
    EXPECT_TRUE(fs::exists(eventFile)) << "the event file is never removed";

    // With the old record gone, its absence after the second run is enough to show that the marker
    // stopped the backend.
    fs::remove(record);
    const ChildResult second = runChild({kBridge}, env());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_FALSE(fs::exists(record)) << "a delivered event does not run the backend again";
}

TEST_F(BridgeTest, HelpAndVersionReadNoEventAndAnyOtherWordsAreIgnored) {
    // A deliverable event in the environment: --help and --version must not hand it on.
    const ChildResult help = runChild({kBridge, "--help"}, env());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: kelvo-kvl-append-event\n", 0), 0u) << help.out;
    // The spaces around the name make it match as a whole word in an indented list.
    for (const char* variable :
         {"KELVO_KVL_EVENT_FILE", "KELVO_KVL_EVENT_ID", "KELVO_MONITORING_CONFIG", "KELVO_KVL_APPEND_BACKEND"}) {
        EXPECT_NE(help.out.find(std::string("  ") + variable + " "), std::string::npos) << variable;
    }
    EXPECT_NE(help.out.find("(default /etc/kelvo/monitoring-agent/config.yaml)"), std::string::npos);
    const ChildResult version = runChild({kBridge, "--version"}, env());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "kelvo-kvl-append-event 0.6.08.122111\n");
    EXPECT_EQ(version.err, "");
    EXPECT_FALSE(fs::exists(record)) << "no backend ran";
    EXPECT_FALSE(fs::exists(markerOf("evt_1")));

    // Without the variables, so that a run of the bridge shows itself by its first error.
    const EnvChanges none = {{"KELVO_KVL_EVENT_FILE", std::nullopt}, {"KELVO_KVL_EVENT_ID", std::nullopt}};
    EXPECT_EQ(runChild({kBridge, "--help"}, none).exit_code, 0);
    EXPECT_EQ(runChild({kBridge, "--version"}, none).out, version.out);
    // The two options count only when they are the sole word and spelled exactly. Each list here
    // must instead start a normal run, which stops at the missing file variable.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"help"}, {"--help", "--version"}, {"--version", "x"}, {"--HELP"}}) {
        std::vector<std::string> argv = {kBridge};
        argv.insert(argv.end(), words.begin(), words.end());
        const ChildResult result = runChild(argv, none);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(no words)");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ERROR: KELVO_KVL_EVENT_FILE is required\n");
    }
}

TEST_F(BridgeTest, RefusalsPrintTheirMessageAndRunNoBackend) {
    const std::string notJson = dir.write("broken.json", "{not json");
    // The brackets balance, so this is well-formed JSON and its depth alone is the reason for the
    // refusal.
    const std::string deep = dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    // Built as a valid event and altered afterwards, so the type is the one thing wrong with it:
    // the id still matches the one in env().
    nlohmann::json bogus = buildKvlEvent(defaultConfig(), "agent_started", {{"event_id", "evt_1"}});
    bogus["type"] = "agent_bogus";
    const std::string badType = dir.write("bad-type.json", bogus.dump());
    struct Case {
        const char* name;
        EnvChanges changes;
        std::string expectedErr;  // exact, or a prefix when it ends with "*"
    };
    // Each entry changes as little as possible from a deliverable setup. The first one also fixes
    // the order of the checks: with both variables missing, the file is the one reported.
    const std::vector<Case> cases = {
        {"both variables missing",
         {{"KELVO_KVL_EVENT_FILE", std::nullopt}, {"KELVO_KVL_EVENT_ID", std::nullopt}},
         "ERROR: KELVO_KVL_EVENT_FILE is required\n"},
        {"empty file variable", {{"KELVO_KVL_EVENT_FILE", ""}}, "ERROR: KELVO_KVL_EVENT_FILE is required\n"},
        {"empty id variable", {{"KELVO_KVL_EVENT_ID", ""}}, "ERROR: KELVO_KVL_EVENT_ID is required\n"},
        {"missing event file",
         {{"KELVO_KVL_EVENT_FILE", dir.file("nothing.json")}},
         "ERROR: cannot read " + dir.file("nothing.json") + "\n"},
        {"not JSON", {{"KELVO_KVL_EVENT_FILE", notJson}}, "ERROR: [json.exception.parse_error*"},
        {"nested 100 000 levels deep", {{"KELVO_KVL_EVENT_FILE", deep}}, "ERROR: reply too deeply nested\n"},
        {"invalid event",
         {{"KELVO_KVL_EVENT_FILE", badType}},
         "ERROR: invalid event: unknown event type: agent_bogus\n"},
        {"id differs in letter case",
         {{"KELVO_KVL_EVENT_ID", "EVT_1"}},
         "ERROR: KELVO_KVL_EVENT_ID does not match event.event_id\n"},
        {"configuration missing",
         {{"KELVO_MONITORING_CONFIG", dir.file("missing.yaml")}},
         "ERROR: config not found: " + dir.file("missing.yaml") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult result = runChild({kBridge}, with(env(), c.changes));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // The star is cut off and the rest compared at position 0. The parse error needs this
        // because the remainder of its text comes from the JSON library. back() requires a
        // non-empty expectation, which every case has.
        if (c.expectedErr.back() == '*') {
            EXPECT_EQ(result.err.rfind(c.expectedErr.substr(0, c.expectedErr.size() - 1), 0), 0u)
                << result.err;
        } else {
            EXPECT_EQ(result.err, c.expectedErr);
        }
        // The cases share one directory, so a record or marker left behind by one case would also
        // fail those after it.
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(fs::exists(markerOf("evt_1")));
    }
}

TEST_F(BridgeTest, ConfigurationRefusals) {
    const std::string noBackend =
        "ERROR: KVL append backend is not configured; set kvl.bridge_command or "
        "KELVO_KVL_APPEND_BACKEND\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> kvl;
        EnvChanges changes;
        std::string expectedErr;
    };
    const std::vector<Case> cases = {
        {"history off", {{"enabled", "false"}}, {}, "ERROR: kvl.enabled=false\n"},
        {"no block id", {{"history_block_id", "\"\""}}, {},
         "ERROR: kvl.history_block_id is required for production append\n"},
        {"no wallet file", {{"wallet_file", "\"\""}}, {},
         "ERROR: kvl.wallet_file is required for production append\n"},
        {"no backend", {{"bridge_command", "\"\""}}, {}, noBackend},
        {"empty backend variable falls back to the configuration", {{"bridge_command", "\"\""}},
         {{"KELVO_KVL_APPEND_BACKEND", ""}}, noBackend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the whole file from the defaults, so one case's broken key does not reach the
        // next.
        writeConfig(c.kvl);
        const ChildResult result = runChild({kBridge}, with(env(), c.changes));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.expectedErr);
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(BridgeTest, FailingBackendPassesItsStatusAndOutputAndWritesNoMarker) {
    // The backend writes its greeting to standard output, yet it is expected on the bridge's
    // standard error, with standard output empty. With no marker written, a later run would try
    // the event again.
    const ChildResult result = runChild({kBridge}, with(env(), {{"BACKEND_STATUS", "3"}}));
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "backend says hi");
    EXPECT_FALSE(fs::exists(markerOf("evt_1")));
}

TEST_F(BridgeTest, BackendVariableWinsAndQuotedValuesArriveUnchanged) {
    const std::string other = dir.write("other.sh",
                                        "#!/bin/sh\nprintf '%s|%s' \"$KELVO_KVL_HISTORY_BLOCK_ID\" "
                                        "\"$KELVO_KVL_WALLET_FILE\" > " + dir.file("other.txt") + "\n",
                                        0755);
    // A single quote would end a single-quoted shell word, so these values arrive intact only if
    // the bridge escapes them when it builds the command line.
    writeConfig({{"history_block_id", "\"blo'ck\""},
                 {"wallet_file", "\"" + dir.file("it's.kvl") + "\""}});
    const ChildResult result = runChild({kBridge}, with(env(), {{"KELVO_KVL_APPEND_BACKEND", other}}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(readText(dir.file("other.txt")), "blo'ck|" + dir.file("it's.kvl"));

    // The variables are assignment words of the backend's first command only.
    const std::string first = dir.file("first.txt");
    const std::string second = dir.file("second.txt");
    // printenv reads its own environment and so sees the assignment. After the semicolon the shell
    // expands the variable itself, where it is not set, hence "[]".
    const std::string twoCommands = "printenv KELVO_KVL_HISTORY_BLOCK_ID > " + first +
                                    "; printf '[%s]' \"$KELVO_KVL_HISTORY_BLOCK_ID\" > " + second;
    // evt_1 already has its marker from the run above, so a new id is needed for the backend to
    // run.
    const std::string secondEvent = writeEvent("evt_2", "agent_started");
    const ChildResult both =
        runChild({kBridge}, with(env("evt_2"), {{"KELVO_KVL_EVENT_FILE", secondEvent},
                                                {"KELVO_KVL_APPEND_BACKEND", twoCommands}}));
    EXPECT_EQ(both.exit_code, 0) << both.err;
    EXPECT_EQ(readText(first), "blo'ck\n");
    EXPECT_EQ(readText(second), "[]");
}

TEST_F(BridgeTest, LedgerRulesComeAfterTheConfigurationChecks) {
    // An assertion, because the rest of the test means nothing without the marker this run leaves.
    ASSERT_EQ(runChild({kBridge}, env()).exit_code, 0);
    fs::remove(record);

    // Delivered before, but history is off now: the configuration checks come first.
    writeConfig({{"enabled", "false"}});
    ChildResult result = runChild({kBridge}, env());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ERROR: kvl.enabled=false\n");

    // Delivered before and no backend configured: nothing to do.
    writeConfig({{"bridge_command", "\"\""}});
    result = runChild({kBridge}, env());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out + result.err, "");
}

TEST_F(BridgeTest, AnyEntryAtTheMarkerPathCountsButALinkIsNeverFollowed) {
    // A directory at the marker path: delivered.
    const std::string dirEvent = writeEvent("evt:dir", "agent_started");
    // Also creates the ledger directory itself, which create_symlink below relies on.
    fs::create_directories(markerOf("evt:dir"));
    ChildResult result = runChild({kBridge}, with(env("evt:dir"), {{"KELVO_KVL_EVENT_FILE", dirEvent}}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(fs::exists(record));

    // A dangling link planted at the marker path: not delivered, so the backend runs, but the
    // marker is not written through the link.
    const std::string linkEvent = writeEvent("evt-link", "agent_started");
    const std::string target = dir.file("planted-target");
    fs::create_symlink(target, markerOf("evt-link"));
    result = runChild({kBridge}, with(env("evt-link"), {{"KELVO_KVL_EVENT_FILE", linkEvent}}));
    // The backend has succeeded by now, so status 1 here reports the failed marker write and not a
    // failed delivery.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ERROR: cannot write " + markerOf("evt-link") + "\n");
    EXPECT_TRUE(fs::exists(record)) << "the backend ran";
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    EXPECT_TRUE(fs::is_symlink(markerOf("evt-link")));
}

// The ledger sits beside the database, and a name without a directory falls back to the agent's
// state directory. Slashes and colons in an id become underscores while dots stay, so "../x" turns
// into the single file name ".._x.ok" inside the ledger.
TEST(BridgeLedger, MarkerPathsAndConfigurationPath) {
    AgentConfig config = defaultConfig();
    struct Case {
        std::string database;
        std::string id;
        std::string marker;
    };
    const std::vector<Case> cases = {
        {"/data/agent.db", "evt_1", "/data/kvl-bridge-ledger/evt_1.ok"},
        {"agent.db", "evt_1", "/var/lib/kelvo/monitoring-agent/kvl-bridge-ledger/evt_1.ok"},
        {"/data/agent.db", "a/b", "/data/kvl-bridge-ledger/a_b.ok"},
        {"/data/agent.db", "a:b", "/data/kvl-bridge-ledger/a_b.ok"},
        {"/data/agent.db", "../x", "/data/kvl-bridge-ledger/.._x.ok"},
    };
    for (const Case& c : cases) {
        config.storage.local_db = c.database;
        EXPECT_EQ(eventMarkerPath(config, c.id).string(), c.marker) << c.database << " " << c.id;
    }

    kelvo_test::ScopedEnv env;
    env.unset("KELVO_MONITORING_CONFIG");
    EXPECT_EQ(configPath().string(), "/etc/kelvo/monitoring-agent/config.yaml");
    // An empty value counts as unset and gives the default path.
    env.set("KELVO_MONITORING_CONFIG", "");
    EXPECT_EQ(configPath().string(), "/etc/kelvo/monitoring-agent/config.yaml");
    env.set("KELVO_MONITORING_CONFIG", "/tmp/x.yaml");
    EXPECT_EQ(configPath().string(), "/tmp/x.yaml");
}

// The agent's command transport runs the bridge for each queued event; the backend's success
// marks the rows sent and a failing backend leaves them pending with its output as the error.
TEST_F(BridgeTest, AgentCommandTransportDeliversThroughTheBridge) {
    // Two commands are chained: the agent runs append_command, which is the bridge, and the bridge
    // runs the default bridge_command, which is the recording script.
    writeConfig({{"queue_only", "false"},
                 {"transport", "command"},
                 {"append_command", "\"" + kBridge + "\""}});
    AgentConfig config = loadConfig(configFile);
    StateStore store(config.storage.local_db);
    // The writer is given the addresses of config and store, so both are declared before it and
    // outlive it.
    QueueingKvlHistoryWriter writer(&config, &store);
    writer.append("agent_started", {{"event_id", "evt_a"}, {"once", true}});
    writer.append("agent_stopped", {{"event_id", "evt_b"}, {"once", true}, {"failures", 0}});

    // Both events are still queued at this point, and flush() returns how many it delivered.
    EXPECT_EQ(writer.flush(), 2);
    EXPECT_TRUE(store.listPendingKvlEvents(100, true).empty());
    EXPECT_EQ(readText(markerOf("evt_a")), "evt_a\n");
    EXPECT_EQ(readText(markerOf("evt_b")), "evt_b\n");
    const std::string recorded = readText(record);
    EXPECT_NE(recorded.find("id=evt_a\n"), std::string::npos);
    EXPECT_NE(recorded.find("id=evt_b\n"), std::string::npos);
    // This test does not set KELVO_MONITORING_CONFIG, so the recorded path shows that the
    // transport passes the loaded file's path on to the bridge.
    EXPECT_NE(recorded.find("config=" + configFile + "\n"), std::string::npos);

    // Set in this process and inherited through the bridge by the backend. It comes after the
    // first flush, so the two earlier deliveries ran with status 0.
    kelvo_test::ScopedEnv failing("BACKEND_STATUS", "5");
    writer.append("agent_started", {{"event_id", "evt_c"}});
    EXPECT_EQ(writer.flush(), 0);
    const auto pending = store.listPendingKvlEvents(100, true);
    // An assertion, since pending[0] is read next.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].event_id, "evt_c");
    // The text has travelled from the backend's standard output to the bridge's standard error and
    // then into the row, behind the transport's own prefix.
    EXPECT_EQ(pending[0].last_error, "append_command failed: backend says hi");
    EXPECT_FALSE(fs::exists(markerOf("evt_c")));
}

}  // namespace
}  // namespace kelvo_monitoring
