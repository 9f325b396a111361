/*
 * Builds the capabilities document from small hand-made configurations and holds it against three
 * references: a stored text, the command manifest built from the same configuration, and a table
 * of identity values. Each test starts from a fresh AgentConfig and changes just the fields it is
 * about, so no state passes from one test to the next.
 */
#include "commands/capabilities.h"

#include <gtest/gtest.h>

#include "commands/commands_manifest.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

TEST(Capabilities, DefaultDocumentByteForByte) {
    const std::string expected = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/commands/data/capabilities_default.json");
    ASSERT_FALSE(expected.empty());
    // dump() ends without a line break while the stored text has one, hence the added "\n".
    // Spacing and key order count here as well as values.
    EXPECT_EQ(buildCapabilities(AgentConfig{}).dump() + "\n", expected);
}

TEST(Capabilities, CommandsFollowTheManifest) {
    AgentConfig config;
    config.monitoring_commands.allow_actions = true;
    config.diagnostics.enabled = false;
    const json document = buildCapabilities(config);
    const json manifest = buildCommandsManifest(config);
    ASSERT_EQ(document.at("commands").size(), 54u);
    for (std::size_t i = 0; i < manifest.at("commands").size(); ++i) {
        const json& entry = manifest.at("commands")[i];
        // Order counts: entry i must equal manifest entry i cut down to these three keys, so a
        // further key in the document fails too.
        EXPECT_EQ(document.at("commands")[i],
                  json({{"command", entry.at("command")}, {"title", entry.at("title")}, {"category", entry.at("category")}}));
    }
    EXPECT_EQ(document.at("capabilities").size(), 10u);
    EXPECT_EQ(document.at("capabilities")[7], "server.remote_actions");
}

TEST(Capabilities, IdentityAndArchivePartSize) {
    // The telegram_commands names win over the agent ones when they are not empty. server_id
    // prefers agent.id and falls back to the server name: row two gives "agent_a", row three
    // "edge". Part sizes 0 and -5 both come out as 1.
    const struct {
        std::string agentId, agentServer, commandsServer, commandsAgent;
        int maxPartMb;
        std::string agentIdOut, display, serverId, hostname;
        int maxPartOut;
    } cases[] = {
        {"agent_a", "host-a", "", "", 45, "agent_a", "Monitoring host-a", "agent_a", "host-a", 45},
        {"agent_a", "host-a", "edge", "relay-agent", 0, "relay-agent", "Monitoring edge", "agent_a", "edge", 1},
        {"", "host-a", "edge", "", -5, "", "Monitoring edge", "edge", "edge", 1},
        {"", "", "", "", 1, "", "Monitoring ", "", "", 1},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.agent.id = c.agentId;
        config.agent.server_name = c.agentServer;
        config.telegram_commands.server_name = c.commandsServer;
        config.telegram_commands.agent_id = c.commandsAgent;
        config.diagnostics.archive.max_part_mb = c.maxPartMb;
        const json document = buildCapabilities(config);
        EXPECT_EQ(document.at("agent_id"), c.agentIdOut);
        EXPECT_EQ(document.at("display_name"), c.display);
        EXPECT_EQ(document.at("server_id"), c.serverId);
        EXPECT_EQ(document.at("hostname"), c.hostname);
        EXPECT_EQ(document.at("documents").at("max_part_mb"), c.maxPartOut);
        // The number of keys stays the same even when the names are empty, so empty values are
        // written out rather than left out.
        EXPECT_EQ(document.size(), 12u);
    }
}

}  // namespace
}  // namespace kelvo_monitoring
