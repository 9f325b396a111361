/*
 * Tests the YAML configuration writer in two ways: by writing an AgentConfig and loading it back,
 * and by comparing exact pieces of the produced text. The fixture clears the overriding
 * environment variables before each test and supplies a temporary directory, and roundTrip joins
 * writer and loader for the tests that compare values. Two inputs feed the whole-document checks:
 * the defaults, and a configuration changed in every section, since a key missing from the file
 * loads as its default and would pass unnoticed with defaults alone. The remaining tests pin what
 * a round trip cannot show, such as list spelling, escaping, file mode, ownership and the old file
 * surviving a failed write.
 */
#include "foundation/config_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config_loader.h"
#include "foundation/default_config.h"
#include "support/run_as_nobody.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_test::TempDir;

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
// regular file stored as 0100640 comes back as 0640. The struct starts zeroed, so a failed stat
// does not return stack garbage.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Loads what the writer wrote, with the environment overrides out of the way.
class ConfigWriterTest : public ::testing::Test {
protected:
    // Runs before each test body, so values set in the shell or on a build machine cannot leak
    // into loaded configurations. A newly supported override belongs in this list too; otherwise
    // the equality checks depend on where the tests run.
    void SetUp() override {
        for (const char* name :
             {"TELEGRAM_DELIVERY_MODE", "TELEGRAM_SERVICE_URL", "TELEGRAM_PROJECT_ID",
              "TELEGRAM_INTEGRATION_ID", "TELEGRAM_RECIPIENT_REF", "TELEGRAM_PAYMENT_MODE",
              "TELEGRAM_SERVICE_KEY_FILE", "TELEGRAM_SERVICE_KEY_PASSPHRASE_FILE",
              "TELEGRAM_ACTIONS_POLL_ENABLED", "TELEGRAM_ACTIONS_POLL_INTERVAL_SEC",
              "MONITORING_ALERT_GROUP_CPU_LOAD", "MONITORING_ALERT_GROUP_WINDOW_SEC",
              "MONITORING_ALERT_UPDATE_INTERVAL_SEC", "MONITORING_ALERT_FORCE_ON_LEVEL_CHANGE",
              "TELEGRAM_COMMANDS_ENABLED", "TELEGRAM_COMMANDS_REGISTER_MANIFEST",
              "TELEGRAM_COMMANDS_ACK_ENABLED", "TELEGRAM_COMMANDS_POLL_INTERVAL_SEC",
              "TELEGRAM_COMMANDS_POLL_LIMIT", "TELEGRAM_EXECUTOR_KEY", "TELEGRAM_AGENT_ID",
              "TELEGRAM_SERVER_NAME", "MONITORING_COMMANDS_ALLOW_ACTIONS",
              "MONITORING_COMMANDS_ALLOW_DANGEROUS_ACTIONS", "MONITORING_COMMANDS_TIMEOUT_SEC",
              "MONITORING_COMMANDS_MAX_OUTPUT_CHARS", "MONITORING_ALLOWED_SYSTEMD_SERVICES",
              "MONITORING_ALLOWED_DOCKER_CONTAINERS", "MONITORING_DIAGNOSTICS_ENABLED",
              "MONITORING_DIAGNOSTICS_REDACTION_MODE", "MONITORING_DIAGNOSTICS_MAX_PART_MB",
              "MONITORING_ANOMALY_DETECTION_ENABLED", "MONITORING_SSH_FAILED_LOGINS_ANOMALY_ENABLED",
              "MONITORING_SUMMARY_MODE", "MONITORING_REPORT_LANGUAGE",
              "MONITORING_REPORT_DAILY_SEND_WINDOW_MINUTES"}) {
            env_.unset(name);
        }
    }

    // Writes to one fixed name, so a second call in the same test replaces the first document.
    // Comparing the result with the input covers writer and loader together: a mistake mirrored in
    // both would pass, which is why other tests look at the text itself.
    AgentConfig roundTrip(const AgentConfig& config) {
        const std::string path = dir_.file("config.yaml");
        writeConfigYaml(config, path);
        AgentConfig loaded = loadConfig(path);
        // The loader records the path it read from, which the input configuration does not carry.
        // Copying the input's value back lets whole-object equality judge only what went through
        // the file.
        loaded.config_path = config.config_path;
        return loaded;
    }

    kelvo_test::ScopedEnv env_;
    TempDir dir_;
};

