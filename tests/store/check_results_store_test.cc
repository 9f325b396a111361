#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "store/state_store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::execSql;
using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;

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

}  // namespace
}  // namespace kelvo_monitoring
