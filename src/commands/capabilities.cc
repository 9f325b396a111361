/*
 * Describes the agent as one JSON document, assembled from the configuration and the commands
 * manifest. The manifest supplies the command list, reduced to three text members per entry, while
 * the platform and feature names are constants here.
 */
#include "commands/capabilities.h"

#include <string>

#include "commands/commands_manifest.h"
#include "foundation/default_config.h"
#include "telegram/relay_agent.h"

namespace kelvo_monitoring {

namespace {

// A missing or non-string member becomes an empty string, so a listed command has its three
// members even when the manifest entry is incomplete.
std::string memberText(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json buildCapabilities(const AgentConfig& config) {
    const nlohmann::json manifest = buildCommandsManifest(config);
    // Starting from an explicit array makes an empty or unusable manifest give [] and not null.
    nlohmann::json commands = nlohmann::json::array();
    const auto listed = manifest.find("commands");
    if (listed != manifest.end() && listed->is_array()) {
        for (const nlohmann::json& entry : *listed) {
            if (!entry.is_object()) continue;
            commands.push_back({{"command", memberText(entry, "command")},
                                {"title", memberText(entry, "title")},
                                {"category", memberText(entry, "category")}});
        }
    }
    const std::string server = commandsServerName(config);
    // A configured 0 or -5 is announced as 1, and 45 stays 45.
    const int maxPartMb = config.diagnostics.archive.max_part_mb >= 1 ? config.diagnostics.archive.max_part_mb : 1;
    // The server_id falls back to the commands server name when agent.id is empty.
    return {{"schema", "kelvo.agent.capabilities.v1"},
            {"agent_id", commandsAgentId(config)},
            {"agent_type", "monitoring"},
            {"display_name", "Monitoring " + server},
            {"version", kRelayAgentVersion},
            {"server_id", config.agent.id.empty() ? server : config.agent.id},
            {"hostname", server},
            {"platform", "linux"},
            {"distro", "ubuntu"},
            {"capabilities",
             {"server.status", "server.metrics", "server.diagnostics", "server.diagnostics.archive", "server.disk",
              "server.docker", "server.security", "server.remote_actions", "server.traffic_history",
              "server.root_cause_hints"}},
            {"commands", std::move(commands)},
            {"documents",
             {{"supports_url", true}, {"supports_file_id", true}, {"supports_split", true}, {"max_part_mb", maxPartMb}}}};
}

}  // namespace kelvo_monitoring