// Any change to a default value, a key name or the layout has to be made in the golden file as
// well. The file and the in-memory text are both compared, so the two ways of producing the
// document cannot drift apart.
TEST_F(ConfigWriterTest, DefaultDocumentMatchesTheGoldenFile) {
    const std::string golden =
        kelvo_test::readText(KELVO_SOURCE_DIR "/tests/foundation/testdata/default_config.yaml");
    // Stops here when the golden file yields no text, instead of printing the whole document as a
    // difference.
    ASSERT_FALSE(golden.empty());
    const std::string path = dir_.file("etc/config.yaml");
    writeDefaultConfig(path);
    EXPECT_EQ(kelvo_test::readText(path), golden);
    EXPECT_EQ(configYamlText(defaultConfig()), golden);
}

// A field the writer forgets still passes here, because the loader fills a missing key with the
// same default. EveryFieldReadsBackUnchanged closes that gap.
TEST_F(ConfigWriterTest, DefaultConfigurationReadsBackUnchanged) {
    const AgentConfig config = defaultConfig();
    EXPECT_EQ(roundTrip(config), config);
}

// Every field away from its default, every list and item list filled.
AgentConfig everythingChanged() {
    // The braced lists below are positional and follow the member order of each struct. Inserting
    // or reordering members shifts the values, sometimes without a compile error when neighbouring
    // types convert. A new member also needs a non-default value here, or losing it in the file
    // goes unnoticed.
    AgentConfig c = defaultConfig();
    c.version = 1;
    // The quote and the newline in the first text force escaping, so the round trip also covers
    // strings that cannot be written as they are.
    c.agent = {"a\"b\nc", "srv", "staging", "proj", {"x", "y"}};
    // 123456789012 is above 4294967295, so a reader or writer that narrows to 32 bits would change
    // it.
    c.storage = {"/data/agent.db", 3, 123456789012ULL};
    c.kvl = {false, "https://relay", "wss://node", "/w.kvl", "blk", false, "1m",
             false, "command", "/spool", "/bin/append", "/bin/backend", 7};
    TelegramConfig& t = c.telegram;
    t.enabled = true;
    t.transport = "bot";
    t.api_base = "https://api";
    t.bot_api_base = "https://bot";
    t.bot_token = "123:abc\\def";
    t.bot_chat_id = "-100";
    t.project_id = "tp";
    t.integration_id = "ti";
    t.recipient_ref = "tr";
    t.payment_mode = "other";
    t.service_key_file = "/k.json";
    t.service_key_passphrase_file = "/k.pass";
    t.poll_actions = false;
    t.poll_interval = "7s";
    t.message_detail = "verbose";
    t.include_top_processes = false;
    t.top_processes_limit = 9;
    t.include_hints = false;
    t.include_logs_tail = true;
    t.alert_mode = "send";
    t.alert_min_edit_interval_sec = 11;
    t.alert_force_edit_on_severity_change = false;
    t.alert_group_cpu_load = false;
    t.alert_group_window_sec = 12;
    t.alert_resolved_summary = false;
    t.alert_ack_enabled = false;
    c.telegram_commands = {true, false, true, 9, 33, "ek", "aid", "sname"};
    c.monitoring_commands = {true, true, 44, 4444, {"ssh"}, {"web", "db"}};
    c.anomaly_detection = {false, {false, "1m", 5, 6, 1.25, 2.5, "2m"}};
    c.summary = {false, "detailed"};
    c.incidents.auto_resolve_after_success = "9m";
    c.incidents.repeat = {false, {{"1m"}, {"2h"}}, false, "45m"};
    c.reports.daily = {false, "21:30", 15, "en"};
    c.updates = {false, false, "https://pkg.test/agents/monitoring", "stable"};
    c.security.fail_on_loose_secrets = true;

    DiagnosticsConfig& d = c.diagnostics;
    d.enabled = false;
    d.root_dir = "/diag";
    d.public_base_url = "https://pub";
    d.default_redaction = "normal";
    d.profiles.quick = {false, "ops", true, false, 61};
    d.profiles.full = {true, "root", false, false, 601};
    d.archive = {"tar.gz", "tar", 46, 4};
    d.redaction = {"off", false};
    d.disk = {{"/srv"}, {}, 3, 101, 61};
    // The second value is 2^20 + 1, so converting it to whole mebibytes and back would lose the
    // last unit.
    d.logs = {1001, 1048577ULL, false};
    d.docker = {false, false, 501, 1048578ULL, "off", true};
    d.network = {false, false, 11};
    d.retention = {8, 2049};

    ChecksConfig& k = c.checks;
    k.cpu = {false, "31s", {81.5, "6m"}, {96.25, "3m"}};
    k.ram = {false, "32s", {86, "7m"}, {97, "4m"}};
    k.swap = {false, "33s", {51, "8m"}, {81, "5m"}};
    k.load = {false, "34s", {1.75, "9m"}, {3.5, "6m"}};
    k.disk = {false, "2m", {{"/a", 70, 85}, {"/b", 71, 86}}};
    k.inodes = {false, "6m", {{"/c", 72, 87}}};
    k.disk_trend = {true, "7h", "5h", 15, 4, {"/t"}};
    k.disk_io = {true, "2m", {"sda", "nvme0n1"}, 81, 96, 101, 301, 102, 302};
    k.network = {true, "2m", {"eth0"}, false, 101, 501, 102, 502, true, "7d", 226, 251};
    k.uptime = {true, "6m", 301};
    k.open_files = {true, "2m", 81, 96};
    k.temperatures = {true, "2m", 76, 91};
    k.systemd = {true, "31s", {"nginx.service"}};
    k.ubuntu_health = {true, "2m", {"ssh"}, 6, 11, "11m", 6, 26, false};
    k.docker = {true, "31s", false, 6, {{"web", "running"}, {"db", "exited"}}};
    k.containers_health = {true, "2m", false, {"web"}, 6, 11, 86, 96, 87, 97};
    // The -1 in the second item checks that a negative number survives inside a list item.
    k.processes = {true, "2m", {{"web", "nginx: master", 2, 4}, {"cron", "cron", 1, -1}}};
    k.ssl = {true, "7h", {{"a.test", 8443, 31, 8, false}}};
    k.dns = {true, "11m", {{"n", "a.test", "MX", {"10 mx.a.test"}, true}, {"m", "b.test", "A", {}, false}}};
    k.domains = {true, "25h", false, 4, {{"a.test", 31, 8}}};
    k.os_updates = {true, "13h", false, true};
    // The second file has no patterns, which covers an empty list nested inside a list item.
    // ItemListsAndNestedPatterns checks its written form.
    k.logs = {true, "2m",
              {{"/var/log/syslog", {{"critical", "oom|panic", 2, "10m"}, {"warning", "error", 5, "1m"}}},
               {"/var/log/empty", {}}}};
    // 5368709121 is 5 * 2^30 + 1: too large for 32 bits and one past a round size, so both
    // truncation and unit rounding would show.
    k.logs_health = {true, "6m", "11m", 51, 251, 5.5, 15.5, 1073741825ULL, 5368709121ULL};
    k.disk_health = {true, "2m", false, false, false, false, 96, 81, 91, 61, 71,
                     {{"/x", 75, 85}},
                     {true, "16m", "/probe", 9, 201, 1001}};
    HttpCheckItem http;
    http.name = "api";
    http.url = "https://api.test/health";
    http.method = "HEAD";
    http.timeout = "3s";
    http.expect_status = 204;
    http.max_response_ms = 500;
    http.expect_text = "ok";
    http.reject_text = {"error", "fail"};
    http.expect_json = {"status", "up"};
    // Sets only a name and a URL, next to the fully filled item above. Its expect_json stays
    // empty, so one document holds an item with that block and one without it.
    HttpCheckItem plain;
    plain.name = "plain";
    plain.url = "https://plain.test";
    k.http = {true, "2m", {http, plain}};
    k.content_change = {true, "6m", {{"page", "https://p.test", "4s", false, false, true, "hello", {"bad"}}}};
    // Each of the two items leaves a different text empty, so empty strings inside list items must
    // also read back as empty.
    k.backups = {true, "11m",
                 {{"db", "file", "/backup/db.gz", "", "12h", 2.5}, {"cmd", "command", "", "test -e x", "1h", 0}}};
    k.test_incident = {true, "11s", "flap", "warning"};
    return c;
}

