// Store operations on check_results, the size measurement and the retention pass.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>

#include "foundation/names.h"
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

// Pages of the database that no table uses (PRAGMA freelist_count).
std::int64_t freelistPages(StateStore& store) {
    Statement statement(store.db, "PRAGMA freelist_count");
    if (!statement.next()) return 0;
    return sqlite3_column_int64(statement.stmt, 0);
}

std::uint64_t regularFileSize(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return 0;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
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

void StateStore::maintain(std::int32_t maxIncidents, std::uint64_t maxBytes, std::int64_t loadGroupWindowSec) {
    // VACUUM in WAL mode writes the rebuilt database into the "-wal" file; only a checkpoint
    // after it brings the files down to their real size. A stage whose deletes freed nothing
    // (a database full of rows that are kept) is not rebuilt, which would cost a full copy on
    // every pass.
    const auto compact = [this] {
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        if (freelistPages(*this) <= 0) return;
        exec("VACUUM");
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    pruneResolvedIncidents(maxIncidents);
    pruneCardState(loadGroupWindowSec);
    if (maxBytes == 0) return;
    if (databaseSizeBytes() <= maxBytes) return;
    exec("DELETE FROM check_results WHERE id NOT IN "
         "(SELECT id FROM check_results ORDER BY id DESC LIMIT 10000)");
    exec("DELETE FROM incident_events WHERE incident_id NOT IN (SELECT id FROM incidents)");
    exec("DELETE FROM agent_journal WHERE id NOT IN "
         "(SELECT id FROM agent_journal ORDER BY id DESC LIMIT 10000)");
    exec("DELETE FROM notification_queue WHERE status!='pending'");
    exec("DELETE FROM kvl_sync_queue WHERE status='sent'");
    compact();
    if (databaseSizeBytes() <= maxBytes) return;
    exec("DELETE FROM check_results WHERE id NOT IN "
         "(SELECT id FROM check_results ORDER BY id DESC LIMIT 1000)");
    exec("DELETE FROM agent_journal WHERE id NOT IN "
         "(SELECT id FROM agent_journal ORDER BY id DESC LIMIT 1000)");
    compact();
}

}  // namespace kelvo_monitoring
