#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "foundation/logger.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::execSql;
using kelvo_store_test::queryColumn;
using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;
using nlohmann::json;

CheckResult result(const std::string& type, const std::string& name, double value,
                   const std::string& createdAt, std::map<std::string, std::string> labels = {}) {
    CheckResult r(type, name, "system", Severity::Warning, "Title", "message " + name, value, "%",
                  std::move(labels));
    r.created_at = createdAt;
    return r;
}

class CheckResultsTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};

    // Bulk rows without one commit each.
    void addCheckResults(int count, int messageBytes) {
        store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count) +
                   ") INSERT INTO check_results (check_type, check_name, target, state, level, "
                   "message, value, created_at) SELECT 'cpu', 'cpu', 'system', 'ok', 'info', "
                   "printf('%0" + std::to_string(messageBytes) +
                   "d', i), i, '2025-03-01T08:00:00Z' FROM n");
    }
    void addJournalRows(int count) {
        store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count) +
                   ") INSERT INTO agent_journal (category, action, status, created_at) "
                   "SELECT 'bulk', 'a', 'ok', '2025-03-01T08:00:00Z' FROM n");
    }
    long long count(const std::string& table) {
        return queryInt(store.db, "SELECT count(*) FROM " + table);
    }
};

TEST_F(CheckResultsTest, RowsMapBackWithoutTitleAndUnit) {
    store.insertCheckResult(result("disk", "/", 91.5, "2025-03-01T08:00:00Z", {{"mount", "/"}}));
    const std::vector<CheckResult> listed = store.listCheckResults(10, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].check_type, "disk");
    EXPECT_TRUE(listed[0].problem);
    EXPECT_EQ(listed[0].level, Severity::Warning);
    EXPECT_EQ(listed[0].value, 91.5);
    EXPECT_EQ(listed[0].title, "");
    EXPECT_EQ(listed[0].unit, "");
    EXPECT_EQ(listed[0].created_at, "2025-03-01T08:00:00Z");
    EXPECT_EQ(listed[0].labels, (std::map<std::string, std::string>{{"mount", "/"}}));
    EXPECT_EQ(queryText(store.db, "SELECT state || '|' || level || '|' || labels FROM check_results"),
              "failed|warning|{\"mount\":\"/\"}");
}

TEST_F(CheckResultsTest, LabelTextsAreWrittenAsJsonAndReadBackTolerantly) {
    struct Case {
        const char* stored;
        std::map<std::string, std::string> labels;
    };
    const Case cases[] = {
        {"[1,2]", {}},
        {"not json", {}},
        {"{\"n\":3,\"b\":true,\"o\":{\"x\":1},\"s\":\"t\"}",
         {{"b", "true"}, {"n", "3"}, {"o", "{\"x\":1}"}, {"s", "t"}}},
    };
    for (const Case& c : cases) {
        execSql(store.db, "DELETE FROM check_results");
        store.insertCheckResult(result("cpu", "cpu", 1, "2025-03-01T08:00:00Z"));
        Statement update(store.db, "UPDATE check_results SET labels=?");
        update.bindText(1, c.stored);
        update.run();
        const std::vector<CheckResult> listed = store.listCheckResults(10, "cpu");
        ASSERT_EQ(listed.size(), 1u) << c.stored;
        EXPECT_EQ(listed[0].labels, c.labels) << c.stored;
    }

    // Tool output with invalid UTF-8 never fails the insert; the bad bytes are replaced.
    execSql(store.db, "DELETE FROM check_results");
    store.insertCheckResult(
        result("process", "p", 1, "2025-03-01T08:00:00Z", {{"cmd", "bad\xff\xfe byte"}, {"u", "é"}}));
    EXPECT_EQ(queryText(store.db, "SELECT labels FROM check_results"),
              "{\"cmd\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD byte\",\"u\":\"é\"}");
}

