/*
 * Takes the queueing history writer through its whole path: append builds an event and stores it
 * as a row of kvl_sync_queue, and flush hands due rows on, either as files in a spool directory or
 * through an operator's shell command. The tests compare the count of delivered events that flush
 * returns with the row's status, attempts, error and retry time, and with the warnings in a log
 * file. The writer works through pointers to the fixture's config and store, so a test can change
 * settings between flushes and use SQL to make a waiting row due again.
 */
#include "store/history_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "foundation/logger.h"
#include "store/history_event.h"
#include "store_test_util.h"
#include "support/fake_tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::epochNow;
using kelvo_store_test::epochOf;
using kelvo_store_test::execSql;
using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;
using nlohmann::json;

// Gives the permission bits together with setuid, setgid and sticky, or 0 if the path does not
// exist. lstat does not follow a symbolic link, so a link in place of the file would show its own
// mode.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A missing directory gives an empty list, because the error_code form of the iterator does not
// throw for it. The names are sorted since directory order is unspecified.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Members are built in the order written: the store needs the directory, and the writer takes the
// addresses of config and store. Destruction runs the other way round, so the writer goes before
// what it points to.
class HistoryWriterTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    QueueingKvlHistoryWriter writer{&config, &store};
    kelvo_test::ScopedEnv env;

    // TMPDIR points into the test's own directory so that leftover event files can be counted
    // there. The spool directory is named but not created, which leaves that to the writer.
    void SetUp() override {
        std::filesystem::create_directories(dir.file("tmp"));
        env.set("TMPDIR", dir.file("tmp"));
        config.kvl.export_dir = dir.file("spool");
        setLogFile(dir.file("agent.log"));
    }
    void TearDown() override { setLogFile(""); }

    std::string log() { return kelvo_test::readText(dir.file("agent.log")); }
    // The warnings about events not handed on in the log so far.
    int warnings() {
        // Each search resumes one character after the last match, so every occurrence is counted
        // once.
        const std::string text = log();
        int found = 0;
        for (std::size_t at = text.find("WARN kvl event flush failed"); at != std::string::npos;
             at = text.find("WARN kvl event flush failed", at + 1)) {
            ++found;
        }
        return found;
    }
    // The columns are pasted into the SQL so that callers can pass whole expressions, but the id
    // is bound because one test uses an id with a quote in it. A missing row reads as an empty
    // string.
    std::string row(const std::string& columns, const std::string& id) {
        Statement statement(store.db, "SELECT " + columns + " FROM kvl_sync_queue WHERE event_id=?");
        statement.bindText(1, id);
        return statement.next() ? columnText(statement.stmt, 0) : std::string();
    }
    // Both settings are needed: with queue_only left at its default, flush delivers nothing and
    // leaves the attempt count at 0.
    void deliverWith(const std::string& transport) {
        config.kvl.queue_only = false;
        config.kvl.transport = transport;
    }
};

TEST_F(HistoryWriterTest, DefaultsOnlyQueue) {
    writer.append("agent_started", json{{"event_id", "evt_a"}, {"version", "1"}});
    EXPECT_EQ(writer.flush(), 0);
    // The event_id passed among the values becomes the row's key and leaves the inner payload, so
    // just the version remains there.
    const std::string payload = row("payload", "evt_a");
    const json event = json::parse(payload);
    EXPECT_EQ(event["type"], "agent_started");
    EXPECT_EQ(event["payload"], (json{{"version", "1"}}));
    EXPECT_EQ(payload, compactJson(event));
    EXPECT_EQ(row("status || '|' || attempt_count", "evt_a"), "pending|0");
}

TEST_F(HistoryWriterTest, DisabledHistoryTouchesNothing) {
    config.kvl.enabled = false;
    writer.append("agent_started", json::object());
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 0);
    // The row is put in through the store because a disabled writer would not queue it; this gives
    // flush something it could deliver, and proves that it does not.
    store.enqueueKvlEvent("evt_q", "{}");
    deliverWith("spool");
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(row("status", "evt_q"), "pending");
    EXPECT_EQ(log(), "");
}

