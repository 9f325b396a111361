#pragma once
// The logs command: a short, redacted tail of the agent's journal and of the system's error
// journal, or, by its first argument, of nginx ("nginx"), of the system errors ("system") or of one
// Docker container ("docker <name>").
#include "foundation/config.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// Always an ok reply named "logs": a tool that fails shows its redacted error text in its section.
// Throws only what runHandlerCommand throws.
CommandReply handleLogsCommand(const AgentConfig& config, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
