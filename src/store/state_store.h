#pragma once
// The agent's SQLite database: one connection, the schema with its in-place migrations, and one
// operation per SQL statement for incidents, incident events, the notification queue, the journal,
// the key/value state, the history queue and check results (with retention).
//
// Conventions of every operation: one statement prepared with bound values (those run for every
// check result are prepared once per connection and reused), no transaction of its own (each
// statement commits on its own unless a caller holds a StoreTransaction). Failures are std::runtime_error carrying SQLite's message: a
// statement that cannot be prepared, a write that does not finish, and a read of incidents,
// events, notifications, the journal or the key/value state whose step fails (for example
// SQLITE_BUSY after the 10 s busy timeout), so that such a read never looks like "no rows". Reads
// of the history queue and of check results end silently at a failed step. Time columns hold UTC "%Y-%m-%dT%H:%M:%SZ" text; '' means "not set".
//
// A store is owned by one frame and used by one thread. The WAL journal and the busy timeout let
// several processes (the service and the command line) use the same file at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/check_result.h"
#include "store/incident.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo_monitoring {

// The key/value record of the alert hand-offs still due (a JSON array of objects with
// "incident_id"), and the most hand-offs it holds. Retention keeps the incidents it names.
inline constexpr const char* kAlertHandoffDueKey = "telegram.alert_handoff.due";
inline constexpr std::int32_t kMostDueAlertHandoffs = 100;

// A held card: none of its queued rows is tried until the UTC time that its card state
// "telegram.card." + card key + "." + kCardHeldUntilField names (a text that is no such time holds
// nothing). A time further ahead than kCardHoldSec (the clock was set back) holds the card until
// kCardHoldSec from now (limitCardHolds stores that).
inline constexpr const char* kCardHeldUntilField = "held_until";
inline constexpr std::int64_t kCardHoldSec = 900;
// The card state that counts the holds of a card in a row, since its last readable success.
inline constexpr const char* kCardHoldsInARowField = "holds_in_a_row";

// Retention's record of the size cap in the key/value state: how many pending history events it
// dropped to keep the database within its cap (decimal), and the UTC time since which undelivered
// history holds the database above its cap ("" or no row while it does not).
inline constexpr const char* kHistoryDroppedForCapKey = "storage.cap.history_dropped";
inline constexpr const char* kHistoryHoldsCapSinceKey = "storage.cap.history_holds_since";
// Retention's record of a database held above its cap by what it may not drop: a JSON object with
// "incidents" (the open ones), "bytes" (the stored bytes and the "-shm" file) and "cap_bytes"; "" or no row while it is not.
inline constexpr const char* kCapFloorKey = "storage.cap.floor";
// The refresh events ("check_failed") of an open incident that retention keeps at the least: the
// most that readers show of an incident's events.
inline constexpr std::int32_t kKeptRefreshEvents = 100;

// One row of notification_queue as listed (sent_at is not part of it).
struct NotificationQueueItem {
    std::int32_t id = 0;
    std::string kind;  // "alert", "alert_update", "alert_reply" or "message"
    std::string payload;
    std::string status;  // "pending", "sent" or "expired"
    std::int32_t attempt_count = 0;
    std::string last_error;
    std::string created_at;
    std::string card_key;  // the card an "alert" or "alert_update" row shows; "" for other rows
};

// The card key stored with a queued row: for kind "alert" or "alert_update" the payload object's
// telegram_card_key text, else (another kind, a payload that is no JSON object, a key that is no
// text) "". Never throws.
std::string notificationCardKey(const std::string& kind, const std::string& payload);

// One row of agent_journal.
struct JournalEntry {
    std::int32_t id = 0;
    std::string category;
    std::string action;
    std::string status;
    std::string message;
    std::string details;  // JSON text
    std::string created_at;
};

// One row of kvl_sync_queue as listed (next_attempt_at and sent_at are not part of it).
struct KvlQueueItem {
    std::string event_id;
    std::string payload;  // the whole history event as JSON text
    std::string status;   // "pending" or "sent"
    std::int32_t attempt_count = 0;
    std::string last_error;
    std::string created_at;
};

class StateStore {
public:
    sqlite3* db = nullptr;       // the open connection; null when closed
    std::filesystem::path path;  // the database file that was opened

