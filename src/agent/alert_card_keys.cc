/*
 * Builds and recognises the keys that tie incidents to Telegram cards, and holds the small
 * incident tests and orderings the card code shares. A key is a pure function of the
 * configuration, the check type and the start time, except that a start too short to cut falls
 * back to the current time. Incidents that yield the same key share a card.
 */
#include "agent/alert_card_keys.h"

#include <algorithm>

#include "foundation/names.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// Used both to build the group key and to recognise it in isLoadCardKey, so the two cannot drift
// apart.
constexpr const char* kLoadMarker = "_resource_pressure_";

std::string cardServerName(const AgentConfig& config) {
    return sanitizeIdentifier(config.agent.server_name.empty() ? std::string("server") : config.agent.server_name);
}

}  // namespace

bool isLoadCardKey(const std::string& key) {
    // "server_load:" is 12 characters long, and the 19 below is the length of the marker. Both
    // only reject short keys early.
    if (key.size() < 12) return false;
    if (key.compare(0, 12, "server_load:") == 0) return true;
    return key.size() >= 19 && key.compare(0, 4, "inc_") == 0 && key.find(kLoadMarker) != std::string::npos;
}

bool isCpuOrLoadIncident(const Incident& incident) {
    return incident.check_type == "cpu" || incident.check_type == "load";
}

bool isOpenIncident(const Incident& incident) {
    return incident.status != IncidentStatus::Resolved && incident.status != IncidentStatus::AutoResolved;
}

// Returns a reference into the incident, so the incident must outlive the result; do not pass a
// temporary and keep it.
const std::string& incidentStart(const Incident& incident) {
    return incident.first_seen_at.empty() ? incident.last_seen_at : incident.first_seen_at;
}

std::string earlierIsoTimestamp(const std::string& a, const std::string& b) {
    const std::optional<std::int64_t> first = epochSecondsFromIso8601(a);
    const std::optional<std::int64_t> second = epochSecondsFromIso8601(b);
    if (!first) return b;
    if (!second) return a;
    return *second < *first ? b : a;
}

std::string minuteStamp(const std::string& utcText) {
    // 16 characters is the shortest text that reaches the minutes. "2024-03-05T14:07:33Z" becomes
    // "20240305T140700Z"; the separators are skipped by position and not checked.
    if (utcText.size() < 16) return compactTimestamp();
    std::string stamp;
    stamp.reserve(16);
    stamp.append(utcText, 0, 4);
    stamp.append(utcText, 5, 2);
    stamp.append(utcText, 8, 2);
    stamp += 'T';
    stamp.append(utcText, 11, 2);
    stamp.append(utcText, 14, 2);
    stamp += "00Z";
    return stamp;
}

std::string cardStateKey(const std::string& cardKey, const std::string& field) {
    return "telegram.card." + cardKey + "." + field;
}

std::string cardIncidentState(const nlohmann::json& payload) {
    const auto text = [](const nlohmann::json& object, const char* key) {
        // A payload without usable template_vars gives "|" instead of throwing, because a missing
        // or non-text member counts as empty.
        if (!object.is_object()) return std::string();
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const nlohmann::json vars =
        payload.is_object() && payload.contains("template_vars") ? payload.at("template_vars") : nlohmann::json();
    return text(vars, "incident_status") + "|" + text(vars, "level");
}

std::string loadGroupCardKey(const AgentConfig& config, const std::string& utcText) {
    return "inc_" + cardServerName(config) + kLoadMarker + minuteStamp(utcText);
}

std::string alertCardKey(const AgentConfig& config, const Incident& incident) {
    if (!isCpuOrLoadIncident(incident)) return "incident:" + incident.id;
    const std::string& start = incidentStart(incident);
    // With grouping on, the check type is left out of the key, so a CPU incident from 14:07:33 and
    // a load incident from 14:07:50 get the same key, while one from 14:08:02 gets another.
    if (config.telegram.alert_group_cpu_load) return loadGroupCardKey(config, start);
    return "inc_" + cardServerName(config) + "_" + sanitizeIdentifier(incident.check_type) + "_" + minuteStamp(start);
}

void sortByCheckType(std::vector<Incident>& incidents) {
    std::stable_sort(incidents.begin(), incidents.end(),
                     [](const Incident& a, const Incident& b) { return a.check_type < b.check_type; });
}

}  // namespace kelvo_monitoring