TEST_F(CheckResultsTest, ListingOrderFilterAndAggregates) {
    store.insertCheckResult(result("disk", "/", 10, "2025-03-01T08:00:00Z"));
    store.insertCheckResult(result("cpu", "cpu", 50, "2025-03-01T08:00:00Z"));
    store.insertCheckResult(result("disk", "/home", 30, "2025-03-01T08:00:00Z"));
    store.insertCheckResult(result("disk", "/", 20, "2025-03-01T08:05:00Z"));
    store.insertCheckResult(result("disk", "/", 90, "2025-03-01T07:00:00Z"));

    std::vector<std::string> order;
    for (const CheckResult& r : store.listCheckResults(10, "disk")) {
        order.push_back(r.check_name + "@" + r.created_at);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/@2025-03-01T08:05:00Z", "/home@2025-03-01T08:00:00Z",
                                               "/@2025-03-01T08:00:00Z", "/@2025-03-01T07:00:00Z"}));
    EXPECT_EQ(store.listCheckResults(10, "").size(), 5u);
    EXPECT_EQ(store.listCheckResults(2, "").size(), 2u);

    EXPECT_EQ(store.averageCheckValueSince("disk", "/", "2025-03-01T08:00:00Z"), 15.0);
    EXPECT_EQ(store.maxCheckValueSince("disk", "/", "2025-03-01T08:00:00Z"), 20.0);
    EXPECT_EQ(store.maxCheckValueSince("disk", "/", "2025-03-01T06:00:00Z"), 90.0);
    EXPECT_FALSE(store.averageCheckValueSince("disk", "/", "2025-03-01T09:00:00Z"));
    EXPECT_FALSE(store.maxCheckValueSince("ram", "ram", ""));
}

TEST_F(CheckResultsTest, SizeCountsTheDatabaseAndItsWalAndShmFiles) {
    const std::string base = store.path.string();
    auto sizeOf = [](const std::string& p) {
        std::error_code error;
        return std::filesystem::is_regular_file(p, error) ? std::filesystem::file_size(p) : 0;
    };
    EXPECT_EQ(store.databaseSizeBytes(), sizeOf(base) + sizeOf(base + "-wal") + sizeOf(base + "-shm"));
    StateStore missing;
    missing.path = dir.file("nothing-here.db");
    EXPECT_EQ(missing.databaseSizeBytes(), 0u);
}

TEST_F(CheckResultsTest, NoCapOnlyPrunesResolvedIncidents) {
    for (int i = 0; i < 3; ++i) {
        Incident incident;
        incident.id = "inc_" + std::to_string(i);
        incident.status = IncidentStatus::Resolved;
        incident.last_seen_at = "2025-03-01T08:0" + std::to_string(i) + ":00Z";
        store.insertIncident(incident);
        store.addIncidentEvent({"evt_" + std::to_string(i), incident.id, "incident_resolved",
                                incident.last_seen_at, "{}"});
    }
    addCheckResults(12000, 10);
    store.maintain(1, 0);
    EXPECT_EQ(count("incidents"), 1);
    EXPECT_EQ(count("incident_events"), 3);  // orphans stay until a pass over the cap
    EXPECT_EQ(count("check_results"), 12000);
}

TEST_F(CheckResultsTest, SizeExactlyAtTheCapIsLeftAlone) {
    store.enqueueKvlEvent("evt_sent", "{}");
    store.markKvlEventSent("evt_sent");
    const std::uint64_t size = store.databaseSizeBytes();
    store.maintain(10, size);
    EXPECT_EQ(count("kvl_sync_queue"), 1);
    store.maintain(10, store.databaseSizeBytes() - 1);
    EXPECT_EQ(count("kvl_sync_queue"), 0);
}

TEST_F(CheckResultsTest, BothStagesOverATinyCapKeepWhatMustStay) {
    addCheckResults(12000, 10);
    addJournalRows(12000);
    store.enqueueNotification("alert", "{}");
    store.enqueueNotification("alert", "{}");
    store.markNotificationSent(1);
    store.enqueueKvlEvent("evt_pending", "{}");
    store.enqueueKvlEvent("evt_sent", "{}");
    store.markKvlEventSent("evt_sent");
    store.setState("kept", "yes");
    Incident open;
    open.id = "inc_open";
    store.insertIncident(open);
    store.addIncidentEvent({"evt_orphan", "inc_gone", "check_failed", "2025-03-01T08:00:00Z", "{}"});
    store.addIncidentEvent({"evt_kept", "inc_open", "incident_created", "2025-03-01T08:00:00Z", "{}"});

    store.maintain(10, 1);
    EXPECT_EQ(count("check_results"), 1000);
    EXPECT_EQ(queryInt(store.db, "SELECT min(value) FROM check_results"), 11001);
    EXPECT_EQ(count("agent_journal"), 1000);
    EXPECT_EQ(queryText(store.db, "SELECT group_concat(status) FROM notification_queue"), "pending");
    EXPECT_EQ(queryText(store.db, "SELECT group_concat(event_id) FROM kvl_sync_queue"), "evt_pending");
    EXPECT_EQ(queryText(store.db, "SELECT group_concat(event_id) FROM incident_events"), "evt_kept");
    EXPECT_EQ(store.getState("kept", ""), "yes");
    EXPECT_TRUE(store.findIncident("inc_open"));
}