    // A closed store; openDatabase() opens it.
    StateStore() = default;
    // Opens the file (parent directories created; a new file gets mode 0600, and SQLite's
    // companion files follow its mode) and brings its schema up to date. On failure
    // nothing stays open and the error (std::runtime_error, or the directory creation's
    // std::filesystem::filesystem_error) leaves the constructor.
    explicit StateStore(const std::filesystem::path& path);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // --- database and schema ---
    // Closes an open connection, then opens `path` with a 10000 ms busy timeout, WAL journal and
    // foreign keys on. Throws std::runtime_error with SQLite's message.
    void openDatabase(const std::filesystem::path& path);
    // Creates missing tables and indexes and adds missing migrated columns; idempotent.
    void ensureSchema();
    // Whether `table` has a column named exactly `column` (false for a missing table).
    bool columnExists(const std::string& table, const std::string& column);
    // Runs SQL whose rows nobody needs. Throws std::runtime_error with SQLite's message, or
    // "sqlite exec failed" when SQLite gives none.
    void exec(const std::string& sql);
    // Finalises the reused statements and closes the connection; a second call does nothing.
    void close();

    // --- incidents and incident events ---
    // Inserts all fourteen columns; an existing id fails with SQLite's unique-constraint message.
    void insertIncident(const Incident& incident);
    // Sets level, title, message, current_value and last_seen_at from the record and adds 1 to the
    // stored repeat_count (the record's own repeat_count is not used).
    void refreshIncident(const Incident& incident);
    // Sets status and resolved_at as given and last_seen_at to now.
    void setIncidentStatus(const std::string& id, IncidentStatus status,
                           const std::string& resolved_at);
    // Incidents whose status is neither resolved nor auto_resolved.
    std::int32_t countOpenIncidents();
    // Keeps the newest `keep` resolved incidents by last_seen_at and deletes the older resolved
    // ones; keep <= 0 does nothing. Open incidents are never deleted. Of the older ones, those
    // whose card is still to go out stay as well, at most kMostDueAlertHandoffs of them (those
    // named in the due hand-offs first, then the oldest): an incident named in the due hand-offs
    // (kAlertHandoffDueKey), or one that a pending card row shows (its card_key "incident:" + id,
    // or, for a CPU or load incident, on an "inc_" card, its payload's external_incident_id or an
    // id in its related_incident_ids).
    void pruneResolvedIncidents(std::int32_t keep);
    // INSERT OR IGNORE: an existing event_id keeps its first row.
    void addIncidentEvent(const IncidentEvent& event);
    std::optional<Incident> findIncident(const std::string& id);
    // The open incident with this fingerprint seen most recently.
    std::optional<Incident> findOpenIncidentByFingerprint(const std::string& fingerprint);
    // Open incidents of one check on one server (the fingerprint begins with
    // server_name "|" check_type "|" check_name "|" target "|"), whatever their title; most
    // recently seen first.
    std::vector<Incident> listOpenIncidentsForCheck(const std::string& server_name,
                                                    const std::string& check_type,
                                                    const std::string& check_name,
                                                    const std::string& target);
    // All incidents, newest last_seen_at first; limit as passed (0 none, negative all).
    std::vector<Incident> listRecentIncidents(std::int32_t limit);
    // Events of one incident, newest created_at first (within one second: the later insert first).
    std::vector<IncidentEvent> listIncidentEvents(const std::string& incident_id,
                                                  std::int32_t limit);

    // --- notification queue ---
    // Inserts a pending row created now, with its notificationCardKey.
    void enqueueNotification(const std::string& kind, const std::string& payload);
    // Replaces the payload of row `id` while it is pending (its card key follows the new payload);
    // status, attempts and times are kept. An unknown or finished row does nothing.
    void updateNotificationPayload(std::int32_t id, const std::string& payload);
    void markNotificationSent(std::int32_t id);
    // attempt_count + 1 and last_error; the row stays pending.
    void recordNotificationFailure(std::int32_t id, const std::string& error);
    // status "expired", last_error = reason, sent_at = now.
    void expireNotification(std::int32_t id, const std::string& reason);
    // Pending rows, oldest created_at first; limit as passed. With `cardsFirst` the alert cards
    // ("alert", "alert_update") come before every other kind, each part oldest first. With
    // `skipHeldCards` the rows of a card held now (cardHeld, by the card_key column) are left out.
    std::vector<NotificationQueueItem> listPendingNotifications(std::int32_t limit, bool cardsFirst = false,
                                                                bool skipHeldCards = false);
    // Whether the card `cardKey` is held now (kCardHeldUntilField); false for an empty key.
    bool cardHeld(const std::string& cardKey);
    // Every hold of a card that ends further ahead than kCardHoldSec from now (rounded up to a whole
    // second) ends then instead; the others are left as they are. One range of the card state read.
    void limitCardHolds();
    // The pending rows of one card (by the card_key column and its index, never a scan of the
    // queue), oldest first; none for an empty key.
    std::vector<NotificationQueueItem> listPendingCardNotifications(const std::string& cardKey);

