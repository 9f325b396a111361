/*
 * Checks how the agent's configuration gets its values: built-in defaults first, then environment
 * variables laid over them, with a YAML document as a second route to the same fields. One
 * hand-written table of variables, sample values and expected readings drives the override tests,
 * and it must stay in step with the table that envOverrides returns. The fixture unsets those
 * variables before a test body runs, because a value inherited from the shell would change the
 * result; scoped objects then set what a test needs. The reader tests call the env functions
 * directly on variable names of their own. The last tests pin the defaults and the fallback used
 * for the command identity.
 */
#include "foundation/default_config.h"

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config_loader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::ScopedEnv;

// Wraps items in brackets so that a list can be compared as text without losing its borders: {"a
// b", "c"} gives "[a b][c]" but {"a", "b c"} gives "[a][b c]". An empty list gives "", which
// differs from the "[]" of a list holding one empty item.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += "[" + item + "]";
    }
    return text;
}

// One table row: a variable, the text to put in it, a reader for the field it sets, and what the
// reader should return afterwards. Reading every field back as text lets strings, paths, flags,
// numbers and lists share one table.
struct Override {
    const char* variable;
    const char* value;
    // Takes the config as const and copies the field out, so the same reader serves for a changed
    // config and for untouched defaults.
    std::function<std::string(const AgentConfig&)> setting;
    const char* expected;
};

// Gives flags one spelling in the expected column whichever word the variable used: "off", "0" and
// "No" are all read back as "false".
std::string flag(bool value) {
    return value ? "true" : "false";
}