TEST_F(CheckResultsTest, FirstStageThatFitsTheCapStopsThere) {
    // Sizes after the same checkpoint, VACUUM and checkpoint that end a stage, with 10000 rows (a file of
    // its own) and with 12000; the cap lies between them.
    std::uint64_t compacted = 0;
    {
        StateStore probe(dir.file("probe.db"));
        probe.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                   "10000) INSERT INTO check_results (check_type, check_name, target, state, "
                   "level, message, value, created_at) SELECT 'cpu', 'cpu', 'system', 'ok', "
                   "'info', printf('%0200d', i), i, '2025-03-01T08:00:00Z' FROM n");
        probe.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        probe.exec("VACUUM");
        probe.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        compacted = probe.databaseSizeBytes();
    }
    addCheckResults(12000, 200);
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    store.exec("VACUUM");
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t full = store.databaseSizeBytes();
    const std::uint64_t cap = (compacted + full) / 2;
    ASSERT_GT(full, cap);
    store.maintain(10, cap);
    EXPECT_EQ(count("check_results"), 10000);
    EXPECT_EQ(queryInt(store.db, "SELECT min(value) FROM check_results"), 2001);
    EXPECT_LE(store.databaseSizeBytes(), cap);
}

TEST_F(CheckResultsTest, RebuiltCopyInTheWalDoesNotPushTheFirstStageIntoTheSecond) {
    // 20000 results of about 500 bytes; 10000 of them fit the cap, all of them do not, and the
    // rebuilt file together with its copy in the "-wal" file would not either.
    addCheckResults(20000, 500);
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t full = store.databaseSizeBytes();
    const std::uint64_t cap = full * 3 / 4;
    store.maintain(10, cap);
    EXPECT_EQ(count("check_results"), 10000);
    EXPECT_LE(store.databaseSizeBytes(), cap);
    EXPECT_LT(store.databaseSizeBytes(), full * 2 / 3);
    EXPECT_EQ(std::filesystem::file_size(dir.file("agent.db") + "-wal"), 0u);
}

// SQL texts that the connection runs, as SQLite reports them.
int recordStatement(unsigned, void* context, void*, void* sql) {
    static_cast<std::vector<std::string>*>(context)->push_back(static_cast<const char*>(sql));
    return 0;
}

TEST_F(CheckResultsTest, NothingToDeleteMeansNoRebuild) {
    // Over the cap with rows retention never deletes (pending history events), on every pass.
    store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO kvl_sync_queue (event_id, payload, created_at) SELECT 'evt_' || i, "
               "printf('%0500d', i), '2025-03-01T08:00:00Z' FROM n");
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t size = store.databaseSizeBytes();
    std::vector<std::string> ran;
    sqlite3_trace_v2(store.db, SQLITE_TRACE_STMT, recordStatement, &ran);
    store.maintain(10, size / 2);
    store.maintain(10, size / 2);
    sqlite3_trace_v2(store.db, 0, nullptr, nullptr);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "VACUUM"), 0);
    EXPECT_EQ(count("kvl_sync_queue"), 3000);

    // Once a delete frees pages, the stage rebuilds the file.
    addCheckResults(12000, 10);
    ran.clear();
    sqlite3_trace_v2(store.db, SQLITE_TRACE_STMT, recordStatement, &ran);
    store.maintain(10, size / 2);
    sqlite3_trace_v2(store.db, 0, nullptr, nullptr);
    EXPECT_GE(std::count(ran.begin(), ran.end(), "VACUUM"), 1);
}

