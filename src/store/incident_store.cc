// Store operations on incidents and incident_events.
#include <sqlite3.h>

#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

// Keeps incidents and their events in the store, turning structs into rows of incidents and
// incident_events and back. An incident is inserted once, then refreshed or given another status
// by id, and may be pruned once its status is one of the two resolved ones. Lookups by fingerprint
// or by check pass over resolved rows, while the lookup by id and the recent list take any status.
// The insert, the selects and readIncidentRow share the column list below by position, so a column
// added or moved here must change in all of them.
constexpr const char* kIncidentColumns =
    "id, fingerprint, check_type, check_name, target, level, status, title, message, "
    "current_value, first_seen_at, last_seen_at, resolved_at, repeat_count";

// The tail goes into the SQL as it stands, so callers pass fixed text with placeholders and bind
// the values afterwards.
std::string selectIncidents(const std::string& tail) {
    return std::string("SELECT ") + kIncidentColumns + " FROM incidents " + tail;
}

std::vector<Incident> readIncidents(Statement& statement) {
    std::vector<Incident> incidents;
    while (statement.next()) incidents.push_back(readIncidentRow(statement.stmt));
    return incidents;
}

// Takes the first row and ignores others; a query that can match several must order them so that
// the wanted one comes first.
std::optional<Incident> readOneIncident(Statement& statement) {
    if (!statement.next()) return std::nullopt;
    return readIncidentRow(statement.stmt);
}

}  // namespace

// The statement must stand on a row selected with kIncidentColumns. Columns count from 0 here but
// placeholders from 1 in insertIncident, so level is column 5 here and parameter 6 there.
Incident readIncidentRow(sqlite3_stmt* stmt) {
    Incident incident;
    incident.id = columnText(stmt, 0);
    incident.fingerprint = columnText(stmt, 1);
    incident.check_type = columnText(stmt, 2);
    incident.check_name = columnText(stmt, 3);
    incident.target = columnText(stmt, 4);
    // Level and status are stored as the names from severityName and incidentStatusName; a changed
    // name must still be parsed for rows already written.
    incident.level = parseSeverity(columnText(stmt, 5));
    incident.status = parseIncidentStatus(columnText(stmt, 6));
    incident.title = columnText(stmt, 7);
    incident.message = columnText(stmt, 8);
    incident.current_value = columnText(stmt, 9);
    incident.first_seen_at = columnText(stmt, 10);
    incident.last_seen_at = columnText(stmt, 11);
    incident.resolved_at = columnText(stmt, 12);
    incident.repeat_count = sqlite3_column_int(stmt, 13);
    return incident;
}