// Row order matters, because one test compares this table with envOverrides() index by index. The
// static is built once, so repeated calls hand out the same rows with the same variable pointers,
// and the first test relies on that to recognise a row.
const std::vector<Override>& overrides() {
    static const std::vector<Override> table = {
        {"TELEGRAM_DELIVERY_MODE", "direct", [](auto& c) { return c.telegram.transport; }, "direct"},
        {"TELEGRAM_SERVICE_URL", "https://relay.test", [](auto& c) { return c.telegram.api_base; },
         "https://relay.test"},
        {"TELEGRAM_PROJECT_ID", "p1", [](auto& c) { return c.telegram.project_id; }, "p1"},
        {"TELEGRAM_INTEGRATION_ID", "i1", [](auto& c) { return c.telegram.integration_id; }, "i1"},
        {"TELEGRAM_RECIPIENT_REF", "r1", [](auto& c) { return c.telegram.recipient_ref; }, "r1"},
        {"TELEGRAM_PAYMENT_MODE", "card", [](auto& c) { return c.telegram.payment_mode; }, "card"},
        {"TELEGRAM_SERVICE_KEY_FILE", "/tmp/k.json",
         [](auto& c) { return c.telegram.service_key_file.string(); }, "/tmp/k.json"},
        {"TELEGRAM_SERVICE_KEY_PASSPHRASE_FILE", "/tmp/k.pass",
         [](auto& c) { return c.telegram.service_key_passphrase_file.string(); }, "/tmp/k.pass"},
        {"TELEGRAM_ACTIONS_POLL_ENABLED", "no", [](auto& c) { return flag(c.telegram.poll_actions); },
         "false"},
        {"TELEGRAM_ACTIONS_POLL_INTERVAL_SEC", "20", [](auto& c) { return c.telegram.poll_interval; },
         "20s"},
        {"MONITORING_ALERT_GROUP_CPU_LOAD", "off",
         [](auto& c) { return flag(c.telegram.alert_group_cpu_load); }, "false"},
        {"MONITORING_ALERT_GROUP_WINDOW_SEC", "600",
         [](auto& c) { return std::to_string(c.telegram.alert_group_window_sec); }, "600"},
        {"MONITORING_ALERT_UPDATE_INTERVAL_SEC", "60",
         [](auto& c) { return std::to_string(c.telegram.alert_min_edit_interval_sec); }, "60"},
        {"MONITORING_ALERT_FORCE_ON_LEVEL_CHANGE", "0",
         [](auto& c) { return flag(c.telegram.alert_force_edit_on_severity_change); }, "false"},
        {"TELEGRAM_COMMANDS_ENABLED", "yes", [](auto& c) { return flag(c.telegram_commands.enabled); },
         "true"},
        {"TELEGRAM_COMMANDS_REGISTER_MANIFEST", "false",
         [](auto& c) { return flag(c.telegram_commands.register_manifest); }, "false"},
        {"TELEGRAM_COMMANDS_ACK_ENABLED", "on",
         [](auto& c) { return flag(c.telegram_commands.ack_enabled); }, "true"},
        {"TELEGRAM_COMMANDS_POLL_INTERVAL_SEC", "7",
         [](auto& c) { return std::to_string(c.telegram_commands.poll_interval_sec); }, "7"},
        {"TELEGRAM_COMMANDS_POLL_LIMIT", "50",
         [](auto& c) { return std::to_string(c.telegram_commands.poll_limit); }, "50"},
        {"TELEGRAM_EXECUTOR_KEY", "exec", [](auto& c) { return c.telegram_commands.executor_key; },
         "exec"},
        {"TELEGRAM_AGENT_ID", "a9", [](auto& c) { return c.telegram_commands.agent_id; }, "a9"},
        {"TELEGRAM_SERVER_NAME", "web-1", [](auto& c) { return c.telegram_commands.server_name; },
         "web-1"},
        {"MONITORING_COMMANDS_ALLOW_ACTIONS", "1",
         [](auto& c) { return flag(c.monitoring_commands.allow_actions); }, "true"},
        {"MONITORING_COMMANDS_ALLOW_DANGEROUS_ACTIONS", "TRUE",
         [](auto& c) { return flag(c.monitoring_commands.allow_dangerous_actions); }, "true"},
        {"MONITORING_COMMANDS_TIMEOUT_SEC", "30",
         [](auto& c) { return std::to_string(c.monitoring_commands.timeout_sec); }, "30"},
        {"MONITORING_COMMANDS_MAX_OUTPUT_CHARS", "4000",
         [](auto& c) { return std::to_string(c.monitoring_commands.max_output_chars); }, "4000"},
        {"MONITORING_ALLOWED_SYSTEMD_SERVICES", "nginx, ,docker",
         [](auto& c) { return joined(c.monitoring_commands.allowed_systemd_services); },
         "[nginx][docker]"},
        {"MONITORING_ALLOWED_DOCKER_CONTAINERS", " web ,db",
         [](auto& c) { return joined(c.monitoring_commands.allowed_docker_containers); },
         "[web][db]"},
        {"MONITORING_DIAGNOSTICS_ENABLED", "false", [](auto& c) { return flag(c.diagnostics.enabled); },
         "false"},
        {"MONITORING_DIAGNOSTICS_REDACTION_MODE", "off",
         [](auto& c) { return c.diagnostics.default_redaction; }, "off"},
        {"MONITORING_DIAGNOSTICS_MAX_PART_MB", "10",
         [](auto& c) { return std::to_string(c.diagnostics.archive.max_part_mb); }, "10"},
        {"MONITORING_ANOMALY_DETECTION_ENABLED", "No",
         [](auto& c) { return flag(c.anomaly_detection.enabled); }, "false"},
        {"MONITORING_SSH_FAILED_LOGINS_ANOMALY_ENABLED", "OFF",
         [](auto& c) { return flag(c.anomaly_detection.ssh_failed_logins.enabled); }, "false"},
        {"MONITORING_SUMMARY_MODE", "detailed", [](auto& c) { return c.summary.mode; }, "detailed"},
        {"MONITORING_REPORT_LANGUAGE", "en", [](auto& c) { return c.reports.daily.language; }, "en"},
        {"MONITORING_REPORT_DAILY_SEND_WINDOW_MINUTES", "90",
         [](auto& c) { return std::to_string(c.reports.daily.send_window_minutes); }, "90"},
    };
    return table;
}

// Clears every override variable for the test's duration.
class EnvOverridesTest : public ::testing::Test {
protected:
    // The unsetting goes through the member env_, which lives as long as the test object; a local
    // ScopedEnv would end with SetUp, before the test body starts.
    void SetUp() override {
        for (const Override& row : overrides()) {
            env_.unset(row.variable);
        }
    }
    ScopedEnv env_;
};