TEST_F(ConfigWriterTest, EveryFieldReadsBackUnchanged) {
    const AgentConfig config = everythingChanged();
    // Guards the helper itself: if the checks section were left at its defaults, the comparison
    // below would prove little. It shows that something differs, not that every field does.
    ASSERT_NE(config.checks, ChecksConfig{});
    EXPECT_EQ(roundTrip(config), config);
}

// Equality after loading cannot reveal a key that is written but ignored by the loader; the
// warnings can.
TEST_F(ConfigWriterTest, WrittenDocumentsDrawNoLoadWarnings) {
    // Every key the writer writes is one the loader reads, lists and items included.
    for (const AgentConfig& config : {defaultConfig(), everythingChanged()}) {
        const std::string path = dir_.file("config.yaml");
        writeConfigYaml(config, path);
        // Comparing with an empty vector, rather than testing for emptiness, prints the unexpected
        // warnings on failure.
        EXPECT_EQ(configWarnings(path), std::vector<std::string>{});
    }
}

// An emptied list must not come back filled with defaults, as it would if the writer simply left
// the key out. The round trip proves the meaning; the text checks then pin which spelling each
// list uses.
TEST_F(ConfigWriterTest, EmptyListsReadBackEmpty) {
    AgentConfig config = defaultConfig();
    config.agent.tags.clear();
    config.monitoring_commands.allowed_systemd_services.clear();
    config.incidents.repeat.schedule.clear();
    config.checks.disk.paths.clear();
    config.checks.inodes.paths.clear();
    config.checks.ubuntu_health.important_services.clear();
    config.checks.disk_health.paths.clear();
    config.diagnostics.disk.paths.clear();
    config.diagnostics.disk.exclude_paths.clear();
    config.agent.environment.clear();
    EXPECT_EQ(roundTrip(config), config);

    const std::string text = configYamlText(config);
    EXPECT_NE(text.find("\n  tags: []\n"), std::string::npos);
    EXPECT_NE(text.find("\n    schedule:\n    critical_repeat_until_ack"), std::string::npos);
    // The quotes keep this an empty string; a bare key would be a YAML null.
    EXPECT_NE(text.find("\n  environment: \"\"\n"), std::string::npos);
    // Empty disk and inode lists have no value; an empty disk-health list is written as [] so that
    // the default paths do not come back.
    EXPECT_NE(text.find("interval: \"1m\"\n    paths:\n  inodes:"), std::string::npos);
    EXPECT_NE(text.find("critical_ms: 1000\n    paths: []\n  network:"), std::string::npos);
}

