// Store operations on check_results, the size measurement and the retention pass.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>

#include "foundation/json_reading.h"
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
        const nlohmann::json parsed = readBoundedJsonOrDiscarded(text);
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
// its Warn lines (the trim's also that of its journal row), what the trims since the last journal
// row dropped (a JSON object, "" once journalled), and what the database needs at its floor (a JSON
// object, "" while it is not there).
constexpr const char* kTrimWarnedAtKey = "storage.cap.trim_warned_at";
constexpr const char* kHeldWarnedAtKey = "storage.cap.history_holds_warned_at";
constexpr const char* kFloorWarnedAtKey = "storage.cap.floor_warned_at";
constexpr const char* kTrimUnreportedKey = "storage.cap.trim_unreported";
// The third stage trims to this share of the cap, so that the passes after a trim add rows
// without a trim of their own.
constexpr std::uint64_t kLowMarkPercent = 80;
// Rows deleted between two measurements of the stored bytes: few enough that a trim ends near the
// low mark also under a small cap (a chunk of refresh events is about 25 KB).
constexpr std::size_t kTrimChunk = 32;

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

std::int64_t countOpenIncidents(StateStore& store) {
    Statement statement(store.db,
                        "SELECT count(*) FROM incidents WHERE status NOT IN ('resolved','auto_resolved')");
    return statement.next() ? sqlite3_column_int64(statement.stmt, 0) : 0;
}

// The share of the cap without an overflow for caps near the largest 64-bit number.
std::uint64_t lowMarkOf(std::uint64_t maxBytes) {
    return maxBytes / 100 * kLowMarkPercent + maxBytes % 100 * kLowMarkPercent / 100;
}

// What one trim dropped, and whether it ran out of rows it may drop above the low mark.
struct TrimOutcome {
    TrimmedRows events;
    TrimmedRows history;
    std::uint64_t sizeBefore = 0;
    bool exhausted = false;
};

// Deletes, oldest first, what the database may lose to stay within its cap, until the stored bytes
// are at most the low mark: the refresh events of each kept incident beyond its newest
// kKeptRefreshEvents (its creation and status events are of other types and stay), then, with
// dropPendingHistory, pending history events, refresh events first.
TrimOutcome trimToLowMark(StateStore& store, std::uint64_t maxBytes, bool dropPendingHistory) {
    const std::uint64_t lowMark = lowMarkOf(maxBytes);
    TrimOutcome outcome;
    outcome.sizeBefore = store.databaseSizeBytes();
    if (store.storedBytes() <= lowMark) return outcome;
    outcome.events = deleteUntil(
        store, "incident_events",
        agedRows(store,
                 "SELECT rid, at FROM (SELECT e.rowid AS rid, e.created_at AS at, row_number() OVER "
                 "(PARTITION BY e.incident_id ORDER BY e.created_at DESC, e.rowid DESC) AS newer "
                 "FROM incident_events e WHERE e.type='check_failed' AND e.incident_id IN (SELECT id "
                 "FROM incidents)) WHERE newer > " +
                     std::to_string(kKeptRefreshEvents) + " ORDER BY at, rid"),
        lowMark);
    if (dropPendingHistory && store.storedBytes() > lowMark) {
        // CASE keeps json_extract off a payload that is no valid JSON.
        outcome.history = deleteUntil(store, "kvl_sync_queue",
                                      agedRows(store,
                                               "SELECT rowid, created_at FROM kvl_sync_queue WHERE status='pending' "
                                               "ORDER BY (CASE WHEN json_valid(payload) THEN json_extract(payload, "
                                               "'$.type') END IS 'check_failed') DESC, created_at, rowid"),
                                      lowMark);
    }
    outcome.exhausted = store.storedBytes() > lowMark;
    if (outcome.history.count > 0) {
        store.setState(kHistoryDroppedForCapKey,
                       std::to_string(store.historyDroppedForCap() + outcome.history.count));
    }
    return outcome;
}

