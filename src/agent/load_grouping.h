#pragma once
// Which CPU and load incidents share the one server-load card (and which are on a given one), the
// card key of an incident's card, and the two values of a composed card that the update rules compare between deliveries.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// The card key of the incident's card: alertCardKey unless grouping applies, else the load card key
// built from the earliest start of its group. Store errors propagate.
std::string alertGroupKey(StateStore& store, const AgentConfig& config, const Incident& incident);

// The incident and the cpu/load incidents among the 1000 most recently seen that started within
// telegram.alert_group_window_sec of it and were not resolved by hand before it began (status
// resolved, resolved_at earlier than its first_seen_at or unreadable), sorted by check type (the
// incident first among its type). The incident alone when grouping does not apply.
std::vector<Incident> collectLoadGroup(StateStore& store, const AgentConfig& config, const Incident& incident);

// The open cpu and load incidents shown on the load card `cardKey`: those among the 1000 most
// recently seen whose group (as collectLoadGroup forms it, whatever telegram.alert_group_cpu_load
// says now) has that card key, most recently seen first. Store errors propagate.
std::vector<Incident> loadCardIncidents(StateStore& store, const AgentConfig& config, const std::string& cardKey);

// The command (else the name) of the first top process of a server_load card's cpu, then load part,
// or of the single card's diagnostic; "" when none lists one. Wrong JSON types throw type_error.
std::string topProcessSignature(const nlohmann::json& payload);

// diagnostic.current when the payload has a diagnostic object, else the larger of the group's cpu
// and load currents and 0. Wrong JSON types throw type_error.
double loadGroupCurrentValue(const nlohmann::json& payload);

}  // namespace kelvo_monitoring
