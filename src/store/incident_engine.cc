/*
 * Stores check results and keeps incidents in step with them: a failing result opens an incident
 * or refreshes the open one with the same fingerprint, and a passing one resolves the open
 * incidents of its check and target. Each change is written to the store and passed to the history
 * writer through one shared recording step, inside a transaction around both. The result is
 * inserted first, outside that transaction, so it is kept even when no incident changes. Status
 * changes by id take the same recording path, and a separate set of failing keys tells which
 * checks failed in a pass.
 */
#include "store/incident_engine.h"

#include <cstdio>
#include <stdexcept>

#include "foundation/identifiers.h"
#include "foundation/json_reading.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {

namespace {

// Joins the value, rounded to two decimals, and the unit without a space: 93.456 and "%" give
// "93.46%".
std::string currentValueText(const CheckResult& result) {
    // Sized from the first call: a large value has more than a few dozen digits.
    const int length = std::snprintf(nullptr, 0, "%.2f", result.value);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The length leaves out the terminator, so the size passed is one more; the extra zero lands
    // in the string's own terminator.
    if (length > 0) std::snprintf(text.data(), text.size() + 1, "%.2f", result.value);
    return text + result.unit;
}

// Only objects and arrays are embedded as JSON. Text such as "42" or "true" parses too but stays a
// string, so a plain label does not change type with its content.
nlohmann::json labelValue(const std::string& text) {
    nlohmann::json parsed = readBoundedJsonOrDiscarded(text);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) return parsed;
    return text;
}

}  // namespace

// A missing label and an empty one look the same to callers.
std::string checkLabel(const CheckResult& result, const std::string& key) {
    const auto it = result.labels.find(key);
    return it == result.labels.end() ? std::string() : it->second;
}

IncidentEngine::IncidentEngine(const AgentConfig* config, StateStore* store,
                               KvlHistoryWriter* history)
    : config_(config), store_(store), history_(history) {}

// Level, value and message are left out, so a problem that gets worse stays the same incident. The
// title is part of it, so one check can hold several open incidents on the same target.
std::string IncidentEngine::incidentFingerprint(const CheckResult& result) const {
    return config_->agent.server_name + "|" + result.check_type + "|" + result.check_name + "|" +
           result.target + "|" + result.title;
}

nlohmann::json IncidentEngine::buildCheckEventPayload(StateStore& store, const Incident& incident,
                                                      const CheckResult& result) {
    nlohmann::json labels = nlohmann::json::object();
    for (const auto& [key, text] : result.labels) labels[key] = labelValue(text);

    nlohmann::json payload = nlohmann::json::object();
    payload["captured_at"] = result.created_at;
    // The builder has no configuration; the incident's target names where the problem is.
    payload["server_name"] = incident.target;
    payload["check"] = result.check_type;
    payload["check_name"] = result.check_name;
    payload["target"] = result.target;
    payload["level"] = severityName(result.level);
    payload["state"] = checkStateName(result.problem);
    payload["title"] = result.title;
    payload["message"] = result.message;
    payload["current"] = result.value;
    payload["unit"] = result.unit;
    payload["incident_started_at"] = incident.first_seen_at;
    payload["incident_last_seen_at"] = incident.last_seen_at;
    payload["labels"] = std::move(labels);

    // The window ends at the present, not at the result's created_at. A statistic the store does
    // not return is left out of the payload rather than written as 0.
    const std::string since = utcTextFromNow(-300);
    if (const auto avg = store.averageCheckValueSince(result.check_type, result.check_name, since)) {
        payload["avg_5m"] = *avg;
    }
    if (const auto max = store.maxCheckValueSince(result.check_type, result.check_name, since)) {
        payload["max_5m"] = *max;
    }
    return payload;
}

// Writes one change twice, as an incident event row and as a history event, under the same
// event_id. Callers hold a transaction open around this call and their own row change.
void IncidentEngine::recordIncidentEvent(const Incident& incident, const std::string& type,
                                         const nlohmann::json& payload) {
    IncidentEvent event;
    event.event_id = generateId("evt");
    event.incident_id = incident.id;
    event.type = type;
    event.created_at = nowIso8601();

    // The fields set below overwrite equal names from the caller. event_id and level are also what
    // the history builder lifts into its envelope.
    nlohmann::json completed = payload.is_object() ? payload : nlohmann::json::object();
    completed["event_id"] = event.event_id;
    completed["incident_id"] = incident.id;
    completed["incident_status"] = incidentStatusName(incident.status);
    completed["level"] = severityName(incident.level);
    completed["check"] = incident.check_type;
    completed["check_name"] = incident.check_name;
    completed["target"] = incident.target;
    event.payload = compactJson(completed);

    store_->addIncidentEvent(event);
    history_->append(type, completed);
}

// Each incident gets its own transaction, so when one of several fails, those resolved before it
// stay resolved. The check's own time becomes resolved_at, and the incident keeps the title and
// message of its failure.
Incident IncidentEngine::autoResolve(Incident open, const CheckResult& result) {
    StoreTransaction transaction(*store_);
    const std::string value = currentValueText(result);
    store_->setIncidentStatus(open.id, IncidentStatus::AutoResolved, result.created_at);
    open.status = IncidentStatus::AutoResolved;
    open.current_value = value;
    open.resolved_at = result.created_at;
    const nlohmann::json snapshot = buildCheckEventPayload(*store_, open, result);
    open.check_event_payload = compactJson(snapshot);
    recordIncidentEvent(open, "check_recovered",
                        {{"message", result.message},
                         {"value", result.value},
                         {"diagnostic_snapshot", snapshot}});
    recordIncidentEvent(open, "incident_auto_resolved",
                        {{"message", "check recovered"}, {"diagnostic_snapshot", snapshot}});
    transaction.commit();
    return open;
}