TEST_F(CheckResultsTest, PassThatFreesLittleIsNotRebuilt) {
    // Over the cap with kept rows (pending history events) and a few check results beyond the
    // 1000 that the second stage keeps, as on every pass of a full database; then with a tenth of
    // the file in check results that go.
    store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO kvl_sync_queue (event_id, payload, created_at) SELECT 'evt_' || i, "
               "printf('%0500d', i), '2025-03-01T08:00:00Z' FROM n");
    addCheckResults(1000, 100);
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t cap = store.databaseSizeBytes() / 2;
    struct Case {
        int added;  // check results of 100 bytes added before the pass
        long long rebuilds;
    };
    for (const Case& c : {Case{20, 0}, Case{60, 0}, Case{2500, 1}}) {
        addCheckResults(c.added, 100);
        std::vector<std::string> ran;
        sqlite3_trace_v2(store.db, SQLITE_TRACE_STMT, recordStatement, &ran);
        store.maintain(10, cap);
        sqlite3_trace_v2(store.db, 0, nullptr, nullptr);
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "VACUUM"), c.rebuilds) << c.added;
        EXPECT_EQ(count("check_results"), 1000) << c.added;
        EXPECT_EQ(count("kvl_sync_queue"), 3000) << c.added;
    }
}

TEST_F(CheckResultsTest, ValuesThatAreNotFiniteAreStoredAsZero) {
    const double cases[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (double value : cases) {
        ASSERT_NO_THROW(store.insertCheckResult(result("cpu", "cpu", value, "2025-03-01T08:00:00Z")))
            << value;
    }
    EXPECT_EQ(count("check_results"), 3);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results WHERE value=0"), 3);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results WHERE message='message cpu'"), 3);
}

// Lasting incidents on disks, refreshed by the engine pass after pass, and the database cap.
class SizeCapTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config = defaultConfig();

    void SetUp() override { setLogFile(dir.file("agent.log")); }
    void TearDown() override { setLogFile(""); }
    long long count(const std::string& table) { return queryInt(store.db, "SELECT count(*) FROM " + table); }

    static CheckResult diskWarning(const std::string& mount = "/") {
        return CheckResult("disk", mount, mount, Severity::Warning, "Disk usage high on " + mount,
                           "disk " + mount + " is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", mount}});
    }
    // The retention pass as the run loop calls it, `deliver` the flush of the pass's history.
    void retain(const std::function<void()>& deliver = {}) {
        store.maintain(static_cast<std::int32_t>(config.storage.max_local_incidents), config.storage.max_local_bytes,
                       config.telegram.alert_group_window_sec, config.kvl.queue_only, deliver);
    }
    // `passes` passes of the checks of `results`, `perRetention` of them (one transaction) before
    // each retention pass, after which `afterRetention` looks. The history is handed on by
    // `deliver` (none: queue-only, or a transport that delivers nothing yet). Returns how many
    // retention passes left the files above the cap.
    int runPasses(IncidentEngine& engine, int passes, int perRetention, const std::vector<CheckResult>& results,
                  const std::function<void()>& deliver = {}, const std::function<void()>& afterRetention = {}) {
        int above = 0;
        for (int done = 0; done < passes;) {
            {
                StoreTransaction transaction(store);
                for (int i = 0; i < perRetention && done < passes; ++i, ++done) {
                    for (const CheckResult& r : results) engine.processCheckResultAll(r);
                }
                transaction.commit();
            }
            retain(deliver);
            if (store.databaseSizeBytes() > config.storage.max_local_bytes) ++above;
            if (afterRetention) afterRetention();
        }
        return above;
    }
    int runPasses(IncidentEngine& engine, int passes, int perRetention) {
        return runPasses(engine, passes, perRetention, {diskWarning()});
    }
    std::vector<std::string> logLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(kelvo_test::readText(dir.file("agent.log")));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    // The repeat counts of the incident's refresh events that are kept, lowest first.
    std::vector<long long> keptRefreshes(const std::string& incidentId) {
        std::vector<long long> counts;
        for (const std::string& text :
             queryColumn(store.db, "SELECT json_extract(payload, '$.repeat_count') FROM incident_events WHERE "
                                   "incident_id='" + incidentId + "' AND type='check_failed' ORDER BY 1")) {
            counts.push_back(std::stoll(text));
        }
        return counts;
    }
    // What the trims dropped since the last journal row (retention keeps it until the hour is up).
    json unreported() {
        const std::string text = store.getState("storage.cap.trim_unreported", "");
        return text.empty() ? json::object() : json::parse(text);
    }
    // A figure of the trims: those journalled and those since the last journal row.
    long long trimmedInAll(const std::string& field) {
        long long total = unreported().value(field, 0LL);
        for (const JournalEntry& entry : store.listJournal(1000, "storage")) {
            total += json::parse(entry.details).at(field).get<long long>();
        }
        return total;
    }
    // Lets the hour of an hourly notice pass.
    void anHourLater(const std::string& key) { store.setState(key, utcTextFromNow(-3600)); }
};