// Each row starts from fresh defaults, so nothing carries over from the row before. For example,
// "20" in TELEGRAM_ACTIONS_POLL_INTERVAL_SEC must read back as "20s", with the other rows still at
// their defaults.
TEST_F(EnvOverridesTest, EachOfTheThirtySixVariablesSetsItsSetting) {
    // A new variable needs a new row above and a new number here; the order test then requires
    // envOverrides() to have the same size.
    ASSERT_EQ(overrides().size(), 36u);
    for (const Override& row : overrides()) {
        SCOPED_TRACE(row.variable);
        AgentConfig config = defaultConfig();
        const std::string before = row.setting(config);
        // A row that expects the default value would pass even if the variable were ignored, so
        // such a row stops the test.
        ASSERT_NE(before, row.expected);
        {
            // The inner scope ends this variable's setting before the next row starts, so one
            // override is in force at a time.
            ScopedEnv one(row.variable, row.value);
            applyEnvOverrides(config);
        }
        EXPECT_EQ(row.setting(config), row.expected);
        // No other of the 36 settings moves.
        const AgentConfig defaults = defaultConfig();
        for (const Override& other : overrides()) {
            // This compares pointers, not text. It works because both loops walk the same static
            // table, where a row keeps its pointer and different names have different addresses.
            if (other.variable != row.variable) {
                EXPECT_EQ(other.setting(config), other.setting(defaults)) << other.variable;
            }
        }
    }
}

TEST_F(EnvOverridesTest, TheOneTableListsTheThirtySixInTheirOrder) {
    const std::span<const EnvOverride> table = envOverrides();
    // The sizes must match before the loop, since it uses an index of one table to reach into the
    // other.
    ASSERT_EQ(table.size(), overrides().size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Converting to std::string makes this a comparison of characters rather than of
        // addresses.
        EXPECT_EQ(std::string(table[i].variable), overrides()[i].variable) << i;
    }
}

// The YAML document that sets one dotted key: "a.b.c" and "v" give "a:\n  b:\n    c: v\n".
std::string documentSetting(const std::string& key, const std::string& value) {
    std::string text;
    std::string indent;
    std::size_t start = 0;
    // Each dot closes one level. For "a.b.c" the first pass writes "a:" and moves start to 2, the
    // second writes "b:" indented by two blanks and moves start to 4, and "c" is left for the
    // return line. A key without a dot skips the loop. The value goes in as given, so the caller
    // supplies quotes or brackets.
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
        text += indent + key.substr(start, dot - start) + ":\n";
        indent += "  ";
        start = dot + 1;
    }
    return text + indent + key.substr(start) + ": " + value + "\n";
}

