/*
 * Pins down how a YAML document on disk becomes an AgentConfig. A test writes a small document
 * into a temporary directory, loads it through loadConfig and compares fields, so a document
 * states only the keys under test and the remaining values show which defaults survive. Most
 * behaviour sits in tables of documents with a callback or an expected exception type, run in a
 * loop under a trace label. The fixture first unsets the environment overrides, since these beat
 * the file and would otherwise change results from one machine to the next. Later tests cover
 * overrides, error types and messages, file permissions and the separate configWarnings pass,
 * which reports oddities that the load itself accepts.
 */
#include "foundation/config_loader.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/default_config.h"
#include "support/run_as_nobody.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::ScopedEnv;
using kelvo_test::TempDir;

// Clears the override variables this file's documents could be masked by.
class ConfigLoaderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this runs before every test body. Without
    // it a shell that exports TELEGRAM_DELIVERY_MODE=bot would break the case expecting "direct",
    // because the environment wins over the document.
    void SetUp() override {
        for (const char* name :
             {"TELEGRAM_DELIVERY_MODE", "TELEGRAM_SERVICE_URL", "TELEGRAM_ACTIONS_POLL_INTERVAL_SEC",
              "TELEGRAM_COMMANDS_ENABLED", "TELEGRAM_COMMANDS_POLL_LIMIT",
              "MONITORING_COMMANDS_MAX_OUTPUT_CHARS", "MONITORING_COMMANDS_TIMEOUT_SEC",
              "MONITORING_COMMANDS_ALLOW_ACTIONS", "MONITORING_DIAGNOSTICS_REDACTION_MODE",
              "MONITORING_SUMMARY_MODE", "MONITORING_ALLOWED_SYSTEMD_SERVICES"}) {
            env_.unset(name);
        }
    }

    // Uses one file name for each call, so the tables rely on a later write replacing the earlier
    // document. An exception from loadConfig passes straight through to the test.
    AgentConfig load(const std::string& document) {
        return loadConfig(dir_.write("config.yaml", document));
    }

    // Tests that need an override set it through this same object, after SetUp has done its
    // clearing.
    ScopedEnv env_;
    TempDir dir_;
};

// One document with the checks for its loaded result. The callback returns void, which the ASSERT
// macros require; a failed ASSERT leaves only that callback, so the loop goes on to the next case.
struct LoadCase {
    const char* name;
    const char* document;
    std::function<void(const AgentConfig&)> check;
};