    // --- journal ---
    void addJournalEntry(const std::string& category, const std::string& action,
                         const std::string& status, const std::string& message,
                         const std::string& details);
    // Highest id first; limit clamped to 1..1000; an empty category lists every category.
    std::vector<JournalEntry> listJournal(std::int32_t limit, const std::string& category);

    // --- key/value state ---
    // Upsert of one key (last writer wins).
    void setState(const std::string& key, const std::string& value);
    // The stored value (NULL reads as ""), or `defaultValue` when the key has no row.
    std::string getState(const std::string& key, const std::string& defaultValue);
    // Whether a notice given at most once an hour, whose last time is kept under `key` (UTC text),
    // is due now: true when no time is stored, it cannot be read, it lies ahead or an hour or more
    // has passed; a true answer stores the current time.
    bool hourlyNoticeDue(const std::string& key);
    // Deletes the state of alert cards that can no longer be pressed or edited. The rows are
    // "telegram.card." + card + "." + field, "telegram.incident." + card + "." + field and
    // "telegram.repeat." + card + "." + ..., where the card is "incident:" + an incident id, an
    // incident id ("inc_..."), or a card named after a minute ("inc_..._YYYYMMDDTHHMM00Z", the
    // cards of CPU and load incidents). A card's rows of one kind go (one range of keys) when no
    // pending row of the queue has its card key and, for an incident's card, the incident is no
    // longer stored, or, for a card named after minute M, no CPU or load incident is stored that
    // started in [M, M + 60 s + loadGroupWindowSec) (the starts of the incidents such a card can
    // show). Other keys are never touched. Each call looks at up to 512 of these keys, going on
    // where the last call on this object stopped and starting again after the last one.
    void pruneCardState(std::int64_t loadGroupWindowSec);

    // --- history queue ---
    // INSERT OR IGNORE of a pending row: a known event id (pending or sent) keeps its old row.
    void enqueueKvlEvent(const std::string& event_id, const std::string& payload);
    // status "sent", sent_at now, next_attempt_at and last_error cleared; attempt_count kept.
    void markKvlEventSent(const std::string& event_id);
    // Pending rows, oldest created_at first; without includeNotDue only those whose retry time
    // is '' or has come. Limit as passed.
    std::vector<KvlQueueItem> listPendingKvlEvents(std::int32_t limit, bool includeNotDue);
    // attempt_count + 1, last_error = error, next_attempt_at = now + 30 s doubled per earlier
    // failure, at most 3600 s. The row stays pending.
    void scheduleKvlEventRetry(const std::string& event_id, const std::string& error);