TEST_F(HistoryWriterTest, InvalidEventIsLoggedAndDropped) {
    // append does not throw for a bad event. It logs the reason and returns without a row, so a
    // caller's work goes on.
    writer.append("not_a_type", json::object());
    writer.append("test_event", json{{"level", "loud"}});
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 0);
    EXPECT_NE(log().find("ERROR invalid kvl history event: unknown event type: not_a_type"),
              std::string::npos);
    EXPECT_NE(log().find("ERROR invalid kvl history event: level must be info, warning or critical"),
              std::string::npos);
}

TEST_F(HistoryWriterTest, OutsideTextWithInvalidUtf8IsQueuedReplaced) {
    writer.append("test_event", json{{"event_id", "evt_u"}, {"output", "a\xff" "b"}});
    // The byte 0xFF can't occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is
    // split before "b" because b is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(json::parse(row("payload", "evt_u"))["payload"]["output"], "a\xEF\xBF\xBD" "b");
}

TEST_F(HistoryWriterTest, UnknownTransportsFailEachDueRowWithARetry) {
    // Transport names are compared exactly: "Spool" with a capital letter is as unknown as
    // "kafka".
    for (const char* transport : {"queue", "Spool", "kafka"}) {
        execSql(store.db, "DELETE FROM kvl_sync_queue");
        store.enqueueKvlEvent("evt_1", "{}");
        store.enqueueKvlEvent("evt_2", "{}");
        deliverWith(transport);
        const long long before = epochNow();
        EXPECT_EQ(writer.flush(), 0) << transport;
        for (const char* id : {"evt_1", "evt_2"}) {
            EXPECT_EQ(row("status || '|' || attempt_count || '|' || last_error", id),
                      "pending|1|kvl transport is queue-only");
            const long long at = epochOf(row("next_attempt_at", id));
            EXPECT_GE(at, before + 30);
            EXPECT_LE(at, epochNow() + 30);
        }
    }
    // One warning for the two rows of the first flush; the same error again is not repeated.
    EXPECT_EQ(warnings(), 1) << log();
    EXPECT_NE(log().find("WARN kvl event flush failed for 2 of 2 events, kept pending, first event_id=evt_1 "
                         "error=kvl transport is queue-only\n"),
              std::string::npos)
        << log();
}

TEST_F(HistoryWriterTest, BatchSizeFollowsMaxBatch) {
    // The recursive query makes 130 due rows in one statement, more than the default batch can
    // take.
    store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
               "INSERT INTO kvl_sync_queue (event_id, payload, created_at) "
               "SELECT 'evt_' || i, '{}', '2025-03-01T08:00:00Z' FROM n");
    deliverWith("spool");
    struct Case {
        int max_batch;
        int delivered;
    };
    // A max_batch of 0 falls back to 100, so the first flush takes 100 of the 130 rows. The second
    // runs with -4, which gets a default as well, and delivers the 30 that are left.
    for (const Case& c : {Case{0, 100}, Case{-4, 30}}) {
        config.kvl.max_batch = c.max_batch;
        EXPECT_EQ(writer.flush(), c.delivered) << c.max_batch;
    }
    execSql(store.db, "UPDATE kvl_sync_queue SET status='pending'");
    // A limit far above the row count is accepted and all 130 rows go out in one flush.
    config.kvl.max_batch = 5000;
    EXPECT_EQ(writer.flush(), 130);
}

TEST_F(HistoryWriterTest, SpoolFilesHaveTheirNameModesAndContent) {
    store.enqueueKvlEvent("evt_20250301T080005Z_3fa9", "{\"schema\":\"kelvo.monitoring.event.v1\"}");
    // The file name starts with created_at, so that has to be fixed first. Its colons become
    // underscores: 08:00:05Z turns into 08_00_05Z, followed by the event id.
    execSql(store.db, "UPDATE kvl_sync_queue SET created_at='2025-03-01T08:00:05Z'");
    deliverWith("spool");
    EXPECT_EQ(writer.flush(), 1);

    const std::string spool = dir.file("spool");
    EXPECT_EQ(modeOf(spool), 0750u);
    EXPECT_EQ(namesIn(spool),
              (std::vector<std::string>{"2025-03-01T08_00_05Z_evt_20250301T080005Z_3fa9.json"}));
    const std::string file = spool + "/2025-03-01T08_00_05Z_evt_20250301T080005Z_3fa9.json";
    EXPECT_EQ(modeOf(file), 0640u);
    // The file holds the stored payload unchanged plus one closing newline.
    EXPECT_EQ(kelvo_test::readText(file), "{\"schema\":\"kelvo.monitoring.event.v1\"}\n");
    EXPECT_EQ(row("status", "evt_20250301T080005Z_3fa9"), "sent");

    // A repeated delivery replaces the same file.
    execSql(store.db, "UPDATE kvl_sync_queue SET status='pending', payload='{\"again\":1}'");
    EXPECT_EQ(writer.flush(), 1);
    // The name depends on nothing but created_at and the event id, so delivering a row twice can't
    // leave a duplicate for the reader of the directory.
    EXPECT_EQ(namesIn(spool).size(), 1u);
    EXPECT_EQ(kelvo_test::readText(file), "{\"again\":1}\n");
}