// One lasting incident: created, acknowledged once and refreshed pass after pass, each refresh an
// incident event and a history event of about 700 and 850 bytes, so that a cap of 600 KiB is passed
// after about 200 passes and trimmed again and again: the state a month of passes reaches at the
// 10 MB default. What stays (the empty database, the 1000 newest check results with their index,
// the newest 100 refreshes and the "-shm" file) needs about 420 KB, under the low mark. Five passes
// to a retention pass.
constexpr std::uint64_t kSmallCap = 600 * 1024;
constexpr int kPassesPerRetention = 5;

TEST_F(SizeCapTest, LastingIncidentWithQueuedHistoryStaysWithinTheCap) {
    ASSERT_TRUE(config.kvl.queue_only);
    config.storage.max_local_bytes = kSmallCap;
    const std::uint64_t lowMark = kSmallCap * 8 / 10;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);
    engine.changeIncidentStatus(incident->id, IncidentStatus::Acknowledged, "operator");

    // Every pass that trims trims down to the low mark, so that trims are seldom.
    constexpr int kPasses = 1200;
    long long trims = 0;
    int retentions = 0;
    const auto lookAfterRetention = [&] {
        ++retentions;
        const long long now = trimmedInAll("trims");
        if (now != trims) {
            EXPECT_LE(store.storedBytes(), lowMark) << "retention pass " << retentions;
        }
        trims = now;
    };
    // The hour of the trims' journal row passes half-way.
    EXPECT_EQ(runPasses(engine, kPasses / 2, kPassesPerRetention, {diskWarning()}, {}, lookAfterRetention), 0);
    ASSERT_EQ(store.listJournal(1000, "storage").size(), 1u);
    const json waiting = unreported();
    ASSERT_GT(waiting.value("trims", 0), 0);
    anHourLater("storage.cap.trim_warned_at");
    EXPECT_EQ(runPasses(engine, kPasses / 2, kPassesPerRetention, {diskWarning()}, {}, lookAfterRetention), 0);
    EXPECT_GE(trims, 6);
    EXPECT_LT(trims, retentions / 4);

    // The incident keeps its creation and status events and at least its newest 100 refreshes.
    EXPECT_EQ(queryText(store.db, "SELECT group_concat(type) FROM (SELECT type FROM incident_events WHERE "
                                  "type!='check_failed' ORDER BY rowid)"),
              "incident_created,incident_acknowledged");
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_GE(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kPasses);
    EXPECT_EQ(kept.front(), kPasses - static_cast<long long>(kept.size()) + 1);
    EXPECT_LT(kept.size(), 300u);

    // What went is the oldest refresh events of the history; the other kinds and the newest stay.
    const long long queued = kPasses + 2;
    const long long pending = count("kvl_sync_queue");
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE json_extract(payload, '$.type') "
                                 "IN ('incident_created', 'incident_acknowledged')"),
              2);
    EXPECT_EQ(queryInt(store.db, "SELECT max(json_extract(payload, '$.payload.repeat_count')) - "
                                 "min(json_extract(payload, '$.payload.repeat_count')) + 1 FROM kvl_sync_queue "
                                 "WHERE json_extract(payload, '$.type')='check_failed'"),
              pending - 2);
    EXPECT_EQ(queryInt(store.db, "SELECT max(json_extract(payload, '$.payload.repeat_count')) FROM kvl_sync_queue"),
              kPasses);
    const long long dropped = queued - pending;
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(store.historyDroppedForCap(), dropped);
    EXPECT_EQ(trimmedInAll("history_events"), dropped);

    // A journal row and a Warn in the hour, each with what went since the one before.
    const std::vector<JournalEntry> rows = store.listJournal(1000, "storage");
    ASSERT_EQ(rows.size(), 2u);
    const json second = json::parse(rows[0].details);
    // Journalled by the first retention pass after the hour, with or without a trim of its own.
    EXPECT_EQ(second.at("trims"), waiting.at("trims"));
    EXPECT_EQ(second.at("history_events"), waiting.at("history_events"));
    EXPECT_EQ(second.at("history_events_oldest"), waiting.at("history_events_oldest"));
    for (const JournalEntry& entry : rows) {
        EXPECT_EQ(entry.action, "retention_trim");
        EXPECT_EQ(entry.status, "dropped");
        const json details = json::parse(entry.details);
        EXPECT_EQ(entry.message, "database above its cap of " + std::to_string(kSmallCap) + " bytes: dropped " +
                                     std::to_string(details.at("incident_events").get<long long>()) +
                                     " refresh events of incidents and " +
                                     std::to_string(details.at("history_events").get<long long>()) +
                                     " pending history events");
        EXPECT_EQ(details.at("cap_bytes"), kSmallCap);
        EXPECT_EQ(details.at("low_mark_bytes"), lowMark);
        // The first trims may take old refresh events of the incident alone.
        EXPECT_GT(details.at("incident_events").get<long long>() + details.at("history_events").get<long long>(), 0);
        EXPECT_LE(details.at("history_events_oldest").get<std::string>(),
                  details.at("history_events_newest").get<std::string>());
    }
    const std::vector<std::string> warned = logLines("WARN database above its cap of " + std::to_string(kSmallCap) + " bytes: dropped ");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[1].find(rows[0].message + "; "), std::string::npos) << warned[1];
    EXPECT_TRUE(store.getState(kHistoryHoldsCapSinceKey, "").empty());
    EXPECT_EQ(store.capFloorNotice(), "");
}

