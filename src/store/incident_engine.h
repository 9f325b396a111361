#pragma once
// Turns check results into incidents: every result is stored; a failing one creates or refreshes
// the open incident of its fingerprint, a passing one resolves it automatically. Every change is
// recorded as an incident event and appended, with the same event id, to the history writer; the
// incident's row, its events and their history queue rows are written in one transaction.
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/check_result.h"
#include "store/history_writer.h"
#include "store/incident.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

class IncidentEngine {
public:
    // Borrows all three; none may be null and all must outlive the engine.
    IncidentEngine(const AgentConfig* config, StateStore* store, KvlHistoryWriter* history);

    // Stores the result, then creates, refreshes or auto-resolves an incident. Returns the
    // incident touched, with check_event_payload filled (on auto-resolution the one of the exact
    // fingerprint, else the most recently seen), or nothing. Store and JSON errors are thrown.
    std::optional<Incident> processCheckResult(const CheckResult& result);
    // The same, returning every incident touched: a passing result resolves the open incident of
    // its fingerprint first, then every other open incident of the same server, check type,
    // check name and target whatever its title (titles of passing and failing results differ).
    // With `siblingFailing` (another result of the same pass with this check type, check name
    // and target fails, see FailingChecks) a passing result is only stored.
    std::vector<Incident> processCheckResultAll(const CheckResult& result,
                                                bool siblingFailing = false);

    // Sets any status (resolved_at = now for the two resolved ones, '' otherwise) and records
    // "incident_<status>" with {"reason": reason}. Throws "incident not found: <id>".
    void changeIncidentStatus(const std::string& id, IncidentStatus status,
                              const std::string& reason);
    // Writes an incident_events row and appends the same event to the history writer; the
    // common members (event_id, incident_id, incident_status, level, check, check_name, target)
    // are set over the payload's.
    void recordIncidentEvent(const Incident& incident, const std::string& type,
                             const nlohmann::json& payload);
    // The JSON snapshot of the result in its incident, with avg_5m / max_5m of the last 300 s
    // when the store has values.
    static nlohmann::json buildCheckEventPayload(StateStore& store, const Incident& incident,
                                                 const CheckResult& result);
    // agent.server_name|check_type|check_name|target|title, unescaped.
    std::string incidentFingerprint(const CheckResult& result) const;

private:
    Incident autoResolve(Incident open, const CheckResult& result);

    const AgentConfig* config_;
    StateStore* store_;
    KvlHistoryWriter* history_;
};

// The check type, check name and target of the failing results of one pass. Results of one
// pass may share them (the patterns of one log file, two record types of one DNS name) and
// with them their title: a passing one must not resolve what a failing sibling keeps open.
class FailingChecks {
public:
    explicit FailingChecks(const std::vector<CheckResult>& pass);
    bool contains(const CheckResult& result) const;

private:
    std::set<std::tuple<std::string, std::string, std::string>> keys_;
};

// The text of a label, or "" when the result has none of that key.
std::string checkLabel(const CheckResult& result, const std::string& key);

}  // namespace kelvo_monitoring