// Adds what one kind lost to its totals since the last journal row.
void addTrimmed(nlohmann::json& totals, const std::string& kind, const TrimmedRows& rows) {
    if (rows.count == 0) return;
    const std::int64_t before = totals.value(kind, std::int64_t{0});
    const std::string oldest = totals.value(kind + "_oldest", std::string());
    const std::string newest = totals.value(kind + "_newest", std::string());
    totals[kind] = before + rows.count;
    totals[kind + "_oldest"] = before == 0 || rows.oldest < oldest ? rows.oldest : oldest;
    totals[kind + "_newest"] = before == 0 || rows.newest > newest ? rows.newest : newest;
}

// Adds a trim's drops to those since the last journal row, and, at most hourly, journals them
// ("storage", "retention_trim", "dropped") and says them in a Warn. Drops that wait for the hour
// stay under kTrimUnreportedKey.
void reportTrims(StateStore& store, std::uint64_t maxBytes, const TrimOutcome& trim) {
    const bool dropped = trim.events.count > 0 || trim.history.count > 0;
    const std::string text = store.getState(kTrimUnreportedKey, "");
    if (!dropped && text.empty()) return;
    nlohmann::json totals = text.empty() ? nlohmann::json::object() : readBoundedJsonOrDiscarded(text);
    if (!totals.is_object()) totals = nlohmann::json::object();
    if (dropped) {
        addTrimmed(totals, "incident_events", trim.events);
        addTrimmed(totals, "history_events", trim.history);
        totals["trims"] = totals.value("trims", std::int64_t{0}) + 1;
        totals["size_bytes"] = std::max(totals.value("size_bytes", std::uint64_t{0}), trim.sizeBefore);
    }
    if (!store.hourlyNoticeDue(kTrimWarnedAtKey)) {
        if (dropped) store.setState(kTrimUnreportedKey, compactJson(totals));
        return;
    }
    const std::int64_t events = totals.value("incident_events", std::int64_t{0});
    const std::int64_t history = totals.value("history_events", std::int64_t{0});
    const nlohmann::json details = {{"cap_bytes", maxBytes},
                                    {"low_mark_bytes", lowMarkOf(maxBytes)},
                                    {"size_bytes", totals.value("size_bytes", std::uint64_t{0})},
                                    {"trims", totals.value("trims", std::int64_t{0})},
                                    {"incident_events", events},
                                    {"incident_events_oldest", totals.value("incident_events_oldest", "")},
                                    {"incident_events_newest", totals.value("incident_events_newest", "")},
                                    {"history_events", history},
                                    {"history_events_oldest", totals.value("history_events_oldest", "")},
                                    {"history_events_newest", totals.value("history_events_newest", "")}};
    const std::string message = "database above its cap of " + std::to_string(maxBytes) + " bytes: dropped " +
                                std::to_string(events) + " refresh events of incidents and " +
                                std::to_string(history) + " pending history events";
    StoreTransaction transaction(store);
    store.addJournalEntry("storage", "retention_trim", "dropped", message, compactJson(details));
    store.setState(kTrimUnreportedKey, "");
    transaction.commit();
    logMessage(LogLevel::Warn, message + "; " + std::to_string(store.historyDroppedForCap()) +
                                   " history events dropped for the cap in all");
}

std::string floorText(std::int64_t incidents, std::uint64_t bytes, std::uint64_t maxBytes) {
    return "the newest refresh events of " + std::to_string(incidents) + " open incidents need " +
           std::to_string(bytes) + " bytes, above the cap of " + std::to_string(maxBytes);
}

