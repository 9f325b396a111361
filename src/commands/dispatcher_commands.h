#pragma once
// The short commands the dispatcher answers itself: ping (is the agent alive, how loaded is the
// host), processes (also ps: the busiest processes by CPU and by memory) and container (also
// container logs: one Docker container's state, resource use and last log lines, or its logs).
#include "foundation/config.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// "🏓 <b>Pong от <server></b>", the load averages, "Agent: ok" and, when the command's timing
// holds it, "Command created: <command_created_at>".
CommandReply handlePingCommand(const AgentConfig& config, const MonitoringCommand& command);

// Top CPU and top memory process lists; reply name "processes".
CommandReply handleProcessesCommand(const AgentConfig& config);

// The container is payload "container" or "name", or the first argument; the first argument
// "logs" (or the command "container logs") asks for the last 80 log lines instead of the overview.
// The container name always follows "--" in every docker call. Reply name "container".
CommandReply handleContainerCommand(const AgentConfig& config, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
