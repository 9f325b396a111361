/*
 * Pins the exact messages validateConfig returns for whole configurations, and what the helpers
 * for secret files and long replies add. The rule tables go through runCases, which applies a
 * case's change to a fresh validBase and compares the complete list, so wording, order and number
 * of messages all count. Other tests call the validator or a helper directly, because they need
 * real files, file modes or a second call on the same configuration. Many cases set only one side
 * of a comparison and lean on defaultConfig for the other, so changing a default can break a case
 * whose rule stayed the same.
 */
#include "foundation/config_validator.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/default_config.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using Messages = std::vector<std::string>;

// One row of a rule table: change edits a valid configuration in place, and expected is the full
// result, where an empty list means the configuration must pass. The std::function lets rows
// capture paths from the enclosing test, which works because runCases finishes before those locals
// go away.
struct Case {
    const char* name;
    std::function<void(AgentConfig&)> change;
    Messages expected;
};

// A configuration the validator accepts as it stands, so each case shows only its own rules.
AgentConfig validBase() {
    AgentConfig config = defaultConfig();
    // With the key path empty, a case that turns on the service transport must name its own key
    // file, so no result depends on what lies at the default path of the machine running the
    // tests.
    config.telegram.service_key_file.clear();
    return config;
}

// Fills in what the service rules ask for, with placeholders that only have to be non-empty. The
// transport itself is not set, so callers rely on the default being service. keyFile must exist
// for the result to be free of messages, since the validator looks it up on disk.
void enableServiceTelegram(AgentConfig& c, const std::string& keyFile) {
    c.telegram.enabled = true;
    c.telegram.api_base = "https://relay.test";
    c.telegram.project_id = "p";
    c.telegram.integration_id = "i";
    c.telegram.recipient_ref = "r";
    c.telegram.service_key_file = keyFile;
}

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew inside the loop, so a change made by one case cannot leak into the next.
        AgentConfig config = validBase();
        c.change(config);
        // Comparing vectors checks order and length as well as text: a missing, repeated or
        // swapped message fails the case that the trace names.
        EXPECT_EQ(validateConfig(config), c.expected);
    }
}

TEST(ConfigValidator, DefaultConfigurationIsValidApartFromTheServiceKey) {
    EXPECT_EQ(validateConfig(validBase()), Messages{});
    // The default configuration leaves Telegram off, so the key file is not looked at.
    EXPECT_EQ(validateConfig(defaultConfig()), Messages{});
}

TEST(ConfigValidator, AlwaysRulesAndHistoryRules) {
    runCases({
        {"identity and storage all at once",
         [](AgentConfig& c) {
             // Six broken values must give six messages, which shows that the validator gathers
             // its findings instead of stopping at the first.
             c.version = 2;
             c.agent.id.clear();
             c.agent.server_name.clear();
             c.agent.project_id.clear();
             c.storage.local_db.clear();
             c.storage.max_local_incidents = 0;
         },
         {"version must be 1", "agent.id is required", "agent.server_name is required",
          "agent.project_id is required", "storage.local_db is required",
          "storage.max_local_incidents must be positive"}},
        {"history off skips its rules",
         [](AgentConfig& c) {
             // The same unknown transport is reported in the next case, where history stays on;
             // here the enabled flag alone silences it together with the empty wallet and the
             // batch of 0.
             c.kvl.enabled = false;
             c.kvl.wallet_file.clear();
             c.kvl.max_batch = 0;
             c.kvl.transport = "ftp";
         },
         {}},
        {"history wallet, batch and unknown transport",
         [](AgentConfig& c) {
             c.kvl.wallet_file.clear();
             // 1001 is one past the upper limit, while 1000 passes in the case after this one. The
             // unknown transport gives a single message even with queue_only off: the extra demand
             // for spool or command is made of queue, not of a name that is already rejected.
             c.kvl.max_batch = 1001;
             c.kvl.transport = "ftp";
             c.kvl.queue_only = false;
         },
         {"kvl.wallet_file is required when kvl.enabled=true", "kvl.max_batch must be between 1 and 1000",
          "kvl.transport must be queue, spool or command"}},
        {"queue transport passes while queue_only", [](AgentConfig& c) { c.kvl.max_batch = 1000; }, {}},
        {"queue transport without queue_only", [](AgentConfig& c) { c.kvl.queue_only = false; },
         {"kvl.transport must be spool or command when kvl.queue_only=false"}},
        {"spool without directory passes while queue_only",
         [](AgentConfig& c) {
             // queue_only keeps its default of true here, and that is what excuses the empty
             // directory. The next case repeats the setup with queue_only=false and gets the
             // message.
             c.kvl.transport = "spool";
             c.kvl.export_dir.clear();
         },
         {}},
        {"spool without directory",
         [](AgentConfig& c) {
             c.kvl.queue_only = false;
             c.kvl.transport = "spool";
             c.kvl.export_dir.clear();
         },
         {"kvl.export_dir is required when kvl.transport=spool"}},
        {"command without command",
         [](AgentConfig& c) {
             // append_command is left alone, so this case needs the default to be empty.
             c.kvl.queue_only = false;
             c.kvl.transport = "command";
         },
         {"kvl.append_command is required when kvl.transport=command"}},
        {"bridge program without backend",
         [](AgentConfig& c) {
             c.kvl.queue_only = false;
             c.kvl.transport = "command";
             // The trailing argument matters: the rule has to find the program inside a command
             // line, so comparing the whole string with the program name would miss it.
             // bridge_command stays at its empty default.
             c.kvl.append_command = "/usr/bin/kelvo-kvl-append-event --verbose";
         },
         {"kvl.bridge_command is required when append_command uses kelvo-kvl-append-event"}},
        {"bridge program while queue_only",
         [](AgentConfig& c) {
             // The same command line as before, but queue_only is still true, so the missing
             // bridge_command is not reported.
             c.kvl.transport = "command";
             c.kvl.append_command = "/usr/bin/kelvo-kvl-append-event --verbose";
         },
         {}},
    });
}

