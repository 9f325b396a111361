/*
 * Tests the store against real SQLite files, each made under a temporary directory of its own
 * test. Most tests act through the store's methods and then check the outcome with raw SQL on the
 * store's own connection, `store.db`, so a read method cannot hide a wrong write. The schema tests
 * also build files with an earlier layout by hand and let the constructor bring them up to date.
 * For index use, `statementsOf` records the SQL a store call really runs and `queryPlan` asks
 * SQLite how it would run that text. The concurrency tests fork, and have no store open in the
 * parent at that moment.
 */
#include "store/state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::execSql;
using kelvo_store_test::queryColumn;
using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;

// Gives the column names in table order, which the callers compare position by position. The table
// name is spliced into the SQL unescaped, so pass only plain literal names. A table that does not
// exist gives an empty list, not an error.
std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
    return queryColumn(db, "SELECT name FROM pragma_table_info('" + table + "')");
}

TEST(StateStoreSchema, FreshFileHasEveryTableIndexAndColumn) {
    kelvo_test::TempDir dir;
    // Neither `deep` nor `er` exists yet, so opening must create the whole chain of parent
    // directories before SQLite can make the file.
    const std::string path = dir.file("deep/er/agent.db");
    StateStore store(path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(store.path, path);

    // SQLite adds tables of its own, such as `sqlite_sequence` for AUTOINCREMENT, so names
    // starting with `sqlite_` are left out. A new table in the schema must be added to this list
    // in name order.
    const std::vector<std::string> tables = queryColumn(
        store.db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                  "ORDER BY name");
    EXPECT_EQ(tables, (std::vector<std::string>{"agent_journal", "agent_state", "check_results",
                                                 "config_migrations", "incident_events",
                                                 "incidents", "kvl_sync_queue",
                                                 "notification_queue", "telegram_actions_cursor"}));
    // The `idx_` filter keeps out the automatic indexes SQLite makes for primary keys, whose names
    // start with `sqlite_autoindex_`.
    const std::vector<std::string> indexes = queryColumn(
        store.db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                  "ORDER BY name");
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           "idx_agent_journal_category_created_at", "idx_agent_journal_created_at",
                           "idx_check_results_check_created_at",
                           "idx_incident_events_incident_created_at", "idx_incidents_fingerprint_status",
                           "idx_incidents_last_seen", "idx_kvl_sync_queue_pending",
                           "idx_notification_queue_card_key"}));

    // The column lists are in declaration order, because comparing vectors fails on a different
    // order as well as on a missing name.
    struct Case {
        const char* table;
        std::vector<std::string> columns;
    };
    const Case cases[] = {
        {"incidents",
         {"id", "fingerprint", "check_type", "check_name", "target", "level", "status", "title",
          "message", "current_value", "first_seen_at", "last_seen_at", "resolved_at",
          "repeat_count"}},
        {"incident_events", {"event_id", "incident_id", "type", "created_at", "payload"}},
        {"check_results",
         {"id", "check_type", "check_name", "target", "state", "level", "message", "value",
          "created_at", "labels"}},
        {"notification_queue",
         {"id", "kind", "payload", "status", "created_at", "attempt_count", "last_error",
          "sent_at", "card_key"}},
        {"agent_journal",
         {"id", "category", "action", "status", "message", "details", "created_at"}},
        {"kvl_sync_queue",
         {"event_id", "payload", "status", "attempt_count", "next_attempt_at", "last_error",
          "created_at", "sent_at"}},
        {"agent_state", {"key", "value", "updated_at"}},
        {"telegram_actions_cursor", {"key", "value", "updated_at"}},
        {"config_migrations", {"version", "applied_at"}},
    };
    for (const Case& c : cases) EXPECT_EQ(columnsOf(store.db, c.table), c.columns) << c.table;
}

