#pragma once
// The default configuration (the first layer of every loaded configuration), the environment
// overrides (the last layer) with their readers, and the agent's identity toward the relay.
// Nothing here throws for any environment content.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The member defaults with the one tag "monitoring".
AgentConfig defaultConfig();

// Applies the 36 TELEGRAM_* and MONITORING_* variables in place; an unset, empty or unreadable
// variable keeps the current value. Values are not validated here.
void applyEnvOverrides(AgentConfig& config);

// A variable counts as set only when it exists and is not empty.
// The value unchanged, or `fallback` when not set.
std::string envOr(const std::string& name, const std::string& fallback);
// 1/true/yes/on and 0/false/no/off (ASCII case ignored, whole value); anything else `fallback`.
bool envBool(const std::string& name, bool fallback);
// strtol rules (leading blanks, one sign, stops at the first non-digit); `fallback` when no digit
// is read or the number is outside the 32-bit range.
std::int32_t envInt(const std::string& name, std::int32_t fallback);
// Comma-separated items, each trimmed of white space, empty ones dropped; replaces `list` when
// the variable is set (so "," empties it).
void envList(const std::string& name, std::vector<std::string>& list);

// telegram_commands.agent_id, or agent.id when that is empty.
std::string commandsAgentId(const AgentConfig& config);
// telegram_commands.server_name, or agent.server_name when that is empty.
std::string commandsServerName(const AgentConfig& config);

}  // namespace kelvo_monitoring
