/*
 * Builds alert payloads in layers: the client's payload for one incident, then the card key, then
 * for CPU and load incidents the merged view of the group, then the marks of a repeat. Each layer
 * overwrites fields of the one before, so the order matters. The level, status and time span of a
 * grouped card come from all its members, not only from the incident that was passed in.
 */
#include "agent/alert_composition.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/alert_card_keys.h"
#include "agent/load_grouping.h"
#include "foundation/json_reading.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

// Gives severities an order that can be compared. rankLevel is the inverse and must change with
// it; whatever is neither critical nor warning ranks 0 and comes back as Info.
int levelRank(Severity level) {
    if (level == Severity::Critical) return 2;
    if (level == Severity::Warning) return 1;
    return 0;
}

Severity rankLevel(int rank) {
    if (rank == 2) return Severity::Critical;
    if (rank == 1) return Severity::Warning;
    return Severity::Info;
}

// One open member keeps the whole group "new", even when that member is acknowledged or muted.
// When none is open the answer is "auto_resolved", also for members resolved by hand.
std::string groupStatus(const std::vector<Incident>& members) {
    for (const Incident& member : members) {
        if (member.status != IncidentStatus::Resolved && member.status != IncidentStatus::AutoResolved) return "new";
    }
    return "auto_resolved";
}

// The later of two timestamp texts: a text that does not parse never replaces one that does, and
// a tie keeps `current`.
std::string laterIsoTimestamp(const std::string& current, const std::string& candidate) {
    const std::optional<std::int64_t> a = epochSecondsFromIso8601(current);
    if (!a) return candidate;
    const std::optional<std::int64_t> b = epochSecondsFromIso8601(candidate);
    if (!b) return current;
    return *b > *a ? candidate : current;
}

}  // namespace

nlohmann::json composeIncidentAlert(StateStore& store, const TelegramClient& client, const AgentConfig& config,
                                    const Incident& incident) {
    nlohmann::json payload = client.buildAlertPayload(incident);
    const std::string key = alertGroupKey(store, config, incident);
    payload["telegram_card_key"] = key;
    // Other incidents, and all incidents while grouping is off, leave with the client's payload
    // and only the card key added.
    if (!config.telegram.alert_group_cpu_load || !isCpuOrLoadIncident(incident)) return payload;

    const std::vector<Incident> members = collectLoadGroup(store, config, incident);
    // The span starts from the incident passed in and widens with each member. With members seen
    // 10:00 to 10:20 and 10:05 to 10:30 it ends as 10:00 to 10:30.
    std::string first = incident.first_seen_at;
    std::string last = incident.last_seen_at;
    nlohmann::json ids = nlohmann::json::array();
    int rank = 0;
    nlohmann::json group = {
        {"type", "server_load"}, {"server_name", config.agent.server_name}, {"status", groupStatus(members)}};
    for (const Incident& member : members) {
        if (levelRank(member.level) > rank) rank = levelRank(member.level);
        first = earlierIsoTimestamp(first, member.first_seen_at);
        last = laterIsoTimestamp(last, member.last_seen_at);
        ids.push_back(member.id);
        // Skipped only here, after the level, times and id were taken, so a member without figures
        // still counts in the group.
        if (member.check_event_payload.empty()) continue;
        nlohmann::json data = readBoundedJson(member.check_event_payload);
        if (data.is_object() && !data.empty()) {
            data["incident_id"] = member.id;
            // Figures are filed under the check type, so of two members with the same type the
            // later one in the list replaces the earlier.
            group[member.check_type] = std::move(data);
        }
    }
    const std::string level = severityName(rankLevel(rank));
    group["level"] = level;
    group["first_seen_at"] = first;
    group["last_seen_at"] = last;
    group["incident_ids"] = ids;
    payload["group"] = std::move(group);
    payload["related_incident_ids"] = ids;
    // The card key takes the place of the single incident's identity, so an alert raised by any
    // member of the group carries the same ids and idempotency key.
    payload["external_alert_id"] = key;
    payload["external_incident_id"] = key;
    payload["idempotency_key"] = config.telegram.project_id + ":incident:" + key;

    nlohmann::json& vars = payload["template_vars"];
    vars["alert_title"] = "Высокая нагрузка сервера";
    vars["check_name"] = "server_load";
    // The client filled these in for one incident; the group's values must replace them or the
    // text would disagree with the group object.
    vars["level"] = level;
    vars["first_seen_at"] = first;
    vars["last_seen_at"] = last;
    vars["incident_status"] = groupStatus(members);
    return payload;
}

nlohmann::json composeRepeatAlert(StateStore& store, const TelegramClient& client, const AgentConfig& config,
                                  const Incident& incident, const std::string& repeatKey) {
    nlohmann::json payload = composeIncidentAlert(store, client, config, incident);
    // Names the incident and not the card, even for a grouped one. With project "p", incident "7"
    // and repeat key "3" it reads "p:incident:7:repeat:3", which differs from the key of the first
    // alert.
    payload["idempotency_key"] = config.telegram.project_id + ":incident:" + incident.id + ":repeat:" + repeatKey;
    nlohmann::json& vars = payload["template_vars"];
    vars["repeat"] = "true";
    vars["repeat_key"] = repeatKey;
    vars["repeat_count"] = incident.repeat_count;
    return payload;
}

std::optional<Incident> storedIncidentWithSnapshot(StateStore& store, const std::string& id) {
    std::optional<Incident> incident = store.findIncident(id);
    if (!incident) return incident;
    // Stops at the first event with a snapshot, which relies on the events coming newest first. If
    // none has one, the payload stays as findIncident returned it.
    for (const IncidentEvent& event : store.listIncidentEvents(id, 20)) {
        const nlohmann::json payload = readBoundedJsonOrDiscarded(event.payload);
        if (payload.is_object() && payload.contains("diagnostic_snapshot")) {
            incident->check_event_payload = compactJson(payload.at("diagnostic_snapshot"));
            break;
        }
    }
    return incident;
}

}  // namespace kelvo_monitoring