void StateStore::insertIncident(const Incident& incident) {
    Statement statement(*this, std::string("INSERT INTO incidents (") + kIncidentColumns +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    statement.bindText(1, incident.id);
    statement.bindText(2, incident.fingerprint);
    statement.bindText(3, incident.check_type);
    statement.bindText(4, incident.check_name);
    statement.bindText(5, incident.target);
    statement.bindText(6, severityName(incident.level));
    statement.bindText(7, incidentStatusName(incident.status));
    statement.bindText(8, incident.title);
    statement.bindText(9, incident.message);
    statement.bindText(10, incident.current_value);
    statement.bindText(11, incident.first_seen_at);
    statement.bindText(12, incident.last_seen_at);
    statement.bindText(13, incident.resolved_at);
    statement.bindInt(14, incident.repeat_count);
    statement.run();
}

// Leaves the fingerprint, first_seen_at, status and resolved_at of the row as they were. The count
// is raised from the stored value, not from incident.repeat_count: a row at 3 becomes 4 whatever
// the struct holds. An unknown id changes no row.
void StateStore::refreshIncident(const Incident& incident) {
    Statement statement(*this,
                        "UPDATE incidents SET level=?, title=?, message=?, current_value=?, "
                        "last_seen_at=?, repeat_count=repeat_count+1 WHERE id=?");
    statement.bindText(1, severityName(incident.level));
    statement.bindText(2, incident.title);
    statement.bindText(3, incident.message);
    statement.bindText(4, incident.current_value);
    statement.bindText(5, incident.last_seen_at);
    statement.bindText(6, incident.id);
    statement.run();
}

// Writes resolved_at as given without comparing it with the status, so the caller must pass a pair
// that agrees.
void StateStore::setIncidentStatus(const std::string& id, IncidentStatus status,
                                   const std::string& resolved_at) {
    Statement statement(*this,
                        "UPDATE incidents SET status=?, resolved_at=?, last_seen_at=? WHERE id=?");
    statement.bindText(1, incidentStatusName(status));
    statement.bindText(2, resolved_at);
    // The change counts as a sighting: a newly resolved incident moves to the front of the
    // last_seen_at order by which pruneResolvedIncidents chooses what to keep.
    statement.bindText(3, nowIso8601());
    statement.bindText(4, id);
    statement.run();
}

// Open means any status but the two resolved ones, so a status added later counts as open until it
// is listed in these queries.
std::int32_t StateStore::countOpenIncidents() {
    Statement statement(
        db, "SELECT count(*) FROM incidents WHERE status NOT IN ('resolved','auto_resolved')");
    if (!statement.next()) return 0;
    return sqlite3_column_int(statement.stmt, 0);
}

void StateStore::pruneResolvedIncidents(std::int32_t keep) {
    // Zero or less switches pruning off; it does not mean that no resolved incident is kept.
    if (keep <= 0) return;
    // Only the resolved incidents past the newest `keep` are looked at (mostly none or one), each
    // against the due list (one row) and the pending rows of its card (the card_key index); the
    // JSON of a load card's pending row is read only for a CPU or load incident. A record that is
    // no JSON reads as none.
    Statement statement(
        *this,
        "WITH candidate AS (SELECT id, check_type, last_seen_at FROM incidents WHERE status IN "
        "('resolved','auto_resolved') ORDER BY last_seen_at DESC LIMIT -1 OFFSET ?1), "
        "due(id) AS (SELECT json_extract(entry.value, '$.incident_id') FROM agent_state AS record, "
        "json_each(CASE WHEN json_valid(record.value) THEN CASE json_type(record.value) WHEN 'array' "
        "THEN record.value END END) AS entry WHERE record.key = ?2 AND entry.type = 'object'), "
        "held(id) AS (SELECT c.id FROM candidate AS c WHERE c.id IN due OR EXISTS (SELECT 1 FROM "
        "notification_queue WHERE card_key = 'incident:' || c.id AND status = 'pending') OR "
        "(c.check_type IN ('cpu','load') AND EXISTS (SELECT 1 FROM notification_queue AS q WHERE "
        "q.card_key >= 'inc_' AND q.card_key < 'inc`' AND q.status = 'pending' AND "
        "(CASE WHEN json_valid(q.payload) THEN json_extract(q.payload, '$.external_incident_id') END = c.id "
        "OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(q.payload) THEN q.payload END, "
        "'$.related_incident_ids') AS related WHERE related.value = c.id)))) "
        "ORDER BY c.id IN due DESC, c.last_seen_at ASC LIMIT ?3) "
        "DELETE FROM incidents WHERE id IN (SELECT id FROM candidate) AND id NOT IN (SELECT id FROM held)");
    // LIMIT -1 sets no limit and the offset skips the newest rows: with keep = 100 and 103
    // resolved incidents, the 3 seen longest ago are candidates.
    statement.bindInt(1, keep);
    // The state record under this key is read as a JSON array; the incident_id of each object in
    // it holds back that candidate. An entry without one gives NULL, which holds back nothing.
    statement.bindText(2, kAlertHandoffDueKey);
    // Caps how many candidates are held back, those on the due list first and then the ones seen
    // longest ago. A candidate past the cap is deleted even if something still refers to it, so
    // references cannot make the table grow without end.
    statement.bindInt(3, kMostDueAlertHandoffs);
    statement.run();
}

// OR IGNORE drops a row that breaks a uniqueness rule of the table without an error, and nothing
// tells the caller whether the event was written.
void StateStore::addIncidentEvent(const IncidentEvent& event) {
    Statement statement(*this,
                        "INSERT OR IGNORE INTO incident_events (event_id, incident_id, type, "
                        "created_at, payload) VALUES (?, ?, ?, ?, ?)");
    statement.bindText(1, event.event_id);
    statement.bindText(2, event.incident_id);
    statement.bindText(3, event.type);
    statement.bindText(4, event.created_at);
    statement.bindText(5, event.payload);
    statement.run();
}

std::optional<Incident> StateStore::findIncident(const std::string& id) {
    Statement statement(db, selectIncidents("WHERE id=?"));
    statement.bindText(1, id);
    return readOneIncident(statement);
}

// If several open incidents share the fingerprint, the one seen last is returned.
std::optional<Incident> StateStore::findOpenIncidentByFingerprint(const std::string& fingerprint) {
    Statement statement(*this, selectIncidents("WHERE fingerprint=? AND status NOT IN "
                                            "('resolved','auto_resolved') ORDER BY last_seen_at "
                                            "DESC LIMIT 1"));
    statement.bindText(1, fingerprint);
    return readOneIncident(statement);
}

std::vector<Incident> StateStore::listOpenIncidentsForCheck(const std::string& server_name,
                                                            const std::string& check_type,
                                                            const std::string& check_name,
                                                            const std::string& target) {
    // The server name is matched only through the fingerprint, which starts with these five parts'
    // worth of text. The closing bar ends the target: "web1|disk|root|/var|" does not match a
    // fingerprint whose target is "/var2".
    const std::string prefix = server_name + "|" + check_type + "|" + check_name + "|" + target + "|";
    Statement statement(*this, selectIncidents("WHERE check_type=? AND check_name=? AND target=? AND "
                                            "substr(fingerprint, 1, length(?4))=?4 AND status "
                                            "NOT IN ('resolved','auto_resolved') ORDER BY "
                                            "last_seen_at DESC"));
    // The first three placeholders take numbers 1 to 3 and ?4 is used twice with one value. The
    // columns are compared as well because the fingerprint is unescaped, so a bar inside a name
    // could make two different checks share a prefix. Comparing with substr, not LIKE, keeps % and
    // _ in names literal.
    statement.bindText(1, check_type);
    statement.bindText(2, check_name);
    statement.bindText(3, target);
    statement.bindText(4, prefix);
    return readIncidents(statement);
}

// Lists incidents of any status; SQLite takes a negative limit as no limit.
std::vector<Incident> StateStore::listRecentIncidents(std::int32_t limit) {
    Statement statement(db, selectIncidents("ORDER BY last_seen_at DESC LIMIT ?"));
    statement.bindInt(1, limit);
    return readIncidents(statement);
}

// Newest first; events with the same created_at are ordered by rowid, so their order does not vary
// between calls.
std::vector<IncidentEvent> StateStore::listIncidentEvents(const std::string& incident_id,
                                                          std::int32_t limit) {
    Statement statement(db,
                        "SELECT event_id, incident_id, type, created_at, payload FROM "
                        "incident_events WHERE incident_id=? ORDER BY created_at DESC, rowid DESC LIMIT ?");
    statement.bindText(1, incident_id);
    statement.bindInt(2, limit);
    std::vector<IncidentEvent> events;
    while (statement.next()) {
        IncidentEvent event;
        event.event_id = columnText(statement.stmt, 0);
        event.incident_id = columnText(statement.stmt, 1);
        event.type = columnText(statement.stmt, 2);
        event.created_at = columnText(statement.stmt, 3);
        event.payload = columnText(statement.stmt, 4);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace kelvo_monitoring