// Covers the sections outside checks. The cases separate three situations that give different
// results: a section that is absent, a section that is present but lacks a key, and a key whose
// value has the wrong kind. They also fix which spelling wins when two keys feed one field.
TEST_F(ConfigLoaderTest, DocumentsReadIntoTheRecord) {
    const std::vector<LoadCase> cases = {
        {"agent without tags drops the default tag", "agent:\n  id: a1\n",
         [](const AgentConfig& c) {
             // An agent section without tags gives an empty list, not the default one. The next
             // case is the counterpart: with no agent section at all, "monitoring" stays.
             EXPECT_EQ(c.agent.id, "a1");
             EXPECT_TRUE(c.agent.tags.empty());
         }},
        {"no agent section keeps the default tag", "storage:\n  max_local_incidents: 3\n",
         [](const AgentConfig& c) {
             EXPECT_EQ(c.agent.tags, std::vector<std::string>{"monitoring"});
             EXPECT_EQ(c.storage.max_local_incidents, 3);
         }},
        {"delivery_mode wins over transport",
         "telegram:\n  transport: bot\n  delivery_mode: direct\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.telegram.transport, "direct"); }},
        {"empty delivery_mode keeps transport", "telegram:\n  transport: bot\n  delivery_mode: \"\"\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.telegram.transport, "bot"); }},
        {"service_url wins over api_base", "telegram:\n  api_base: A\n  service_url: B\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.telegram.api_base, "B"); }},
        {"actions_poll_interval_sec wins over poll_interval",
         "telegram:\n  poll_interval: 30s\n  actions_poll_interval_sec: 20\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.telegram.poll_interval, "20s"); }},
        {"negative poll seconds", "telegram:\n  actions_poll_interval_sec: -5\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.telegram.poll_interval, "-5s"); }},
        {"actions_poll_enabled wins", "telegram:\n  poll_actions: true\n  actions_poll_enabled: false\n",
         [](const AgentConfig& c) { EXPECT_FALSE(c.telegram.poll_actions); }},
        {"max_message_chars alone", "telegram:\n  max_message_chars: 4000\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.monitoring_commands.max_output_chars, 4000); }},
        {"max_output_chars wins over max_message_chars",
         "telegram:\n  max_message_chars: 4000\nmonitoring_commands:\n  max_output_chars: 3000\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.monitoring_commands.max_output_chars, 3000); }},
        {"summaries fill the report and summary fields",
         "telegram:\n  summaries:\n    enabled: false\n    mode: detailed\n",
         [](const AgentConfig& c) {
             // One summaries block feeds two separate parts of the record: enabled goes to the
             // daily report and mode to the summary.
             EXPECT_FALSE(c.reports.daily.enabled);
             EXPECT_EQ(c.summary.mode, "detailed");
         }},
        {"later report and summary keys win",
         "telegram:\n  summaries:\n    enabled: false\n    mode: detailed\n"
         "summary:\n  mode: normal\nreports:\n  daily:\n    enabled: true\n",
         [](const AgentConfig& c) {
             // Same summaries block as in the case above, but the dedicated sections now replace
             // both values: false becomes true and "detailed" becomes "normal".
             EXPECT_TRUE(c.reports.daily.enabled);
             EXPECT_EQ(c.summary.mode, "normal");
         }},
        {"older alert keys win",
         "telegram:\n  alert_min_edit_interval_sec: 10\n  monitoring_alert_update_interval_sec: 20\n"
         "  alert_force_edit_on_severity_change: true\n"
         "  monitoring_alert_force_on_level_change: false\n"
         "  monitoring_alert_group_cpu_load: false\n  monitoring_alert_group_window_sec: 99\n",
         [](const AgentConfig& c) {
             // The monitoring_alert_ spelling beats the shorter one: 20 replaces 10, and false
             // replaces true. The two group keys appear here only in the long spelling and still
             // reach the alert_group_ fields.
             EXPECT_EQ(c.telegram.alert_min_edit_interval_sec, 20);
             EXPECT_FALSE(c.telegram.alert_force_edit_on_severity_change);
             EXPECT_FALSE(c.telegram.alert_group_cpu_load);
             EXPECT_EQ(c.telegram.alert_group_window_sec, 99);
         }},
        {"telegram_commands wins key by key over telegram.commands",
         "telegram:\n  commands:\n    enabled: true\n    poll_limit: 50\n"
         "telegram_commands:\n  poll_limit: 10\n",
         [](const AgentConfig& c) {
             // The two sections are merged key by key, not swapped as blocks. poll_limit is in
             // both, so 10 replaces 50; enabled is only in telegram.commands, so its true
             // survives.
             EXPECT_TRUE(c.telegram_commands.enabled);
             EXPECT_EQ(c.telegram_commands.poll_limit, 10);
         }},
        {"remote_actions wins over monitoring_commands",
         "monitoring_commands:\n  allow_actions: false\n  timeout_sec: 20\n"
         "remote_actions:\n  enabled: true\n  ttl_seconds: 40\n  require_confirmation: false\n"
         "  allowed_services: [ssh]\n",
         [](const AgentConfig& c) {
             // The keys have other names in remote_actions: enabled sets allow_actions,
             // ttl_seconds sets timeout_sec (40 over 20), and allowed_services sets the systemd
             // list.
             EXPECT_TRUE(c.monitoring_commands.allow_actions);
             EXPECT_EQ(c.monitoring_commands.timeout_sec, 40);
             EXPECT_EQ(c.monitoring_commands.allowed_systemd_services,
                       std::vector<std::string>{"ssh"});
             EXPECT_TRUE(c.monitoring_commands.allowed_docker_containers.empty());
         }},
        {"allowed lists: absent keeps, a word empties",
         "monitoring_commands:\n  allowed_docker_containers: web\n",
         [](const AgentConfig& c) {
             // A missing key leaves the three default services in place. A plain word is not taken
             // as a list of one: "web" gives an empty list, with no error.
             EXPECT_EQ(c.monitoring_commands.allowed_systemd_services.size(), 3u);
             EXPECT_TRUE(c.monitoring_commands.allowed_docker_containers.empty());
         }},
        {"repeat block without schedule leaves no steps", "incidents:\n  repeat:\n    enabled: true\n",
         [](const AgentConfig& c) { EXPECT_TRUE(c.incidents.repeat.schedule.empty()); }},
        {"schedule item without after gets 5m",
         "incidents:\n  repeat:\n    schedule:\n      - after: 10m\n      - {}\n",
         [](const AgentConfig& c) {
             // Must be an ASSERT, since the lines below index both steps. The empty map still
             // counts as a step and takes 5m, whereas a word in its place makes the load throw.
             ASSERT_EQ(c.incidents.repeat.schedule.size(), 2u);
             EXPECT_EQ(c.incidents.repeat.schedule[0].after, "10m");
             EXPECT_EQ(c.incidents.repeat.schedule[1].after, "5m");
         }},
        {"redaction mode fills default_redaction", "diagnostics:\n  redaction:\n    mode: off\n",
         [](const AgentConfig& c) {
             // The unquoted word off is read here as text and stays "off", although the same word
             // is a boolean false for a bool field such as kvl.enabled.
             EXPECT_EQ(c.diagnostics.redaction.mode, "off");
             EXPECT_EQ(c.diagnostics.default_redaction, "off");
         }},
        {"present default_redaction wins",
         "diagnostics:\n  default_redaction: strict\n  redaction:\n    mode: off\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.diagnostics.default_redaction, "strict"); }},
        {"profile block keeps missing keys",
         "diagnostics:\n  profiles:\n    full:\n      max_runtime_sec: 900\n"
         "  disk:\n    exclude_paths: []\n",
         [](const AgentConfig& c) {
             // Keys missing from a profile or disk block keep their defaults: only the runtime
             // changes and the role remains "admin". An explicit empty list is different from a
             // missing one, so exclude_paths is emptied while the five default paths stay.
             EXPECT_EQ(c.diagnostics.profiles.full.max_runtime_sec, 900);
             EXPECT_EQ(c.diagnostics.profiles.full.required_role, "admin");
             EXPECT_TRUE(c.diagnostics.disk.exclude_paths.empty());
             EXPECT_EQ(c.diagnostics.disk.paths.size(), 5u);
         }},
        {"null text reads as the word null", "agent:\n  id:\n  server_name: ~\n",
         [](const AgentConfig& c) {
             // yaml-cpp converts a null node to the string "null", so a blank value or a tilde
             // does not bring back the default. Numbers and booleans differ: null there is a
             // conversion error.
             EXPECT_EQ(c.agent.id, "null");
             EXPECT_EQ(c.agent.server_name, "null");
         }},
        {"YAML booleans, infinities and big numbers",
         "kvl:\n  enabled: off\n  append_mode: Yes\nstorage:\n  max_local_bytes: 18446744073709551615\n"
         "anomaly_detection:\n  ssh_failed_logins:\n    critical_ratio: .inf\n",
         [](const AgentConfig& c) {
             // yaml-cpp takes on, off, yes and no as booleans. The byte count is 2^64 - 1, the
             // largest unsigned 64-bit value, which would not fit if it were read as a signed
             // number.
             EXPECT_FALSE(c.kvl.enabled);
             EXPECT_TRUE(c.kvl.append_mode);
             EXPECT_EQ(c.storage.max_local_bytes, 18446744073709551615ULL);
             EXPECT_TRUE(std::isinf(c.anomaly_detection.ssh_failed_logins.critical_ratio));
         }},
        {"paths are taken unchanged", "storage:\n  local_db: ~/x/../db\nkvl:\n  export_dir: rel\n",
         [](const AgentConfig& c) {
             // The tilde is not expanded, ".." is not folded and a relative path is not made
             // absolute. Comparing strings matters, because a normalised path could name the same
             // place and still be a different value.
             EXPECT_EQ(c.storage.local_db.string(), "~/x/../db");
             EXPECT_EQ(c.kvl.export_dir.string(), "rel");
         }},
        {"a sequence section reads nothing", "agent: [1, 2]\n",
         [](const AgentConfig& c) {
             // Looking up a text key in a sequence finds nothing in yaml-cpp, so id keeps its
             // default, but the section counts as present and the tags are emptied. A scalar
             // section throws instead.
             EXPECT_EQ(c.agent.id, "agent_local");
             EXPECT_TRUE(c.agent.tags.empty());
         }},
    };
    // The trace adds the case name to a failure message. A failed check does not stop the loop,
    // but an exception from load ends the test and leaves the later cases unrun.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(load(c.document));
    }
}

// Covers the checks section, where lists do not share one rule for a missing key: some are emptied
// once their block exists and others keep their defaults. A change to the loader has to preserve
// that difference list by list.
TEST_F(ConfigLoaderTest, ChecksSectionDocuments) {
    const std::vector<LoadCase> cases = {
        {"null checks keeps every default", "checks:\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.checks, ChecksConfig{}); }},
        {"disk block without paths empties them",
         "checks:\n  disk:\n    enabled: true\n  inodes:\n    interval: 1m\n",
         [](const AgentConfig& c) {
             // Naming the block is enough to empty the path list, even though neither block
             // mentions paths. disk_health, below, keeps its four paths in the same situation.
             EXPECT_TRUE(c.checks.disk.paths.empty());
             EXPECT_TRUE(c.checks.inodes.paths.empty());
         }},
        {"disk item takes the loader's item defaults",
         "checks:\n  disk:\n    paths:\n      - path: /data\n",
         [](const AgentConfig& c) {
             // The item gives only a path, so 80.0 and 90.0 are filled in by the loader.
             ASSERT_EQ(c.checks.disk.paths.size(), 1u);
             EXPECT_EQ(c.checks.disk.paths[0], (DiskPathThreshold{"/data", 80.0, 90.0}));
         }},
        {"disk_health paths that are not a list stay default",
         "checks:\n  disk_health:\n    paths: 5\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.checks.disk_health.paths.size(), 4u); }},
        {"empty disk_health paths empty them", "checks:\n  disk_health:\n    paths: []\n",
         [](const AgentConfig& c) { EXPECT_TRUE(c.checks.disk_health.paths.empty()); }},
        {"disk_health without paths keeps them, io_probe read",
         "checks:\n  disk_health:\n    io_probe:\n      enabled: true\n      test_file_dir: /p\n",
         [](const AgentConfig& c) {
             // Both levels keep what the document leaves out: the outer block its four paths, and
             // io_probe its 15m interval.
             EXPECT_EQ(c.checks.disk_health.paths.size(), 4u);
             EXPECT_TRUE(c.checks.disk_health.io_probe.enabled);
             EXPECT_EQ(c.checks.disk_health.io_probe.test_file_dir, "/p");
             EXPECT_EQ(c.checks.disk_health.io_probe.interval, "15m");
         }},
        {"ubuntu_health services: absent keeps, a word empties",
         "checks:\n  ubuntu_health:\n    enabled: true\n  systemd:\n    units: ssh\n",
         [](const AgentConfig& c) {
             // Two different situations in one document: the services key is absent and keeps its
             // five entries, while units holds a word instead of a list and ends up empty.
             EXPECT_EQ(c.checks.ubuntu_health.important_services.size(), 5u);
             EXPECT_TRUE(c.checks.systemd.units.empty());
         }},
        {"important_services as a word", "checks:\n  ubuntu_health:\n    important_services: nginx\n",
         [](const AgentConfig& c) { EXPECT_TRUE(c.checks.ubuntu_health.important_services.empty()); }},
        {"cpu warning block with only duration",
         "checks:\n  cpu:\n    warning:\n      duration: 10m\n",
         [](const AgentConfig& c) {
             // A threshold block is filled key by key: the duration becomes 10m and 80.0 stays
             // from the default. The critical threshold, which the document does not mention, is
             // unchanged.
             EXPECT_EQ(c.checks.cpu.warning, (ThresholdSetting{80.0, "10m"}));
             EXPECT_EQ(c.checks.cpu.critical, (ThresholdSetting{95.0, "2m"}));
         }},
        {"load block overrides flat keys",
         "checks:\n  load:\n    warning_per_core: 1.5\n    warning:\n      usage_percent: 2.0\n"
         "    critical_per_core: 4\n    critical_duration: 9m\n",
         [](const AgentConfig& c) {
             // For warning, the flat 1.5 gives way to the block's 2.0, and the duration stays at
             // 5m because neither form sets it. Critical has no block, so the flat keys supply
             // both 4.0 and 9m.
             EXPECT_EQ(c.checks.load.warning, (ThresholdSetting{2.0, "5m"}));
             EXPECT_EQ(c.checks.load.critical, (ThresholdSetting{4.0, "9m"}));
         }},
        {"per_core wins inside the block",
         "checks:\n  load:\n    warning:\n      usage_percent: 2.0\n      per_core: 3.0\n",
         [](const AgentConfig& c) { EXPECT_EQ(c.checks.load.warning.usage_percent, 3.0); }},
        {"ssl and process items with only one key",
         "checks:\n  ssl:\n    items:\n      - host: example.test\n"
         "  processes:\n    items:\n      - name: web\n      -\n",
         [](const AgentConfig& c) {
             // The bare dash is a null item. It is kept as a process entry with default values,
             // not dropped, so the list has two entries.
             ASSERT_EQ(c.checks.ssl.items.size(), 1u);
             EXPECT_EQ(c.checks.ssl.items[0], (SslCheckItem{"example.test", 443, 30, 7, true}));
             ASSERT_EQ(c.checks.processes.items.size(), 2u);
             EXPECT_EQ(c.checks.processes.items[0], (ProcessCheckItem{"web", "", 1, -1}));
             EXPECT_EQ(c.checks.processes.items[1], ProcessCheckItem{});
         }},
        {"http item defaults",
         "checks:\n  http:\n    items:\n      - name: api\n      - name: j\n"
         "        expect_json:\n          path: a.b\n        reject_text: [x, y]\n",
         [](const AgentConfig& c) {
             ASSERT_EQ(c.checks.http.items.size(), 2u);
             // Comparing with a default item that has only its name set shows that the loader adds
             // nothing else. The literal checks after it are still needed, because a changed
             // default in the struct could alter both sides of that comparison alike.
             HttpCheckItem api;
             api.name = "api";
             EXPECT_EQ(c.checks.http.items[0], api);
             EXPECT_EQ(c.checks.http.items[0].method, "GET");
             EXPECT_EQ(c.checks.http.items[0].timeout, "5s");
             EXPECT_EQ(c.checks.http.items[0].expect_status, 200);
             EXPECT_EQ(c.checks.http.items[1].expect_json.path, "a.b");
             EXPECT_EQ(c.checks.http.items[1].expect_json.equals, "");
             EXPECT_EQ(c.checks.http.items[1].reject_text, (std::vector<std::string>{"x", "y"}));
         }},
        {"log file patterns only from a sequence",
         "checks:\n  logs:\n    files:\n      - path: /var/log/a\n        patterns:\n"
         "          regex: x\n      - path: /var/log/b\n        patterns:\n          - regex: err\n",
         [](const AgentConfig& c) {
             // In the first file patterns is a map, so it yields no patterns, even though it
             // contains a regex key. In the second it is a sequence, and its single item gets the
             // remaining values from defaults.
             ASSERT_EQ(c.checks.logs.files.size(), 2u);
             EXPECT_TRUE(c.checks.logs.files[0].patterns.empty());
             ASSERT_EQ(c.checks.logs.files[1].patterns.size(), 1u);
             EXPECT_EQ(c.checks.logs.files[1].patterns[0],
                       (LogPatternItem{"warning", "err", 1, "5m"}));
         }},
        {"dns, domains, docker, content and backup items",
         "checks:\n  dns:\n    items:\n      - domain: d.test\n        expected: [1.2.3.4]\n"
         "  domains:\n    items:\n      - domain: e.test\n"
         "  docker:\n    containers:\n      - name: web\n"
         "  content_change:\n    items:\n      - url: https://c.test\n"
         "  backups:\n    items:\n      - name: b\n        min_size_mb: 1.5\n",
         [](const AgentConfig& c) {
             // at(0) throws std::out_of_range if the list came back empty, where operator[] would
             // be undefined behaviour, so no size check is needed first.
             EXPECT_EQ(c.checks.dns.items.at(0),
                       (DnsCheckItem{"", "d.test", "A", {"1.2.3.4"}, false}));
             EXPECT_EQ(c.checks.domains.items.at(0), (DomainCheckItem{"e.test", 30, 7}));
             EXPECT_EQ(c.checks.docker.containers.at(0), (DockerContainerItem{"web", "running"}));
             // Only url is set, so the comparison also covers the defaults of the other fields.
             ContentChangeItem content;
             content.url = "https://c.test";
             EXPECT_EQ(c.checks.content_change.items.at(0), content);
             EXPECT_TRUE(c.checks.content_change.items.at(0).track_hash);
             EXPECT_EQ(c.checks.backups.items.at(0),
                       (BackupCheckItem{"b", "file", "", "", "24h", 1.5}));
         }},
        {"item list key that is not a sequence empties it",
         "checks:\n  processes:\n    items: 3\n  ssl:\n    enabled: true\n",
         [](const AgentConfig& c) {
             // The number 3 in place of a list and a missing items key have the same result, an
             // empty list. The ssl block is still read otherwise, as its enabled flag shows.
             EXPECT_TRUE(c.checks.processes.items.empty());
             EXPECT_TRUE(c.checks.ssl.items.empty());
             EXPECT_TRUE(c.checks.ssl.enabled);
         }},
        {"every block's switch and interval",
         "checks:\n  test_incident:\n    enabled: true\n    interval: 1s\n    mode: flap\n"
         "  logs_health:\n    journald_critical_bytes: 1\n",
         [](const AgentConfig& c) {
             // level is not in the document, so "critical" is its default beside three values that
             // were read.
             EXPECT_TRUE(c.checks.test_incident.enabled);
             EXPECT_EQ(c.checks.test_incident.interval, "1s");
             EXPECT_EQ(c.checks.test_incident.mode, "flap");
             EXPECT_EQ(c.checks.test_incident.level, "critical");
             EXPECT_EQ(c.checks.logs_health.journald_critical_bytes, 1u);
         }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(load(c.document));
    }
}

// Whole-record equality catches a default that the loader changes when the document is empty. It
// depends on SetUp, since an override left in the environment would make the two sides differ.
TEST_F(ConfigLoaderTest, EmptyFileGivesTheDefaultConfiguration) {
    const std::string path = dir_.write("config.yaml", "");
    const AgentConfig config = loadConfig(path);
    AgentConfig expected = defaultConfig();
    // loadConfig records the path it was given, which defaultConfig cannot know, so it is copied
    // in before comparing.
    expected.config_path = path;
    EXPECT_EQ(config, expected);
}

// The overrides are set after SetUp has cleared them and before the load, which is when they must
// be visible. The values differ from those in the file, 77 against 5 and "bot" against "service",
// so the winner is clear.
TEST_F(ConfigLoaderTest, EnvironmentWinsOverTheFile) {
    env_.set("TELEGRAM_DELIVERY_MODE", "bot");
    env_.set("TELEGRAM_COMMANDS_POLL_LIMIT", "77");
    const AgentConfig fromFile =
        load("telegram:\n  transport: service\ntelegram_commands:\n  poll_limit: 5\n");
    EXPECT_EQ(fromFile.telegram.transport, "bot");
    EXPECT_EQ(fromFile.telegram_commands.poll_limit, 77);
    // An override also applies when the document has no telegram section to override.
    const AgentConfig empty = load("");
    EXPECT_EQ(empty.telegram.transport, "bot");
}

// The three paths hold a "..", a doubled slash with a "/./", and a trailing slash. Each would look
// different after normalising, so an exact match of the message shows that the caller's spelling
// is kept.
TEST_F(ConfigLoaderTest, MissingFileIsReportedWithThePathUnchanged) {
    // Only paths inside the test's own directory: whatever this machine keeps at the default
    // path, these are missing.
    for (const std::string& path :
         {dir_.file("nested/../none.yaml"), dir_.file("etc//kelvo/./monitoring-agent/config.yaml"),
          dir_.file("none.yaml/")}) {
        SCOPED_TRACE(path);
        // A try block is used because the message is compared as well as the type. FAIL returns
        // from the test, so if one path loads without an error the later ones are not tried.
        try {
            loadConfig(path);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "config not found: " + path);
        }
    }
}

// The stage at which yaml-cpp gives up. Conversion means a node was found but does not fit the
// wanted type, Subscript means a key was looked up in a scalar, and Parser means the text is not
// valid YAML.
enum class Failure { Conversion, Subscript, Parser };

// A document that must not load, with the kind of exception it has to raise.
struct BadDocument {
    const char* name;
    const char* document;
    Failure failure;
};

// One unusable value makes loadConfig throw, so the caller gets no partly filled record. The bad
// values sit at different depths, and valid keys beside them, such as id: fine, do not save the
// load.
TEST_F(ConfigLoaderTest, OneBadValueFailsTheWholeLoad) {
    // Limits worth noting: 4294967296 is 2^32, one more than even an unsigned 32-bit integer
    // holds; -1 is refused for an unsigned field; and the digit 1 is not a boolean. An item list
    // that is itself a scalar is read as empty, but a word inside such a list throws.
    const BadDocument cases[] = {
        {"word for an int", "storage:\n  max_local_incidents: ten\n", Failure::Conversion},
        {"negative u64", "storage:\n  max_local_bytes: -1\n", Failure::Conversion},
        {"null bool", "kvl:\n  enabled:\n", Failure::Conversion},
        {"digit as a bool", "kvl:\n  enabled: 1\n", Failure::Conversion},
        {"list for an int", "kvl:\n  max_batch: [1]\n", Failure::Conversion},
        {"null double", "checks:\n  disk_trend:\n    warning_days_left: ~\n", Failure::Conversion},
        {"map for a text", "agent:\n  id: {a: 1}\n", Failure::Conversion},
        {"map item in a text list", "agent:\n  tags:\n    - {a: 1}\n", Failure::Conversion},
        {"word for poll seconds", "telegram:\n  actions_poll_interval_sec: soon\n",
         Failure::Conversion},
        {"int out of 32-bit range", "kvl:\n  max_batch: 4294967296\n", Failure::Conversion},
        {"bad value deep in an item", "checks:\n  ssl:\n    items:\n      - host: h\n        port: x\n",
         Failure::Conversion},
        {"bad value late in the document", "agent:\n  id: fine\nsecurity:\n  fail_on_loose_secrets: 2\n",
         Failure::Conversion},
        {"section that is a number", "agent: 5\n", Failure::Subscript},
        {"document that is a word", "hello\n", Failure::Subscript},
        {"schedule item that is a word", "incidents:\n  repeat:\n    schedule:\n      - soon\n",
         Failure::Subscript},
        {"process item that is a word", "checks:\n  processes:\n    items:\n      - nginx\n",
         Failure::Subscript},
        {"check block that is a word", "checks:\n  cpu: on\n", Failure::Subscript},
        {"unclosed flow sequence", "agent:\n  tags: [a, b\n", Failure::Parser},
        {"bad indentation", "agent:\n  id: a\n bad: b\n", Failure::Parser},
    };
    for (const BadDocument& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.write("bad.yaml", c.document);
        // EXPECT_THROW needs the exception type at compile time, so the enum value has to be
        // turned into one of three separate statements.
        switch (c.failure) {
            case Failure::Conversion:
                EXPECT_THROW(loadConfig(path), YAML::BadConversion);
                break;
            case Failure::Subscript:
                EXPECT_THROW(loadConfig(path), YAML::BadSubscript);
                break;
            case Failure::Parser:
                EXPECT_THROW(loadConfig(path), YAML::ParserException);
                break;
        }
    }
}

// These errors reach the caller with yaml-cpp's own text, including the position. The exact
// comparison ties the test to the library's wording.
TEST_F(ConfigLoaderTest, LibraryMessagesCarryThePosition) {
    const std::string path = dir_.write("bad.yaml", "kvl:\n  max_batch: lots\n");
    try {
        loadConfig(path);
        FAIL() << "no error";
    } catch (const YAML::BadConversion& error) {
        // Positions count from 1. On the second line two spaces, the ten characters of
        // "max_batch:" and one more space fill columns 1 to 13, so the value starts at column 14.
        EXPECT_EQ(std::string(error.what()), "yaml-cpp: error at line 2, column 14: bad conversion");
    }
    const std::string scalar = dir_.write("scalar.yaml", "agent: 5\n");
    try {
        loadConfig(scalar);
        FAIL() << "no error";
    } catch (const YAML::BadSubscript& error) {
        // Only a fragment is matched, so the rest of the library's message may differ.
        EXPECT_NE(std::string(error.what()).find("operator[] call on a scalar"), std::string::npos);
    }
}

// Separates two failures from a plain missing file: a file that exists but cannot be opened, and
// one whose directory cannot be searched. The load runs through runAsNobody because root would
// bypass the permission bits and see neither failure.
TEST_F(ConfigLoaderTest, PermissionFailuresAreTheLibraryAndFileSystemErrors) {
    ::chmod(dir_.path().c_str(), 0755);
    const std::string unreadable = dir_.write("unreadable.yaml", "agent:\n  id: x\n", 0000);
    const std::string closed = dir_.file("closed");
    std::filesystem::create_directory(closed);
    // Written while the directory is still open, since once its mode is 0 an ordinary user can no
    // longer create a file in it.
    const std::string hidden = dir_.write("closed/config.yaml", "agent:\n  id: x\n");
    ::chmod(closed.c_str(), 0);  // not searchable, for its owner too
    // The outcome comes back as a number: 0 if both loads failed as expected, 1 if the unreadable
    // file loaded, 2 if its message was wrong, and 3 if the file in the closed directory loaded.
    const int code = kelvo_test::runAsNobody([&] {
        try {
            loadConfig(unreadable);
            return 1;
        } catch (const YAML::BadFile& error) {
            if (std::string(error.what()) != "bad file: " + unreadable) return 2;
        }
        // Whether this file exists cannot be determined, so the result must not be "config not
        // found". filesystem_error is itself a runtime_error, so catching the narrower type is
        // what tells the two apart.
        try {
            loadConfig(hidden);
            return 3;
        } catch (const std::filesystem::filesystem_error&) {
        }
        return 0;
    });
    ::chmod(closed.c_str(), 0700);
    EXPECT_EQ(code, 0);
}

// One document mixes faulty entries with valid ones such as 2m, 45s and 10s, so the exact list
// also shows that the valid ones raise no warning.
TEST_F(ConfigLoaderTest, WarningsNameUnknownKeysAndUnreadableDurations) {
    const std::string path = dir_.write("config.yaml",
                                        "version: 1\n"
                                        "colour: blue\n"
                                        "agent:\n"
                                        "  id: a1\n"
                                        "  nickname: x\n"
                                        "kvl:\n"
                                        "  flush_interval: 99999999999999999999999d\n"
                                        "checks:\n"
                                        "  cpuu:\n"
                                        "    enabled: true\n"
                                        "  cpu:\n"
                                        "    interval: 5min\n"
                                        "    warning:\n"
                                        "      usage_percent: 80\n"
                                        "      duration: 2m\n"
                                        "  ram:\n"
                                        "    interval:\n"
                                        "  http:\n"
                                        "    enabled: true\n"
                                        "    interval: 45s\n"
                                        "    items:\n"
                                        "      - name: web\n"
                                        "        url: https://example.org\n"
                                        "        timeout: 10s\n"
                                        "      - name: api\n"
                                        "        urll: https://example.org/api\n"
                                        "        timeout: soon\n"
                                        "telegram:\n"
                                        "  delivery_mode: bot\n"
                                        "  summaries:\n"
                                        "    enabled: false\n"
                                        "    colour: red\n");
    // Warnings follow document order and give the full key path, with list items counted from 0.
    // An unknown block is reported once, without its children: checks.cpuu, but not its enabled
    // key. An unknown unit, a plain word, a null and a number too large for 64 bits share one
    // message, which quotes the default of that particular key.
    EXPECT_EQ(configWarnings(path),
              (std::vector<std::string>{
                  "unknown key colour",
                  "unknown key agent.nickname",
                  "kvl.flush_interval \"99999999999999999999999d\" is not a duration; the default 30s applies",
                  "unknown key checks.cpuu",
                  "checks.cpu.interval \"5min\" is not a duration; the default 30s applies",
                  "checks.ram.interval \"null\" is not a duration; the default 30s applies",
                  "unknown key checks.http.items[1].urll",
                  "checks.http.items[1].timeout \"soon\" is not a duration; the default 5s applies",
                  "unknown key telegram.summaries.colour",
              }));
    // The load itself is not changed by what the warnings say: unreadable durations are kept as
    // text and read with their caller's default later.
    const AgentConfig config = loadConfig(path);
    EXPECT_EQ(config.checks.cpu.interval, "5min");
    EXPECT_EQ(config.kvl.flush_interval, "99999999999999999999999d");
}

// An empty document, the version key alone and a duration in milliseconds are all accepted without
// a warning.
TEST_F(ConfigLoaderTest, NoWarningsForPlainDocuments) {
    for (const char* document : {"", "version: 1\n", "checks:\n  cpu:\n    interval: 500ms\n"}) {
        EXPECT_EQ(configWarnings(dir_.write("config.yaml", document)), std::vector<std::string>{})
            << document;
    }
    // A missing file is an error here too, so an empty list cannot be mistaken for a file that was
    // read and found in order.
    EXPECT_THROW(configWarnings(dir_.file("missing.yaml")), std::runtime_error);
}

}  // namespace
}  // namespace kelvo_monitoring
