// Store operations on notification_queue and agent_journal.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "foundation/json_reading.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

// Keeps the queue of outgoing notifications and the agent's journal. A notification enters as
// pending and stays so through failed attempts until it is marked sent or expired. Its card key is
// taken from the payload whenever the payload is written, so lookups by card use a column and
// parse no JSON. A hold on a card is an agent_state key whose value is the hold's end; listing,
// cardHeld and limitCardHolds share one test for it, which expects the current time as parameter
// 2.
constexpr const char* kQueueColumns =
    "SELECT id, kind, payload, status, attempt_count, last_error, created_at, card_key "
    "FROM notification_queue ";

// Reads by position in the order of kQueueColumns, so the two must change together.
NotificationQueueItem readQueueRow(sqlite3_stmt* stmt) {
    NotificationQueueItem item;
    item.id = sqlite3_column_int(stmt, 0);
    item.kind = columnText(stmt, 1);
    item.payload = columnText(stmt, 2);
    item.status = columnText(stmt, 3);
    item.attempt_count = sqlite3_column_int(stmt, 4);
    item.last_error = columnText(stmt, 5);
    item.created_at = columnText(stmt, 6);
    item.card_key = columnText(stmt, 7);
    return item;
}

// A hold end that is a UTC time text (which compares as the time it names) after ?2, now.
const std::string kHoldAhead =
    "value GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z' AND value > ?2";

// A hold of the card of the notification_queue row at hand (cardHeld's test).
const std::string kHeldCardRow = std::string("SELECT 1 FROM agent_state WHERE key = 'telegram.card.' || "
                                             "notification_queue.card_key || '.") +
                                 kCardHeldUntilField + "' AND " + kHoldAhead;

