/*
 * Checks the warnings given when monitoring_commands and remote_actions both hold the same setting
 * with different values. The first test writes small YAML documents and compares the returned
 * messages, including inputs that must give none. The second takes a configuration through
 * writeConfigYaml, edits the text as an operator would, and checks that mirroredSettingWarnings
 * and loadConfig agree on which section wins.
 */
#include "foundation/mirrored_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/config_loader.h"
#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using Messages = std::vector<std::string>;

TEST(MirroredSettings, WarnsForEachSettingBothSectionsHoldWithDifferentValues) {
    const std::string services =
        "remote_actions.allowed_services overrides monitoring_commands.allowed_systemd_services";
    const std::string containers =
        "remote_actions.allowed_containers overrides monitoring_commands.allowed_docker_containers";
    struct Case {
        const char* name;
        std::string document;
        Messages expected;
    };
    // Messages come in a fixed order (enabled, ttl_seconds, services, containers) whatever the
    // order in the document, and the comparison is exact. Values are compared by meaning: yes
    // equals true, and [nginx, docker] equals [docker, nginx, docker] because order and repeats do
    // not count. A setting missing from either section gives no warning, and neither does a
    // document that cannot be parsed.
    const std::vector<Case> cases = {
        {"the narrowed list that init's remote_actions overrides",
         "monitoring_commands:\n  allowed_systemd_services: [nginx]\n"
         "remote_actions:\n  allowed_services: [kelvo-monitoring-agent, nginx, docker]\n",
         {services}},
        {"all four, in the fixed order",
         "monitoring_commands:\n  allowed_docker_containers: [db]\n  allowed_systemd_services: [a]\n"
         "  timeout_sec: 20\n  allow_actions: false\n"
         "remote_actions:\n  allowed_containers: []\n  allowed_services: [b]\n  ttl_seconds: 40\n"
         "  enabled: true\n",
         {"remote_actions.enabled overrides monitoring_commands.allow_actions",
          "remote_actions.ttl_seconds overrides monitoring_commands.timeout_sec", services, containers}},
        {"equal values, lists in another order or with a repeat",
         "monitoring_commands:\n  allow_actions: true\n  timeout_sec: 30\n"
         "  allowed_systemd_services: [nginx, docker]\n  allowed_docker_containers: [web]\n"
         "remote_actions:\n  enabled: yes\n  ttl_seconds: 30\n  require_confirmation: false\n"
         "  allowed_services: [docker, nginx, docker]\n  allowed_containers: [web]\n",
         {}},
        {"a word where a list belongs reads as an empty list, as the loader reads it",
         "monitoring_commands:\n  allowed_systemd_services: nginx\n"
         "remote_actions:\n  allowed_services: []\n",
         {}},
        {"a key in one section only overrides nothing the operator wrote",
         "monitoring_commands:\n  timeout_sec: 20\n"
         "remote_actions:\n  allowed_services: [ssh]\n",
         {}},
        {"no remote_actions section", "monitoring_commands:\n  allow_actions: true\n", {}},
        {"no monitoring_commands section", "remote_actions:\n  enabled: true\n", {}},
        {"a mistyped value is the loader's to report",
         "monitoring_commands:\n  timeout_sec: many\nremote_actions:\n  ttl_seconds: 40\n", {}},
        {"a malformed document", "monitoring_commands: [unclosed\n", {}},
        {"an empty document", "", {}},
    };
    kelvo_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case, so the warnings must come from its present
        // content.
        EXPECT_EQ(mirroredSettingWarnings(dir.write("config.yaml", c.document)), c.expected);
    }
    // A missing file, a directory and an empty path give an empty list rather than an exception.
    EXPECT_EQ(mirroredSettingWarnings(dir.file("missing.yaml")), Messages{});
    EXPECT_EQ(mirroredSettingWarnings(dir.path()), Messages{});
    EXPECT_EQ(mirroredSettingWarnings(""), Messages{});
}

TEST(MirroredSettings, TheWrittenDocumentAgreesWithItselfAndTheLoadedPrecedenceStays) {
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    config.monitoring_commands.allowed_systemd_services = {"nginx", "ssh"};
    config.monitoring_commands.timeout_sec = 25;
    const std::string path = dir.file("config.yaml");
    writeConfigYaml(config, path);
    // The writer puts the same values in both sections, so its own output must not trigger a
    // warning.
    EXPECT_EQ(mirroredSettingWarnings(path), Messages{});

    // The operator narrows monitoring_commands only: warned, and remote_actions still wins.
    std::string text = kelvo_test::readText(path);
    // This must match the writer's layout to the character: two-space indent, one item per line,
    // quoted names. A change to that layout in writeConfigYaml needs the same change here.
    const std::string narrowed = "  allowed_systemd_services:\n    - \"nginx\"\n    - \"ssh\"\n";
    const auto at = text.find(narrowed);
    // Without this stop, replace would be called with npos and throw std::out_of_range; the whole
    // document is printed to show what the writer produced.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, narrowed.size(), "  allowed_systemd_services:\n    - \"nginx\"\n");
    dir.write("config.yaml", text);
    EXPECT_EQ(mirroredSettingWarnings(path),
              Messages{"remote_actions.allowed_services overrides "
                       "monitoring_commands.allowed_systemd_services"});
    // The list is read from monitoring_commands, where only nginx is left in the file, yet ssh is
    // still there: the loader puts the remote_actions list over it, just as the warning says.
    EXPECT_EQ(loadConfig(path).monitoring_commands.allowed_systemd_services,
              (std::vector<std::string>{"nginx", "ssh"}));
}

}  // namespace
}  // namespace kelvo_monitoring
