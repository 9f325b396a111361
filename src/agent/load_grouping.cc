#include "agent/load_grouping.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "agent/alert_card_keys.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

const std::string& incidentStart(const Incident& incident) {
    return incident.first_seen_at.empty() ? incident.last_seen_at : incident.first_seen_at;
}

bool groupingApplies(const AgentConfig& config, const Incident& incident) {
    return config.telegram.alert_group_cpu_load && isCpuOrLoadIncident(incident);
}

// A member of `object`, or `fallback` when absent (never inserts).
nlohmann::json memberOr(const nlohmann::json& object, const char* key, nlohmann::json fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

}  // namespace

std::vector<Incident> collectLoadGroup(StateStore& store, const AgentConfig& config, const Incident& incident) {
    std::vector<Incident> group{incident};
    if (!groupingApplies(config, incident)) return group;
    const std::optional<std::int64_t> start = epochSecondsFromIso8601(incident.first_seen_at);
    const std::int64_t window = config.telegram.alert_group_window_sec;
    for (Incident& candidate : store.listRecentIncidents(1000)) {
        if (candidate.id == incident.id || !isCpuOrLoadIncident(candidate)) continue;
        if (candidate.status == IncidentStatus::Resolved) continue;
        const std::optional<std::int64_t> candidateStart = epochSecondsFromIso8601(candidate.first_seen_at);
        if (!start || !candidateStart) continue;
        if (std::llabs(*candidateStart - *start) > window) continue;
        group.push_back(std::move(candidate));
    }
    sortByCheckType(group);
    return group;
}

std::string alertGroupKey(StateStore& store, const AgentConfig& config, const Incident& incident) {
    if (!groupingApplies(config, incident)) return alertCardKey(config, incident);
    std::string earliest = incidentStart(incident);
    for (const Incident& member : collectLoadGroup(store, config, incident)) {
        earliest = earlierIsoTimestamp(earliest, incidentStart(member));
    }
    return loadGroupCardKey(config, earliest);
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
        return "";
    }
    return "";
}

double loadGroupCurrentValue(const nlohmann::json& payload) {
    if (!payload.is_object()) throw nlohmann::json::type_error::create(302, "alert payload is not an object", &payload);
    const nlohmann::json diagnostic = memberOr(payload, "diagnostic", nlohmann::json());
    if (diagnostic.is_object()) return memberOr(diagnostic, "current", 0.0).get<double>();
    const nlohmann::json group = memberOr(payload, "group", nlohmann::json::object());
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
