#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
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

// A lasting incident on one disk, refreshed by the engine pass after pass, and the database cap.
class SizeCapTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config = defaultConfig();

    void SetUp() override { setLogFile(dir.file("agent.log")); }
    void TearDown() override { setLogFile(""); }
    long long count(const std::string& table) { return queryInt(store.db, "SELECT count(*) FROM " + table); }

    static CheckResult diskWarning() {
        return CheckResult("disk", "/", "/", Severity::Warning, "Disk usage high on /",
                           "disk / is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", "/"}});
    }
    // The retention pass as the run loop calls it.
    void retain() {
        store.maintain(static_cast<std::int32_t>(config.storage.max_local_incidents), config.storage.max_local_bytes,
                       config.telegram.alert_group_window_sec, config.kvl.queue_only);
    }
    // `passes` passes of the check, `perRetention` of them (one transaction) before each retention
    // pass. The history is not flushed: queue-only, or a transport that delivers nothing yet.
    // Returns how many retention passes left the files above the cap.
    int runPasses(IncidentEngine& engine, int passes, int perRetention) {
        int above = 0;
        const CheckResult result = diskWarning();
        for (int done = 0; done < passes;) {
            {
                StoreTransaction transaction(store);
                for (int i = 0; i < perRetention && done < passes; ++i, ++done) engine.processCheckResultAll(result);
                transaction.commit();
            }
            retain();
            if (store.databaseSizeBytes() > config.storage.max_local_bytes) ++above;
        }
        return above;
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
};

// Passes of one lasting incident: created, acknowledged once and refreshed pass after pass, each
// refresh an incident event and a history event of about 700 and 850 bytes, so that the 10 MB cap is
// passed after about 5 000 passes and trimmed again and again. A month at the 30 s interval of the
// service's default (86 400 refreshes) with queue-only history; a week at the one-minute interval
// that init writes (10 000) where every event is kept.
constexpr int kMonthOfRefreshes = 86400;
constexpr int kRefreshes = 10000;
constexpr int kPassesPerRetention = 50;

TEST_F(SizeCapTest, LastingIncidentWithQueuedHistoryStaysWithinTheCap) {
    ASSERT_TRUE(config.kvl.queue_only);
    ASSERT_EQ(config.storage.max_local_bytes, 10485760u);
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);
    engine.changeIncidentStatus(incident->id, IncidentStatus::Acknowledged, "operator");

    EXPECT_EQ(runPasses(engine, kMonthOfRefreshes, kPassesPerRetention), 0);

    // The incident keeps its creation and status events and at least its newest 100 refreshes.
    EXPECT_EQ(queryText(store.db, "SELECT group_concat(type) FROM (SELECT type FROM incident_events WHERE "
                                  "type!='check_failed' ORDER BY rowid)"),
              "incident_created,incident_acknowledged");
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_GE(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kMonthOfRefreshes);
    EXPECT_EQ(kept.front(), kMonthOfRefreshes - static_cast<long long>(kept.size()) + 1);
    EXPECT_LT(kept.size(), 3000u);

    // What went is the oldest refresh events of the history; the other kinds and the newest stay.
    const long long queued = kMonthOfRefreshes + 2;
    const long long pending = count("kvl_sync_queue");
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE json_extract(payload, '$.type') "
                                 "IN ('incident_created', 'incident_acknowledged')"),
              2);
    EXPECT_EQ(queryInt(store.db, "SELECT max(json_extract(payload, '$.payload.repeat_count')) - "
                                 "min(json_extract(payload, '$.payload.repeat_count')) + 1 FROM kvl_sync_queue "
                                 "WHERE json_extract(payload, '$.type')='check_failed'"),
              pending - 2);
    EXPECT_EQ(queryInt(store.db, "SELECT max(json_extract(payload, '$.payload.repeat_count')) FROM kvl_sync_queue"),
              kMonthOfRefreshes);
    const long long dropped = queued - pending;
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(store.historyDroppedForCap(), dropped);

    // Every trim is journalled with what it dropped; the Warn came once in the hour.
    long long journalled = 0;
    int historyTrims = 0;
    const std::vector<JournalEntry> trims = store.listJournal(1000, "storage");
    for (const JournalEntry& entry : trims) {
        EXPECT_EQ(entry.action, "retention_trim");
        EXPECT_EQ(entry.status, "dropped");
        const json details = json::parse(entry.details);
        journalled += details.at("history_events").get<long long>();
        if (details.at("history_events") != 0) ++historyTrims;
        EXPECT_EQ(entry.message, "database above its cap of 10485760 bytes: dropped " +
                                     std::to_string(details.at("incident_events").get<long long>()) +
                                     " refresh events of open incidents and " +
                                     std::to_string(details.at("history_events").get<long long>()) +
                                     " pending history events");
        EXPECT_EQ(details.at("cap_bytes"), 10485760);
        EXPECT_EQ(details.at("low_mark_bytes"), 8388608);
        EXPECT_LE(details.at("history_events_oldest").get<std::string>(),
                  details.at("history_events_newest").get<std::string>());
    }
    EXPECT_EQ(journalled, dropped);
    EXPECT_GE(historyTrims, 2);
    EXPECT_GE(trims.size(), 4u);
    EXPECT_EQ(logLines("WARN database above its cap of 10485760 bytes: dropped ").size(), 1u);
    // Trims to the low mark run seldom: one for hundreds of passes.
    EXPECT_LT(trims.size(), static_cast<std::size_t>(kMonthOfRefreshes / 500));
    EXPECT_TRUE(store.getState(kHistoryHoldsCapSinceKey, "").empty());
}