TEST_F(HistoryWriterTest, OneFailedSpoolDeliveryDoesNotStopTheOthers) {
    for (const char* id : {"evt_a", "evt_b", "evt_c"}) store.enqueueKvlEvent(id, "{}");
    // The three times put evt_b in the middle of the batch; evt_c being sent then shows that the
    // flush went on after a failure.
    execSql(store.db, "UPDATE kvl_sync_queue SET created_at='2025-03-01T08:00:01Z' WHERE event_id='evt_a'");
    execSql(store.db, "UPDATE kvl_sync_queue SET created_at='2025-03-01T08:00:02Z' WHERE event_id='evt_b'");
    execSql(store.db, "UPDATE kvl_sync_queue SET created_at='2025-03-01T08:00:03Z' WHERE event_id='evt_c'");
    // A directory standing where the second file must go makes its rename fail.
    std::filesystem::create_directories(dir.file("spool/2025-03-01T08_00_02Z_evt_b.json/inside"));
    deliverWith("spool");
    EXPECT_EQ(writer.flush(), 2);
    EXPECT_EQ(row("status", "evt_a"), "sent");
    EXPECT_EQ(row("status || '|' || attempt_count", "evt_b"), "pending|1");
    EXPECT_NE(row("last_error", "evt_b"), "");
    EXPECT_EQ(row("status", "evt_c"), "sent");
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE attempt_count > 0"), 1);
}

class CommandTransportTest : public HistoryWriterTest {
protected:
    // The base version must be called by hand, as an override replaces it and the log and TMPDIR
    // would stay unset. The config path contains a space to show that it reaches the command in
    // one piece.
    void SetUp() override {
        HistoryWriterTest::SetUp();
        deliverWith("command");
        config.config_path = dir.file("conf dir/config.yaml");
    }
};