TEST_F(SizeCapTest, LastingIncidentWithATransportKeepsEveryPendingEvent) {
    // A transport that cannot deliver yet (a file stands where its directory must be): every
    // history event stays pending and holds the database above its cap.
    config.storage.max_local_bytes = kSmallCap;
    config.kvl.queue_only = false;
    config.kvl.transport = "spool";
    config.kvl.export_dir = dir.write("blocker", "x") + "/spool";
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);
    const auto deliver = [&history] { history.flush(); };

    // Past the cap, every retention pass trims the refreshes beyond the newest 100, whatever the
    // trims before it reached.
    constexpr int kPasses = 400;
    long long largestKept = 0;
    runPasses(engine, kPasses, kPassesPerRetention, {diskWarning()}, deliver, [&] {
        if (store.databaseSizeBytes() > kSmallCap) {
            largestKept = std::max<long long>(largestKept, static_cast<long long>(keptRefreshes(incident->id).size()));
        }
    });
    EXPECT_GT(store.databaseSizeBytes(), kSmallCap);
    EXPECT_LE(largestKept, 100);
    EXPECT_EQ(count("kvl_sync_queue"), kPasses + 1);
    EXPECT_EQ(store.historyDroppedForCap(), 0);
    EXPECT_EQ(trimmedInAll("history_events"), 0);
    EXPECT_GT(trimmedInAll("incident_events"), 0);
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kPasses);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='incident_created'"), 1);
    const std::string since = store.getState(kHistoryHoldsCapSinceKey, "");
    EXPECT_FALSE(since.empty());
    EXPECT_EQ(store.capFloorNotice(), "");
    const std::vector<std::string> warned = logLines("WARN undelivered history holds the database above its cap");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("undelivered history holds the database above its cap of " + std::to_string(kSmallCap) + " bytes: "),
              std::string::npos)
        << warned[0];
    EXPECT_NE(warned[0].find(" history events pending, "), std::string::npos) << warned[0];

    // An hour later it is said again; once the history is delivered the record goes and the
    // files come within the cap.
    anHourLater("storage.cap.history_holds_warned_at");
    runPasses(engine, 1, 1, {diskWarning()}, deliver);
    EXPECT_EQ(logLines("WARN undelivered history holds the database above its cap").size(), 2u);
    EXPECT_EQ(store.getState(kHistoryHoldsCapSinceKey, ""), since);
    config.kvl.export_dir = dir.file("spool");
    config.kvl.max_batch = 1000;
    store.exec("UPDATE kvl_sync_queue SET next_attempt_at=''");
    retain(deliver);
    EXPECT_EQ(store.getState(kHistoryHoldsCapSinceKey, "x"), "");
    retain();
    EXPECT_LE(store.databaseSizeBytes(), kSmallCap);
    EXPECT_EQ(static_cast<long long>(std::distance(std::filesystem::directory_iterator(config.kvl.export_dir),
                                                   std::filesystem::directory_iterator())),
              kPasses + 2);
}

