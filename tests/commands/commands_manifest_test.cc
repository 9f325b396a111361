/*
 * Compares the manifest of the agent's commands with fixed expectations. Each test fills an
 * AgentConfig, calls buildCommandsManifest and reads the JSON, either whole or entry by entry. The
 * action switch and the allowed units decide which entries exist, whereas the diagnostics switch
 * and profiles change fields of entries that stay listed. A new catalog entry can therefore upset
 * several tests at once: the stored document, the counts and the menu positions.
 */
#include "commands/commands_manifest.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

std::vector<std::string> commandNames(const json& manifest) {
    std::vector<std::string> names;
    for (const json& entry : manifest.at("commands")) names.push_back(entry.at("command").get<std::string>());
    return names;
}

bool lists(const json& manifest, const std::string& command) {
    const std::vector<std::string> names = commandNames(manifest);
    return std::find(names.begin(), names.end(), command) != names.end();
}

TEST(CommandsManifest, WholeDocumentByteForByte) {
    // Every entry of the catalog with remote actions on and diagnostics off.
    AgentConfig config;
    config.telegram.project_id = "proj-7";
    config.telegram_commands.agent_id = "agent-7";
    config.telegram_commands.server_name = "web-7";
    config.telegram_commands.executor_key = "exec-7";
    config.monitoring_commands.allow_actions = true;
    config.diagnostics.enabled = false;
    // The stored document ends with a newline that dump() doesn't write, hence the one added
    // below. Object keys come out sorted, so the order in which they are set doesn't matter, but
    // the order of entries in the array does.
    const std::string expected = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/commands/data/manifest_all_actions.json");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(buildCommandsManifest(config).dump() + "\n", expected);
}

// With actions off there are 43 entries even though both units are allowed. Actions add 9, giving
// 52, and kelvo-monitoring-agent and nginx add one each, up to 54. Unit names must match exactly:
// the fifth row holds three near misses for nginx and stays at 53.
TEST(CommandsManifest, EntryCountsFollowTheActionSwitchAndTheAllowList) {
    const struct {
        bool allowActions;
        std::vector<std::string> units;
        std::size_t count;
        bool restartMonitoring;
        bool reloadNginx;
    } cases[] = {
        {false, {"kelvo-monitoring-agent", "nginx", "docker"}, 43, false, false},
        {true, {"kelvo-monitoring-agent", "nginx", "docker"}, 54, true, true},
        {true, {"kelvo-monitoring-agent", "docker"}, 53, true, false},
        {true, {"docker"}, 52, false, false},
        {true, {"kelvo-monitoring-agent", "Nginx", "nginx.service", " nginx"}, 53, true, false},
        {true, {}, 52, false, false},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.monitoring_commands.allow_actions = c.allowActions;
        config.monitoring_commands.allowed_systemd_services = c.units;
        const json manifest = buildCommandsManifest(config);
        EXPECT_EQ(manifest.at("commands").size(), c.count) << c.count;
        EXPECT_EQ(lists(manifest, "restart_monitoring"), c.restartMonitoring);
        EXPECT_EQ(lists(manifest, "reload_nginx"), c.reloadNginx);
        EXPECT_EQ(lists(manifest, "restart_service"), c.allowActions);
    }
}

TEST(CommandsManifest, ADiagnosticsProfilesConfirmationSettingReachesItsEntry) {
    const auto confirmations = [](const AgentConfig& config) {
        std::map<std::string, bool> out;
        const json manifest = buildCommandsManifest(config);
        for (const json& entry : manifest.at("commands")) {
            const std::string command = entry.at("command");
            if (command.rfind("diag", 0) == 0) out[command] = entry.at("requires_confirmation");
        }
        return out;
    };
    AgentConfig config;
    const std::map<std::string, bool> byDefault = confirmations(config);
    for (const auto& [command, confirmation] : byDefault) {
        EXPECT_EQ(confirmation, command == "diag security" || command == "diag hardware" || command == "diag full")
            << command;
    }
    config.diagnostics.profiles.quick.require_confirmation = true;
    config.diagnostics.profiles.network.require_confirmation = true;
    config.diagnostics.profiles.full.require_confirmation = false;  // the admin entries always ask
    // Comparing whole maps shows that a profile setting reaches its own entry and no other. The
    // entry for full keeps its default of true here although its profile was just set to false.
    std::map<std::string, bool> expected = byDefault;
    expected["diag quick"] = true;
    expected["diag network"] = true;
    EXPECT_EQ(confirmations(config), expected);
}

