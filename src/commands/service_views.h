#pragma once
// Read-only views of the host's services: one systemd unit (service), the failed units and the
// states of the common and allow-listed units (systemd, services), the running containers
// (docker, containers) and the Ubuntu health summary (ubuntu). Tool output is shown redacted; a
// missing or failing tool never fails a view.
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// The unit is payload "service" or "name", else the first argument, and follows "--" in every
// systemctl call; "service name is required" without one. Offers the restart button.
CommandReply handleServiceCommand(const AgentConfig& config, const MonitoringCommand& command);
// Failed units and "unit: state" lines; the agent's restart button when actions are allowed and
// the agent's unit is allow-listed.
CommandReply handleSystemdCommand(const AgentConfig& config);
// Running containers with running and unhealthy counts; the restart button names the first
// allow-listed container.
CommandReply handleDockerCommand(const AgentConfig& config);
// The newest ubuntu_health result, the failed units and dpkg --audit problems. Store errors
// propagate.
CommandReply handleUbuntuCommand(const AgentConfig& config, StateStore& store);

}  // namespace kelvo_monitoring