// The key each row names is the key of the configuration file that sets the very field the
// variable sets: the manual page lists the variables by these keys.
TEST_F(EnvOverridesTest, EachRowNamesTheFileKeyOfItsField) {
    kelvo_test::TempDir dir;
    const AgentConfig defaults = defaultConfig();
    // A sample for one kind of reading, spelled once for the environment and once for YAML; both
    // spellings must lead to the same field value. Seconds shows why two are needed: the variable
    // holds "45" and the override adds the "s", while the file has to say "45s" itself.
    struct Reading {
        EnvReading reading;
        std::string variableValue;  // "!" for the boolean: the opposite of the default
        std::string fileValue;
    };
    const std::vector<Reading> values = {
        {EnvReading::Text, "from-env", "\"from-env\""},
        {EnvReading::Path, "/srv/x/file", "\"/srv/x/file\""},
        {EnvReading::Boolean, "!", "!"},
        {EnvReading::Integer, "4321", "4321"},
        {EnvReading::List, "alpha, beta", "[alpha, beta]"},
        {EnvReading::Seconds, "45", "\"45s\""},
    };
    // Numbers the files c1.yaml, c2.yaml and so on, so that each load reads a document with just
    // one setting.
    int n = 0;
    for (const EnvOverride& row : envOverrides()) {
        SCOPED_TRACE(row.variable);
        const EnvReading reading = envReading(row);
        const auto value = std::find_if(values.begin(), values.end(),
                                        [&](const Reading& r) { return r.reading == reading; });
        // A kind of reading without a sample stops the test here, before the end iterator is
        // dereferenced.
        ASSERT_NE(value, values.end());
        std::string variableValue = value->variableValue;
        std::string fileValue = value->fileValue;
        // No fixed word would do for flags, because some are on by default and others off. A flag
        // that starts as true is given "false" by both routes, and the other way round, so the
        // field is bound to change.
        if (reading == EnvReading::Boolean) {
            AgentConfig probe = defaultConfig();
            // The pointer leads into probe, so probe has to outlive this read.
            const bool current = *std::get<bool*>(row.target(probe));
            variableValue = current ? "false" : "true";
            fileValue = variableValue;
        }
        AgentConfig fromEnv = defaultConfig();
        {
            ScopedEnv one(row.variable, variableValue);
            applyEnvOverrides(fromEnv);
        }
        // Without this, a variable and a key that both did nothing would leave two equal records
        // and pass the comparison below.
        ASSERT_NE(fromEnv, defaults) << "the variable changes nothing";
        const std::string path = dir.write("c" + std::to_string(++n) + ".yaml",
                                           documentSetting(row.setting, fileValue));
        AgentConfig fromFile = loadConfig(path);
        // Checked apart from the values, so that a key the loader does not know can be told from a
        // known key that sets a different field.
        EXPECT_EQ(configWarnings(path), std::vector<std::string>{}) << "an unknown key";
        // The path tells where a record came from, not what was set, so it is cleared on both
        // sides before they are compared.
        fromFile.config_path.clear();
        fromEnv.config_path.clear();
        // Whole records are compared, so a key or variable that also moves a second field fails
        // here.
        EXPECT_EQ(fromFile, fromEnv);
    }
}

TEST_F(EnvOverridesTest, UnsetOrEmptyVariablesChangeNothing) {
    AgentConfig config = defaultConfig();
    // "bot" is not the default, which is "service". An override pass that put defaults back, or
    // wrote an empty text, would therefore show up.
    config.telegram.transport = "bot";
    AgentConfig unchanged = config;
    applyEnvOverrides(config);
    EXPECT_EQ(config, unchanged);

    // Set but empty is a different state from unset: getenv returns an empty string rather than
    // null. Both must leave the config as it was.
    for (const Override& row : overrides()) {
        env_.set(row.variable, "");
    }
    applyEnvOverrides(config);
    EXPECT_EQ(config, unchanged);
}

TEST_F(EnvOverridesTest, OneFieldBehindTwoKeys) {
    ScopedEnv env("MONITORING_COMMANDS_MAX_OUTPUT_CHARS", "5000");
    // One ScopedEnv can hold several variables: the constructor sets the first and set adds
    // another.
    env.set("MONITORING_SUMMARY_MODE", "normal");
    AgentConfig config = defaultConfig();
    applyEnvOverrides(config);
    // telegram.max_message_chars and telegram.summaries.mode are these very fields.
    EXPECT_EQ(config.monitoring_commands.max_output_chars, 5000);
    EXPECT_EQ(config.summary.mode, "normal");
}

// The suffix is added to whatever text the variable holds, without parsing it: "20" becomes "20s",
// and "2m" becomes "2ms".
TEST_F(EnvOverridesTest, PollIntervalTextIsNotChecked) {
    ScopedEnv env("TELEGRAM_ACTIONS_POLL_INTERVAL_SEC", "2m");
    AgentConfig config = defaultConfig();
    applyEnvOverrides(config);
    EXPECT_EQ(config.telegram.poll_interval, "2ms");
}