// Opening must migrate a file in place: old rows survive, absent columns are added, and card keys
// are filled in from payloads already queued.
TEST(StateStoreSchema, OldFileKeepsItsRowsAndGainsTheMigratedColumns) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("agent.db");
    {
        // The old tables are made through bare SQLite, since opening a store here would create the
        // current schema first. They lack, for example, `labels`, `attempt_count` and `card_key`.
        // The connection is closed before the store opens the file.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        execSql(db,
                "CREATE TABLE check_results (id INTEGER PRIMARY KEY AUTOINCREMENT, check_type TEXT "
                "NOT NULL, check_name TEXT NOT NULL, target TEXT NOT NULL, state TEXT NOT NULL, "
                "level TEXT NOT NULL, message TEXT NOT NULL, value REAL NOT NULL, created_at TEXT "
                "NOT NULL);"
                "INSERT INTO check_results (check_type, check_name, target, state, level, message, "
                "value, created_at) VALUES ('cpu','cpu','system','ok','info','fine',1.5,"
                "'2025-03-01T08:00:00Z');"
                "CREATE TABLE notification_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT "
                "NOT NULL, payload TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
                "created_at TEXT NOT NULL);"
                "INSERT INTO notification_queue (kind, payload, created_at) VALUES ('message','{}',"
                "'2025-03-01T08:00:00Z');"
                // Card rows of every shape: their card key is read from the payload.
                "INSERT INTO notification_queue (kind, payload, created_at) VALUES "
                "('alert','{\"telegram_card_key\":\"incident:inc_1\"}','2025-03-01T08:00:01Z'),"
                "('alert_update','{\"telegram_card_key\":\"incident:inc_2\",\"message_id\":\"7\"}',"
                "'2025-03-01T08:00:02Z'),"
                "('alert','not json','2025-03-01T08:00:03Z'),"
                "('alert','{\"telegram_card_key\":7}','2025-03-01T08:00:04Z'),"
                "('alert','[1,2]','2025-03-01T08:00:05Z'),"
                "('alert_reply','{\"telegram_card_key\":\"incident:inc_1\"}','2025-03-01T08:00:06Z');"
                "CREATE TABLE kvl_sync_queue (event_id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
                "status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL);"
                "INSERT INTO kvl_sync_queue (event_id, payload, created_at) VALUES ('evt_1','{}',"
                "'2025-03-01T08:00:00Z');");
        sqlite3_close(db);
    }
    StateStore store(path);
    EXPECT_EQ(columnsOf(store.db, "check_results").back(), "labels");
    EXPECT_EQ(columnsOf(store.db, "notification_queue"),
              (std::vector<std::string>{"id", "kind", "payload", "status", "created_at",
                                        "attempt_count", "last_error", "sent_at", "card_key"}));
    // Added columns go to the end of an existing table, so here `created_at` comes before
    // `attempt_count`, while a fresh file has it after `last_error`. Code that reads this table
    // must therefore not rely on column positions being the same in both kinds of file.
    EXPECT_EQ(columnsOf(store.db, "kvl_sync_queue"),
              (std::vector<std::string>{"event_id", "payload", "status", "created_at",
                                        "attempt_count", "next_attempt_at", "last_error",
                                        "sent_at"}));

    const std::vector<CheckResult> results = store.listCheckResults(10, "");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "fine");
    EXPECT_TRUE(results[0].labels.empty());
    // The row written before the column existed holds an empty JSON object as text, which is read
    // back above as no labels.
    EXPECT_EQ(queryText(store.db, "SELECT labels FROM check_results"), "{}");

    const std::vector<NotificationQueueItem> pending = store.listPendingNotifications(10);
    // One `message` row plus the six card rows. All of them still count as pending, including
    // those whose payload cannot be parsed.
    ASSERT_EQ(pending.size(), 7u);
    EXPECT_EQ(pending[0].attempt_count, 0);
    EXPECT_EQ(pending[0].last_error, "");
    EXPECT_EQ(queryText(store.db, "SELECT sent_at FROM notification_queue"), "");
    std::vector<std::string> keys;
    for (const NotificationQueueItem& row : pending) keys.push_back(row.card_key);
    // Only the `alert` and `alert_update` rows with a text key get one. Broken JSON, the number 7
    // and an array all give an empty key without stopping the migration. The last row, an
    // `alert_reply`, stays empty although its payload names `incident:inc_1`, so the kind counts
    // too.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "incident:inc_1", "incident:inc_2", "", "", "", ""}));
    ASSERT_EQ(store.listPendingCardNotifications("incident:inc_2").size(), 1u);
    EXPECT_EQ(store.listPendingCardNotifications("incident:inc_2")[0].kind, "alert_update");

    const std::vector<KvlQueueItem> events = store.listPendingKvlEvents(10, false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_id, "evt_1");
    EXPECT_EQ(events[0].attempt_count, 0);
    // In SQL, joining with NULL gives NULL, which `queryText` would return as an empty string.
    // Getting exactly `||` therefore proves that all three added columns hold empty text and not
    // NULL.
    EXPECT_EQ(queryText(store.db, "SELECT next_attempt_at || '|' || last_error || '|' || sent_at "
                                  "FROM kvl_sync_queue"),
              "||");
}

