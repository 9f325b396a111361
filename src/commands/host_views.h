#pragma once
// Read-only views of the host: servers (who this agent is, anything open), cpu (usage, load, the
// busiest processes), memory, disk (every configured path), healthcheck (a short self-test) and
// capabilities (a fixed description of what the agent can do). None takes arguments, changes
// anything or journals; every outside text in them is escaped.
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"

namespace kelvo_monitoring {

// Name, hostname, agent id, version, last check, PROBLEM/OK by the open incidents. Store errors
// propagate.
CommandReply handleServersCommand(const AgentConfig& config, StateStore& store);
// CPU usage (a 120 ms sample), load averages, load per core, cores, top CPU processes.
CommandReply handleCpuCommand(const AgentConfig& config);
// Memory and swap figures and the top memory processes; reply name "memory".
CommandReply handleMemoryCommand(const AgentConfig& config);
// One block per checks.disk.paths item ("/" for an empty path) with its threshold line.
CommandReply handleDiskCommand(const AgentConfig& config);
// Metrics, state file, last alert edit, last run and the relay's settings probe.
CommandReply handleHealthcheckCommand(const AgentConfig& config, StateStore& store);
// The fixed capabilities text; reply name "capabilities".
CommandReply handleHelpCommand(const AgentConfig& config);

}  // namespace kelvo_monitoring