// Words match in any of the letter cases tried, but blanks are not trimmed, so "true " and " on"
// count as unknown. Unknown, empty and unset values give the fallback. The recognised words are
// paired with the opposite fallback, so returning the fallback cannot pass for having understood
// them.
TEST(EnvReaders, BooleanWords) {
    struct Case {
        const char* value;
        bool fallback;
        bool expected;
    };
    const Case cases[] = {
        {"TRUE", false, true},  {"Yes", false, true},   {"1", false, true},    {"on", false, true},
        {"off", true, false},   {"FALSE", true, false}, {"No", true, false},   {"0", true, false},
        {"maybe", true, true},  {"maybe", false, false}, {"true ", false, false}, {" on", false, false},
        {"2", true, true},      {"", true, true},       {"", false, false},
    };
    for (const Case& c : cases) {
        // The quotes make blanks visible in a failure message, which matters for "true " and "
        // on".
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        ScopedEnv env("KELVO_TEST_BOOL", c.value);
        EXPECT_EQ(envBool("KELVO_TEST_BOOL", c.fallback), c.expected);
    }
    ScopedEnv env;
    // The table covers the empty value; this covers the absent one. The explicit unset is needed
    // because the surrounding environment could hold the name.
    env.unset("KELVO_TEST_BOOL");
    EXPECT_TRUE(envBool("KELVO_TEST_BOOL", true));
}

// Leading blanks and a sign are accepted and parsing stops at the first other character, so
// "12abc" gives 12. Text without digits gives the fallback 20. So does a number outside int:
// 2147483647 is kept and 2147483648 is not. Where long has 64 bits strtol accepts the latter, so
// its own overflow signal is not enough.
TEST(EnvReaders, IntegersFollowStrtol) {
    struct Case {
        const char* value;
        int expected;
    };
    // The lowest int is written as a subtraction because 2147483648, taken without its sign, does
    // not fit in int.
    const Case cases[] = {
        {"50", 50},        {"50x", 50},          {"12abc", 12},        {"  42", 42},
        {"-5", -5},        {"+7", 7},            {"abc", 20},          {"99999999999", 20},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 20},
        {"-", 20},         {"", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        ScopedEnv env("KELVO_TEST_INT", c.value);
        EXPECT_EQ(envInt("KELVO_TEST_INT", 20), c.expected);
    }
}

// Blanks at both ends are part of the value, but an empty value counts as unset and gives the
// fallback.
TEST(EnvReaders, TextIsTakenUntrimmed) {
    ScopedEnv env("KELVO_TEST_TEXT", "  spaced ");
    EXPECT_EQ(envOr("KELVO_TEST_TEXT", "x"), "  spaced ");
    env.set("KELVO_TEST_TEXT", "");
    EXPECT_EQ(envOr("KELVO_TEST_TEXT", "x"), "x");
}

// Items are trimmed of blanks, tabs and line ends, and items left empty are dropped; blanks inside
// an item stay, as in "a b".
TEST(EnvReaders, ListsSplitAtCommas) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"nginx, ,docker", "[nginx][docker]"},
        {",", ""},
        {" , ,\t", ""},
        {"one", "[one]"},
        {"\ta b \r\n,c", "[a b][c]"},
        {"", "[keep]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        ScopedEnv env("KELVO_TEST_LIST", c.value);
        // The starting item tells two results apart: a value of bare commas replaces the list with
        // an empty one, while an empty value leaves "keep" in place.
        std::vector<std::string> list{"keep"};
        envList("KELVO_TEST_LIST", list);
        EXPECT_EQ(joined(list), c.expected);
    }
}

TEST(DefaultConfig, AddsOnlyTheMonitoringTag) {
    const AgentConfig fresh;
    EXPECT_TRUE(fresh.agent.tags.empty());
    AgentConfig config = defaultConfig();
    EXPECT_EQ(config.agent.tags, std::vector<std::string>{"monitoring"});
    // With the tag taken away the record must equal a fresh one, which rules out any other
    // difference that the comparison sees.
    config.agent.tags.clear();
    EXPECT_EQ(config, fresh);
}

