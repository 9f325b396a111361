/*
 * Groups the agent's settings into nested aggregates that carry their own defaults and compare by
 * value; there is no parsing or checking logic here. Small section structs come first because
 * later ones hold them as plain members, up to AgentConfig, which owns a full copy of everything,
 * including the `checks` branch from the included header. Copying an AgentConfig therefore shares
 * nothing with the source. Every struct defaults its ==, so a new field joins the comparison
 * without further code. Some members are filled by position in braces, so the order of fields is
 * part of the contract.
 */
#pragma once
// The agent's whole configuration as one plain value record. Built from the member defaults, then
// config.yaml (config_loader.h), then environment variables (default_config.h); checked by
// config_validator.h and written back by config_writer.h. Each field is named by its YAML key path:
// `config.kvl.max_batch`, `config.checks.cpu.warning.usage_percent`. Durations stay text.
//
// Some document keys are other names of one field: `telegram.max_message_chars` is
// `monitoring_commands.max_output_chars`, `telegram.summaries.enabled` is `reports.daily.enabled`,
// `telegram.summaries.mode` is `summary.mode`, and the `remote_actions` section is four
// `monitoring_commands` fields. The record holds each such field once.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config_checks.h"

namespace kelvo_monitoring {

// AgentConfig::config_path does not start with this path; it is empty in a default-built record.
inline constexpr const char* kDefaultConfigPath = "/etc/kelvo/monitoring-agent/config.yaml";
inline constexpr const char* kDefaultBotApiBase = "https://api.telegram.org";
inline constexpr const char* kDefaultUpdatesBaseUrl =
    "https://packages.kelvo.network/agents/monitoring";

// Since defaultConfig() adds a tag, a bare AgentConfig{} and the result of defaultConfig() are not
// equal.
struct AgentIdentityConfig {
    std::string id = "agent_local";
    std::string server_name = "localhost";
    std::string environment = "production";
    std::string project_id = "project_local";
    std::vector<std::string> tags;  // defaultConfig() adds "monitoring"

    // Compares member by member, and C++20 derives != from it. Vectors compare in order, so the
    // same tags in a different order make two records unequal.
    friend bool operator==(const AgentIdentityConfig&, const AgentIdentityConfig&) = default;
};

struct StorageConfig {
    std::filesystem::path local_db = "/var/lib/kelvo/monitoring-agent/agent.db";
    int max_local_incidents = 10;                // 0 or less keeps all resolved incidents
    // Unsigned, so unlike max_local_incidents it cannot hold a negative "off" value: -1 converted
    // to it becomes 2^64 - 1, an enormous cap. The default is 10 * 1024 * 1024 bytes, 10 MiB.
    std::uint64_t max_local_bytes = 10485760ULL;  // 0: no cap

    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// kvl: the history event queue and its transports.
struct KvlConfig {
    bool enabled = true;
    std::string relay_url;
    std::string storage_ws_url;
    std::filesystem::path wallet_file = "/etc/kelvo/monitoring-agent/agent.kvl";
    std::string history_block_id;
    bool append_mode = true;
    // Equality looks at the text, not at the length of time: "60s" and "1m" make two records
    // unequal.
    std::string flush_interval = "30s";
    // Independent of `transport`: choosing "spool" or "command" there leaves this at true until it
    // is changed as well.
    bool queue_only = true;
    std::string transport = "queue";  // queue, spool or command
    std::filesystem::path export_dir = "/var/lib/kelvo/monitoring-agent/kvl-export";
    std::string append_command;
    std::string bridge_command;
    int max_batch = 100;