TEST_F(ConfigWriterTest, FloatsKeepSixSignificantDigits) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{90, "90"},        {85.5, "85.5"},  {0.25, "0.25"}, {1234567, "1.23457e+06"},
                 {0.00001, "1e-05"}, {0.1, "0.1"},   {1e-07, "1e-07"}, {-2.5, "-2.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AgentConfig config = defaultConfig();
        config.checks.disk_trend.warning_days_left = c.value;
        const std::string text = configYamlText(config);
        // The line breaks at both ends anchor the match to a whole line, so an expected 0.1 cannot
        // match the start of a longer number such as 0.12.
        EXPECT_NE(text.find(std::string("\n    warning_days_left: ") + c.text + "\n"), std::string::npos);
    }
    AgentConfig config = defaultConfig();
    config.checks.disk_trend.warning_days_left = 1234567;
    // 1.23457e+06 reads back as 1234570, three more than was set. The rounding is part of the
    // expected behaviour, so values needing more than six digits do not survive a rewrite.
    EXPECT_EQ(roundTrip(config).checks.disk_trend.warning_days_left, 1234570);
}

// The three fields are compared one by one because NaN is unequal to itself, which would make
// whole-object equality fail even after a perfect round trip.
TEST_F(ConfigWriterTest, InfinitiesAndNanReadBack) {
    AgentConfig config = defaultConfig();
    config.anomaly_detection.ssh_failed_logins.critical_ratio = INFINITY;
    config.checks.temperatures.warning_celsius = -INFINITY;
    config.checks.open_files.critical_percent = NAN;
    const AgentConfig loaded = roundTrip(config);
    EXPECT_EQ(loaded.anomaly_detection.ssh_failed_logins.critical_ratio, INFINITY);
    EXPECT_EQ(loaded.checks.temperatures.warning_celsius, -INFINITY);
    EXPECT_TRUE(std::isnan(loaded.checks.open_files.critical_percent));
}

TEST_F(ConfigWriterTest, TextsAreJsonStringLiterals) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\nc", "\"a\\\"b\\nc\""},
        {"back\\slash\ttab\rcr", "\"back\\\\slash\\ttab\\rcr\""},
        {std::string("\b\f\x01\x1f", 4), "\"\\b\\f\\u0001\\u001f\""},
        {"юникод ✓", "\"юникод ✓\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quoteYamlString(c.text), c.quoted);
        AgentConfig config = defaultConfig();
        config.agent.id = c.text;
        // The same text goes in as a plain value and as a list item, since both places must quote
        // it.
        config.agent.tags = {c.text};
        const AgentConfig loaded = roundTrip(config);
        EXPECT_EQ(loaded.agent.id, c.text);
        EXPECT_EQ(loaded.agent.tags, std::vector<std::string>{c.text});
    }
    // 0xFF never occurs in UTF-8, so the JSON library refuses it. The space after \xff also ends
    // the hex escape; without it the b would be taken as another hex digit.
    EXPECT_THROW(quoteYamlString("bad \xff byte"), nlohmann::json::type_error);
}