// Looks at a record that neither defaultConfig nor the environment has touched, so these are the
// values that the type itself supplies. A deliberate change of a default has to be repeated here.
TEST(DefaultConfig, FreshRecordDefaults) {
    const AgentConfig c;
    EXPECT_EQ(c.version, 1);
    EXPECT_TRUE(c.config_path.empty());
    EXPECT_EQ(c.agent.id, "agent_local");
    EXPECT_EQ(c.agent.server_name, "localhost");
    EXPECT_EQ(c.agent.environment, "production");
    EXPECT_EQ(c.agent.project_id, "project_local");
    EXPECT_EQ(c.storage.local_db, "/var/lib/kelvo/monitoring-agent/agent.db");
    // 10485760 is 10 * 1024 * 1024 bytes.
    EXPECT_EQ(c.storage.max_local_bytes, 10485760u);
    EXPECT_TRUE(c.kvl.enabled);
    EXPECT_TRUE(c.kvl.queue_only);
    EXPECT_EQ(c.kvl.transport, "queue");
    EXPECT_FALSE(c.telegram.enabled);
    EXPECT_EQ(c.telegram.transport, "service");
    EXPECT_EQ(c.telegram.bot_api_base.rfind("https://", 0), 0u);
    EXPECT_EQ(c.updates.base_url.rfind("https://", 0), 0u);
    EXPECT_TRUE(c.updates.base_url.ends_with("/agents/monitoring"));
    EXPECT_TRUE(c.updates.enabled && c.updates.auto_install);
    EXPECT_FALSE(c.monitoring_commands.allow_actions);
    EXPECT_FALSE(c.security.fail_on_loose_secrets);
    EXPECT_EQ(c.incidents.repeat.schedule.size(), 3u);
    EXPECT_EQ(c.diagnostics.profiles.full.max_runtime_sec, 600);
    EXPECT_EQ(c.diagnostics.profiles.security.required_role, "admin");

    // Only cpu, ram, swap, load, disk and inodes run by default.
    const ChecksConfig& k = c.checks;
    // The order carries meaning: the six checks that are on by default come first, because the
    // assertions below test the first six places. A check that is off by default belongs after
    // them.
    const std::vector<bool> enabled = {
        k.cpu.enabled,          k.ram.enabled,           k.swap.enabled,
        k.load.enabled,         k.disk.enabled,          k.inodes.enabled,
        k.disk_trend.enabled,   k.disk_io.enabled,       k.network.enabled,
        k.uptime.enabled,       k.open_files.enabled,    k.temperatures.enabled,
        k.systemd.enabled,      k.ubuntu_health.enabled, k.docker.enabled,
        k.containers_health.enabled, k.processes.enabled, k.ssl.enabled,
        k.dns.enabled,          k.domains.enabled,       k.os_updates.enabled,
        k.logs.enabled,         k.logs_health.enabled,   k.disk_health.enabled,
        k.http.enabled,         k.content_change.enabled, k.backups.enabled,
        k.test_incident.enabled};
    const std::vector<bool> expected(6, true);
    EXPECT_EQ(std::vector<bool>(enabled.begin(), enabled.begin() + 6), expected);
    // Together with the previous line this proves the rest are off: six are on in the whole list,
    // and the first six places account for them.
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), true), 6);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(k.cpu.warning, (ThresholdSetting{80.0, "5m"}));
    EXPECT_EQ(k.swap.critical, (ThresholdSetting{80.0, "2m"}));
    EXPECT_EQ(k.load.warning, (ThresholdSetting{1.5, "5m"}));
    EXPECT_EQ(k.disk.paths.size(), 1u);
    EXPECT_EQ(k.inodes.paths.size(), 1u);
    EXPECT_EQ(k.disk_health.paths.size(), 4u);
    EXPECT_EQ(k.disk_health.paths[3].path, "/opt");
    EXPECT_EQ(k.ubuntu_health.important_services.size(), 5u);
    EXPECT_TRUE(k.containers_health.important_containers.empty());
    EXPECT_EQ(k.test_incident.interval, "10s");
    EXPECT_EQ(k.test_incident.mode, "always_fail");
    EXPECT_EQ(k.test_incident.level, "critical");
}

// With telegram_commands at its defaults, the identity comes from the agent section; once a value
// is set there, it wins. The functions look at the config on each call, so a later change to the
// same record takes effect.
TEST(CommandsIdentity, FallsBackToTheAgentSection) {
    AgentConfig config = defaultConfig();
    EXPECT_EQ(commandsAgentId(config), "agent_local");
    EXPECT_EQ(commandsServerName(config), "localhost");
    config.telegram_commands.agent_id = "relay-agent";
    config.telegram_commands.server_name = "relay-server";
    EXPECT_EQ(commandsAgentId(config), "relay-agent");
    EXPECT_EQ(commandsServerName(config), "relay-server");
}

}  // namespace
}  // namespace kelvo_monitoring