// After the pass's history is handed on: whether undelivered history holds the database above its
// cap (only without dropPendingHistory), recorded (since when) for doctor and said in a Warn at most
// hourly; else, with no pending history kept, whether what the trim may not drop keeps the files above the cap (`exhausted`: it
// ran out of rows above the low mark), recorded with the size the files come down to for doctor and
// said in a Warn at most hourly. `above`: the files are above the cap.
void recordCapHolds(StateStore& store, std::uint64_t maxBytes, bool dropPendingHistory, bool above,
                    bool exhausted) {
    const std::uint64_t stored = above ? store.storedBytes() : 0;
    // What the files come down to once rebuilt and the log cut: the stored pages and the "-shm" file.
    const std::uint64_t files = above ? stored + regularFileSize(store.path.string() + "-shm") : 0;
    const bool pendingKept = above && !dropPendingHistory && anyPendingHistory(store);
    const bool held = pendingKept && stored > maxBytes;
    const bool atFloor = !pendingKept && exhausted && files > maxBytes;
    const bool recorded = !store.getState(kHistoryHoldsCapSinceKey, "").empty();
    const bool floorRecorded = !store.getState(kCapFloorKey, "").empty();
    if (!held && recorded) store.setState(kHistoryHoldsCapSinceKey, "");
    if (!atFloor && floorRecorded) store.setState(kCapFloorKey, "");
    if (held) {
        if (!recorded) store.setState(kHistoryHoldsCapSinceKey, nowIso8601());
        if (store.hourlyNoticeDue(kHeldWarnedAtKey)) {
            logMessage(LogLevel::Warn, "undelivered history holds the database above its cap of " +
                                           std::to_string(maxBytes) + " bytes: " +
                                           std::to_string(countPendingHistory(store)) +
                                           " history events pending, " + std::to_string(stored) +
                                           " bytes stored; they stay until they are delivered");
        }
    }
    if (atFloor) {
        const std::int64_t incidents = countOpenIncidents(store);
        store.setState(kCapFloorKey,
                       compactJson(nlohmann::json{{"incidents", incidents}, {"bytes", files}, {"cap_bytes", maxBytes}}));
        if (store.hourlyNoticeDue(kFloorWarnedAtKey)) {
            logMessage(LogLevel::Warn, floorText(incidents, files, maxBytes));
        }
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

std::string StateStore::capFloorNotice() {
    const nlohmann::json floor = readBoundedJsonOrDiscarded(getState(kCapFloorKey, ""));
    if (!floor.is_object()) return "";
    return floorText(floor.value("incidents", std::int64_t{0}), floor.value("bytes", std::uint64_t{0}),
                     floor.value("cap_bytes", std::uint64_t{0}));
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
                          bool dropPendingHistory, const std::function<void()>& deliverHistory) {
    // VACUUM in WAL mode writes the rebuilt database into the "-wal" file; only a checkpoint
    // after it brings the files down to their real size. A rebuild copies the whole file, so a
    // stage whose deletes left little of it free (a pass over a database full of rows that are
    // kept frees about what the pass added) is not rebuilt: its free pages take the next rows.
    // Without a rebuild the log, which counts against the cap, is moved into the database and cut
    // (only a pass above the cap gets here): a pass's own pages, cheap to write once more.
    const auto checkpoint = [this] {
        if (regularFileSize(path.string() + "-wal") > 0) exec("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    const auto compact = [this, &checkpoint] {
        const std::int64_t free = pragmaNumber(*this, "freelist_count");
        if (free > 0 && free * 10 >= pragmaNumber(*this, "page_count")) {
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
            exec("VACUUM");
            exec("PRAGMA wal_checkpoint(TRUNCATE)");
            return;
        }
        checkpoint();
    };
    // Keeps the `keep` rows with the highest ids (the last inserted) of a table of the schema: one
    // range of the primary key goes, found without reading the rows that stay.
    const auto keepNewest = [this](const std::string& table, int keep) {
        exec("DELETE FROM " + table + " WHERE id <= (SELECT id FROM " + table +
             " ORDER BY id DESC LIMIT 1 OFFSET " + std::to_string(keep) + ")");
    };
    pruneResolvedIncidents(maxIncidents);
    pruneCardState(loadGroupWindowSec);
    const bool above = maxBytes > 0 && databaseSizeBytes() > maxBytes;
    TrimOutcome trim;
    if (above) {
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
        if (databaseSizeBytes() > maxBytes) {
            trim = trimToLowMark(*this, maxBytes, dropPendingHistory);
            if (trim.events.count > 0 || trim.history.count > 0) compact();
        }
    }
    reportTrims(*this, maxBytes, trim);
    if (deliverHistory) {
        deliverHistory();
        // What the delivery wrote waits in the log: moved into the database by the same rule.
        if (maxBytes > 0 && databaseSizeBytes() > maxBytes) checkpoint();
    }
    // No cap, or within it: nothing holds the database above it.
    recordCapHolds(*this, maxBytes, dropPendingHistory, above && databaseSizeBytes() > maxBytes, trim.exhausted);
}

}  // namespace kelvo_monitoring
