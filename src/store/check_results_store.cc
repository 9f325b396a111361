// Store operations on check_results, the size measurement and the retention pass.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

std::string labelsJson(const std::map<std::string, std::string>& labels) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, text] : labels) object[key] = text;
    // Labels may carry tool output or file text: invalid UTF-8 is replaced, never fatal.
    return compactJson(object);
}

void readLabels(const std::string& text, std::map<std::string, std::string>& labels) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object()) return;
        for (const auto& [key, member] : parsed.items()) {
            labels[key] = member.is_string()
                              ? member.get<std::string>()
                              : compactJson(member);
        }
    } catch (const std::exception&) {
        // keep what was gathered
    }
}

std::optional<double> aggregateSince(StateStore& store, const std::string& function,
                                     const std::string& check_type, const std::string& check_name,
                                     const std::string& since) {
    Statement statement(store, "SELECT " + function +
                                "(value) FROM check_results WHERE check_type=? AND "
                                "check_name=? AND created_at>=?");
    statement.bindText(1, check_type);
    statement.bindText(2, check_name);
    statement.bindText(3, since);
    if (!statement.nextOrEnd() || sqlite3_column_type(statement.stmt, 0) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_double(statement.stmt, 0);
}

// PRAGMA page_count, freelist_count or page_size of the database.
std::int64_t pragmaNumber(StateStore& store, const char* pragma) {
    Statement statement(store.db, std::string("PRAGMA ") + pragma);
    if (!statement.next()) return 0;
    return sqlite3_column_int64(statement.stmt, 0);
}

std::uint64_t regularFileSize(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return 0;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// What the size cap's third stage keeps in the key/value state besides its counter: the hours of
// its two Warn lines, and the time of a trim that fell short of the low mark (rows that stay hold
// the database above it), "" after one that reached it.
constexpr const char* kTrimWarnedAtKey = "storage.cap.trim_warned_at";
constexpr const char* kHeldWarnedAtKey = "storage.cap.history_holds_warned_at";
constexpr const char* kTrimFellShortAtKey = "storage.cap.trim_fell_short_at";
// The third stage trims to this share of the cap, so that it runs seldom and not on every pass.
constexpr std::uint64_t kLowMarkPercent = 80;
// Rows deleted between two measurements of the stored bytes.
constexpr std::size_t kTrimChunk = 128;

// A deletable row: its rowid and its created_at text.
struct AgedRow {
    std::int64_t rowid = 0;
    std::string created_at;
};

// What one kind of row lost to a trim.
struct TrimmedRows {
    std::int64_t count = 0;
    std::string oldest;
    std::string newest;
};

std::vector<AgedRow> agedRows(StateStore& store, const std::string& sql) {
    Statement statement(store.db, sql);
    std::vector<AgedRow> rows;
    while (statement.next()) {
        rows.push_back({sqlite3_column_int64(statement.stmt, 0), columnText(statement.stmt, 1)});
    }
    return rows;
}

// Deletes the rows of `table` (a name of the schema, never outside text) in the order given, a
// chunk per transaction, until the stored bytes are at most lowMark.
TrimmedRows deleteUntil(StateStore& store, const char* table, const std::vector<AgedRow>& rows,
                        std::uint64_t lowMark) {
    TrimmedRows trimmed;
    const std::string sql = std::string("DELETE FROM ") + table + " WHERE rowid=?";
    for (std::size_t at = 0; at < rows.size() && store.storedBytes() > lowMark; at += kTrimChunk) {
        StoreTransaction transaction(store);
        for (std::size_t i = at; i < rows.size() && i < at + kTrimChunk; ++i) {
            Statement statement(store, sql);
            statement.bindInt64(1, rows[i].rowid);
            statement.run();
            const std::string& created = rows[i].created_at;
            if (trimmed.count == 0 || created < trimmed.oldest) trimmed.oldest = created;
            if (trimmed.count == 0 || created > trimmed.newest) trimmed.newest = created;
            ++trimmed.count;
        }
        transaction.commit();
    }
    return trimmed;
}

bool anyPendingHistory(StateStore& store) {
    Statement statement(store, "SELECT 1 FROM kvl_sync_queue WHERE status='pending' LIMIT 1");
    return statement.next();
}

std::int64_t countPendingHistory(StateStore& store) {
    Statement statement(store.db, "SELECT count(*) FROM kvl_sync_queue WHERE status='pending'");
    return statement.next() ? sqlite3_column_int64(statement.stmt, 0) : 0;
}

struct TrimOutcome {
    bool deleted = false;  // rows went
    bool reached = false;  // the stored bytes are at most the low mark
};

// Deletes, oldest first, what the database may lose to stay within its cap, until the stored bytes
// are at most the low mark; journals the trim and says it in a Warn at most hourly.
TrimOutcome trimToLowMark(StateStore& store, std::uint64_t maxBytes, bool dropPendingHistory) {
    // The share of the cap without an overflow for caps near the largest 64-bit number.
    const std::uint64_t lowMark = maxBytes / 100 * kLowMarkPercent + maxBytes % 100 * kLowMarkPercent / 100;
    const std::uint64_t sizeBefore = store.databaseSizeBytes();
    // Beyond the newest kKeptRefreshEvents of each open incident; its creation and status events
    // are of other types and stay.
    const TrimmedRows events = deleteUntil(
        store, "incident_events",
        agedRows(store,
                 "SELECT rid, at FROM (SELECT e.rowid AS rid, e.created_at AS at, row_number() OVER "
                 "(PARTITION BY e.incident_id ORDER BY e.created_at DESC, e.rowid DESC) AS newer "
                 "FROM incident_events e WHERE e.type='check_failed' AND e.incident_id IN (SELECT id "
                 "FROM incidents WHERE status NOT IN ('resolved','auto_resolved'))) WHERE newer > " +
                     std::to_string(kKeptRefreshEvents) + " ORDER BY at, rid"),
        lowMark);
    TrimmedRows history;
    if (dropPendingHistory && store.storedBytes() > lowMark) {
        // CASE keeps json_extract off a payload that is no valid JSON.
        history = deleteUntil(store, "kvl_sync_queue",
                              agedRows(store,
                                       "SELECT rowid, created_at FROM kvl_sync_queue WHERE status='pending' "
                                       "ORDER BY (CASE WHEN json_valid(payload) THEN json_extract(payload, "
                                       "'$.type') END IS 'check_failed') DESC, created_at, rowid"),
                              lowMark);
    }
    const TrimOutcome outcome{events.count > 0 || history.count > 0, store.storedBytes() <= lowMark};
    if (!outcome.deleted) return outcome;

    std::int64_t dropped = store.historyDroppedForCap();
    if (history.count > 0) {
        dropped += history.count;
        store.setState(kHistoryDroppedForCapKey, std::to_string(dropped));
    }
    const std::string message = "database above its cap of " + std::to_string(maxBytes) + " bytes: dropped " +
                                std::to_string(events.count) + " refresh events of open incidents and " +
                                std::to_string(history.count) + " pending history events";
    const nlohmann::json details = {{"cap_bytes", maxBytes},
                                    {"low_mark_bytes", lowMark},
                                    {"size_bytes", sizeBefore},
                                    {"incident_events", events.count},
                                    {"incident_events_oldest", events.oldest},
                                    {"incident_events_newest", events.newest},
                                    {"history_events", history.count},
                                    {"history_events_oldest", history.oldest},
                                    {"history_events_newest", history.newest}};
    store.addJournalEntry("storage", "retention_trim", "dropped", message, compactJson(details));
    if (store.hourlyNoticeDue(kTrimWarnedAtKey)) {
        logMessage(LogLevel::Warn,
                   message + "; " + std::to_string(dropped) + " history events dropped for the cap in all");
    }
    return outcome;
}

// The third size stage. A trim that fell short of the low mark is tried again an hour later, not
// on every pass: each pass would delete the refresh or two it added and journal it. Returns
// whether rows went.
bool trimForTheCap(StateStore& store, std::uint64_t maxBytes, bool dropPendingHistory) {
    const std::string fellShort = store.getState(kTrimFellShortAtKey, "");
    if (!fellShort.empty() && !store.hourlyNoticeDue(kTrimFellShortAtKey)) return false;
    const TrimOutcome outcome = trimToLowMark(store, maxBytes, dropPendingHistory);
    if (outcome.reached != fellShort.empty()) {
        store.setState(kTrimFellShortAtKey, outcome.reached ? "" : nowIso8601());
    }
    return outcome.deleted;
}

// Without dropping pending history: whether undelivered history holds the database above its cap,
// recorded (since when) for doctor and said in a Warn at most hourly.
void recordHistoryHold(StateStore& store, std::uint64_t maxBytes, bool dropPendingHistory) {
    const std::uint64_t stored = dropPendingHistory ? 0 : store.storedBytes();
    const bool held = stored > maxBytes && anyPendingHistory(store);
    const bool recorded = !store.getState(kHistoryHoldsCapSinceKey, "").empty();
    if (!held) {
        if (recorded) store.setState(kHistoryHoldsCapSinceKey, "");
        return;
    }
    if (!recorded) store.setState(kHistoryHoldsCapSinceKey, nowIso8601());
    if (store.hourlyNoticeDue(kHeldWarnedAtKey)) {
        logMessage(LogLevel::Warn, "undelivered history holds the database above its cap of " +
                                       std::to_string(maxBytes) + " bytes: " +
                                       std::to_string(countPendingHistory(store)) + " history events pending, " +
                                       std::to_string(stored) + " bytes stored; they stay until they are delivered");
    }
}

}  // namespace

void StateStore::insertCheckResult(const CheckResult& result) {
    Statement statement(*this,
                        "INSERT INTO check_results (check_type, check_name, target, state, level, "
                        "message, value, created_at, labels) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    statement.bindText(1, result.check_type);
    statement.bindText(2, result.check_name);
    statement.bindText(3, result.target);
    statement.bindText(4, checkStateName(result.problem));
    statement.bindText(5, severityName(result.level));
    statement.bindText(6, result.message);
    // SQLite stores NaN as NULL, which the NOT NULL column refuses: the whole iteration failed.
    statement.bindDouble(7, std::isfinite(result.value) ? result.value : 0.0);
    statement.bindText(8, result.created_at);
    statement.bindText(9, labelsJson(result.labels));
    statement.run();
}

std::vector<CheckResult> StateStore::listCheckResults(std::int32_t limit,
                                                      const std::string& check_type) {
    const std::string columns =
        "SELECT check_type, check_name, target, state, level, message, value, created_at, labels "
        "FROM check_results ";
    const std::string order = "ORDER BY created_at DESC, id DESC LIMIT ?";
    Statement statement(db, check_type.empty() ? columns + order
                                               : columns + "WHERE check_type=? " + order);
    int index = 1;
    if (!check_type.empty()) statement.bindText(index++, check_type);
    statement.bindInt(index, limit);
    std::vector<CheckResult> results;
    while (statement.nextOrEnd()) {
        CheckResult result;
        result.check_type = columnText(statement.stmt, 0);
        result.check_name = columnText(statement.stmt, 1);
        result.target = columnText(statement.stmt, 2);
        result.problem = columnText(statement.stmt, 3) == "failed";
        result.level = parseSeverity(columnText(statement.stmt, 4));
        result.message = columnText(statement.stmt, 5);
        result.value = sqlite3_column_double(statement.stmt, 6);
        result.created_at = columnText(statement.stmt, 7);
        readLabels(columnText(statement.stmt, 8), result.labels);
        results.push_back(std::move(result));
    }
    return results;
}

std::optional<double> StateStore::averageCheckValueSince(const std::string& check_type,
                                                         const std::string& check_name,
                                                         const std::string& since) {
    return aggregateSince(*this, "avg", check_type, check_name, since);
}

std::optional<double> StateStore::maxCheckValueSince(const std::string& check_type,
                                                     const std::string& check_name,
                                                     const std::string& since) {
    return aggregateSince(*this, "max", check_type, check_name, since);
}

std::uint64_t StateStore::databaseSizeBytes() {
    const std::string base = path.string();
    return regularFileSize(base) + regularFileSize(base + "-wal") + regularFileSize(base + "-shm");
}

std::uint64_t StateStore::storedBytes() {
    const std::int64_t used = pragmaNumber(*this, "page_count") - pragmaNumber(*this, "freelist_count");
    const std::int64_t pageSize = pragmaNumber(*this, "page_size");
    return used <= 0 || pageSize <= 0 ? 0 : static_cast<std::uint64_t>(used) * static_cast<std::uint64_t>(pageSize);
}

std::int64_t StateStore::historyDroppedForCap() {
    const std::string text = getState(kHistoryDroppedForCapKey, "0");
    try {
        return std::max<std::int64_t>(std::stoll(text), 0);
    } catch (const std::exception&) {
        return 0;
    }
}

void StateStore::maintain(std::int32_t maxIncidents, std::uint64_t maxBytes, std::int64_t loadGroupWindowSec,
                          bool dropPendingHistory) {
    // VACUUM in WAL mode writes the rebuilt database into the "-wal" file; only a checkpoint
    // after it brings the files down to their real size. A rebuild copies the whole file, so a
    // stage whose deletes left little of it free (a pass over a database full of rows that are
    // kept frees about what the pass added) is not rebuilt: its free pages take the next rows.
    // Without a rebuild the log is moved into the database and cut when that brings the files
    // within the cap or it holds a tenth of the cap: not on every pass of a database that rows
    // which are kept hold above the cap.
    const auto compact = [this, maxBytes] {
        const std::int64_t free = pragmaNumber(*this, "freelist_count");
        if (free > 0 && free * 10 >= pragmaNumber(*this, "page_count")) {
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
            exec("VACUUM");
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
            return;
        }
        const std::string base = path.string();
        if (regularFileSize(base + "-wal") >= maxBytes / 10 ||
            regularFileSize(base) + regularFileSize(base + "-shm") <= maxBytes) {
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
    };
    // Keeps the `keep` rows with the highest ids (the last inserted) of a table of the schema: one
    // range of the primary key goes, found without reading the rows that stay.
    const auto keepNewest = [this](const std::string& table, int keep) {
        exec("DELETE FROM " + table + " WHERE id <= (SELECT id FROM " + table +
             " ORDER BY id DESC LIMIT 1 OFFSET " + std::to_string(keep) + ")");
    };
    pruneResolvedIncidents(maxIncidents);
    pruneCardState(loadGroupWindowSec);
    if (maxBytes == 0 || databaseSizeBytes() <= maxBytes) {
        // No cap, or within it: nothing holds the database above it.
        recordHistoryHold(*this, maxBytes, true);
        return;
    }
    keepNewest("check_results", 10000);
    exec("DELETE FROM incident_events WHERE incident_id NOT IN (SELECT id FROM incidents)");
    keepNewest("agent_journal", 10000);
    exec("DELETE FROM notification_queue WHERE status!='pending'");
    exec("DELETE FROM kvl_sync_queue WHERE status='sent'");
    compact();
    // Pages the stage freed without a rebuild are measured as free: they take the next rows.
    if (storedBytes() > maxBytes) {
        keepNewest("check_results", 1000);
        keepNewest("agent_journal", 1000);
        compact();
    }
    if (databaseSizeBytes() > maxBytes && trimForTheCap(*this, maxBytes, dropPendingHistory)) compact();
    recordHistoryHold(*this, maxBytes, dropPendingHistory);
}

}  // namespace kelvo_monitoring