TEST_F(ConfigWriterTest, InvalidTextWritesNothing) {
    const std::string path = dir_.write("config.yaml", "old\n", 0640);
    AgentConfig config = defaultConfig();
    // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so quoting throws. The
    // old content must still be there afterwards, which means the target may not be truncated
    // before the whole text has been built.
    config.telegram.bot_token = "\xc3";
    EXPECT_THROW(writeConfigYaml(config, path), nlohmann::json::type_error);
    EXPECT_EQ(kelvo_test::readText(path), "old\n");
}

// One stored value feeds two keys: 4100 appears as max_message_chars and max_output_chars, 42 as
// timeout_sec and ttl_seconds, and the daily report switch under summaries and reports. Writing
// only one of a pair would let the document contradict itself.
TEST_F(ConfigWriterTest, SharedFieldsAreWrittenUnderBothKeys) {
    AgentConfig config = defaultConfig();
    config.monitoring_commands.allow_actions = true;
    config.monitoring_commands.timeout_sec = 42;
    config.monitoring_commands.max_output_chars = 4100;
    config.reports.daily.enabled = false;
    const std::string text = configYamlText(config);
    EXPECT_NE(text.find("  max_message_chars: 4100\n  summaries:\n    enabled: false\n"),
              std::string::npos);
    EXPECT_NE(text.find("  timeout_sec: 42\n  max_output_chars: 4100\n"), std::string::npos);
    EXPECT_NE(text.find("remote_actions:\n  enabled: true\n  require_confirmation: true\n"
                        "  ttl_seconds: 42\n"),
              std::string::npos);
    EXPECT_NE(text.find("reports:\n  daily:\n    enabled: false\n"), std::string::npos);
    // The keys the loader reads only are never written.
    for (const char* legacy : {"delivery_mode", "service_url", "actions_poll", "monitoring_alert_",
                               "\n  commands:", "config_path"}) {
        // This is a substring search over the whole document, so a new key or default text that
        // merely contains one of these words fails as well. The newline and indent before commands
        // keep longer keys ending in that word from matching.
        EXPECT_EQ(text.find(legacy), std::string::npos) << legacy;
    }
}

TEST_F(ConfigWriterTest, RequireConfirmationIsAlwaysWrittenTrue) {
    const std::string path =
        dir_.write("config.yaml", "remote_actions:\n  require_confirmation: false\n");
    const AgentConfig loaded = loadConfig(path);
    AgentConfig expected = defaultConfig();
    expected.config_path = path;
    // Equality with the defaults shows that the false in the file is not stored anywhere. Saving
    // the loaded configuration therefore turns the line back to true.
    EXPECT_EQ(loaded, expected);
    writeConfigYaml(loaded, path);
    EXPECT_NE(kelvo_test::readText(path).find("  require_confirmation: true\n"), std::string::npos);
}

TEST_F(ConfigWriterTest, FileGetsMode0640AndKeepsItsOwner) {
    const std::string fresh = dir_.file("new/dir/config.yaml");
    writeDefaultConfig(fresh);
    EXPECT_EQ(modeOf(fresh), 0640u);

    // As root, hand the old file to nobody first: the rewrite keeps that owner and group.
    const bool root = ::geteuid() == 0;
    // 65534 is the customary id of nobody on Linux. Without root, the current ids are used
    // instead: that chown is permitted and changes nothing, so the test still runs but cannot
    // detect a lost owner.
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    // 0666 differs from the expected mode, so a rewrite that merely kept the old permissions would
    // be caught.
    const std::string existing = dir_.write("old.yaml", "old\n", 0666);
    ASSERT_EQ(::chown(existing.c_str(), owner, group), 0);
    writeDefaultConfig(existing);
    EXPECT_EQ(modeOf(existing), 0640u);
    struct stat status {};
    ASSERT_EQ(::stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_gid, group);
    // Nothing but the file itself is left in the directory.
    std::vector<std::string> names;
    // Looks in the directory of the first write, where a leftover temporary file would appear as a
    // second name.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "new/dir")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.yaml"});
}