// The number is fixed because kHoldAhead names ?2; a query that includes that text must keep
// parameter 2 free for it. The time is in whole seconds and the test is strict, so a hold that
// ends in the current second no longer counts.
void bindNow(Statement& statement) {
    statement.bindText(2, iso8601FromEpochSeconds(static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace

// Returns "" for other kinds and for a payload that is no JSON object or has no text under
// telegram_card_key. The empty key marks a row that belongs to no card.
std::string notificationCardKey(const std::string& kind, const std::string& payload) {
    if (kind != "alert" && kind != "alert_update") return "";
    const nlohmann::json parsed = readBoundedJsonOrDiscarded(payload);
    if (!parsed.is_object()) return "";
    const auto key = parsed.find("telegram_card_key");
    return key != parsed.end() && key->is_string() ? key->get<std::string>() : "";
}

void StateStore::enqueueNotification(const std::string& kind, const std::string& payload) {
    Statement statement(db,
                        "INSERT INTO notification_queue (kind, payload, status, created_at, card_key) "
                        "VALUES (?, ?, 'pending', ?, ?)");
    statement.bindText(1, kind);
    statement.bindText(2, payload);
    statement.bindText(3, nowIso8601());
    // Stored beside the payload so that the card queries find the row; a change to the payload
    // must go through updateNotificationPayload to keep the two in step.
    statement.bindText(4, notificationCardKey(kind, payload));
    statement.run();
}

// Touches only a pending row, so the payload of one already sent or expired stays as it was.
void StateStore::updateNotificationPayload(std::int32_t id, const std::string& payload) {
    // The payload's card key as a card row would carry it, kept only where the row is one.
    Statement statement(db,
                        "UPDATE notification_queue SET payload=?, card_key=CASE WHEN kind IN "
                        "('alert', 'alert_update') THEN ? ELSE '' END WHERE id=? AND status='pending'");
    statement.bindText(1, payload);
    // The row's kind is not known here, so the key is worked out as for an alert and the CASE in
    // the query discards it for rows of other kinds.
    statement.bindText(2, notificationCardKey("alert", payload));
    statement.bindInt(3, id);
    statement.run();
}

void StateStore::markNotificationSent(std::int32_t id) {
    Statement statement(db, "UPDATE notification_queue SET status='sent', sent_at=? WHERE id=?");
    statement.bindText(1, nowIso8601());
    statement.bindInt(2, id);
    statement.run();
}

// Leaves the status alone, so the row is still pending and will be listed again; giving up on it
// is a separate call to expireNotification.
void StateStore::recordNotificationFailure(std::int32_t id, const std::string& error) {
    Statement statement(db,
                        "UPDATE notification_queue SET attempt_count=attempt_count+1, "
                        "last_error=? WHERE id=?");
    statement.bindText(1, error);
    statement.bindInt(2, id);
    statement.run();
}

// The reason replaces the last delivery error, and sent_at takes the time of expiry, so sent_at
// alone does not show that a notification went out.
void StateStore::expireNotification(std::int32_t id, const std::string& reason) {
    Statement statement(db,
                        "UPDATE notification_queue SET status='expired', last_error=?, sent_at=? "
                        "WHERE id=?");
    statement.bindText(1, reason);
    statement.bindText(2, nowIso8601());
    statement.bindInt(3, id);
    statement.run();
}

// With cardsFirst the first sort term is 0 for the two alert kinds and 1 for others, so an alert
// queued at 10:05 comes before another kind queued at 10:00; within each group the oldest comes
// first, and the id settles equal times.
std::vector<NotificationQueueItem> StateStore::listPendingNotifications(std::int32_t limit, bool cardsFirst,
                                                                    bool skipHeldCards) {
    // A held card's rows are passed over in the query (one key looked up per row), so that they
    // never take the places of the rows behind them.
    Statement statement(db, std::string(kQueueColumns) + "WHERE status='pending' " +
                                (skipHeldCards ? std::string("AND (card_key = '' OR NOT EXISTS (") + kHeldCardRow + ")) "
                                               : std::string()) +
                                "ORDER BY " +
                                (cardsFirst ? "kind NOT IN ('alert', 'alert_update'), created_at ASC, id ASC "
                                            : "created_at ASC ") +
                                "LIMIT ?1");
    // The limit is ?1 although it stands last in the text, because ?2 belongs to the hold test.
    statement.bindInt(1, limit);
    // Without the hold test the query has no parameter 2 to bind.
    if (skipHeldCards) bindNow(statement);
    std::vector<NotificationQueueItem> items;
    while (statement.next()) items.push_back(readQueueRow(statement.stmt));
    return items;
}

bool StateStore::cardHeld(const std::string& cardKey) {
    // An empty key names no card, so it is never held.
    if (cardKey.empty()) return false;
    Statement statement(*this, "SELECT 1 FROM agent_state WHERE key = ?1 AND " + kHoldAhead);
    // Must build the same key as kHeldCardRow does in SQL, or this test and the listing would
    // disagree about which cards are held.
    statement.bindText(1, std::string("telegram.card.") + cardKey + "." + kCardHeldUntilField);
    bindNow(statement);
    return statement.next();
}

// Shortens holds that end later than a hold begun now would, for example ones written while the
// clock was ahead; holds that end sooner, or have already ended, keep their value.
void StateStore::limitCardHolds() {
    // The card state's range of the primary key, its holds by their field. The latest end is counted
    // as a hold's end is, from now rounded up, so that no hold that began before ends early.
    Statement statement(*this, "UPDATE agent_state SET value = ?3, updated_at = ?1 WHERE key > 'telegram.card.' "
                               "AND key < 'telegram.card/' AND substr(key, -length(?4)) = ?4 AND " +
                                   kHoldAhead + " AND value > ?3");
    statement.bindText(1, nowIso8601());
    // The same moment bindNow would give: only holds still ahead are looked at.
    statement.bindText(2, iso8601FromEpochSeconds(static_cast<std::int64_t>(std::time(nullptr))));
    // Serves both as the limit and as the new value, so a hold that was cut no longer exceeds it
    // and a repeated call in the same second changes nothing.
    statement.bindText(3, iso8601FromEpochSeconds(nowSecondsRoundedUp() + kCardHoldSec));
    // The leading dot makes the whole last part of the key match, not just a field whose name ends
    // in the same text.
    statement.bindText(4, std::string(".") + kCardHeldUntilField);
    statement.run();
}

std::vector<NotificationQueueItem> StateStore::listPendingCardNotifications(const std::string& cardKey) {
    std::vector<NotificationQueueItem> items;
    // Rows without a card store an empty card_key, so without this return an empty key would fetch
    // all of those that are pending.
    if (cardKey.empty()) return items;
    // Holds are not considered here: the pending rows of a held card are returned too, in the
    // order they were queued.
    Statement statement(*this, std::string(kQueueColumns) +
                                   "WHERE card_key=? AND status='pending' ORDER BY id ASC");
    statement.bindText(1, cardKey);
    while (statement.next()) items.push_back(readQueueRow(statement.stmt));
    return items;
}

// Only ever adds a row; the time is set here, not by the caller.
void StateStore::addJournalEntry(const std::string& category, const std::string& action,
                                 const std::string& status, const std::string& message,
                                 const std::string& details) {
    Statement statement(db,
                        "INSERT INTO agent_journal (category, action, status, message, details, "
                        "created_at) VALUES (?, ?, ?, ?, ?, ?)");
    statement.bindText(1, category);
    statement.bindText(2, action);
    statement.bindText(3, status);
    statement.bindText(4, message);
    statement.bindText(5, details);
    statement.bindText(6, nowIso8601());
    statement.run();
}

std::vector<JournalEntry> StateStore::listJournal(std::int32_t limit, const std::string& category) {
    // A limit of 0 or less still gives one entry, and 5000 gives at most 1000; a negative value
    // would otherwise mean no limit to SQLite.
    const std::int32_t clamped = std::clamp<std::int32_t>(limit, 1, 1000);
    const std::string columns =
        "SELECT id, category, action, status, message, details, created_at FROM agent_journal ";
    // An empty category means entries of all categories. Ordering by id puts the latest entries
    // first even where created_at is equal.
    Statement statement(db, category.empty()
                                ? columns + "ORDER BY id DESC LIMIT ?"
                                : columns + "WHERE category=? ORDER BY id DESC LIMIT ?");
    // The limit is parameter 2 when a category is bound before it and parameter 1 when not.
    int index = 1;
    if (!category.empty()) statement.bindText(index++, category);
    statement.bindInt(index, clamped);
    std::vector<JournalEntry> entries;
    while (statement.next()) {
        JournalEntry entry;
        entry.id = sqlite3_column_int(statement.stmt, 0);
        entry.category = columnText(statement.stmt, 1);
        entry.action = columnText(statement.stmt, 2);
        entry.status = columnText(statement.stmt, 3);
        entry.message = columnText(statement.stmt, 4);
        entry.details = columnText(statement.stmt, 5);
        entry.created_at = columnText(statement.stmt, 6);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace kelvo_monitoring
