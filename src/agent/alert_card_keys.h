#pragma once
// Names of the Telegram alert cards the alert pipeline keeps up to date: CPU and load incidents
// grouped into one load card ("inc_<server>_resource_pressure_<minute>", its buttons acting on that
// card's incidents), any other incident's card "incident:" + its id.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// Begins with "server_load:", or begins with "inc_" and contains "_resource_pressure_".
bool isLoadCardKey(const std::string& key);
// check_type exactly "cpu" or "load".
bool isCpuOrLoadIncident(const Incident& incident);
// Status neither resolved nor auto_resolved.
bool isOpenIncident(const Incident& incident);
// The start a card key is named after: first_seen_at, else last_seen_at.
const std::string& incidentStart(const Incident& incident);

// The earlier of two timestamp texts (a on a tie); a text that does not parse loses, and b is
// chosen when neither parses. The chosen text is returned unchanged.
std::string earlierIsoTimestamp(const std::string& a, const std::string& b);

// "%Y%m%dT%H%M00Z" made by position from a text of at least 16 characters; a shorter text gives
// compactTimestamp() of now (with its real seconds).
std::string minuteStamp(const std::string& utcText);
// "telegram.card." + card key + "." + field, neither part changed.
std::string cardStateKey(const std::string& cardKey, const std::string& field);
// What a card payload shows of its incident, apart from its figures: template_vars' incident_status
// and level as "<status>|<level>" (missing members empty).
std::string cardIncidentState(const nlohmann::json& payload);
// "inc_" + sanitised agent.server_name (or "server") + "_resource_pressure_" + minuteStamp(time).
std::string loadGroupCardKey(const AgentConfig& config, const std::string& utcText);
// The load card key (grouping on) or "inc_<server>_<type>_<minute>" (grouping off) for CPU and
// load incidents, from first_seen_at (last_seen_at when empty); "incident:" + id for the others.
std::string alertCardKey(const AgentConfig& config, const Incident& incident);

// Orders a load group by check_type in byte order; equal types keep their order.
void sortByCheckType(std::vector<Incident>& incidents);

}  // namespace kelvo_monitoring
