// Opening the database, the schema with its migrations, and the statement utilities.
#include "store/state_store.h"

#include <sqlite3.h>

#include <stdexcept>

#include "foundation/files.h"

namespace kelvo_monitoring {

namespace {

constexpr int kBusyTimeoutMs = 10000;

struct ColumnMigration {
    const char* table;
    const char* column;
    const char* definition;
    const char* fill = nullptr;  // run with the ALTER in one transaction: the new column of old rows
};

constexpr ColumnMigration kCheckResultsMigrations[] = {
    {"check_results", "labels", "TEXT NOT NULL DEFAULT '{}'"},
};
constexpr ColumnMigration kNotificationQueueMigrations[] = {
    {"notification_queue", "attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"notification_queue", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"notification_queue", "sent_at", "TEXT NOT NULL DEFAULT ''"},
    // The card key of the card rows stored before the column existed, read as enqueueNotification
    // reads it: a payload object's telegram_card_key text. CASE keeps json_type and json_extract
    // off rows that are no valid JSON.
    {"notification_queue", "card_key", "TEXT NOT NULL DEFAULT ''",
     "UPDATE notification_queue SET card_key = json_extract(payload, '$.telegram_card_key') "
     "WHERE kind IN ('alert', 'alert_update') AND "
     "CASE WHEN json_valid(payload) THEN json_type(payload, '$.telegram_card_key') END = 'text'"},
};
constexpr ColumnMigration kKvlSyncQueueMigrations[] = {
    {"kvl_sync_queue", "attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"kvl_sync_queue", "next_attempt_at", "TEXT NOT NULL DEFAULT ''"},
    {"kvl_sync_queue", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"kvl_sync_queue", "sent_at", "TEXT NOT NULL DEFAULT ''"},
};

template <std::size_t N>
void migrate(StateStore& store, const ColumnMigration (&migrations)[N]) {
    for (const ColumnMigration& m : migrations) {
        if (store.columnExists(m.table, m.column)) continue;
        StoreTransaction transaction(store);
        store.exec(std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " +
                   m.definition);
        if (m.fill) store.exec(m.fill);
        transaction.commit();
    }
}

}  // namespace

StateStore::StateStore(const std::filesystem::path& dbPath) {
    try {
        openDatabase(dbPath);
        ensureSchema();
    } catch (...) {
        close();
        throw;
    }
}

StateStore::~StateStore() { close(); }

void StateStore::openDatabase(const std::filesystem::path& dbPath) {
    close();
    path = dbPath;
    ensureParentDirectory(path);
    // What the checks collected is the owner's only: a new database file gets mode 0600 whatever
    // the umask, and SQLite gives its -journal, -wal and -shm files the database file's mode. An
    // existing file keeps its mode. SQLite itself creates no database file (it would give it the
    // umask's mode): a path where none was made, such as a symbolic link whose target is
    // missing, is refused.
    const bool temporary = path.empty() || path == ":memory:";
    if (!temporary) {
        createFileWithMode(path, 0600);
        if (isDanglingLink(path)) {
            throw std::runtime_error("cannot open the database " + path.string() +
                                     ": it is a symbolic link to a file that does not exist");
        }
    }
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (temporary ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        std::string message = handle ? sqlite3_errmsg(handle) : "cannot open sqlite database";
        if (handle) sqlite3_close(handle);
        throw std::runtime_error(message);
    }
    db = handle;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs));
    exec("PRAGMA foreign_keys=ON");
}

void StateStore::ensureSchema() {
    exec("CREATE TABLE IF NOT EXISTS incidents ("
         "id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, check_type TEXT NOT NULL, "
         "check_name TEXT NOT NULL, target TEXT NOT NULL, level TEXT NOT NULL, "
         "status TEXT NOT NULL, title TEXT NOT NULL, message TEXT NOT NULL, "
         "current_value TEXT NOT NULL, first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, "
         "resolved_at TEXT NOT NULL DEFAULT '', repeat_count INTEGER NOT NULL DEFAULT 0)");
    exec("CREATE INDEX IF NOT EXISTS idx_incidents_fingerprint_status "
         "ON incidents(fingerprint, status)");
    exec("CREATE INDEX IF NOT EXISTS idx_incidents_last_seen ON incidents(last_seen_at)");
    exec("CREATE TABLE IF NOT EXISTS incident_events ("
         "event_id TEXT PRIMARY KEY, incident_id TEXT NOT NULL, type TEXT NOT NULL, "
         "created_at TEXT NOT NULL, payload TEXT NOT NULL)");
    // The events of one incident, newest first (its timeline, the refresh events a trim keeps),
    // without reading the other incidents' events.
    exec("CREATE INDEX IF NOT EXISTS idx_incident_events_incident_created_at "
         "ON incident_events(incident_id, created_at)");
    exec("CREATE TABLE IF NOT EXISTS check_results ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, check_type TEXT NOT NULL, "
         "check_name TEXT NOT NULL, target TEXT NOT NULL, state TEXT NOT NULL, "
         "level TEXT NOT NULL, message TEXT NOT NULL, value REAL NOT NULL, "
         "created_at TEXT NOT NULL, labels TEXT NOT NULL DEFAULT '{}')");
    migrate(*this, kCheckResultsMigrations);
    // The average and maximum of one check since a time: one range of this index, whatever the
    // number of rows of the other checks or of older times.
    exec("CREATE INDEX IF NOT EXISTS idx_check_results_check_created_at "
         "ON check_results(check_type, check_name, created_at)");
    exec("CREATE TABLE IF NOT EXISTS notification_queue ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload TEXT NOT NULL, "
         "status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL, "
         "attempt_count INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', "
         "sent_at TEXT NOT NULL DEFAULT '', card_key TEXT NOT NULL DEFAULT '')");
    migrate(*this, kNotificationQueueMigrations);
    exec("CREATE INDEX IF NOT EXISTS idx_notification_queue_card_key "
         "ON notification_queue(card_key, status)");
    exec("CREATE TABLE IF NOT EXISTS agent_journal ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, category TEXT NOT NULL, action TEXT NOT NULL, "
         "status TEXT NOT NULL, message TEXT NOT NULL DEFAULT '', "
         "details TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS idx_agent_journal_created_at "
         "ON agent_journal(created_at, id)");
    exec("CREATE INDEX IF NOT EXISTS idx_agent_journal_category_created_at "
         "ON agent_journal(category, created_at, id)");
    exec("CREATE TABLE IF NOT EXISTS kvl_sync_queue ("
         "event_id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
         "status TEXT NOT NULL DEFAULT 'pending', attempt_count INTEGER NOT NULL DEFAULT 0, "
         "next_attempt_at TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', "
         "created_at TEXT NOT NULL, sent_at TEXT NOT NULL DEFAULT '')");
    migrate(*this, kKvlSyncQueueMigrations);
    exec("CREATE INDEX IF NOT EXISTS idx_kvl_sync_queue_pending "
         "ON kvl_sync_queue(status, next_attempt_at, created_at)");
    exec("CREATE TABLE IF NOT EXISTS agent_state ("
         "key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS telegram_actions_cursor ("
         "key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS config_migrations ("
         "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
}

bool StateStore::columnExists(const std::string& table, const std::string& column) {
    // Table names come only from the schema above, never from outside input.
    Statement statement(db, "PRAGMA table_info(" + table + ")");
    while (statement.next()) {
        if (columnText(statement.stmt, 1) == column) return true;
    }
    return false;
}

void StateStore::exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : "sqlite exec failed";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
    sqlite3_free(error);
}

void StateStore::close() {
    for (auto& [sql, reused] : reused_) sqlite3_finalize(reused.stmt);
    reused_.clear();
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

namespace {

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        throw std::runtime_error(message);
    }
    return stmt;
}

}  // namespace