// Opening must be repeatable: a second open leaves the stored table and index definitions as they
// were, and the data with them.
TEST(StateStoreSchema, CurrentFileOpensAgainUnchanged) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("agent.db");
    std::string schemaBefore;
    {
        StateStore store(path);
        store.setState("k", "v");
        schemaBefore = queryText(store.db, "SELECT group_concat(sql, ';') FROM sqlite_master");
    }
    StateStore again(path);
    // The constructor has already set up the schema, so this runs the setup once more on a file
    // that needs nothing.
    again.ensureSchema();
    EXPECT_EQ(queryText(again.db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schemaBefore);
    EXPECT_EQ(again.getState("k", ""), "v");
}

// Trace callback for `statementsOf`: `context` is its vector and `statement` the prepared
// statement about to run. `sqlite3_sql` returns the text with its `?` placeholders still in it, so
// the text can be prepared again by `queryPlan`.
int recordStatement(unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql) static_cast<std::vector<std::string>*>(context)->push_back(sql);
    return 0;
}

// The SQL texts of the statements the store runs in `body`, as prepared (parameters unbound).
std::vector<std::string> statementsOf(StateStore& store, const std::function<void()>& body) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(store.db, SQLITE_TRACE_STMT, recordStatement, &statements);
    body();
    // The trace must be taken off before returning, because the callback holds the address of the
    // local vector and a later statement would write into it after its lifetime.
    sqlite3_trace_v2(store.db, 0, nullptr, nullptr);
    return statements;
}

// Every step of the query plan of `sql`, joined by "; ".
std::string queryPlan(sqlite3* db, const std::string& sql) {
    std::string plan;
    sqlite3_stmt* stmt = nullptr;
    // The placeholders can stay unbound: the query itself is not run, only its plan is returned,
    // one row for each step.
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!plan.empty()) plan += "; ";
        // Column 3 of a plan row is the readable description; the columns before it are numbers
        // that link the steps.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return plan;
}

// The reads of one check's recent values and of one incident's events go by their indexes, in a
// new file and in a file of the schema before those indexes, which gains them when it is opened.
TEST(StateStoreSchema, ReadsOfOneCheckAndOneIncidentUseTheirIndexesAlsoInAnEarlierFile) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "earlier file" : "new file");
        kelvo_test::TempDir dir;
        const std::string path = dir.file("agent.db");
        // The earlier layout is made by letting a store build the current one and then dropping
        // the two indexes. `before` closes at the end of this block, so it is the open below that
        // must put them back.
        if (earlier) {
            StateStore before(path);
            execSql(before.db,
                    "DROP INDEX idx_check_results_check_created_at;"
                    "DROP INDEX idx_incident_events_incident_created_at;"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                    "INSERT INTO check_results (check_type, check_name, target, state, level, message, value, "
                    "created_at) SELECT 'cpu', 'cpu', 'system', 'ok', 'info', 'fine', i, "
                    "'2025-03-01T08:00:00Z' FROM n;"
                    "INSERT INTO incident_events VALUES ('evt_1', 'inc_1', 'incident_created', "
                    "'2025-03-01T08:00:00Z', '{}')");
        }
        StateStore store(path);
        const std::vector<std::string> indexes = queryColumn(
            store.db, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='index' AND name IN "
                      "('idx_check_results_check_created_at', 'idx_incident_events_incident_created_at') "
                      "ORDER BY name");
        EXPECT_EQ(indexes, (std::vector<std::string>{"idx_check_results_check_created_at check_results",
                                                      "idx_incident_events_incident_created_at incident_events"}));

        // The earlier file holds the values 1 to 200, so the average is (1 + 200) / 2 = 100.5 and
        // the maximum 200. The new file has no rows, and the answer is then no value rather than
        // 0. The rows are from 08:00 and the limit is midnight, so all of them count.
        const std::vector<std::string> figures = statementsOf(store, [&] {
            EXPECT_EQ(store.averageCheckValueSince("cpu", "cpu", "2025-03-01T00:00:00Z"),
                      earlier ? std::optional<double>(100.5) : std::nullopt);
            EXPECT_EQ(store.maxCheckValueSince("cpu", "cpu", "2025-03-01T00:00:00Z"),
                      earlier ? std::optional<double>(200) : std::nullopt);
        });
        // One statement for each of the two calls. An extra query in either method would show up
        // here.
        ASSERT_EQ(figures.size(), 2u);
        for (const std::string& sql : figures) {
            const std::string plan = queryPlan(store.db, sql);
            // All three terms must appear: with only the check's type and name in the index
            // search, SQLite would still walk through that check's whole history to find the
            // recent rows.
            EXPECT_NE(plan.find("USING INDEX idx_check_results_check_created_at (check_type=? AND "
                                "check_name=? AND created_at>?)"),
                      std::string::npos)
                << sql << "\n" << plan;
        }

        const std::vector<std::string> timeline =
            statementsOf(store, [&] { EXPECT_EQ(store.listIncidentEvents("inc_1", 10).size(), earlier ? 1u : 0u); });
        ASSERT_EQ(timeline.size(), 1u);
        const std::string plan = queryPlan(store.db, timeline[0]);
        // The index gives the newest first too: no sort of the incident's events.
        EXPECT_NE(plan.find("USING INDEX idx_incident_events_incident_created_at (incident_id=?)"), std::string::npos)
            << timeline[0] << "\n" << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << timeline[0] << "\n" << plan;
    }
}

