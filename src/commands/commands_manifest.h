#pragma once
// The commands manifest: the agent's catalog of the monitoring commands and remote actions it
// answers through the relay, one entry per command with the texts and settings the relay needs to
// offer it to operators. Built afresh from the configuration on every call.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace kelvo_monitoring {

// {project_id, version, executor_key, agent_id, server_name, commands}: the 43 fixed entries, then,
// with monitoring_commands.allow_actions, the remote actions (restart_monitoring and reload_nginx
// only when the systemd allow-list holds exactly "kelvo-monitoring-agent" / "nginx"). The entry
// "diag <profile>" of a profile whose require_confirmation is set requires confirmation.
nlohmann::json buildCommandsManifest(const AgentConfig& config);

// One entry of sixteen members: the arguments plus executor_type "poll", the configured
// executor_key and ttl_sec 120.
nlohmann::json commandDefinitionJson(const AgentConfig& config, const std::string& command,
                                     const std::vector<std::string>& aliases, const std::string& title,
                                     const std::string& description, const std::string& category,
                                     const std::string& menuLabel, const std::string& menuEmoji,
                                     std::int32_t menuOrder, const std::string& requiredRole,
                                     bool requiresConfirmation, const std::string& dangerLevel, bool enabled,
                                     const nlohmann::json& payloadSchema);

}  // namespace kelvo_monitoring
