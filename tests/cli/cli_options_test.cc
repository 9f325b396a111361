/*
 * Checks the parts of the command line that can be tested without starting the program. Word lists
 * go through parse to parseCliOptions, which separates global options from the command's own
 * words; optionValue and hasFlag then search such words from a start index. The other tests pin
 * down the log path derived from the database path, the words for incident actions, the check
 * names and both ends of the usage text. The environment variable for the configuration path is
 * controlled through ScopedEnv, since it changes the result of parsing.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/check_names.h"
#include "cli/cli_helpers.h"
#include "cli/usage.h"
#include "foundation/default_config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// Builds an argv as main would get it, with the program name at index 0. The pointers borrow from
// `words`, so they are valid only while the caller's list lives; the result must not depend on
// them afterwards.
CliOptions parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv = {"kelvo-monitoring-agent"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    return parseCliOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(CliOptions, GlobalOptionsAreTakenOutWhereverTheyStand) {
    kelvo_test::ScopedEnv env;
    // A value set in the developer's shell would replace the default path that most rows expect.
    env.unset("KELVO_MONITORING_CONFIG");
    struct Case {
        std::vector<std::string> words;
        std::string config;
        bool json, verbose, force, dryRun;
        std::vector<std::string> args;
    };
    const std::string def = "/etc/kelvo/monitoring-agent/config.yaml";
    // A repeated --config takes the later value. Standing last it has no value and stays among the
    // command words, and the word after it is taken as the path even when it looks like an option,
    // as "--verbose" does in the last row.
    const std::vector<Case> cases = {
        {{}, def, false, false, false, false, {}},
        {{"--verbose", "journal", "--limit", "5"}, def, false, true, false, false, {"journal", "--limit", "5"}},
        {{"journal", "--limit", "5", "--debug"}, def, false, true, false, false, {"journal", "--limit", "5"}},
        {{"run", "--json-log", "--once", "--force", "--dry-run"}, def, true, false, true, true, {"run", "--once"}},
        {{"--config", "/a.yaml", "status", "--config", "/b.yaml"}, "/b.yaml", false, false, false, false, {"status"}},
        {{"status", "--config"}, def, false, false, false, false, {"status", "--config"}},
        {{"--config", "--verbose"}, "--verbose", false, false, false, false, {}},
    };
    for (const Case& c : cases) {
        const CliOptions options = parse(c.words);
        EXPECT_EQ(options.config_path.string(), c.config);
        EXPECT_EQ(options.json_log, c.json);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.force, c.force);
        EXPECT_EQ(options.dry_run, c.dryRun);
        EXPECT_EQ(options.args, c.args);
    }
    // The order of precedence, step by step: an empty variable counts as unset, a filled one
    // replaces the default, and --config beats both.
    env.set("KELVO_MONITORING_CONFIG", "");
    EXPECT_EQ(parse({"status"}).config_path.string(), def);
    env.set("KELVO_MONITORING_CONFIG", "/env.yaml");
    EXPECT_EQ(parse({"status"}).config_path.string(), "/env.yaml");
    EXPECT_EQ(parse({"--config", "/opt.yaml"}).config_path.string(), "/opt.yaml");
}

TEST(CliOptions, OptionValueAndHasFlag) {
    const std::vector<std::string> args = {"journal", "--limit", "5", "--category", "", "--limit", "7", "--last"};
    EXPECT_EQ(optionValue(args, "--limit", "50", 1), "5") << "the first occurrence wins";
    // Starting at index 2 skips the first --limit at index 1, so the one at index 5 is found and
    // gives "7".
    EXPECT_EQ(optionValue(args, "--limit", "50", 2), "7");
    EXPECT_EQ(optionValue(args, "--category", "x", 1), "") << "an empty value is used unchanged";
    EXPECT_EQ(optionValue(args, "--last", "d", 1), "d") << "an option standing last is absent";
    EXPECT_EQ(optionValue(args, "--missing", "d", 1), "d");
    // The next word is the value whatever it looks like; "--y" is not treated as a separate
    // option.
    EXPECT_EQ(optionValue({"a", "--x", "--y"}, "--x", "d", 0), "--y");
    EXPECT_EQ(optionValue(args, "journal", "d", 1), "d") << "searching starts at the start index";
    EXPECT_TRUE(hasFlag(args, "--last", 1));
    EXPECT_FALSE(hasFlag(args, "journal", 1));
    // A start index past the eight words finds nothing and must not read out of range.
    EXPECT_FALSE(hasFlag(args, "--last", 99));
}

TEST(CliHelpers, LogFilePath) {
    struct Case {
        std::string database;
        std::string log;
    };
    // The first two databases lie inside /var/lib/kelvo/monitoring-agent, at different depths, and
    // share one log under /var/log. The third path is that directory's own name, so nothing lies
    // inside it and the log goes beside it, as for other locations. Relative paths stay relative.
    const std::vector<Case> cases = {
        {"/var/lib/kelvo/monitoring-agent/agent.db", "/var/log/kelvo/monitoring-agent/agent.log"},
        {"/var/lib/kelvo/monitoring-agent/sub/x.db", "/var/log/kelvo/monitoring-agent/agent.log"},
        {"/var/lib/kelvo/monitoring-agent", "/var/lib/kelvo/agent.log"},
        {"/data/agent.db", "/data/agent.log"},
        {"var/agent.db", "var/agent.log"},
        {"agent.db", "agent.log"},
    };
    AgentConfig config = defaultConfig();
    for (const Case& c : cases) {
        config.storage.local_db = c.database;
        EXPECT_EQ(logFilePath(config).string(), c.log) << c.database;
    }
}

TEST(CliHelpers, IncidentActionWords) {
    const std::vector<std::pair<std::string, IncidentStatus>> cases = {
        {"ack", IncidentStatus::Acknowledged},   {"acknowledge", IncidentStatus::Acknowledged},
        {"investigate", IncidentStatus::Investigating}, {"resolve", IncidentStatus::Resolved},
        {"mute", IncidentStatus::Muted},         {"snooze", IncidentStatus::Snoozed},
    };
    for (const auto& [word, status] : cases) EXPECT_EQ(incidentActionName(word), status) << word;
    // Matching is exact: case counts, and an empty word is an error like any other.
    for (const std::string word : {"ACK", "close", "", "new"}) {
        try {
            incidentActionName(word);
            // Reached only when the call returned instead of throwing.
            ADD_FAILURE() << word;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "unknown incident action: " + word);
        }
    }
}

TEST(CheckNames, FixedOrderAndFlags) {
    // The order is part of the contract, so a new check has to be added here at its place. The
    // program's "checks list" test counts these 28 names as lines.
    const std::vector<std::string> expected = {
        "cpu", "ram", "swap", "load", "disk", "inodes", "disk_trend", "disk_io", "network", "uptime",
        "open_files", "temperatures", "systemd", "ubuntu_health", "docker", "containers_health",
        "processes", "ssl", "dns", "domains", "os_updates", "logs", "logs_health", "disk_health",
        "http", "content_change", "backups", "test_incident"};
    EXPECT_EQ(checkNames(), expected);
    EXPECT_TRUE(isKnownCheck("disk_io"));
    EXPECT_FALSE(isKnownCheck("CPU"));
    EXPECT_FALSE(isKnownCheck("cpu "));
    AgentConfig config = defaultConfig();
    config.checks.cpu.enabled = false;
    config.checks.test_incident.enabled = true;
    EXPECT_FALSE(isCheckEnabled(config, "cpu"));
    EXPECT_TRUE(isCheckEnabled(config, "test_incident"));
    // An unknown name reads as disabled and does not throw, so a caller that must tell the two
    // apart needs isKnownCheck.
    EXPECT_FALSE(isCheckEnabled(config, "bogus"));
}

TEST(Usage, FirstLineCarriesTheVersionAndTheTextEndsWithTheOptions) {
    const std::string text = usageText();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind("kelvo-monitoring-agent 0.6.08.122111\nCommands:\n", 0), 0u);
    const std::string end = "  kvl sync\n\nOptions: --config <path> --json-log --verbose\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

}  // namespace
}  // namespace kelvo_monitoring