// SQL itself ignores the case of column names, but this lookup does not: `Repeat_Count` is not
// `repeat_count`. Asking about a missing table is answered with false and does not throw.
TEST(StateStoreSchema, ColumnExistsIsExactAndFalseForMissingTables) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    EXPECT_TRUE(store.columnExists("incidents", "repeat_count"));
    EXPECT_FALSE(store.columnExists("incidents", "Repeat_Count"));
    EXPECT_FALSE(store.columnExists("no_such_table", "id"));
}

TEST(StateStoreOpen, WalJournalBusyTimeoutAndReopen) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("a.db"));
    EXPECT_EQ(queryText(store.db, "PRAGMA journal_mode"), "wal");
    // In milliseconds, so a locked file is waited for up to 10 seconds. This setting and
    // `foreign_keys` belong to the connection, not the file, and have to be made at each open.
    EXPECT_EQ(queryText(store.db, "PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(queryText(store.db, "PRAGMA foreign_keys"), "1");
    store.setState("where", "a");

    // Opening another file on a store already in use switches it over. The schema is then set up
    // by a separate call, and `none` below shows that the value saved in `a.db` did not come
    // along.
    store.openDatabase(dir.file("b.db"));
    EXPECT_EQ(store.path, dir.file("b.db"));
    store.ensureSchema();
    EXPECT_EQ(store.getState("where", "none"), "none");
    store.close();
    // A second close must do nothing, and the pointer is null afterwards.
    store.close();
    EXPECT_EQ(store.db, nullptr);
}

TEST(StateStoreOpen, FailuresCarrySqliteMessages) {
    kelvo_test::TempDir dir;
    // A directory where the database file should be.
    std::filesystem::create_directories(dir.file("isdir.db"));
    EXPECT_THROW(StateStore(dir.file("isdir.db")), std::runtime_error);
    // A file where a parent directory should be.
    dir.write("plain", "x");
    // Here it is creating the parent directory that fails, before SQLite is involved.
    // `filesystem_error` is itself a kind of `runtime_error`, so this check is narrower than the
    // one above.
    EXPECT_THROW(StateStore(dir.file("plain/agent.db")), std::filesystem::filesystem_error);

    StateStore store(dir.file("ok.db"));
    try {
        store.exec("SELECT * FROM missing_table");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The text is SQLite's own message with nothing put before or after it.
        EXPECT_EQ(std::string(error.what()), "no such table: missing_table");
    }
}

// A symbolic link whose target is missing is refused by name, and no target is made (SQLite would
// make it with the umask's mode); a link to a database that exists opens it.
TEST(StateStoreOpen, ADanglingLinkIsRefusedByNameAndItsTargetNotMade) {
    kelvo_test::TempDir dir;
    std::filesystem::create_directory(dir.file("targets"));
    const std::string dangling = dir.file("agent.db");
    std::filesystem::create_symlink(dir.file("targets/agent.db"), dangling);
    try {
        StateStore store(dangling);
        FAIL() << "opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot open the database " + dangling + ": it is a symbolic link to a file that does not exist");
    }
    // An empty directory shows that the refusal came before SQLite could create the database or
    // any file beside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("targets")));

    { StateStore(dir.file("real.db")).setState("kept", "yes"); }
    // The store that wrote `real.db` was a temporary, already closed at the end of its statement,
    // so the read through the link finds the value in the file and not in an open connection.
    const std::string link = dir.file("link.db");
    std::filesystem::create_symlink(dir.file("real.db"), link);
    EXPECT_EQ(StateStore(link).getState("kept", ""), "yes");
}

