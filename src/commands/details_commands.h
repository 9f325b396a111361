#pragma once
// What the checks say: details (a server summary from the newest composite check results, or,
// with payload "external_incident_id", the card of that incident) and check <name> (every enabled
// check run now through the check runner, the results of that type or name listed).
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// "incident not found: <id>" for an unknown incident. Store errors propagate.
CommandReply handleDetailsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);
// The name is payload "check" or "name", else the first argument, lower-cased; "check name is
// required" without one. Results are not stored and touch no incident; an exception of a check
// propagates.
CommandReply handleCheckCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