TEST_F(SizeCapTest, LastingIncidentWithATransportKeepsEveryPendingEvent) {
    // A transport that cannot deliver yet (a file stands where its directory must be): every
    // history event stays pending and holds the database above its cap.
    config.kvl.queue_only = false;
    config.kvl.transport = "spool";
    config.kvl.export_dir = dir.write("blocker", "x") + "/spool";
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);

    runPasses(engine, kRefreshes, kPassesPerRetention);
    EXPECT_GT(store.databaseSizeBytes(), config.storage.max_local_bytes);
    EXPECT_EQ(count("kvl_sync_queue"), kRefreshes + 1);
    EXPECT_EQ(store.historyDroppedForCap(), 0);
    for (const JournalEntry& entry : store.listJournal(1000, "storage")) {
        EXPECT_EQ(json::parse(entry.details).at("history_events"), 0) << entry.message;
    }
    // The refreshes beyond the newest 100 go all the same: a trim that falls short of the low mark
    // is tried again an hour later, not on every pass.
    EXPECT_GT(keptRefreshes(incident->id).size(), 1000u);
    const std::size_t trims = store.listJournal(1000, "storage").size();
    EXPECT_LT(trims, 10u);
    store.setState("storage.cap.trim_fell_short_at", utcTextFromNow(-3600));
    retain();
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kRefreshes);
    EXPECT_EQ(store.listJournal(1000, "storage").size(), trims + 1);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='incident_created'"), 1);
    const std::string since = store.getState(kHistoryHoldsCapSinceKey, "");
    EXPECT_FALSE(since.empty());
    const std::vector<std::string> warned = logLines("WARN undelivered history holds the database above its cap");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("undelivered history holds the database above its cap of 10485760 bytes: "),
              std::string::npos)
        << warned[0];
    EXPECT_NE(warned[0].find(" history events pending, "), std::string::npos) << warned[0];

    // An hour later it is said again; once the history is delivered the record goes and the
    // files come within the cap.
    store.setState("storage.cap.history_holds_warned_at", utcTextFromNow(-3600));
    runPasses(engine, 1, 1);
    EXPECT_EQ(logLines("WARN undelivered history holds the database above its cap").size(), 2u);
    EXPECT_EQ(store.getState(kHistoryHoldsCapSinceKey, ""), since);
    config.kvl.export_dir = dir.file("spool");
    config.kvl.max_batch = 1000;
    store.exec("UPDATE kvl_sync_queue SET next_attempt_at=''");
    while (history.flush() > 0) {
    }
    retain();
    EXPECT_LE(store.databaseSizeBytes(), config.storage.max_local_bytes);
    EXPECT_EQ(store.getState(kHistoryHoldsCapSinceKey, "x"), "");
    EXPECT_EQ(static_cast<long long>(std::distance(std::filesystem::directory_iterator(config.kvl.export_dir),
                                                   std::filesystem::directory_iterator())),
              kRefreshes + 2);
}

TEST_F(SizeCapTest, LastingIncidentWithACommandTransportDeliveringDropsNothingPending) {
    // The operator's append command delivers every event, flushed before each retention pass as
    // the run loop does: the cap holds with the delivered rows gone, and nothing pending is dropped.
    // A cap of 4 MiB, which the incident's own refresh events pass within the week.
    config.storage.max_local_bytes = 4 * 1024 * 1024;
    config.kvl.queue_only = false;
    config.kvl.transport = "command";
    config.kvl.max_batch = 1000;
    const std::string delivered = dir.file("delivered.txt");
    config.kvl.append_command = "echo \"$KELVO_KVL_EVENT_ID\" >> '" + delivered + "'";
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const std::optional<Incident> incident = engine.processCheckResult(diskWarning());
    ASSERT_TRUE(incident);

    int above = 0;
    const CheckResult result = diskWarning();
    for (int done = 0; done < kRefreshes;) {
        {
            StoreTransaction transaction(store);
            for (int i = 0; i < kPassesPerRetention && done < kRefreshes; ++i, ++done) {
                engine.processCheckResultAll(result);
            }
            transaction.commit();
        }
        history.flush();
        retain();
        if (store.databaseSizeBytes() > config.storage.max_local_bytes) ++above;
    }
    EXPECT_EQ(above, 0);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'"), 0);
    EXPECT_EQ(store.historyDroppedForCap(), 0);
    for (const JournalEntry& entry : store.listJournal(1000, "storage")) {
        EXPECT_EQ(json::parse(entry.details).at("history_events"), 0) << entry.message;
    }
    // Every event reached the command once: the creation and each refresh.
    std::istringstream lines(kelvo_test::readText(delivered));
    std::set<std::string> ids;
    long long deliveries = 0;
    for (std::string line; std::getline(lines, line); ++deliveries) ids.insert(line);
    EXPECT_EQ(deliveries, kRefreshes + 1);
    EXPECT_EQ(static_cast<long long>(ids.size()), kRefreshes + 1);
    const std::vector<long long> kept = keptRefreshes(incident->id);
    ASSERT_GE(kept.size(), 100u);
    EXPECT_EQ(kept.back(), kRefreshes);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='incident_created'"), 1);
    EXPECT_TRUE(store.getState(kHistoryHoldsCapSinceKey, "").empty());
}

TEST_F(SizeCapTest, NoCapKeepsEverything) {
    config.storage.max_local_bytes = 0;
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    runPasses(engine, 2000, kPassesPerRetention);
    EXPECT_EQ(count("kvl_sync_queue"), 2000);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type='check_failed'"), 1999);
    EXPECT_EQ(store.listJournal(10, "storage").size(), 0u);
}

}  // namespace
}  // namespace kelvo_monitoring