std::optional<Incident> IncidentEngine::processCheckResult(const CheckResult& result) {
    std::vector<Incident> touched = processCheckResultAll(result);
    // Only the first incident is returned, though a passing result may have resolved more; the one
    // matching the fingerprint comes first.
    if (touched.empty()) return std::nullopt;
    return std::move(touched.front());
}

std::vector<Incident> IncidentEngine::processCheckResultAll(const CheckResult& input,
                                                            bool siblingFailing) {
    CheckResult result = input;
    // Filled before the insert because the same time later serves as first_seen_at, last_seen_at
    // or resolved_at.
    if (result.created_at.empty()) result.created_at = nowIso8601();
    store_->insertCheckResult(result);

    const std::string fingerprint = incidentFingerprint(result);
    std::optional<Incident> open = store_->findOpenIncidentByFingerprint(fingerprint);

    if (!result.problem) {
        // A passing result resolves nothing while a sibling fails or its threshold label is
        // "true"; it has still been stored above.
        if (siblingFailing || checkLabel(result, "threshold_active") == "true") return {};
        std::vector<Incident> toResolve;
        if (open) toResolve.push_back(*open);
        // Passing results often carry another title than the failing ones; resolve every open
        // incident of the same check and target too.
        for (Incident& other : store_->listOpenIncidentsForCheck(
                 config_->agent.server_name, result.check_type, result.check_name, result.target)) {
            // Skips the incident already taken by fingerprint, which would otherwise be resolved
            // twice and record its recovery events twice.
            if (!open || other.id != open->id) toResolve.push_back(std::move(other));
        }
        std::vector<Incident> resolved;
        for (Incident& incident : toResolve) {
            resolved.push_back(autoResolve(std::move(incident), result));
        }
        return resolved;
    }

    const std::string value = currentValueText(result);
    if (open) {
        // The id, status and first_seen_at are carried over, so a repeated failure does not set
        // the incident back to New here.
        Incident incident = std::move(*open);
        incident.level = result.level;
        incident.title = result.title;
        incident.message = result.message;
        incident.current_value = value;
        incident.last_seen_at = result.created_at;
        const nlohmann::json snapshot = buildCheckEventPayload(*store_, incident, result);
        incident.check_event_payload = compactJson(snapshot);
        StoreTransaction transaction(*store_);
        store_->refreshIncident(incident);
        recordIncidentEvent(incident, "check_failed",
                            {{"message", result.message},
                             {"value", result.value},
                             {"repeat_count", incident.repeat_count + 1},
                             {"diagnostic_snapshot", snapshot}});
        transaction.commit();
        return {incident};
    }

    Incident incident;
    incident.id = generateId("inc");
    incident.fingerprint = fingerprint;
    incident.check_type = result.check_type;
    incident.check_name = result.check_name;
    incident.target = result.target;
    incident.level = result.level;
    incident.status = IncidentStatus::New;
    // The fingerprint still holds the empty title, so the next result without one finds this
    // incident.
    incident.title = result.title.empty() ? result.message : result.title;
    incident.message = result.message;
    incident.current_value = value;
    const std::string started = checkLabel(result, "condition_started_at");
    // A check that notices a condition late can give its real start: with a label of 10:00 and a
    // result of 10:05, the incident starts at 10:00 and was last seen at 10:05.
    incident.first_seen_at = started.empty() ? result.created_at : started;
    incident.last_seen_at = result.created_at;
    incident.repeat_count = 0;
    const nlohmann::json snapshot = buildCheckEventPayload(*store_, incident, result);
    incident.check_event_payload = compactJson(snapshot);
    // A kill between the row and its event would leave an incident without "incident_created".
    StoreTransaction transaction(*store_);
    store_->insertIncident(incident);
    recordIncidentEvent(incident, "incident_created",
                        {{"message", result.message},
                         {"value", result.value},
                         {"diagnostic_snapshot", snapshot}});
    transaction.commit();
    return {incident};
}

void IncidentEngine::changeIncidentStatus(const std::string& id, IncidentStatus status,
                                          const std::string& reason) {
    std::optional<Incident> incident = store_->findIncident(id);
    if (!incident) throw std::runtime_error("incident not found: " + id);
    const bool resolved =
        status == IncidentStatus::Resolved || status == IncidentStatus::AutoResolved;
    StoreTransaction transaction(*store_);
    // Any unresolved status passes an empty time, in line with resolved_at being empty while an
    // incident is open.
    store_->setIncidentStatus(id, status, resolved ? nowIso8601() : std::string());
    incident->status = status;
    // The struct must carry the new status by now, since the event copies it. The queueing history
    // writer drops types absent from kvlEventTypes, so a new status needs its "incident_" name
    // there.
    recordIncidentEvent(*incident, "incident_" + incidentStatusName(status), {{"reason", reason}});
    transaction.commit();
}

FailingChecks::FailingChecks(const std::vector<CheckResult>& pass) {
    for (const CheckResult& result : pass) {
        if (result.problem) keys_.emplace(result.check_type, result.check_name, result.target);
    }
}

// The title is not compared, so a passing result matches a failure of the same check and target
// under another title, the case siblingFailing guards against.
bool FailingChecks::contains(const CheckResult& result) const {
    return keys_.count({result.check_type, result.check_name, result.target}) != 0;
}

}  // namespace kelvo_monitoring