TEST_F(SizeCapTest, LastingIncidentWithACommandTransportDeliveringDropsNothingPending) {
    // The operator's append command delivers every event, flushed after each retention pass as
    // the run loop does: the cap holds with the delivered rows gone, and nothing pending is dropped.
    // The incident's own refresh events pass the cap.
    config.storage.max_local_bytes = kSmallCap;
    config.kvl.queue_only = false;
    config.kvl.transport = "command";
    config.kvl.max_batch = 1000;
    const std::string delivered = dir.file("delivered.txt");
    config.kvl.append_command = "echo \"$KELVO_KVL_EVENT_ID\" >> '" + delivered + "'";
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);

    constexpr int kPasses = 600;
    EXPECT_EQ(runPasses(engine, kPasses, kPassesPerRetention, {diskWarning()}, [&history] { history.flush(); }), 0);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'"), 0);
    EXPECT_EQ(store.historyDroppedForCap(), 0);
    EXPECT_EQ(trimmedInAll("history_events"), 0);
    EXPECT_GT(trimmedInAll("incident_events"), 0);
    // Every event reached the command once: the creation and each refresh.
    std::istringstream lines(kelvo_test::readText(delivered));
    std::set<std::string> ids;
    long long deliveries = 0;
    for (std::string line; std::getline(lines, line); ++deliveries) ids.insert(line);
    EXPECT_EQ(deliveries, kPasses + 1);
    EXPECT_EQ(static_cast<long long>(ids.size()), kPasses + 1);
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_GE(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kPasses);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='incident_created'"), 1);
    EXPECT_TRUE(store.getState(kHistoryHoldsCapSinceKey, "").empty());
}

TEST_F(SizeCapTest, RefreshesOfResolvedIncidentsThatAreKeptAreTrimmedToo) {
    // A hundred and fifty refreshes of an incident, then it resolves; a second incident lasts.
    // Past the cap both keep their newest 100 refreshes.
    config.storage.max_local_bytes = kSmallCap;
    config.kvl.queue_only = false;
    config.kvl.transport = "spool";
    config.kvl.export_dir = dir.file("spool");
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> first = engine.processCheckResult(diskWarning("/data"));
    ASSERT_TRUE(first);
    runPasses(engine, 150, 50, {diskWarning("/data")});
    engine.changeIncidentStatus(first->id, IncidentStatus::Resolved, "operator");
    const std::optional<Incident> second = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(second);
    runPasses(engine, 300, kPassesPerRetention, {diskWarning()}, [&history] { history.flush(); });
    ASSERT_TRUE(store.findIncident(first->id));
    EXPECT_EQ(keptRefreshes(first->id).size(), 100u);
    EXPECT_EQ(keptRefreshes(first->id).back(), 150);
    EXPECT_GE(keptRefreshes(second->id).size(), 100u);
}

// Twenty-one lasting incidents at a pass a second, queue-only history: a retention pass after every
// pass, as the service runs. Their refreshes and history pass a cap of 4 MiB within two minutes; the
// ten minutes that this shortens are the size cap benchmark's.
constexpr int kLastingIncidents = 21;
constexpr int kPassesOfManyIncidents = 200;

std::vector<CheckResult> lastingDisks() {
    std::vector<CheckResult> results;
    for (int i = 0; i < kLastingIncidents; ++i) {
        CheckResult r = CheckResult("disk", "/srv/" + std::to_string(i), "/srv/" + std::to_string(i),
                                    Severity::Warning, "Disk usage high", "disk is 91.4% full (warning at 90%)",
                                    91.4, "%", {{"mount", "/srv/" + std::to_string(i)}});
        results.push_back(r);
    }
    return results;
}

TEST_F(SizeCapTest, ManyLastingIncidentsStayWithinTheCapPassAfterPass) {
    ASSERT_TRUE(config.kvl.queue_only);
    config.storage.max_local_bytes = 4 * 1024 * 1024;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::vector<CheckResult> results = lastingDisks();
    // One pass's rows: what the first pass adds to an empty database, and a page of each table.
    runPasses(engine, 1, 1, results);
    const std::uint64_t onePass = store.storedBytes();

    std::uint64_t largest = 0;
    EXPECT_EQ(runPasses(engine, kPassesOfManyIncidents, 1, results, {},
                        [&] { largest = std::max(largest, store.databaseSizeBytes()); }),
              0)
        << "largest " << largest;
    EXPECT_LE(largest, config.storage.max_local_bytes + onePass);
    EXPECT_GT(store.historyDroppedForCap(), 0);
    EXPECT_EQ(store.capFloorNotice(), "");
    EXPECT_GE(queryInt(store.db, "SELECT min(n) FROM (SELECT count(*) AS n FROM incident_events WHERE "
                                 "type='check_failed' GROUP BY incident_id)"),
              100);
}

