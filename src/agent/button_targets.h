#pragma once
// What a pressed alert card button acts on. The target of a press (the part of its callback data
// after the action) is an incident id, the key of a grouped CPU/load card, or, for a card whose
// "<action>:<target>" would not fit the callback data, a short reference to either.
#include <string>
#include <vector>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// The incident id or load card key that the reference `target` stands for, looked up among the
// 1000 most recently seen incidents (their ids and load card keys); any other target, and a
// reference that matches none, unchanged. Store errors propagate.
std::string resolveButtonTarget(StateStore& store, const AgentConfig& config, const std::string& target);

// For a load card key: the open CPU and load incidents of that card (loadCardIncidents), or for a
// "server_load:" key of older cards every open one, most recently seen first; for any other target
// the incident with that id whatever its status, or nothing. Store errors propagate.
std::vector<Incident> buttonTargetIncidents(StateStore& store, const AgentConfig& config, const std::string& target);

}  // namespace kelvo_monitoring
