#pragma once
// The default configuration (the first layer of every loaded configuration), the environment
// overrides (the last layer) with their readers, and the agent's identity toward the relay.
// Nothing here throws for any environment content.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The member defaults with the one tag "monitoring".
AgentConfig defaultConfig();

// The field of the record that one environment override replaces.
using EnvTarget = std::variant<std::string*, std::filesystem::path*, bool*, std::int32_t*,
                               std::vector<std::string>*>;

// One environment override: the variable, the dotted key of the setting it replaces (as the
// configuration file names it) and that setting's field.
struct EnvOverride {
    const char* variable;
    const char* setting;
    EnvTarget (*target)(AgentConfig& config);
    bool seconds = false;  // a text field given a number: the value followed by "s"
};

// The 36 TELEGRAM_* and MONITORING_* overrides, in the order they are applied.
std::span<const EnvOverride> envOverrides();

// How an override's value is read: envOr, envOr over the path's text, envBool, envInt, envList,
// or the value followed by "s".
enum class EnvReading { Text, Path, Boolean, Integer, List, Seconds };
EnvReading envReading(const EnvOverride& row);

// Applies the variables of envOverrides() in place; an unset, empty or unreadable variable keeps
// the current value. Values are not validated here.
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