TEST(ConfigValidator, TelegramRules) {
    kelvo_test::TempDir dir;
    // The file holds just an empty JSON object and still passes in the first case, so these rules
    // ask for its presence and not for any fields in it.
    const std::string key = dir.write("service-key.json", "{}");
    // Only the path is formed and nothing is written there, which is what the "not found" message
    // further down depends on.
    const std::string missingKey = dir.file("missing.json");
    runCases({
        {"service transport complete", [&](AgentConfig& c) { enableServiceTelegram(c, key); }, {}},
        {"card settings",
         [&](AgentConfig& c) {
             // Starting from a complete service setup leaves the five card settings as the only
             // source of messages. "Normal" fails although normal is allowed, so the comparison is
             // case-sensitive.
             enableServiceTelegram(c, key);
             c.telegram.message_detail = "Normal";
             c.telegram.alert_mode = "replace";
             c.telegram.alert_min_edit_interval_sec = -1;
             c.telegram.alert_group_window_sec = -1;
             c.telegram.top_processes_limit = 21;
         },
         {"telegram.message_detail must be compact, normal or verbose",
          "telegram.alert_mode must be edit or send",
          "telegram.alert_min_edit_interval_sec must be non-negative",
          "telegram.alert_group_window_sec must be non-negative",
          "telegram.top_processes_limit must be between 0 and 20"}},
        {"top processes -1", [&](AgentConfig& c) {
             // The lower side of the range; 21 in the case above covers the upper side with the
             // same text.
             enableServiceTelegram(c, key);
             c.telegram.top_processes_limit = -1;
         },
         {"telegram.top_processes_limit must be between 0 and 20"}},
        {"top processes 0 and 20 pass", [&](AgentConfig& c) {
             enableServiceTelegram(c, key);
             // 20 is the inclusive upper limit, and the edit interval of 0 set below it is the
             // smallest value that counts as non-negative.
             c.telegram.top_processes_limit = 20;
             c.telegram.alert_min_edit_interval_sec = 0;
         },
         {}},
        {"direct is checked as bot",
         [](AgentConfig& c) {
             // All three messages say transport=bot although the setting is direct, so direct
             // follows the bot rules and their wording. bot_api_base has to be cleared because it
             // has a usable default, which the "bot complete" case relies on.
             c.telegram.enabled = true;
             c.telegram.transport = "direct";
             c.telegram.bot_api_base.clear();
         },
         {"telegram.bot_api_base is required when telegram.transport=bot",
          "telegram.bot_token is required when telegram.transport=bot",
          "telegram.bot_chat_id is required when telegram.transport=bot"}},
        {"bot complete",
         [](AgentConfig& c) {
             c.telegram.enabled = true;
             c.telegram.transport = "bot";
             c.telegram.bot_token = "t";
             c.telegram.bot_chat_id = "1";
         },
         {}},
        {"unknown transport is held to the service rules",
         [&](AgentConfig& c) {
             // An unknown name is reported first and then treated as service, so the service
             // messages follow. The three missing ids share one message, and the key path is set
             // but absent, which gives "not found" with the path appended.
             c.telegram.enabled = true;
             c.telegram.transport = "pigeon";
             c.telegram.payment_mode = "card";
             c.telegram.service_key_file = missingKey;
         },
         {"telegram.transport must be service, bot or direct",
          "telegram.api_base is required when telegram.enabled=true",
          "telegram project_id, integration_id and recipient_ref are required when enabled",
          "telegram.payment_mode must be dsr", "telegram.service_key_file not found: " + missingKey}},
        {"service without key file",
         [&](AgentConfig& c) {
             enableServiceTelegram(c, key);
             // Clearing one of the three ids is enough for the shared message. An empty key path
             // is reported as required, unlike a path that is set but leads to no file.
             c.telegram.recipient_ref.clear();
             c.telegram.service_key_file.clear();
         },
         {"telegram project_id, integration_id and recipient_ref are required when enabled",
          "telegram.service_key_file is required when telegram.transport=service"}},
        {"relay commands",
         [](AgentConfig& c) {
             // telegram.enabled stays off, so the relay commands ask for api_base, project_id and
             // integration_id on their own account, with one message for each. The numbers sit
             // just outside their ranges: 0 for a positive interval, 101 over 100, 301 over 300
             // and 499 under 500.
             c.telegram_commands.enabled = true;
             c.telegram_commands.executor_key.clear();
             c.telegram_commands.poll_interval_sec = 0;
             c.telegram_commands.poll_limit = 101;
             c.monitoring_commands.timeout_sec = 301;
             c.monitoring_commands.max_output_chars = 499;
             // allow_actions is left at its default of false; the dangerous flag is refused only
             // because the general one is missing.
             c.monitoring_commands.allow_dangerous_actions = true;
         },
         {"telegram.api_base is required when telegram_commands.enabled=true",
          "telegram.project_id is required when telegram_commands.enabled=true",
          "telegram.integration_id is required when telegram_commands.enabled=true",
          "telegram_commands.executor_key is required when enabled",
          "telegram_commands.poll_interval_sec must be positive",
          "telegram_commands.poll_limit must be between 1 and 100",
          "monitoring_commands.timeout_sec must be between 1 and 300",
          "monitoring_commands.max_output_chars must be between 500 and 20000",
          "monitoring_commands.allow_dangerous_actions requires allow_actions=true"}},
        {"monitoring command limits only with relay commands",
         [](AgentConfig& c) {
             // Both values break rules that the previous case reports, but telegram_commands is
             // off here, so neither is looked at.
             c.monitoring_commands.timeout_sec = 0;
             c.monitoring_commands.allow_dangerous_actions = true;
         },
         {}},
    });
}