TEST_F(CommandTransportTest, CommandSeesTheVariablesAndAPrivateEventFile) {
    // The id holds a quote, a space and a command substitution. Passed as an environment value it
    // arrives unchanged, whereas pasted into the command text it would be parsed by the shell.
    const std::string id = "evt_o'brien $(touch pwned)";
    store.enqueueKvlEvent(id, "{\"k\":\"v\"}");
    const std::string out = dir.file("out.txt");
    // The operator's command names the variables in its own arguments and runs a second command.
    config.kvl.append_command =
        "printf '%s\\n' \"$KELVO_KVL_EVENT_ID\" \"$KELVO_MONITORING_CONFIG\" > '" + out +
        "'; stat -c %a \"$KELVO_KVL_EVENT_FILE\" >> '" + out + "'; cat \"$KELVO_KVL_EVENT_FILE\" >> '" +
        out + "'; basename \"$KELVO_KVL_EVENT_FILE\" >> '" + out + "'";
    EXPECT_EQ(writer.flush(), 1);
    const std::string text = kelvo_test::readText(out);
    // Output up to the event's content is predictable and compared exactly: id, config path, mode
    // 600, then the payload with its newline. The file's own name follows, and it has a time and a
    // varying hex part, so a pattern checks it.
    const std::string expectedHead =
        id + "\n" + dir.file("conf dir/config.yaml") + "\n600\n{\"k\":\"v\"}\n";
    ASSERT_EQ(text.substr(0, expectedHead.size()), expectedHead);
    EXPECT_TRUE(std::regex_match(text.substr(expectedHead.size()),
                                 std::regex("kvl-event_[0-9]{8}T[0-9]{6}Z_[0-9a-f]{1,16}\\.json\n")));
    // The event file lives just as long as the command runs; a command that wants to keep the
    // event must copy it.
    EXPECT_TRUE(namesIn(dir.file("tmp")).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    EXPECT_EQ(row("status", id), "sent");
}

TEST_F(CommandTransportTest, WithoutAConfigPathOnlyTheEventVariablesAreSet) {
    config.config_path.clear();
    // Removes a value that the test process may have inherited, since the child would see that too
    // and the check below would fail for the wrong reason.
    kelvo_test::ScopedEnv unset;
    unset.unset("KELVO_MONITORING_CONFIG");
    store.enqueueKvlEvent("evt_1", "{}");
    // The form with +set expands to "set" even for a variable that exists but is empty, so this
    // tells unset from empty. The exit status decides the delivery, so flush returns 1 only if
    // both tests hold.
    config.kvl.append_command =
        "test -z \"${KELVO_MONITORING_CONFIG+set}\" && test \"$KELVO_KVL_EVENT_ID\" = evt_1";
    EXPECT_EQ(writer.flush(), 1);
}

TEST_F(CommandTransportTest, FailuresRetryWithGrowingDelaysAndRemoveTheEventFile) {
    store.enqueueKvlEvent("evt_f", "{}");
    config.kvl.append_command = "echo boom; exit 3";
    const long long delays[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
    int attempt = 0;
    for (long long delay : delays) {
        // Clearing the retry time makes the row due without waiting but leaves attempt_count
        // alone, and it is this count that makes the next delay grow: attempt 7 gives 1920 s,
        // attempts 8 and 9 give 3600 s.
        execSql(store.db, "UPDATE kvl_sync_queue SET next_attempt_at=''");
        const long long before = epochNow();
        EXPECT_EQ(writer.flush(), 0);
        ++attempt;
        EXPECT_EQ(row("status || '|' || attempt_count", "evt_f"),
                  "pending|" + std::to_string(attempt));
        // The command's output is stored as it came, including the newline written by echo.
        EXPECT_EQ(row("last_error", "evt_f"), "append_command failed: boom\n");
        const long long at = epochOf(row("next_attempt_at", "evt_f"));
        EXPECT_GE(at, before + delay) << attempt;
        EXPECT_LE(at, epochNow() + delay) << attempt;
        // Not due again until its time has come.
        EXPECT_EQ(writer.flush(), 0);
        EXPECT_EQ(row("attempt_count", "evt_f"), std::to_string(attempt));
    }
    EXPECT_TRUE(namesIn(dir.file("tmp")).empty());
    EXPECT_NE(log().find("WARN kvl event flush failed for 1 of 1 events, kept pending, first event_id=evt_f "
                         "error=append_command failed: boom"),
              std::string::npos)
        << log();

    // Once the command works the same row is delivered and marked sent.
    config.kvl.append_command = "true";
    execSql(store.db, "UPDATE kvl_sync_queue SET next_attempt_at=''");
    EXPECT_EQ(writer.flush(), 1);
    // Success clears the error but keeps the nine failed attempts; the successful one is not
    // added.
    EXPECT_EQ(row("status || '|' || attempt_count || '|' || last_error", "evt_f"), "sent|9|");
}

// A backend that stays down: one warning, then none while its error repeats (its output names the
// time and the event), an hourly one with the events failed since, and every event stays pending.
TEST_F(CommandTransportTest, AFailingCommandWarnsOnceAnHourAndKeepsEveryEventPending) {
    for (const char* id : {"evt_a", "evt_b", "evt_c"}) store.enqueueKvlEvent(id, "{}");
    // The nanosecond clock and the event id make each output different, so a plain comparison of
    // error texts would see a new error every time and warn on every pass.
    config.kvl.append_command = "echo \"backend down at $(date +%s%N) for $KELVO_KVL_EVENT_ID\"; exit 3";
    for (int pass = 1; pass <= 100; ++pass) {
        // What a pass appends is due at once; the earlier events wait for their retry.
        store.enqueueKvlEvent("evt_" + std::to_string(pass), "{}");
        // Pass 1 tries four rows: evt_a, evt_b, evt_c and evt_1. Later passes try just the new
        // one, as the others wait at least 30 s; the counts below rely on the loop taking less
        // than that.
        ASSERT_EQ(writer.flush(), 0) << pass;
    }
    EXPECT_EQ(warnings(), 1) << log();
    EXPECT_NE(log().find("WARN kvl event flush failed for 4 of 4 events, kept pending, first event_id=evt_a "
                         "error=append_command failed: backend down at "),
              std::string::npos)
        << log();
    // Three first events and 100 from the loop, each tried once, give 103 attempts. The min() is 1
    // only if no row has an empty error.
    EXPECT_EQ(queryText(store.db, "SELECT count(*) || '|' || sum(attempt_count) || '|' || min(last_error != '') "
                                  "FROM kvl_sync_queue WHERE status='pending'"),
              "103|103|1");
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 103);

    // An hour after the warning the same error is warned of again, with the events failed since.
    store.setState("kvl.flush_failure.warned_at", "2025-03-01T08:00:00Z");
    store.enqueueKvlEvent("evt_hour", "{}");
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(warnings(), 2) << log();
    // The 99 are the single failures of passes 2 to 100, which were counted but not logged. The
    // new failure is reported separately as 1 of 1.
    EXPECT_NE(log().find("WARN kvl event flush failed for 1 of 1 events, kept pending (99 more failed since the "
                         "last warning), first event_id=evt_hour error=append_command failed: backend down at "),
              std::string::npos)
        << log();
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'"), 104);
}

// Within the hour a new error is warned of at once, and so is the first failure after the backend
// delivered again: the operator hears of each outage and of each new cause.
TEST_F(CommandTransportTest, ANewErrorOrAFailureAfterADeliveryIsWarnedOfAtOnce) {
    const std::string quota = "echo quota exceeded; exit 5";
    const std::string full = "echo disk full; exit 5";
    // Just the latest error is remembered: quota warns again in step 5 because full came between.
    // Step 6 delivers, which ends the outage, so step 7 warns although its error is the same as in
    // step 5.
    const struct {
        std::string command;
        bool warned;
    } steps[] = {
        {quota, true}, {quota, false}, {full, true}, {full, false}, {quota, true},
        {"true", false}, {quota, true}, {quota, false},
    };
    int expected = 0;
    int step = 0;
    for (const auto& s : steps) {
        ++step;
        config.kvl.append_command = s.command;
        const std::string id = "evt_step" + std::to_string(step);
        store.enqueueKvlEvent(id, "{}");
        // Rows that failed in earlier steps are not due for 30 s, so each flush handles the event
        // of its own step alone.
        EXPECT_EQ(writer.flush(), s.command == "true" ? 1 : 0) << step;
        expected += s.warned ? 1 : 0;
        EXPECT_EQ(warnings(), expected) << "step " << step << ": " << s.command << "\n" << log();
        EXPECT_EQ(row("status", id), s.command == "true" ? "sent" : "pending") << step;
    }
    EXPECT_NE(log().find("first event_id=evt_step3 error=append_command failed: disk full\n"), std::string::npos)
        << log();
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'"), 7);
}

TEST_F(CommandTransportTest, EmptyCommandFailsTheDeliveryInsteadOfMarkingItSent) {
    // Blanks only run nothing either, so they count as empty.
    for (const std::string command : {"", "   ", " \t\n "}) {
        store.enqueueKvlEvent("evt_e", "{}");
        // From the second round on the row exists and the enqueue above is ignored, so its
        // attempts and retry time are reset by hand.
        execSql(store.db, "UPDATE kvl_sync_queue SET attempt_count=0, next_attempt_at=''");
        config.kvl.append_command = command;
        EXPECT_EQ(writer.flush(), 0);
        EXPECT_EQ(row("status || '|' || attempt_count || '|' || last_error", "evt_e"),
                  "pending|1|kvl.append_command is empty")
            << "[" << command << "]";
        EXPECT_TRUE(namesIn(dir.file("tmp")).empty());
    }
}

TEST_F(CommandTransportTest, StuckCommandIsAFailedDeliveryAtTheLimit) {
    // One backend never ends, one leaves a detached helper holding the output open.
    QueueingKvlHistoryWriter quick(&config, &store, 1);
    const std::string helperPid = dir.file("helper.pid");
    // In the second command setsid puts the helper in a session of its own and the outer shell
    // exits with 0 at once. That exit status is not enough while the output is still held open.
    // exec keeps the process id, so the number written to the file is that of the sleep itself.
    const std::string commands[] = {
        "sleep 60",
        "setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh '" + helperPid + "' & exit 0",
    };
    for (const std::string& command : commands) {
        execSql(store.db, "DELETE FROM kvl_sync_queue");
        store.enqueueKvlEvent("evt_s", "{}");
        store.enqueueKvlEvent("evt_next", "{}");
        config.kvl.append_command = command;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(quick.flush(), 0);
        // Two rows at one second each need about 2 s. The bound of 8 s leaves room for a slow
        // machine and is still far below the 60 s sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << command;
        // Both rows were tried (the flush went on after the first time-out) and will be retried.
        for (const char* id : {"evt_s", "evt_next"}) {
            EXPECT_EQ(row("status || '|' || attempt_count || '|' || last_error", id),
                      "pending|1|append_command failed: timed out after 1 s")
                << command;
        }
        EXPECT_TRUE(namesIn(dir.file("tmp")).empty());
    }
    std::string pid = kelvo_test::readText(helperPid);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    const std::string stat = kelvo_test::readText("/proc/" + pid + "/stat");
    // No stat text means the process is gone. In /proc the state letter follows the name in
    // parentheses, and Z marks a process that has ended but has not been collected by its parent
    // yet.
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "helper " << pid << " survived";
    EXPECT_NE(log().find("error=append_command failed: timed out after 1 s"), std::string::npos);
}

TEST_F(CommandTransportTest, FailingOutputIsRedactedInTheQueueAndTheLog) {
    const struct {
        std::string output;
        std::string shown;
    } cases[] = {
        {"auth failed password=hunter2 for db", "auth failed password=[redacted] for db"},
        {"curl --token abc123 refused", "curl --token [redacted] refused"},
        {"first line\napi_key=K1 second", "first line\napi_key=[redacted] second"},
        {"plain failure", "plain failure"},
    };
    for (const auto& c : cases) {
        execSql(store.db, "DELETE FROM kvl_sync_queue");
        store.enqueueKvlEvent("evt_r", "{}");
        // The output goes through a file so that its text needs no shell quoting.
        const std::string outputFile = dir.write("output.txt", c.output);
        config.kvl.append_command = "cat '" + outputFile + "'; exit 4";
        // Each case gets a new log, removed at the end of the round, so a match can't come from an
        // earlier case. The error texts differ as well, so each one is warned of at once.
        setLogFile(dir.file("redaction.log"));
        EXPECT_EQ(writer.flush(), 0);
        EXPECT_EQ(row("last_error", "evt_r"), "append_command failed: " + c.shown) << c.output;
        const std::string logged = kelvo_test::readText(dir.file("redaction.log"));
        EXPECT_NE(logged.find("error=append_command failed: " + c.shown), std::string::npos) << logged;
        for (const char* secret : {"hunter2", "abc123", "K1"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        }
        std::filesystem::remove(dir.file("redaction.log"));
    }
}

TEST_F(CommandTransportTest, AFailureMessageKeepsOnlyTheStartOfAHugeOutput) {
    store.enqueueKvlEvent("evt_h", "{}");
    // The argument is 8 << 20, which is 8388608; of the output, 64 << 10 = 65536 characters are
    // kept after the prefix. This bounds the size of the row however much a command prints.
    config.kvl.append_command = kelvo_test::FakeTools::largeOutputLine(8 << 20) + "; exit 4";
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(row("last_error", "evt_h"), "append_command failed: " + std::string(64 << 10, 'x'));
}

TEST_F(CommandTransportTest, MissingTemporaryDirectoryFailsTheDelivery) {
    // The command itself would succeed, so the failure has to come from creating the event file.
    // It is still recorded as an attempt on the row, not thrown out of flush.
    env.set("TMPDIR", dir.file("no-such-dir"));
    store.enqueueKvlEvent("evt_t", "{}");
    config.kvl.append_command = "true";
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(row("status || '|' || attempt_count", "evt_t"), "pending|1");
}

}  // namespace
}  // namespace kelvo_monitoring