TEST_F(SizeCapTest, RefreshesThatMustStayAboveTheCapHoldTheFilesAtTheirFloor) {
    // The newest 100 refreshes of 21 incidents need about 1.5 MB: above a cap of 1 MiB.
    ASSERT_TRUE(config.kvl.queue_only);
    config.storage.max_local_bytes = 1024 * 1024;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::vector<CheckResult> results = lastingDisks();
    runPasses(engine, 1, 1, results);
    const std::uint64_t onePass = store.storedBytes();

    // Once the refreshes beyond the newest 100 go, the files stay at that floor.
    runPasses(engine, 130, 1, results);
    std::uint64_t floor = 0;
    std::uint64_t largest = 0;
    runPasses(engine, kPassesOfManyIncidents - 131, 1, results, {}, [&] {
        if (floor == 0) floor = store.databaseSizeBytes();
        largest = std::max(largest, store.databaseSizeBytes());
    });
    EXPECT_GT(floor, config.storage.max_local_bytes);
    EXPECT_LE(largest, floor + onePass) << "floor " << floor;
    EXPECT_EQ(count("kvl_sync_queue"), 0);
    EXPECT_EQ(queryInt(store.db, "SELECT max(n) FROM (SELECT count(*) AS n FROM incident_events WHERE "
                                 "type='check_failed' GROUP BY incident_id)"),
              100);

    // Said with the sizes, by an hourly Warn and to doctor.
    const std::string notice = store.capFloorNotice();
    const std::string needed = std::to_string(json::parse(store.getState(kCapFloorKey, "")).at("bytes").get<long long>());
    EXPECT_EQ(notice, "the newest refresh events of 21 open incidents need " + needed +
                          " bytes, above the cap of 1048576");
    EXPECT_GT(std::stoull(needed), config.storage.max_local_bytes);
    const std::vector<std::string> warned = logLines("WARN the newest refresh events of 21 open incidents need ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" bytes, above the cap of 1048576"), std::string::npos) << warned[0];
    anHourLater("storage.cap.floor_warned_at");
    runPasses(engine, 1, 1, results);
    EXPECT_EQ(logLines("WARN the newest refresh events of 21 open incidents need ").size(), 2u);

    // The incidents resolved and pruned, the record goes.
    config.storage.max_local_incidents = 1;
    for (const Incident& incident : store.listRecentIncidents(100)) {
        engine.changeIncidentStatus(incident.id, IncidentStatus::Resolved, "operator");
    }
    retain();
    EXPECT_EQ(store.capFloorNotice(), "");
}

TEST_F(SizeCapTest, WhatMustStayBetweenTheLowMarkAndTheCapIsTrimmedToOnEveryPass) {
    // Five lasting incidents at their floor (the newest 100 refreshes each, no history), then a cap
    // that floor lies under but above 80 % of: every trim ends short of the low mark, and each
    // pass's refreshes must still go on the pass that finds the files above the cap.
    ASSERT_TRUE(config.kvl.queue_only);
    config.storage.max_local_bytes = 256 * 1024;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    std::vector<CheckResult> results;
    for (int i = 0; i < 5; ++i) results.push_back(diskWarning("/srv/" + std::to_string(i)));
    const std::uint64_t empty = store.storedBytes();
    runPasses(engine, 1, 1, results);
    const std::uint64_t onePass = store.storedBytes() - empty;
    // The newest 1000 check results and 100 refreshes of each incident.
    runPasses(engine, 200, 1, results);
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t floor = store.databaseSizeBytes();
    config.storage.max_local_bytes = floor * 10 / 9;

    std::uint64_t largest = 0;
    runPasses(engine, 100, 1, results, {}, [&] { largest = std::max(largest, store.databaseSizeBytes()); });
    EXPECT_LE(largest, config.storage.max_local_bytes + onePass) << "floor " << floor;
    EXPECT_EQ(queryInt(store.db, "SELECT max(n) FROM (SELECT count(*) AS n FROM incident_events WHERE "
                                 "type='check_failed' GROUP BY incident_id)"),
              100);
    EXPECT_EQ(store.capFloorNotice(), "");
}

TEST_F(SizeCapTest, NoCapKeepsEverything) {
    config.storage.max_local_bytes = 0;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    runPasses(engine, 300, 50);
    EXPECT_EQ(count("kvl_sync_queue"), 300);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='check_failed'"), 299);
    EXPECT_EQ(store.listJournal(10, "storage").size(), 0u);
}

}  // namespace
}  // namespace kelvo_monitoring