// With just the agent section filled in, the manifest takes its id and server name from there.
// Switching diagnostics off keeps the 12 diag entries in the list but marks them disabled; the
// rest stay enabled.
TEST(CommandsManifest, DefaultIdentityAndTheDiagnosticsSwitch) {
    AgentConfig config;
    config.agent.id = "agent_a";
    config.agent.server_name = "host-a";
    config.diagnostics.enabled = false;
    const json manifest = buildCommandsManifest(config);
    EXPECT_EQ(manifest.at("agent_id"), "agent_a");
    EXPECT_EQ(manifest.at("server_name"), "host-a");
    EXPECT_EQ(manifest.at("version"), "0.6.08.122111");
    EXPECT_EQ(manifest.at("executor_key"), "monitoring-agent");
    int diagnostics = 0;
    for (const json& entry : manifest.at("commands")) {
        const std::string command = entry.at("command");
        const bool diag = command.rfind("diag", 0) == 0;
        diagnostics += diag ? 1 : 0;
        EXPECT_EQ(entry.at("enabled"), !diag) << command;
        EXPECT_EQ(entry.at("ttl_sec"), 120);
        EXPECT_EQ(entry.at("executor_type"), "poll");
        EXPECT_EQ(entry.at("executor_key"), manifest.at("executor_key"));
        // A field added to the entries changes this count and the stored document alike.
        EXPECT_EQ(entry.size(), 16u);
    }
    EXPECT_EQ(diagnostics, 12);
    // Entries sharing a menu position keep the catalog order.
    const std::vector<std::string> names = commandNames(manifest);
    // Takes entries 11 to 15, counted from zero, so an entry inserted ahead of them shifts this
    // window.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 11, names.begin() + 16),
              (std::vector<std::string>{"container", "container logs", "systemd", "services", "service"}));
}

TEST(CommandsManifest, EmojiBytes) {
    AgentConfig config;
    config.monitoring_commands.allow_actions = true;
    const json manifest = buildCommandsManifest(config);
    // A name missing from the manifest reads back through operator[] as an empty string, so the
    // comparisons below fail instead of throwing.
    std::map<std::string, std::string> emoji;
    for (const json& entry : manifest.at("commands")) emoji[entry.at("command")] = entry.at("menu_emoji");
    EXPECT_EQ(emoji["start_service"], "\xE2\x96\xB6\xEF\xB8\x8F");  // U+25B6 U+FE0F
    EXPECT_EQ(emoji["start_container"], "\xE2\x96\xB6\xEF\xB8\x8F");
    EXPECT_EQ(emoji["servers"], "\xF0\x9F\x96\xA5");          // U+1F5A5 alone
    EXPECT_EQ(emoji["diag hardware"], "\xF0\x9F\x96\xA5");
    EXPECT_EQ(emoji["threats"], "\xF0\x9F\x9B\xA1");          // U+1F6E1 alone
    EXPECT_EQ(emoji["diag security"], "\xF0\x9F\x9B\xA1");
    EXPECT_EQ(emoji["stop_service"], "\xE2\x8F\xB9");          // U+23F9 alone
    EXPECT_EQ(emoji["diag cancel"], "\xE2\x8F\xB9");
    for (const auto& [command, text] : emoji) {
        // Only these two may carry U+FE0F; the loop also covers entries that aren't named above.
        if (command == "start_service" || command == "start_container") continue;
        EXPECT_EQ(text.find("\xEF\xB8\x8F"), std::string::npos) << command;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