// Runs the write as an unprivileged user because root ignores permission bits. The outer directory
// is opened to 0755 so that this user can reach the locked one, whose 0555 mode forbids creating
// or renaming entries.
TEST_F(ConfigWriterTest, FailedWriteLeavesTheOldFile) {
    ::chmod(dir_.path().c_str(), 0755);
    const std::string locked = dir_.file("locked");
    fs::create_directory(locked);
    const std::string path = dir_.write("locked/config.yaml", "version: 1\n", 0644);
    ::chmod(locked.c_str(), 0555);
    // The callback reports through its integer result: 0 for the expected message, 1 when nothing
    // was thrown, 2 for a different message. The parent process can then tell the cases apart.
    const int code = kelvo_test::runAsNobody([&] {
        try {
            writeDefaultConfig(path);
            return 1;
        } catch (const std::runtime_error& error) {
            return std::string(error.what()) == "cannot write " + path ? 0 : 2;
        }
    });
    EXPECT_EQ(code, 0);
    // The mode goes back to 0755 after this check, since entries cannot be removed from a
    // directory without write permission.
    EXPECT_EQ(kelvo_test::readText(path), "version: 1\n");
    ::chmod(locked.c_str(), 0755);
}

TEST_F(ConfigWriterTest, HelpersWriteTheirBlocks) {
    std::ostringstream lists;
    // The caller writes the key and its colon with nothing after them. The helper then adds either
    // a line break and the indented items, or a space and [], so a trailing space or newline here
    // would spoil the result.
    lists << "  tags:";
    writeYamlStringList(lists, "    ", {"a", "b"});
    lists << "  none:";
    writeYamlStringList(lists, "    ", {});
    EXPECT_EQ(lists.str(), "  tags:\n    - \"a\"\n    - \"b\"\n  none: []\n");

    std::ostringstream profile;
    writeDiagnosticsProfileYaml(profile, "quick", DiagnosticsProfileConfig{true, "viewer", false, true, 60});
    EXPECT_EQ(profile.str(),
              "    quick:\n      enabled: true\n      required_role: \"viewer\"\n"
              "      require_confirmation: false\n      archive: true\n      max_runtime_sec: 60\n");

    HttpCheckItem item;
    // Only two members are set, so the expected text also pins the item defaults: GET, 5s, status
    // 200 and a response limit of 0.
    item.name = "n";
    item.url = "u";
    std::ostringstream http;
    writeHttpItemsYaml(http, {item});
    EXPECT_EQ(http.str(),
              "    items:\n      - name: \"n\"\n        url: \"u\"\n        method: \"GET\"\n"
              "        timeout: \"5s\"\n        expect_status: 200\n        max_response_ms: 0\n"
              "        expect_text: \"\"\n        reject_text: []\n");
    // With a path set, the expect_json block appears after reject_text; the item above, which has
    // none, omits the key altogether.
    item.expect_json = {"a.b", "1"};
    std::ostringstream json;
    writeHttpItemsYaml(json, {item});
    EXPECT_NE(json.str().find("        reject_text: []\n        expect_json:\n"
                              "          path: \"a.b\"\n          equals: \"1\"\n"),
              std::string::npos);
    std::ostringstream empty;
    writeHttpItemsYaml(empty, {});
    EXPECT_EQ(empty.str(), "    items: []\n");
}

TEST_F(ConfigWriterTest, ItemListsAndNestedPatterns) {
    const std::string text = configYamlText(everythingChanged());
    EXPECT_NE(text.find("    files:\n      - path: \"/var/log/syslog\"\n        patterns:\n"
                        "          - level: \"critical\"\n            regex: \"oom|panic\"\n"
                        "            threshold: 2\n            window: \"10m\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("      - path: \"/var/log/empty\"\n        patterns: []\n"), std::string::npos);
    EXPECT_NE(text.find("        expected:\n          - \"10 mx.a.test\"\n"), std::string::npos);
    // A threshold pair is written as a one-line flow mapping, unlike the block style of the item
    // lists.
    EXPECT_NE(text.find("    warning: {usage_percent: 81.5, duration: \"6m\"}\n"), std::string::npos);
    // Pins security as the last section and a single newline as the end of the document, so adding
    // a section after it means changing this check.
    EXPECT_TRUE(text.ends_with("\nsecurity:\n  fail_on_loose_secrets: true\n"));
}

}  // namespace
}  // namespace kelvo_monitoring