TEST(ConfigValidator, ServiceKeyStatusFailureRaises) {
    // Only a missing key file is a message; a status query that fails otherwise leaves the validator.
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The parent gets mode 0755 so that another user can pass through it; the refusal must come
    // from this inner directory. With mode 0 on it, asking for the status of a file inside fails
    // with a permission error, not with "no such file".
    const std::string closed = dir.file("closed");
    std::filesystem::create_directory(closed);
    ::chmod(closed.c_str(), 0);  // not searchable, for its owner too
    AgentConfig config = validBase();
    enableServiceTelegram(config, closed + "/service-key.json");
    // Root ignores directory permissions, so the check has to run under an unprivileged user to
    // fail as intended. The lambda gives 0 when filesystem_error arrives and 1 when validateConfig
    // returns normally, so a validator that swallowed the error would be caught.
    const int code = kelvo_test::runAsNobody([&] {
        try {
            validateConfig(config);
            return 1;
        } catch (const std::filesystem::filesystem_error&) {
            return 0;
        }
    });
    ::chmod(closed.c_str(), 0700);
    // The directory has its 0700 mode back by now, so it can be entered and removed again whatever
    // the outcome.
    EXPECT_EQ(code, 0);
}

TEST(ConfigValidator, DailyTimeFormat) {
    // Hours run from 00 to 23 and minutes from 00 to 59, both with two digits. The rejected
    // entries each break one thing: a missing digit, hour 24, minute 60, a wrong separator, a
    // trailing space, no text, or letters in place of digits.
    const struct {
        const char* time;
        bool valid;
    } cases[] = {{"08:00", true}, {"23:59", true}, {"00:00", true}, {"8:00", false},
                 {"24:00", false}, {"08:60", false}, {"08-00", false}, {"08:00 ", false},
                 {"", false}, {"ab:cd", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        AgentConfig config = validBase();
        config.reports.daily.time = c.time;
        EXPECT_EQ(validateConfig(config),
                  c.valid ? Messages{} : Messages{"reports.daily.time must use HH:MM format"});
        // Reuses the configuration with its possibly bad time, so the second call shows that the
        // format rule depends on the daily report being on.
        config.reports.daily.enabled = false;
        EXPECT_EQ(validateConfig(config), Messages{});
    }
}

TEST(ConfigValidator, ReportsAnomaliesUpdatesAndDiagnostics) {
    runCases({
        {"report rules that always run",
         [](AgentConfig& c) {
             // Turning the daily report off drops only the complaint about "late". The window of
             // 1441 minutes, one more than a day has, and the language are still reported, as is
             // the summary mode.
             c.reports.daily.enabled = false;
             c.reports.daily.time = "late";
             c.reports.daily.send_window_minutes = 1441;
             c.reports.daily.language = "de";
             c.summary.mode = "full";
         },
         {"reports.daily.send_window_minutes must be between 1 and 1440",
          "reports.daily.language must be ru or en", "summary.mode must be compact, normal or detailed"}},
        {"ssh anomaly detector",
         [](AgentConfig& c) {
             // The section-wide switch does not silence the detector's rules; only the detector's
             // own enabled flag does, as the "detector off" case shows.
             c.anomaly_detection.enabled = false;
             // "0s" parses but is not positive and "5x" has an unknown unit, yet both get the same
             // wording. The last two values depend on defaults: min_absolute_count must be above
             // 99 and critical_ratio below 16.
             c.anomaly_detection.ssh_failed_logins.window = "0s";
             c.anomaly_detection.ssh_failed_logins.cooldown = "5x";
             c.anomaly_detection.ssh_failed_logins.critical_absolute_count = 99;
             c.anomaly_detection.ssh_failed_logins.warning_ratio = 16;
         },
         {"anomaly_detection.ssh_failed_logins.window must be a positive duration",
          "anomaly_detection.ssh_failed_logins.cooldown must be a positive duration",
          "anomaly_detection.ssh_failed_logins.critical_absolute_count must be greater than or equal "
          "to min_absolute_count",
          "anomaly_detection.ssh_failed_logins.critical_ratio must be greater than or equal to "
          "warning_ratio"}},
        {"500ms is a positive duration",
         [](AgentConfig& c) { c.anomaly_detection.ssh_failed_logins.window = "500ms"; }, {}},
        {"detector off",
         [](AgentConfig& c) {
             c.anomaly_detection.ssh_failed_logins.enabled = false;
             c.anomaly_detection.ssh_failed_logins.window = "";
         },
         {}},
        {"empty update URL",
         [](AgentConfig& c) {
             c.updates.base_url.clear();
             c.updates.channel = "beta";
         },
         {"updates.base_url is required when updates.enabled=true", "updates.base_url must use https://",
          "updates.channel must be latest or stable"}},
        {"plain http update URL", [](AgentConfig& c) { c.updates.base_url = "http://pkg.test"; },
         {"updates.base_url must use https://"}},
        {"updates off", [](AgentConfig& c) {
             c.updates.enabled = false;
             c.updates.base_url.clear();
         },
         {}},
        {"diagnostics",
         [](AgentConfig& c) {
             // The alias must be a reference, or the edits would go to a copy and the case would
             // see no messages. Most numbers are one step outside their range, such as 2001 over
             // 2000, 6 over 5 and 9 under 10, so a shifted limit shows up here.
             DiagnosticsConfig& d = c.diagnostics;
             d.default_redaction = "loose";
             d.public_base_url = "http://diag.test";
             d.archive.format = "zip";
             d.archive.max_part_mb = 2001;
             d.archive.max_parts_auto_send = 0;
             d.disk.paths.clear();
             d.disk.max_depth = 6;
             d.disk.max_entries = 9;
             d.logs.max_lines_per_file = 20001;
             d.docker.logs_tail_lines = 9;
             d.docker.include_env = "plain";
             d.network.curl_timeout_sec = 121;
             d.retention.max_age_days = 0;
         },
         {"diagnostics.default_redaction must be strict, normal or off",
          "diagnostics.public_base_url must use https://",
          "diagnostics.archive.format must be tar.zst or tar.gz",
          "diagnostics.archive.max_part_mb must be between 1 and 2000",
          "diagnostics.archive.max_parts_auto_send must be between 1 and 50",
          "diagnostics.disk.paths must not be empty", "diagnostics.disk.max_depth must be between 1 and 5",
          "diagnostics.disk.max_entries must be between 10 and 10000",
          "diagnostics.logs.max_lines_per_file must be between 10 and 20000",
          "diagnostics.docker.logs_tail_lines must be between 10 and 10000",
          "diagnostics.docker.include_env must be masked or off",
          "diagnostics.network.curl_timeout_sec must be between 1 and 120",
          "diagnostics.retention.max_age_days must be between 1 and 365"}},
        {"diagnostics off", [](AgentConfig& c) {
             // The archive format is rejected in the case above, but is not examined once
             // diagnostics are off.
             c.diagnostics.enabled = false;
             c.diagnostics.archive.format = "zip";
         },
         {}},
    });
}

TEST(ConfigValidator, CheckRules) {
    runCases({
        {"disk and inode paths",
         [](AgentConfig& c) {
             // The disk and inode checks are on by default, so emptying their lists is enough.
             // disk_trend falls back to checks.disk.paths when it has no paths of its own, so the
             // one cleared disk list causes both the first and the third message.
             c.checks.disk.paths.clear();
             c.checks.inodes.paths.clear();
             c.checks.disk_trend.enabled = true;
         },
         {"checks.disk.paths must not be empty when disk check is enabled",
          "checks.inodes.paths must not be empty when inode check is enabled",
          "checks.disk_trend needs paths or checks.disk.paths"}},
        {"disk trend days even when disabled",
         [](AgentConfig& c) { c.checks.disk_trend.warning_days_left = 0; },
         {"checks.disk_trend warning_days_left and critical_days_left must be positive",
          "checks.disk_trend critical_days_left must be less than or equal to warning_days_left"}},
        {"disk trend critical above warning",
         [](AgentConfig& c) {
             // Days left count downwards, so fewer is worse and critical must not exceed warning,
             // the reverse of the percent thresholds. Here 7 > 3 fails. The warning of 0 in the
             // previous case fails twice: it is not positive, and it lies below the default
             // critical value.
             c.checks.disk_trend.warning_days_left = 3;
             c.checks.disk_trend.critical_days_left = 7;
         },
         {"checks.disk_trend critical_days_left must be less than or equal to warning_days_left"}},
        {"disk io",
         [](AgentConfig& c) {
             c.checks.disk_io.enabled = true;
             // Only the warning sides are raised; the case needs the default critical values to be
             // below 96 percent and 301 MB/s.
             c.checks.disk_io.warning_util_percent = 96;
             c.checks.disk_io.warning_write_mb_s = 301;
         },
         {"checks.disk_io critical_util_percent must be greater than or equal to warning_util_percent",
          "checks.disk_io critical throughput thresholds must be greater than or equal to warning "
          "thresholds"}},
        {"disk health: first offending path only",
         [](AgentConfig& c) {
             DiskHealthCheckConfig& h = c.checks.disk_health;
             h.enabled = true;
             // "/a" has critical 80 below warning 90 and is reported. "/b" would break the
             // emergency rule with its critical of 99, as the next case shows, but the path check
             // ends at the first offender, so no emergency message is expected.
             h.paths = {{"/a", 90, 80}, {"/b", 80, 99}};
             h.inode_warning_percent = 91;
             h.temperature_warning_celsius = 71;
             h.io_probe.max_test_size_mb = 65;
         },
         {"checks.disk_health path critical_percent must be greater than or equal to warning_percent",
          "checks.disk_health inode_critical_percent must be greater than or equal to "
          "inode_warning_percent",
          "checks.disk_health temperature_critical_celsius must be greater than or equal to "
          "temperature_warning_celsius",
          "checks.disk_health.io_probe.max_test_size_mb must be between 1 and 64"}},
        {"disk health: emergency below a path",
         [](AgentConfig& c) {
             DiskHealthCheckConfig& h = c.checks.disk_health;
             h.enabled = true;
             // "/a" passes with 80 and 90. "/b" has critical 99, above the default
             // emergency_percent, and ends the path check, so "/c" with warning 95 over critical
             // 90 adds nothing.
             h.paths = {{"/a", 80, 90}, {"/b", 80, 99}, {"/c", 95, 90}};
         },
         {"checks.disk_health emergency_percent must be greater than or equal to path critical_percent"}},
        {"disk health without paths or mounts",
         [](AgentConfig& c) {
             c.checks.disk_health.enabled = true;
             c.checks.disk_health.paths.clear();
             c.checks.disk_health.auto_mounts = false;
             // Below the lower limit of 1; the value 65 used earlier is just above the upper one.
             c.checks.disk_health.io_probe.max_test_size_mb = 0;
         },
         {"checks.disk_health needs paths or auto_mounts=true",
          "checks.disk_health.io_probe.max_test_size_mb must be between 1 and 64"}},
        {"restart counts even when disabled",
         [](AgentConfig& c) {
             // One check has its critical count lowered and the other its warning count raised, so
             // the comparison is tried from both sides. Neither enabled flag is touched, since
             // these rules do not wait for it.
             c.checks.ubuntu_health.restart_critical_count = 4;
             c.checks.containers_health.restart_warning_count = 11;
         },
         {"checks.ubuntu_health restart_critical_count must be greater than or equal to "
          "restart_warning_count",
          "checks.containers_health restart_critical_count must be greater than or equal to "
          "restart_warning_count"}},
        {"network and traffic quota",
         [](AgentConfig& c) {
             NetworkCheckConfig& n = c.checks.network;
             n.enabled = true;
             n.warning_rx_mbps = 501;
             n.traffic_quota_enabled = true;
             n.traffic_quota_window = "abc";
             // A critical total of 0 breaks two rules: it is not positive, and it is below the
             // default warning_total_gb. The window "abc" fails as a duration in the same way as
             // "0s" or "5x" would.
             n.critical_total_gb = 0;
         },
         {"checks.network critical throughput thresholds must be greater than or equal to warning "
          "thresholds",
          "checks.network traffic_quota_window must be a positive duration",
          "checks.network critical_total_gb must be positive when traffic quota is enabled",
          "checks.network critical_total_gb must be greater than or equal to warning_total_gb"}},
        {"traffic quota warning of 0 is not compared",
         [](AgentConfig& c) {
             c.checks.network.enabled = true;
             c.checks.network.traffic_quota_enabled = true;
             // A warning total of 0 is accepted while the quota is on; only critical_total_gb has
             // to be positive, and 10 is.
             c.checks.network.warning_total_gb = 0;
             c.checks.network.critical_total_gb = 10;
         },
         {}},
        {"item lists, one message per list",
         [](AgentConfig& c) {
             ChecksConfig& k = c.checks;
             k.domains.enabled = true;
             k.domains.soft_fail_attempts = 0;
             k.http.enabled = true;
             // resize adds default-built items whose fields are empty. Both http items get a name,
             // so the missing url is what fails them, and two bad items still give one message for
             // the list.
             k.http.items.resize(2);
             k.http.items[0].name = "a";
             k.http.items[1].name = "b";
             k.ssl.enabled = true;
             k.ssl.items.resize(1);
             k.dns.enabled = true;
             k.dns.items.resize(1);
             k.domains.items.resize(1);
             k.logs.enabled = true;
             k.logs.files.resize(1);
             k.backups.enabled = true;
             // Has a name but neither path nor command; either one would do, as the last case of
             // this table shows with a command alone.
             k.backups.items = {BackupCheckItem{"b", "file", "", "", "24h", 0}};
             k.test_incident.enabled = true;
             k.test_incident.mode = "sometimes";
             // The capital letter is enough to be rejected, so levels are matched exactly.
             k.test_incident.level = "Critical";
         },
         {"checks.domains.soft_fail_attempts must be positive", "checks.http items require name and url",
          "checks.ssl items require host", "checks.dns items require domain",
          "checks.domains items require domain", "checks.logs files require path",
          "checks.backups items require name and path or command",
          "checks.test_incident.mode must be always_ok, always_fail, flap or fail_then_recover",
          "checks.test_incident.level must be warning or critical"}},
        {"item lists of disabled checks are not looked at",
         [](AgentConfig& c) {
             // These checks are off by default and are not switched on here, so their empty items
             // and the unknown mode pass unnoticed.
             c.checks.http.items.resize(3);
             c.checks.backups.items.resize(1);
             c.checks.test_incident.mode = "sometimes";
         },
         {}},
        {"backup with a command only passes",
         [](AgentConfig& c) {
             c.checks.backups.enabled = true;
             c.checks.backups.items = {BackupCheckItem{"b", "command", "", "test -f x", "24h", 0}};
         },
         {}},
    });
}

TEST(ConfigValidator, MessagesOfEverySectionKeepRuleOrder) {
    AgentConfig config = validBase();
    // Faults are planted from the last section to the first, while the expected list runs from
    // version to checks. The order therefore comes from the validator's rule sequence and not from
    // how the configuration was filled.
    config.checks.test_incident.enabled = true;
    config.checks.test_incident.level = "info";
    config.diagnostics.retention.max_age_days = 400;
    config.updates.channel = "nightly";
    config.summary.mode = "x";
    config.telegram_commands.enabled = true;
    config.telegram_commands.executor_key.clear();
    // These three are filled in so that executor_key is the only relay setting left to complain
    // about.
    config.telegram.api_base = "https://relay.test";
    config.telegram.project_id = "p";
    config.telegram.integration_id = "i";
    config.kvl.max_batch = 0;
    config.version = 0;
    EXPECT_EQ(validateConfig(config),
              (Messages{"version must be 1", "kvl.max_batch must be between 1 and 1000",
                        "telegram_commands.executor_key is required when enabled",
                        "summary.mode must be compact, normal or detailed",
                        "updates.channel must be latest or stable",
                        "diagnostics.retention.max_age_days must be between 1 and 365",
                        "checks.test_incident.level must be warning or critical"}));
}

TEST(ConfigValidator, DurationBeyondRangeFailsItsRuleInsteadOfRaising) {
    // The first number has 20 digits and exceeds a signed 64-bit integer by itself. The second
    // fits, but 106751991167301 days times 86400 is 9223372036854806400 seconds, just past the
    // maximum of 9223372036854775807, so the unit conversion overflows. Both must end as an
    // ordinary message and not as an exception.
    for (const char* window : {"99999999999999999999s", "106751991167301d"}) {
        AgentConfig config = validBase();
        config.anomaly_detection.ssh_failed_logins.window = window;
        EXPECT_EQ(validateConfig(config),
                  Messages{"anomaly_detection.ssh_failed_logins.window must be a positive duration"})
            << window;
    }
}

TEST(ConfigValidator, ReplyLimitAboveOneTelegramMessageIsOnlyAWarning) {
    // 4096 is the last value without a warning and 4097 the first with one; 500 and 20000 are the
    // ends of the range the validator allows. The configured number is repeated in the text, so
    // expected strings differ between rows.
    const struct {
        std::int32_t chars;
        Messages warnings;
    } cases[] = {
        {500, {}},
        {3500, {}},
        {4096, {}},
        {4097,
         {"monitoring_commands.max_output_chars 4097 is above the 4096 characters of one Telegram message; longer "
          "replies are cut at 4096"}},
        {20000,
         {"monitoring_commands.max_output_chars 20000 is above the 4096 characters of one Telegram message; longer "
          "replies are cut at 4096"}},
    };
    for (const auto& c : cases) {
        AgentConfig config = validBase();
        config.monitoring_commands.max_output_chars = c.chars;
        // Relay commands are off in validBase, yet the warning still appears, so this helper looks
        // at the limit alone.
        EXPECT_EQ(replyLimitWarnings(config), c.warnings) << c.chars;
        EXPECT_EQ(validateConfig(config), Messages{}) << c.chars;
    }
}

TEST(SecretFilePermissions, GroupAndOtherBitsFail) {
    kelvo_test::TempDir dir;
    // Owner bits do not matter, so even 0700 passes. One bit for group or others is enough to
    // fail: 0640 has group read, 0604 has read for others, and 0644 has both.
    const struct {
        const char* name;
        unsigned mode;
        bool loose;
    } cases[] = {{"a", 0600, false}, {"b", 0400, false}, {"c", 0700, false},
                 {"d", 0640, true},  {"e", 0644, true},  {"f", 0604, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name, "secret", c.mode);
        // The helper appends to the list it is given, so a fresh one is needed per file to see
        // that file's result alone.
        Messages errors;
        checkSecretFilePermissions(errors, path);
        EXPECT_EQ(errors, c.loose ? Messages{"secret file permissions must be 0600 or stricter: " + path}
                                  : Messages{});
    }
    Messages errors;
    // An empty path, a missing file and a directory must all be skipped without a message. They
    // share one list with the link below, so the final comparison also proves that none of them
    // added anything.
    checkSecretFilePermissions(errors, "");
    checkSecretFilePermissions(errors, dir.file("missing"));
    checkSecretFilePermissions(errors, dir.path());  // a directory (mode 0700 or wider) adds nothing
    const std::string link = dir.file("link");
    // Points at "e", written with mode 0644. The check follows the link and judges the target's
    // mode, but the message names the path it was given, so the link and not "e" is expected.
    std::filesystem::create_symlink(dir.file("e"), link);
    checkSecretFilePermissions(errors, link);
    EXPECT_EQ(errors, Messages{"secret file permissions must be 0600 or stricter: " + link});
}

TEST(SecretFilePermissions, OnlyDotSecretEntriesOfTheDirectory) {
    kelvo_test::TempDir dir;
    dir.write("secrets/bot.secret", "t", 0644);
    dir.write("secrets/ok.secret", "t", 0600);
    // The entries from here down are as loose as bot.secret, so any that was picked up would
    // appear in the result. They are left out because the name ends in .bak or .txt, because a
    // bare ".secret" counts as a name without extension, and because subdirectories are not
    // entered.
    dir.write("secrets/bot.secret.bak", "t", 0644);
    dir.write("secrets/notes.txt", "t", 0644);
    dir.write("secrets/.secret", "t", 0644);
    dir.write("secrets/deeper/x.secret", "t", 0644);
    const std::filesystem::path secrets = dir.path() / "secrets";
    Messages errors;
    checkSecretDirectoryPermissions(errors, secrets);
    EXPECT_EQ(errors, Messages{"secret file permissions must be 0600 or stricter: " +
                               (secrets / "bot.secret").string()});
    // A directory that does not exist and a path that is a regular file both leave the list empty
    // instead of raising.
    Messages none;
    checkSecretDirectoryPermissions(none, dir.path() / "absent");
    checkSecretDirectoryPermissions(none, secrets / "notes.txt");
    EXPECT_EQ(none, Messages{});
}

TEST(SecretFilePermissions, ValidatorTestsTheWalletKeyOnlyWhenAsked) {
    kelvo_test::TempDir dir;
    const std::string wallet = dir.write("agent.kvl", "key", 0644);
    AgentConfig config = validBase();
    // History is off on purpose: the permission check on the wallet depends on
    // fail_on_loose_secrets and not on kvl.enabled.
    config.kvl.enabled = false;
    config.kvl.wallet_file = wallet;
    EXPECT_EQ(validateConfig(config), Messages{});
    config.security.fail_on_loose_secrets = true;
    EXPECT_EQ(validateConfig(config),
              Messages{"secret file permissions must be 0600 or stricter: " + wallet});
    // Even with the check switched on, a wallet that is not there adds no message.
    config.kvl.wallet_file = dir.file("absent.kvl");
    EXPECT_EQ(validateConfig(config), Messages{});
}

TEST(SecretFilePermissions, ConfigurationHoldingTheBotTokenIsASecretFile) {
    kelvo_test::TempDir dir;
    const struct {
        const char* name;
        // Text written to disk as the configuration file. The token is never set on the
        // AgentConfig, so the validator has to find it by reading the file at config_path. An
        // empty token, a missing one and text that cannot be parsed all count as holding no
        // secret, whatever the mode.
        std::string document;
        unsigned mode;
        bool loose;
    } cases[] = {
        {"token, readable by others", "telegram:\n  bot_token: \"123:abc\"\n", 0644, true},
        {"token, group readable", "telegram:\n  bot_token: \"123:abc\"\n", 0640, true},
        {"token, owner only", "telegram:\n  bot_token: \"123:abc\"\n", 0600, false},
        {"empty token", "telegram:\n  bot_token: \"\"\n", 0644, false},
        {"no token", "telegram:\n  enabled: false\n", 0644, false},
        {"not a document the validator can read", "telegram: [\n", 0644, false},
    };
    for (const auto& c : cases) {
        // The chmod that follows sets the exact mode, since unlike file creation it is not
        // narrowed by the process umask; the rows for group and others depend on those bits being
        // present.
        const std::string path = dir.write(std::string(c.name) + ".yaml", c.document, c.mode);
        ::chmod(path.c_str(), c.mode);
        AgentConfig config = validBase();
        // Points the wallet at nothing, so the same switch cannot add a second message about a
        // wallet file at the default path.
        config.kvl.wallet_file = dir.file("absent.kvl");
        config.config_path = path;
        // Called before the switch is turned on, so even the loose token files must pass here; the
        // second call differs only in fail_on_loose_secrets.
        EXPECT_EQ(validateConfig(config), Messages{}) << c.name << ": only when asked";
        config.security.fail_on_loose_secrets = true;
        EXPECT_EQ(validateConfig(config),
                  c.loose ? Messages{"secret file permissions must be 0600 or stricter: " + path} : Messages{})
            << c.name;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