    friend bool operator==(const KvlConfig&, const KvlConfig&) = default;
};

// telegram: delivery of alerts and messages. `max_message_chars` and `summaries` of the document
// live in monitoring_commands, reports.daily and summary.
struct TelegramConfig {
    bool enabled = false;
    std::string transport = "service";  // service, bot or direct
    // Starts empty, while bot_api_base has a public default; filling one does not fill the other.
    std::string api_base;
    std::string bot_api_base = kDefaultBotApiBase;
    // Holds the token itself, whereas the two service_key fields hold paths, so every copy or dump
    // of the record carries the token with it.
    std::string bot_token;
    std::string bot_chat_id;
    std::string project_id;
    std::string integration_id;
    std::string recipient_ref;
    std::string payment_mode = "dsr";
    std::filesystem::path service_key_file = "/etc/kelvo/monitoring-agent/service-key.json";
    std::filesystem::path service_key_passphrase_file =
        "/etc/kelvo/monitoring-agent/service-key.pass";
    bool poll_actions = true;
    // Text with a unit, unlike the `_sec` fields below, which are plain integers in seconds. A
    // value moved between the two kinds must be converted.
    std::string poll_interval = "15s";
    // The vocabulary differs from summary.mode: the longest form is "verbose" here but "detailed"
    // there.
    std::string message_detail = "normal";  // compact, normal or verbose
    bool include_top_processes = true;
    int top_processes_limit = 5;
    bool include_hints = true;
    bool include_logs_tail = false;
    std::string alert_mode = "edit";  // edit or send
    int alert_min_edit_interval_sec = 180;
    bool alert_force_edit_on_severity_change = true;
    bool alert_group_cpu_load = true;
    int alert_group_window_sec = 300;
    bool alert_resolved_summary = true;
    bool alert_ack_enabled = true;

    friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
};

// telegram_commands: monitoring commands forwarded by the relay.
struct TelegramCommandsConfig {
    bool enabled = false;
    bool register_manifest = true;
    bool ack_enabled = false;
    // Not the same setting as telegram.poll_interval, which is text and starts at 15 seconds.
    int poll_interval_sec = 5;
    int poll_limit = 20;
    std::string executor_key = "monitoring-agent";
    // Leave it empty to keep following agent.id; a value copied in here stays behind when agent.id
    // changes later. Readers should go through commandsAgentId so that the fallback applies.
    std::string agent_id;     // empty: agent.id (commandsAgentId)
    std::string server_name;  // empty: agent.server_name (commandsServerName)

    friend bool operator==(const TelegramCommandsConfig&, const TelegramCommandsConfig&) = default;
};

// Both action switches start false. The allow lists start unequal: three systemd services are
// named, but no container is.
struct MonitoringCommandsConfig {
    bool allow_actions = false;
    bool allow_dangerous_actions = false;
    int timeout_sec = 15;
    // One field behind two document keys, so a limit changed for Telegram messages also changes
    // the limit for command output.
    int max_output_chars = 3500;  // also the document's telegram.max_message_chars
    std::vector<std::string> allowed_systemd_services{"kelvo-monitoring-agent", "nginx", "docker"};
    std::vector<std::string> allowed_docker_containers;

    friend bool operator==(const MonitoringCommandsConfig&, const MonitoringCommandsConfig&) = default;
};

// Combines absolute counts with ratios, as a ratio says little about small numbers: a rise from 2
// to 10 logins is already 5.0, the warning_ratio default, yet 10 is a tenth of min_absolute_count.
struct SshFailedLoginsConfig {
    bool enabled = true;
    std::string window = "10m";
    int min_absolute_count = 100;
    int critical_absolute_count = 1000;
    double warning_ratio = 5.0;
    double critical_ratio = 15.0;
    std::string cooldown = "30m";

    friend bool operator==(const SshFailedLoginsConfig&, const SshFailedLoginsConfig&) = default;
};

struct AnomalyDetectionConfig {
    bool enabled = true;
    SshFailedLoginsConfig ssh_failed_logins;

    friend bool operator==(const AnomalyDetectionConfig&, const AnomalyDetectionConfig&) = default;
};

struct SummaryConfig {
    bool enabled = true;
    std::string mode = "compact";  // compact, normal or detailed; also telegram.summaries.mode

    friend bool operator==(const SummaryConfig&, const SummaryConfig&) = default;
};

// Wrapping the single string gives each schedule entry its own `after` key, and lets a step gain
// fields without changing the vector's type.
struct RepeatScheduleStep {
    std::string after = "5m";