TEST(StateStoreOpen, ZeroByteInsideTextReadsBackCut) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("a.db"));
    // The explicit length 5 is needed, as a string built from the literal alone would end at the
    // zero byte.
    store.setState("k", std::string("ab\0cd", 5));
    // SQLite's `length` of a text stops at the first zero byte, so the value is cast to a blob to
    // count what is stored. All five bytes are there; it is the read that gives back only `ab`.
    EXPECT_EQ(queryInt(store.db, "SELECT length(CAST(value AS BLOB)) FROM agent_state"), 5);
    EXPECT_EQ(store.getState("k", ""), "ab");
}

TEST(StateStoreOpen, FailedReadStepRaisesInsteadOfLookingEmpty) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("a.db");
    {
        // A database whose state table is a view that fails while it is being stepped.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // `abs` of the smallest 64-bit integer has no 64-bit result, and SQLite reports this only
        // when the row is computed, so preparing the read still succeeds. The value is written as
        // a subtraction because the literal 9223372036854775808 would be taken as a floating-point
        // number.
        execSql(db,
                "CREATE VIEW agent_state AS SELECT 'k' AS key, "
                "abs(-9223372036854775807 - 1) AS value, '' AS updated_at");
        sqlite3_close(db);
    }
    // This stands outside the `try`, so the schema setup has to accept a view in the place of the
    // table; only the read may fail.
    StateStore store(path);
    try {
        // For a missing key the caller gets the fallback. A failed step must not look like that,
        // or a read error would pass for an unset value.
        store.getState("k", "fallback");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "integer overflow");
    }
}

