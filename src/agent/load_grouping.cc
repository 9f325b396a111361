/*
 * Groups are recomputed from the store's recent incidents on each call; nothing is cached here.
 * Both card lookups run through groupAmong and groupCardKey, so the key an incident gets from
 * alertGroupKey and the key loadCardIncidents matches against come from the same rules. The two
 * payload readers at the end are separate from this: they take a composed card's JSON, touch no
 * store, and reduce it to a process string and a number, which the delivery saves as card state
 * after a successful send.
 */
#include "agent/load_grouping.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "agent/alert_card_keys.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

// Shared by collectLoadGroup and loadCardIncidents: with different limits, one could see an
// earlier group member that the other misses, and their card keys would no longer match.
constexpr std::int32_t kRecentIncidents = 1000;

bool groupingApplies(const AgentConfig& config, const Incident& incident) {
    return config.telegram.alert_group_cpu_load && isCpuOrLoadIncident(incident);
}

// True for a candidate resolved by hand before `start`: its card was finished before the incident
// began. One resolved later (with the incident, by the card's own button) stays on their card.
bool resolvedBefore(const Incident& candidate, std::int64_t start) {
    if (candidate.status != IncidentStatus::Resolved) return false;
    const std::optional<std::int64_t> resolved = epochSecondsFromIso8601(candidate.resolved_at);
    // An unreadable resolved_at counts as resolved earlier, so that candidate is left out; one
    // resolved in the very second of `start` stays in.
    return !resolved || *resolved < start;
}

// The incident and the cpu/load incidents of `recent` that started within `window` seconds of it
// and were not resolved by hand before it began, sorted by check type.
std::vector<Incident> groupAmong(const std::vector<Incident>& recent, std::int64_t window, const Incident& incident) {
    std::vector<Incident> group{incident};
    const std::optional<std::int64_t> start = epochSecondsFromIso8601(incident.first_seen_at);
    for (const Incident& candidate : recent) {
        if (candidate.id == incident.id || !isCpuOrLoadIncident(candidate)) continue;
        const std::optional<std::int64_t> candidateStart = epochSecondsFromIso8601(candidate.first_seen_at);
        // Without a readable start of its own the incident stays alone, since no distance can be
        // measured.
        if (!start || !candidateStart || resolvedBefore(candidate, *start)) continue;
        // The distance counts in both directions and from this incident only, so groups need not
        // be transitive. With a window of 300, starts at 0, 200 and 400 give the middle one all
        // three, but the first only itself and the middle one.
        if (std::llabs(*candidateStart - *start) > window) continue;
        group.push_back(candidate);
    }
    sortByCheckType(group);
    return group;
}

// The load card key of a group: named after the earliest start among the incident and its group.
std::string groupCardKey(const AgentConfig& config, const Incident& incident, const std::vector<Incident>& group) {
    std::string earliest = incidentStart(incident);
    for (const Incident& member : group) earliest = earlierIsoTimestamp(earliest, incidentStart(member));
    return loadGroupCardKey(config, earliest);
}

// A member of `object`, or `fallback` when absent (never inserts).
nlohmann::json memberOr(const nlohmann::json& object, const char* key, nlohmann::json fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(key);
    // A member that is present but null is returned as null, not as the fallback, so callers still
    // check the type.
    return found == object.end() ? fallback : *found;
}

}  // namespace

std::vector<Incident> collectLoadGroup(StateStore& store, const AgentConfig& config, const Incident& incident) {
    if (!groupingApplies(config, incident)) return {incident};
    return groupAmong(store.listRecentIncidents(kRecentIncidents), config.telegram.alert_group_window_sec, incident);
}

std::string alertGroupKey(StateStore& store, const AgentConfig& config, const Incident& incident) {
    // Checked here as well as in collectLoadGroup: its one-incident answer would otherwise be
    // named with a load card key instead of the incident's own.
    if (!groupingApplies(config, incident)) return alertCardKey(config, incident);
    return groupCardKey(config, incident, collectLoadGroup(store, config, incident));
}

std::vector<Incident> loadCardIncidents(StateStore& store, const AgentConfig& config, const std::string& cardKey) {
    const std::vector<Incident> recent = store.listRecentIncidents(kRecentIncidents);
    const std::int64_t window = config.telegram.alert_group_window_sec;
    std::vector<Incident> members;
    for (const Incident& incident : recent) {
        // Only open incidents are returned, yet groupAmong below still sees the resolved ones, so
        // a resolved earliest member can go on naming the card.
        if (!isCpuOrLoadIncident(incident) || !isOpenIncident(incident)) continue;
        // A group's key is never later than its members' own start minutes: a cheap test first.
        const std::string& start = incidentStart(incident);
        // Skips the scan of the whole list that groupAmong makes for each incident. It relies on
        // keys comparing as text in time order, so an unreadable start goes on to the full
        // comparison.
        if (epochSecondsFromIso8601(start) && loadGroupCardKey(config, start) < cardKey) continue;
        if (groupCardKey(config, incident, groupAmong(recent, window, incident)) == cardKey) members.push_back(incident);
    }
    return members;
}

std::string topProcessSignature(const nlohmann::json& payload) {
    std::vector<nlohmann::json> parts;
    const nlohmann::json group = memberOr(payload, "group", nlohmann::json::object());
    const nlohmann::json type = memberOr(group, "type", nlohmann::json());
    if (group.is_object() && !type.is_null() && type.get<std::string>() == "server_load") {
        for (const char* name : {"cpu", "load"}) {
            const nlohmann::json part = memberOr(group, name, nlohmann::json());
            if (part.is_object()) parts.push_back(part);
        }
    } else if (payload.is_object() && memberOr(payload, "diagnostic", nlohmann::json()).is_object()) {
        parts.push_back(payload.at("diagnostic"));
    }
    for (const nlohmann::json& part : parts) {
        const nlohmann::json labels = memberOr(part, "labels", nlohmann::json::object());
        if (!labels.is_object()) throw nlohmann::json::type_error::create(302, "labels is not an object", &labels);
        const nlohmann::json processes = memberOr(labels, "top_cpu_processes", nlohmann::json::array());
        if (!processes.is_array() || processes.empty()) continue;
        const nlohmann::json& first = processes.front();
        if (!first.is_object()) throw nlohmann::json::type_error::create(302, "process entry is not an object", &first);
        if (first.contains("cmd")) return first.at("cmd").get<std::string>();
        if (first.contains("name")) return first.at("name").get<std::string>();
        // The first part that lists a process decides: an entry with neither field ends the search
        // here, even if the load part could name one.
        return "";
    }
    return "";
}

double loadGroupCurrentValue(const nlohmann::json& payload) {
    if (!payload.is_object()) throw nlohmann::json::type_error::create(302, "alert payload is not an object", &payload);
    const nlohmann::json diagnostic = memberOr(payload, "diagnostic", nlohmann::json());
    if (diagnostic.is_object()) return memberOr(diagnostic, "current", 0.0).get<double>();
    const nlohmann::json group = memberOr(payload, "group", nlohmann::json::object());
    // Starting at 0 makes a missing part or `current` harmless and keeps negatives out: cpu 91.5
    // and load 6.2 give 91.5.
    double value = 0.0;
    for (const char* name : {"cpu", "load"}) {
        const nlohmann::json part = memberOr(group, name, nlohmann::json());
        if (!part.is_object()) continue;
        const double current = memberOr(part, "current", 0.0).get<double>();
        if (current > value) value = current;
    }
    return value;
}

}  // namespace kelvo_monitoring