    friend bool operator==(const RepeatScheduleStep&, const RepeatScheduleStep&) = default;
};

struct IncidentRepeatConfig {
    bool enabled = true;
    // Each inner brace builds one RepeatScheduleStep, so this is three steps: 5m, 15m and 1h.
    std::vector<RepeatScheduleStep> schedule{{"5m"}, {"15m"}, {"1h"}};
    bool critical_repeat_until_ack = true;
    // Kept apart from `schedule`, so editing the steps does not change the interval for critical
    // incidents.
    std::string critical_repeat_interval = "30m";

    friend bool operator==(const IncidentRepeatConfig&, const IncidentRepeatConfig&) = default;
};

struct IncidentsConfig {
    std::string auto_resolve_after_success = "2m";
    IncidentRepeatConfig repeat;

    friend bool operator==(const IncidentsConfig&, const IncidentsConfig&) = default;
};

struct DailyReportConfig {
    bool enabled = true;  // also telegram.summaries.enabled
    std::string time = "08:00";
    // In minutes and not tied to the calendar day: 60 minutes counted from "08:00" end at 09:00,
    // but from "23:30" they end at 00:30 the next day.
    int send_window_minutes = 60;
    std::string language = "ru";  // ru or en

    friend bool operator==(const DailyReportConfig&, const DailyReportConfig&) = default;
};

struct ReportsConfig {
    DailyReportConfig daily;

    friend bool operator==(const ReportsConfig&, const ReportsConfig&) = default;
};

// Both switches start true, so turning off automatic installation takes an explicit auto_install:
// false.
struct UpdatesConfig {
    bool enabled = true;
    bool auto_install = true;
    std::string base_url = kDefaultUpdatesBaseUrl;
    std::string channel = "latest";  // latest or stable

    friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};

struct SecurityConfig {
    bool fail_on_loose_secrets = false;

    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

// DiagnosticsProfilesConfig fills these five fields by position. Exchanging the two bools
// require_confirmation and archive would still compile, but would turn `quick` into a profile that
// needs confirmation and makes no archive. Add new fields at the end, where the existing braces
// leave them at their default.
struct DiagnosticsProfileConfig {
    bool enabled = true;
    std::string required_role = "viewer";
    bool require_confirmation = false;
    bool archive = true;
    int max_runtime_sec = 180;

    friend bool operator==(const DiagnosticsProfileConfig&, const DiagnosticsProfileConfig&) = default;
};

// Each profile passes all five values, so editing a default in DiagnosticsProfileConfig changes
// none of them. Two tiers result: viewer without confirmation, and admin with confirmation for
// security, hardware and full.
struct DiagnosticsProfilesConfig {
    DiagnosticsProfileConfig quick{true, "viewer", false, true, 60};
    DiagnosticsProfileConfig incident{true, "viewer", false, true, 180};
    DiagnosticsProfileConfig disk{true, "viewer", false, true, 180};
    DiagnosticsProfileConfig docker{true, "viewer", false, true, 180};
    DiagnosticsProfileConfig network{true, "viewer", false, true, 180};
    DiagnosticsProfileConfig security{true, "admin", true, true, 240};
    DiagnosticsProfileConfig hardware{true, "admin", true, true, 240};
    DiagnosticsProfileConfig full{true, "admin", true, true, 600};

    friend bool operator==(const DiagnosticsProfilesConfig&, const DiagnosticsProfilesConfig&) = default;
};

struct DiagnosticsArchiveConfig {
    std::string format = "tar.zst";
    std::string fallback_format = "tar.gz";
    int max_part_mb = 45;
    // With the default part size this comes to 3 * 45 = 135 MB, so raising either field raises the
    // total.
    int max_parts_auto_send = 3;

    friend bool operator==(const DiagnosticsArchiveConfig&, const DiagnosticsArchiveConfig&) = default;
};

struct DiagnosticsRedactionConfig {
    std::string mode = "strict";
    bool fail_on_possible_secret = true;

