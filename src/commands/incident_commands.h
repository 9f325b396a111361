#pragma once
// The incidents view (the open incidents of this server, newest first, with the buttons of the
// newest one) and the incident actions ack_incident, mute_incident and resolve_incident, which
// set one incident's status when actions are allowed and the relay confirmed the command.
#include <string>

#include "foundation/config.h"
#include "foundation/names.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// Blocks of the open incidents among the 50 most recently seen; "🟢 Активных инцидентов нет." when
// there are none. Store errors propagate.
CommandReply handleIncidentsCommand(const AgentConfig& config, StateStore& store);

// Sets the incident of payload "external_incident_id" to `target` (resolved_at stamped for
// Resolved, cleared otherwise) and journals it under `name`. Refused, in order: actions disabled
// (journaled "command_denied"), not confirmed, no id, no such incident. Store errors propagate.
CommandReply handleIncidentAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                  const std::string& name, IncidentStatus target);

}  // namespace kelvo_monitoring