Statement::Statement(sqlite3* connection, const std::string& sql)
    : db(connection), stmt(prepare(connection, sql)) {}

Statement::Statement(StateStore& store, const std::string& sql) : db(store.db) {
    StateStore::ReusedStatement& reused = store.reused_[sql];
    if (reused.in_use) {
        stmt = prepare(db, sql);
        return;
    }
    if (reused.stmt == nullptr) {
        try {
            reused.stmt = prepare(db, sql);
        } catch (...) {
            store.reused_.erase(sql);
            throw;
        }
    }
    reused.in_use = true;
    in_use_ = &reused.in_use;
    stmt = reused.stmt;
}

Statement::~Statement() {
    if (in_use_ == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    // Reset ends the statement's read or write, so no snapshot outlives the operation.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    *in_use_ = false;
}

StoreTransaction::StoreTransaction(StateStore& store) : store_(store) {
    nested_ = sqlite3_get_autocommit(store.db) == 0;
    store_.exec(nested_ ? "SAVEPOINT store_transaction" : "BEGIN IMMEDIATE");
}

StoreTransaction::~StoreTransaction() {
    if (done_) return;
    try {
        if (nested_) {
            store_.exec("ROLLBACK TO store_transaction");
            store_.exec("RELEASE store_transaction");
        } else if (sqlite3_get_autocommit(store_.db) == 0) {
            store_.exec("ROLLBACK");
        }
    } catch (const std::exception&) {
        // SQLite may have rolled back already (a full disk, an interrupted statement).
    }
}

void StoreTransaction::commit() {
    store_.exec(nested_ ? "RELEASE store_transaction" : "COMMIT");
    done_ = true;
}

void Statement::bindText(int index, const std::string& value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Statement::bindInt(int index, std::int32_t value) { sqlite3_bind_int(stmt, index, value); }

void Statement::bindInt64(int index, std::int64_t value) { sqlite3_bind_int64(stmt, index, value); }

void Statement::bindDouble(int index, double value) { sqlite3_bind_double(stmt, index, value); }

void Statement::run() {
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

bool Statement::next() {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db));
}

bool Statement::nextOrEnd() { return sqlite3_step(stmt) == SQLITE_ROW; }

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace kelvo_monitoring