    friend bool operator==(const DiagnosticsRedactionConfig&, const DiagnosticsRedactionConfig&) = default;
};

struct DiagnosticsDiskConfig {
    std::vector<std::string> paths{"/", "/var", "/home", "/opt", "/share"};
    // Read this together with `paths`: the entries lie beneath listed roots, /proc under "/" for
    // example, and the overlay2 directory under both "/" and "/var".
    std::vector<std::string> exclude_paths{"/proc", "/sys",  "/dev",
                                           "/run",  "/tmp", "/var/lib/docker/overlay2"};
    int max_depth = 2;
    int max_entries = 100;
    int timeout_sec = 60;

    friend bool operator==(const DiagnosticsDiskConfig&, const DiagnosticsDiskConfig&) = default;
};

struct DiagnosticsLogsConfig {
    int max_lines_per_file = 1000;
    // 1 MiB, in bytes, next to a limit in lines. For 1000 lines the two meet at about 1048 bytes a
    // line.
    std::uint64_t max_bytes_per_log = 1048576ULL;
    bool include_previous_boot = true;

    friend bool operator==(const DiagnosticsLogsConfig&, const DiagnosticsLogsConfig&) = default;
};

struct DiagnosticsDockerConfig {
    bool enabled = true;
    bool include_logs = true;
    int logs_tail_lines = 500;
    std::uint64_t logs_max_bytes_per_container = 1048576ULL;
    // Text and not a bool like its neighbours, so a true or false written here would be just
    // another string.
    std::string include_env = "masked";
    bool include_raw_inspect = false;

    friend bool operator==(const DiagnosticsDockerConfig&, const DiagnosticsDockerConfig&) = default;
};

struct DiagnosticsNetworkConfig {
    bool enable_mtr = true;
    bool enable_tracepath = true;
    int curl_timeout_sec = 10;

    friend bool operator==(const DiagnosticsNetworkConfig&, const DiagnosticsNetworkConfig&) = default;
};

struct DiagnosticsRetentionConfig {
    int max_age_days = 7;
    int max_total_size_mb = 2048;

    friend bool operator==(const DiagnosticsRetentionConfig&, const DiagnosticsRetentionConfig&) = default;
};

struct DiagnosticsConfig {
    bool enabled = true;
    // With the default local_db the fallback is /var/lib/kelvo/monitoring-agent/diagnostics, so
    // moving the database moves this directory too unless it is set.
    std::filesystem::path root_dir;  // empty: "diagnostics" beside storage.local_db
    std::string public_base_url;
    // A separate field from redaction.mode. Both start as "strict", but nothing in the record ties
    // them, so changing one leaves the other as it was.
    std::string default_redaction = "strict";  // strict, normal or off
    DiagnosticsProfilesConfig profiles;
    DiagnosticsArchiveConfig archive;
    DiagnosticsRedactionConfig redaction;
    DiagnosticsDiskConfig disk;
    DiagnosticsLogsConfig logs;
    DiagnosticsDockerConfig docker;
    DiagnosticsNetworkConfig network;
    DiagnosticsRetentionConfig retention;

    friend bool operator==(const DiagnosticsConfig&, const DiagnosticsConfig&) = default;
};

struct AgentConfig {
    int version = 1;
    // Takes part in ==, so records with identical settings loaded from two different files are
    // unequal. Clear or align it first when only the settings matter.
    std::filesystem::path config_path;  // the file the record was loaded from; set by loadConfig
    AgentIdentityConfig agent;
    StorageConfig storage;
    KvlConfig kvl;
    TelegramConfig telegram;
    TelegramCommandsConfig telegram_commands;
    MonitoringCommandsConfig monitoring_commands;
    AnomalyDetectionConfig anomaly_detection;
    SummaryConfig summary;
    IncidentsConfig incidents;
    ReportsConfig reports;
    UpdatesConfig updates;
    // Held by value, which needs the complete ChecksConfig type; a forward declaration would not
    // be enough.
    ChecksConfig checks;
    SecurityConfig security;
    DiagnosticsConfig diagnostics;

    // Recurses through the == of every section. A nested type without its own == would make this
    // operator deleted, which shows up as an error only where two records are compared.
    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

}  // namespace kelvo_monitoring
