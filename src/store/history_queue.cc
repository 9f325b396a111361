// Store operations on the history queue kvl_sync_queue.
#include <sqlite3.h>

#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

// 30 s doubled per earlier failure, at most 3600 s.
std::int64_t retryDelaySeconds(std::int32_t failuresBefore) {
    if (failuresBefore <= 0) return 30;
    // Three failures give 30 << 3 = 240 s and six give 1920 s; seven would give 3840 s, so the cap
    // starts there. The two early returns also keep the shift count between 1 and 6.
    if (failuresBefore >= 7) return 3600;
    return 30LL << failuresBefore;
}

}  // namespace

// A negative offset gives a past time: the incident engine passes -300 for the start of its
// five-minute window.
std::string utcTextFromNow(std::int64_t offsetSeconds) {
    return iso8601FromEpochSeconds(nowMicros() / 1000000 + offsetSeconds);
}

// OR IGNORE skips a row that would break a uniqueness constraint, without an error, so the row
// already there keeps its payload and status.
void StateStore::enqueueKvlEvent(const std::string& event_id, const std::string& payload) {
    Statement statement(*this,
                        "INSERT OR IGNORE INTO kvl_sync_queue (event_id, payload, status, "
                        "created_at) VALUES (?, ?, 'pending', ?)");
    statement.bindText(1, event_id);
    statement.bindText(2, payload);
    statement.bindText(3, nowIso8601());
    statement.run();
}

// The row is kept, not deleted, and attempt_count still tells how many tries failed. An unknown id
// changes nothing.
void StateStore::markKvlEventSent(const std::string& event_id) {
    Statement statement(db,
                        "UPDATE kvl_sync_queue SET status='sent', sent_at=?, next_attempt_at='', "
                        "last_error='' WHERE event_id=?");
    statement.bindText(1, nowIso8601());
    statement.bindText(2, event_id);
    statement.run();
}

std::vector<KvlQueueItem> StateStore::listPendingKvlEvents(std::int32_t limit, bool includeNotDue) {
    const std::string columns =
        "SELECT event_id, payload, status, attempt_count, last_error, created_at FROM "
        "kvl_sync_queue WHERE status='pending' ";
    // An empty next_attempt_at means due at once. Other times are compared as text, so the stored
    // time and the current one must share one layout for <= to follow time order.
    Statement statement(db, includeNotDue
                                ? columns + "ORDER BY created_at ASC LIMIT ?"
                                : columns + "AND (next_attempt_at='' OR next_attempt_at<=?) "
                                            "ORDER BY created_at ASC LIMIT ?");
    if (includeNotDue) {
        statement.bindInt(1, limit);
    } else {
        statement.bindText(1, nowIso8601());
        statement.bindInt(2, limit);
    }
    std::vector<KvlQueueItem> items;
    while (statement.nextOrEnd()) {
        KvlQueueItem item;
        item.event_id = columnText(statement.stmt, 0);
        item.payload = columnText(statement.stmt, 1);
        item.status = columnText(statement.stmt, 2);
        item.attempt_count = sqlite3_column_int(statement.stmt, 3);
        item.last_error = columnText(statement.stmt, 4);
        item.created_at = columnText(statement.stmt, 5);
        items.push_back(std::move(item));
    }
    return items;
}

void StateStore::scheduleKvlEventRetry(const std::string& event_id, const std::string& error) {
    std::int32_t failuresBefore = 0;
    {
        // The count is read before the update raises it, so a first failure waits 30 s and a
        // second 60 s. The block ends the read statement's lifetime before the update is prepared.
        Statement read(db, "SELECT attempt_count FROM kvl_sync_queue WHERE event_id=?");
        read.bindText(1, event_id);
        if (read.nextOrEnd()) failuresBefore = sqlite3_column_int(read.stmt, 0);
    }
    // Status is not touched, so the event stays pending and is listed again once its new time has
    // come.
    Statement statement(db,
                        "UPDATE kvl_sync_queue SET attempt_count=attempt_count+1, "
                        "next_attempt_at=?, last_error=? WHERE event_id=?");
    statement.bindText(1, utcTextFromNow(retryDelaySeconds(failuresBefore)));
    statement.bindText(2, error);
    statement.bindText(3, event_id);
    statement.run();
}

}  // namespace kelvo_monitoring