    // --- check results and retention ---
    // Writes one row; the labels become one compact JSON object (invalid UTF-8 replaced).
    // Title and unit are not stored; a value that is not finite (NaN, an infinity) is stored as 0.
    void insertCheckResult(const CheckResult& result);
    // Newest created_at first (ties: later insert first); an empty type lists every type.
    // Results read back have empty title and unit.
    std::vector<CheckResult> listCheckResults(std::int32_t limit, const std::string& check_type);
    // avg / max of value for one check since a UTC text (inclusive); nothing when no row matches.
    std::optional<double> averageCheckValueSince(const std::string& check_type,
                                                 const std::string& check_name,
                                                 const std::string& since);
    std::optional<double> maxCheckValueSince(const std::string& check_type,
                                             const std::string& check_name,
                                             const std::string& since);
    // Size of the database file plus its "-wal" and "-shm" files (missing ones count 0).
    std::uint64_t databaseSizeBytes();
    // The bytes of the database's pages that hold data (page_count - freelist_count): what the file
    // comes down to once rebuilt, whatever its size on disk before.
    std::uint64_t storedBytes();
    // The retention pass: prune resolved incidents and card state (pruneCardState with
    // loadGroupWindowSec, the setting telegram.alert_group_window_sec whose default is 300), then,
    // while the files are above maxBytes (0: no cap), stages of deletes. A stage after which a
    // tenth or more of the file is free ends with a WAL checkpoint, VACUUM and a second checkpoint
    // (so that the size measured next is the rebuilt file's and not that of the rebuilt copy held
    // in the "-wal" file); any other with a checkpoint that cuts the log, which counts against the
    // cap (after the pass's flush too, while the files are above maxBytes). The first two stages delete old check
    // results, journal rows, orphaned events and finished queue rows; the second runs while the
    // stored bytes are still above maxBytes. While the files are still above maxBytes the third,
    // on every such pass, trims to 80 % of it: oldest first, the refresh events of each kept
    // incident (open or resolved) beyond its newest kKeptRefreshEvents, then, only with
    // dropPendingHistory (kvl.queue_only: nothing will hand them on), the pending history events,
    // refresh events before any other kind. Its drops are counted under kHistoryDroppedForCapKey at
    // once, and journalled ("storage", "retention_trim", "dropped") and said by a Warn at most
    // hourly, with what went since the last such row.
    // Then deliverHistory (the pass's flush of its history; none: nothing is handed on) runs, and
    // after it: without dropPendingHistory, pending history that holds the stored bytes above
    // maxBytes is kept, said by a Warn at most hourly and recorded under kHistoryHoldsCapSinceKey;
    // otherwise, when the trim ran out of rows it may drop and the files are still above maxBytes
    // (what must stay is larger than the cap), that is said by a Warn at most hourly and recorded
    // under kCapFloorKey (capFloorNotice).
    void maintain(std::int32_t maxIncidents, std::uint64_t maxBytes, std::int64_t loadGroupWindowSec = 300,
                  bool dropPendingHistory = false, const std::function<void()>& deliverHistory = {});
    // What retention recorded under kCapFloorKey, as its Warn says it ("the newest refresh events
    // of N open incidents need X bytes, above the cap of Y"); "" when nothing is recorded.
    std::string capFloorNotice();
    // The pending history events that retention dropped for the size cap (kHistoryDroppedForCapKey).
    std::int64_t historyDroppedForCap();

private:
    friend class Statement;
    struct ReusedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    // Statements prepared once per connection, by SQL text; finalised by close().
    std::unordered_map<std::string, ReusedStatement> reused_;
    // Where pruneCardState goes on: the kind of key (0..2) and the last key looked at.
    std::size_t cardStateKind_ = 0;
    std::string cardStateAfter_;
};

// A transaction over several store operations (BEGIN IMMEDIATE, or a savepoint inside a
// transaction that is already open): commit() makes them one; leaving the scope without it
// rolls them all back. Throws std::runtime_error with SQLite's message.
class StoreTransaction {
public:
    explicit StoreTransaction(StateStore& store);
    ~StoreTransaction();
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    void commit();

private:
    StateStore& store_;
    bool nested_ = false;
    bool done_ = false;
};

// A prepared statement and its connection, finalised on destruction. Prepare failures throw
// std::runtime_error with sqlite3_errmsg.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    // The store's reused statement for this SQL (prepared on first use), reset and cleared of
    // its bindings on destruction; while it is in use, a second one is prepared afresh.
    Statement(StateStore& store, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;

    // Binding by 1-based position: text with its byte length (copied by SQLite), 32-bit and 64-bit ints.
    void bindText(int index, const std::string& value);
    void bindInt(int index, std::int32_t value);
    void bindInt64(int index, std::int64_t value);
    void bindDouble(int index, double value);
    // One step of a write statement; anything but SQLITE_DONE throws with SQLite's message.
    void run();
    // One step of a read statement: true with a row, false at SQLITE_DONE; any other result
    // throws with SQLite's message.
    bool next();
    // One step that ends the reading silently at any result but a row (the history queue and
    // check-result reads, where a shortened result is harmless).
    bool nextOrEnd();

private:
    bool* in_use_ = nullptr;  // set for a reused statement of the store
};

// Text of a column of the current row, cut at its first zero byte; NULL gives "".
std::string columnText(sqlite3_stmt* stmt, int column);

// UTC "%Y-%m-%dT%H:%M:%SZ" text of the current time plus offsetSeconds (negative for the past),
// cut to whole seconds.
std::string utcTextFromNow(std::int64_t offsetSeconds);

// The current row of a statement selecting id, fingerprint, check_type, check_name, target, level,
// status, title, message, current_value, first_seen_at, last_seen_at, resolved_at, repeat_count.
Incident readIncidentRow(sqlite3_stmt* stmt);

}  // namespace kelvo_monitoring