// Runs `work` in a forked child and returns its exit status.
template <typename Work>
pid_t forkChild(Work work) {
    const pid_t pid = ::fork();
    // The parent goes straight on with the child's process id and does not wait; `waitExit`
    // collects the exit status later. The child must end in `_exit` and never return, or it would
    // run the rest of the test and destroy the parent's temporary directory. An exception in
    // `work` becomes exit code 2.
    if (pid == 0) {
        int code = 1;
        try {
            code = work();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and gives -1, which cannot be mistaken for a
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateStoreConcurrency, TwoProcessesWriteTheSameFileAtOnce) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("shared.db");
    { StateStore init(path); }
    // The store opened above created the schema and closed again, because an SQLite connection
    // must not be carried across a fork. Each child opens its own.
    constexpr int kRows = 150;
    std::vector<pid_t> children;
    // Both children are started before either is waited for, so their writes overlap.
    for (int child = 0; child < 2; ++child) {
        children.push_back(forkChild([&, child] {
            StateStore store(path);
            for (int i = 0; i < kRows; ++i) {
                store.addJournalEntry("test", "write", "ok", std::to_string(child), "{}");
                store.setState("child." + std::to_string(child), std::to_string(i));
                store.setState("shared", std::to_string(child));
            }
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);

    StateStore store(path);
    // 2 * 150 = 300 journal rows: no write was lost and none failed on a lock. Each child's own
    // key ends at `149`, its last loop value.
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM agent_journal"), 2 * kRows);
    EXPECT_EQ(store.getState("child.0", ""), std::to_string(kRows - 1));
    EXPECT_EQ(store.getState("child.1", ""), std::to_string(kRows - 1));
    // Which child wrote last is a matter of timing, so only the number of rows is checked: setting
    // a key that exists replaces its row.
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM agent_state WHERE key='shared'"), 1);
}

TEST(StateStoreConcurrency, WriterWaitsForAnotherProcessLockInsteadOfFailing) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("shared.db");
    { StateStore init(path); }  // no connection of the parent crosses the fork
    // The pipe tells the parent when the lock is really held; without it the parent might write
    // first and never have to wait.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = forkChild([&] {
        ::close(ready[0]);
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 3;
        // `BEGIN IMMEDIATE` takes the write lock at once. The byte is sent only after this
        // succeeds, and the lock is then kept for 1200 ms until the commit.
        execSql(db, "BEGIN IMMEDIATE; INSERT INTO agent_state VALUES ('held','1','now')");
        (void)!::write(ready[1], "x", 1);
        ::usleep(1200 * 1000);
        execSql(db, "COMMIT");
        sqlite3_close(db);
        return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    // The clock covers the opening as well, since that may already have to wait for the lock. The
    // holder keeps it for 1200 ms, and asking for only 800 leaves 400 ms for a late start of the
    // parent. The 10 second busy timeout is far above both.
    const auto start = std::chrono::steady_clock::now();
    StateStore store(path);
    store.setState("waiting", "done");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_EQ(waitExit(holder), 0);
    EXPECT_EQ(store.getState("waiting", ""), "done");
    EXPECT_EQ(store.getState("held", ""), "1");
}

// Statements the connection holds prepared right now.
int preparedStatements(sqlite3* db) {
    int count = 0;
    // Walks SQLite's own list for the connection, which holds each statement from its preparation
    // until it is finalised, whether or not it is running.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt)) {
        ++count;
    }
    return count;
}

TEST(StateStoreReusedStatements, PreparedOnceReleasedAfterEachUseAndFinalisedOnClose) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("agent.db");
    StateStore store(path);
    // One use of each kind: an insert, a write to a key, a read that finds a row and a read that
    // finds none.
    auto onePass = [&](int i) {
        CheckResult result("cpu", "cpu", "system", Severity::Warning, "t", "m", i, "%", {});
        store.insertCheckResult(result);
        store.setState("k", std::to_string(i));
        EXPECT_EQ(store.getState("k", ""), std::to_string(i));
        EXPECT_FALSE(store.findOpenIncidentByFingerprint("fp"));
    };
    onePass(0);
    const int afterFirst = preparedStatements(store.db);
    // Statements are still there after the calls returned, so they are kept for reuse. The 19
    // further passes must not add to them.
    EXPECT_GT(afterFirst, 0);
    for (int i = 1; i < 20; ++i) onePass(i);
    EXPECT_EQ(preparedStatements(store.db), afterFirst);

    // A reused read leaves no snapshot behind: another connection's write is seen at once.
    {
        StateStore other(path);
        Incident incident;
        incident.id = "inc_1";
        incident.fingerprint = "fp";
        other.insertIncident(incident);
    }
    // A read statement that was not reset would keep its read transaction open, and this
    // connection would go on seeing the file as it was before the other one's write.
    EXPECT_TRUE(store.findOpenIncidentByFingerprint("fp"));
    // A failed write leaves its statement usable.
    Incident duplicate;
    duplicate.id = "inc_1";
    // The id is already taken by the row from the other connection, so the insert fails. The same
    // kept statement must then be reset, or the insert of `inc_2` could not run.
    EXPECT_THROW(store.insertIncident(duplicate), std::runtime_error);
    duplicate.id = "inc_2";
    EXPECT_NO_THROW(store.insertIncident(duplicate));

    // The connection really closes (the last one removes the "-wal" file on the way).
    store.close();
    // `other` closed at the end of its block, so this was the last connection. A statement left
    // unfinalised would keep it from closing fully, and the `-wal` file would remain.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    store.close();
}

TEST(StateStoreTransaction, CommitKeepsAllLeavingWithoutRollsAllBack) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    {
        StoreTransaction transaction(store);
        store.setState("a", "1");
        store.setState("b", "1");
        transaction.commit();
    }
    try {
        StoreTransaction transaction(store);
        store.setState("a", "2");
        {
            StoreTransaction inner(store);  // inside an open transaction: a savepoint
            store.setState("b", "2");
            // Committing the inner one only hands its changes to the outer transaction. When the
            // exception leaves the outer one uncommitted, `b` goes back to `1` together with `a`.
            inner.commit();
        }
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(store.getState("a", ""), "1");
    EXPECT_EQ(store.getState("b", ""), "1");
    {
        StoreTransaction transaction(store);
        {
            // The reverse case: the inner one ends without a commit, which undoes only `b` = `3`.
            // The outer transaction stays usable, and its commit keeps `a` = `3`.
            StoreTransaction inner(store);
            store.setState("b", "3");
        }
        store.setState("a", "3");
        transaction.commit();
    }
    EXPECT_EQ(store.getState("a", ""), "3");
    EXPECT_EQ(store.getState("b", ""), "1");
    // Non-zero means that no transaction is open, so none of the three blocks left one behind.
    EXPECT_NE(sqlite3_get_autocommit(store.db), 0);
}

}  // namespace
}  // namespace kelvo_monitoring
