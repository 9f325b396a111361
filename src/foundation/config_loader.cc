/*
 * Lays the sections of a YAML document over the built-in defaults, with the value a field already
 * holds as its usual fallback. Section order settles conflicts, because older key names write into
 * fields that a later section may write again, and the environment overrides run last. Lookups go
 * through yamlChild or yamlStringField, which also note the node they found while the thread-local
 * tracedReads is set. configWarnings depends on this: it runs the same load with tracing on, then
 * walks the document and reports keys whose nodes were not noted. A reader that indexed a node
 * directly would make its key look unknown.
 */
#include "foundation/config_loader.h"

#include <stdexcept>

#include "foundation/default_config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

// While configWarnings reads a document, every value node the readers looked up, with the
// default of a text field (so that durations can be told by their default).
struct ReadValue {
    // A YAML::Node is a handle onto shared tree data, so keeping one here preserves the identity
    // that findRead compares and does not copy the content below it.
    YAML::Node value;
    std::string text_default;
    bool is_text = false;
};
// Null means no tracing, the state during a plain loadConfig. Because it is thread-local, another
// thread may load a configuration at the same time without adding to this list. The vector belongs
// to configWarnings, so the pointer must be cleared before that vector is destroyed.
thread_local std::vector<ReadValue>* tracedReads = nullptr;

void traceRead(const YAML::Node& value, const std::string* textDefault) {
    // An absent key gives an undefined node, which the later walk over the document can never
    // meet, so there is nothing to record.
    if (tracedReads == nullptr || !value.IsDefined()) return;
    tracedReads->push_back(ReadValue{value, textDefault != nullptr ? *textDefault : std::string(),
                                     textDefault != nullptr});
}

// Reads through yamlChild, so the lookup is recorded without a text default. A key written with no
// value passes the IsDefined test, and its conversion to a number or a bool then throws instead of
// giving the fallback.
template <typename T>
T readField(const YAML::Node& node, const char* key, const T& fallback) {
    if (!node.IsDefined()) {
        return fallback;
    }
    const YAML::Node value = yamlChild(node, key);
    if (!value.IsDefined()) {
        return fallback;
    }
    return value.as<T>();
}

// The current path is turned into text to act as the fallback, so a missing key leaves the same
// path. A relative path is stored as written; it is not resolved against the directory of the
// config file.
void readPath(const YAML::Node& node, const char* key, std::filesystem::path& path) {
    path = yamlStringField(node, key, path.string());
}

void readAgent(const YAML::Node& node, AgentIdentityConfig& agent) {
    agent.id = yamlStringField(node, "id", agent.id);
    agent.server_name = yamlStringField(node, "server_name", agent.server_name);
    agent.environment = yamlStringField(node, "environment", agent.environment);
    agent.project_id = yamlStringField(node, "project_id", agent.project_id);
    // Unlike the fields above, tags have no fallback: an agent section without a tags key leaves
    // the list empty, even if the defaults had filled it. Using yamlReplaceStringList here would
    // keep them instead.
    agent.tags = yamlStringList(yamlChild(node, "tags"));
}

void readStorage(const YAML::Node& node, StorageConfig& storage) {
    readPath(node, "local_db", storage.local_db);
    storage.max_local_incidents =
        yamlIntField(node, "max_local_incidents", storage.max_local_incidents);
    storage.max_local_bytes = yamlUint64Field(node, "max_local_bytes", storage.max_local_bytes);
}

void readKvl(const YAML::Node& node, KvlConfig& kvl) {
    kvl.enabled = yamlBoolField(node, "enabled", kvl.enabled);
    kvl.relay_url = yamlStringField(node, "relay_url", kvl.relay_url);
    kvl.storage_ws_url = yamlStringField(node, "storage_ws_url", kvl.storage_ws_url);
    readPath(node, "wallet_file", kvl.wallet_file);
    kvl.history_block_id = yamlStringField(node, "history_block_id", kvl.history_block_id);
    kvl.append_mode = yamlBoolField(node, "append_mode", kvl.append_mode);
    kvl.flush_interval = yamlStringField(node, "flush_interval", kvl.flush_interval);
    kvl.queue_only = yamlBoolField(node, "queue_only", kvl.queue_only);
    kvl.transport = yamlStringField(node, "transport", kvl.transport);
    readPath(node, "export_dir", kvl.export_dir);
    kvl.append_command = yamlStringField(node, "append_command", kvl.append_command);
    kvl.bridge_command = yamlStringField(node, "bridge_command", kvl.bridge_command);
    kvl.max_batch = yamlIntField(node, "max_batch", kvl.max_batch);
}

// Runs for telegram.commands first and for the top-level telegram_commands section afterwards, on
// the same struct. With poll_limit 20 in the nested block and 50 at the top level the result is
// 50, while a key given only in the nested block survives.
void readTelegramCommands(const YAML::Node& node, TelegramCommandsConfig& commands) {
    commands.enabled = yamlBoolField(node, "enabled", commands.enabled);
    commands.register_manifest =
        yamlBoolField(node, "register_manifest", commands.register_manifest);
    commands.ack_enabled = yamlBoolField(node, "ack_enabled", commands.ack_enabled);
    commands.poll_interval_sec =
        yamlIntField(node, "poll_interval_sec", commands.poll_interval_sec);
    commands.poll_limit = yamlIntField(node, "poll_limit", commands.poll_limit);
    commands.executor_key = yamlStringField(node, "executor_key", commands.executor_key);
    commands.agent_id = yamlStringField(node, "agent_id", commands.agent_id);
    commands.server_name = yamlStringField(node, "server_name", commands.server_name);
}

// The telegram section, with its older key names and the keys that fill other sections' fields.
void readTelegram(const YAML::Node& node, AgentConfig& config) {
    TelegramConfig& telegram = config.telegram;
    telegram.enabled = yamlBoolField(node, "enabled", telegram.enabled);
    telegram.transport = yamlStringField(node, "transport", telegram.transport);
    const std::string deliveryMode = yamlStringField(node, "delivery_mode", "");
    // A delivery_mode that is not empty replaces whatever the transport key gave, so it wins when
    // both are present.
    if (!deliveryMode.empty()) {
        telegram.transport = deliveryMode;
    }
    telegram.api_base = yamlStringField(node, "api_base", telegram.api_base);
    // The second read takes the result of the first as its fallback. So service_url wins when both
    // keys are present, and api_base stands when service_url is missing; swapping the lines would
    // reverse that. The paired reads of poll_actions and of the alert settings below work the same
    // way.
    telegram.api_base = yamlStringField(node, "service_url", telegram.api_base);
    telegram.bot_api_base = yamlStringField(node, "bot_api_base", telegram.bot_api_base);
    telegram.bot_token = yamlStringField(node, "bot_token", telegram.bot_token);
    telegram.bot_chat_id = yamlStringField(node, "bot_chat_id", telegram.bot_chat_id);
    telegram.project_id = yamlStringField(node, "project_id", telegram.project_id);
    telegram.integration_id = yamlStringField(node, "integration_id", telegram.integration_id);
    telegram.recipient_ref = yamlStringField(node, "recipient_ref", telegram.recipient_ref);
    telegram.payment_mode = yamlStringField(node, "payment_mode", telegram.payment_mode);
    readPath(node, "service_key_file", telegram.service_key_file);
    readPath(node, "service_key_passphrase_file", telegram.service_key_passphrase_file);
    telegram.poll_actions = yamlBoolField(node, "poll_actions", telegram.poll_actions);
    telegram.poll_actions = yamlBoolField(node, "actions_poll_enabled", telegram.poll_actions);
    telegram.poll_interval = yamlStringField(node, "poll_interval", telegram.poll_interval);
    // This older key counts whole seconds and is rewritten as duration text: 30 becomes "30s" and
    // replaces any poll_interval read just before. A value such as "2m" fails the integer
    // conversion and ends the load.
    const YAML::Node pollSeconds = yamlChild(node, "actions_poll_interval_sec");
    if (pollSeconds.IsDefined()) {
        telegram.poll_interval = std::to_string(pollSeconds.as<std::int32_t>()) + "s";
    }
    telegram.message_detail = yamlStringField(node, "message_detail", telegram.message_detail);
    telegram.include_top_processes =
        yamlBoolField(node, "include_top_processes", telegram.include_top_processes);
    telegram.top_processes_limit =
        yamlIntField(node, "top_processes_limit", telegram.top_processes_limit);
    telegram.include_hints = yamlBoolField(node, "include_hints", telegram.include_hints);
    telegram.include_logs_tail = yamlBoolField(node, "include_logs_tail", telegram.include_logs_tail);
    // This key fills a field of another section. monitoring_commands is read after telegram, so a
    // max_output_chars given there replaces the value set here.
    config.monitoring_commands.max_output_chars =
        yamlIntField(node, "max_message_chars", config.monitoring_commands.max_output_chars);
    const YAML::Node summaries = yamlChild(node, "summaries");
    if (summaries.IsDefined()) {
        // The summaries block sets the daily report switch and the summary mode. Both are
        // provisional, since the top-level summary and reports sections are read later and may
        // overwrite them.
        config.reports.daily.enabled =
            yamlBoolField(summaries, "enabled", config.reports.daily.enabled);
        config.summary.mode = yamlStringField(summaries, "mode", config.summary.mode);
    }
    telegram.alert_mode = yamlStringField(node, "alert_mode", telegram.alert_mode);
    telegram.alert_min_edit_interval_sec =
        yamlIntField(node, "alert_min_edit_interval_sec", telegram.alert_min_edit_interval_sec);
    // With alert_min_edit_interval_sec 60 and this key at 90, the first read yields 60, which
    // becomes the fallback here, and the field ends at 90.
    telegram.alert_min_edit_interval_sec = yamlIntField(
        node, "monitoring_alert_update_interval_sec", telegram.alert_min_edit_interval_sec);
    telegram.alert_force_edit_on_severity_change =
        yamlBoolField(node, "alert_force_edit_on_severity_change",
                      telegram.alert_force_edit_on_severity_change);
    telegram.alert_force_edit_on_severity_change =
        yamlBoolField(node, "monitoring_alert_force_on_level_change",
                      telegram.alert_force_edit_on_severity_change);
    telegram.alert_group_cpu_load =
        yamlBoolField(node, "alert_group_cpu_load", telegram.alert_group_cpu_load);
    telegram.alert_group_cpu_load =
        yamlBoolField(node, "monitoring_alert_group_cpu_load", telegram.alert_group_cpu_load);
    telegram.alert_group_window_sec =
        yamlIntField(node, "alert_group_window_sec", telegram.alert_group_window_sec);
    telegram.alert_group_window_sec =
        yamlIntField(node, "monitoring_alert_group_window_sec", telegram.alert_group_window_sec);
    telegram.alert_resolved_summary =
        yamlBoolField(node, "alert_resolved_summary", telegram.alert_resolved_summary);
    telegram.alert_ack_enabled = yamlBoolField(node, "alert_ack_enabled", telegram.alert_ack_enabled);
    const YAML::Node commands = yamlChild(node, "commands");
    if (commands.IsDefined()) {
        readTelegramCommands(commands, config.telegram_commands);
    }
}

void readMonitoringCommands(const YAML::Node& node, MonitoringCommandsConfig& monitoring) {
    monitoring.allow_actions = yamlBoolField(node, "allow_actions", monitoring.allow_actions);
    monitoring.allow_dangerous_actions =
        yamlBoolField(node, "allow_dangerous_actions", monitoring.allow_dangerous_actions);
    monitoring.timeout_sec = yamlIntField(node, "timeout_sec", monitoring.timeout_sec);
    monitoring.max_output_chars = yamlIntField(node, "max_output_chars", monitoring.max_output_chars);
    // Presence decides for these two lists: a missing key keeps the names already held, while an
    // empty list in the document clears them.
    yamlReplaceStringList(node, "allowed_systemd_services", monitoring.allowed_systemd_services);
    yamlReplaceStringList(node, "allowed_docker_containers", monitoring.allowed_docker_containers);
}

// The older form of four monitoring_commands settings; require_confirmation is not read.
void readRemoteActions(const YAML::Node& node, MonitoringCommandsConfig& monitoring) {
    // Runs after readMonitoringCommands on the same struct, so the older key wins where both are
    // given: timeout_sec 10 followed by ttl_seconds 30 leaves 30. Keys missing here keep what
    // monitoring_commands set.
    monitoring.allow_actions = yamlBoolField(node, "enabled", monitoring.allow_actions);
    monitoring.timeout_sec = yamlIntField(node, "ttl_seconds", monitoring.timeout_sec);
    yamlReplaceStringList(node, "allowed_services", monitoring.allowed_systemd_services);
    yamlReplaceStringList(node, "allowed_containers", monitoring.allowed_docker_containers);
    // The result is dropped on purpose; the call is made for its trace record. Without it,
    // configWarnings would list remote_actions.require_confirmation as an unknown key.
    yamlChild(node, "require_confirmation");  // a known key that the writer writes; never read
}

void readAnomalyDetection(const YAML::Node& node, AnomalyDetectionConfig& anomaly) {
    anomaly.enabled = yamlBoolField(node, "enabled", anomaly.enabled);
    const YAML::Node sshNode = yamlChild(node, "ssh_failed_logins");
    if (!sshNode.IsDefined()) {
        return;
    }
    SshFailedLoginsConfig& ssh = anomaly.ssh_failed_logins;
    ssh.enabled = yamlBoolField(sshNode, "enabled", ssh.enabled);
    ssh.window = yamlStringField(sshNode, "window", ssh.window);
    ssh.min_absolute_count = yamlIntField(sshNode, "min_absolute_count", ssh.min_absolute_count);
    ssh.critical_absolute_count =
        yamlIntField(sshNode, "critical_absolute_count", ssh.critical_absolute_count);
    ssh.warning_ratio = yamlDoubleField(sshNode, "warning_ratio", ssh.warning_ratio);
    ssh.critical_ratio = yamlDoubleField(sshNode, "critical_ratio", ssh.critical_ratio);
    ssh.cooldown = yamlStringField(sshNode, "cooldown", ssh.cooldown);
}

void readReports(const YAML::Node& node, ReportsConfig& reports) {
    const YAML::Node dailyNode = yamlChild(node, "daily");
    if (!dailyNode.IsDefined()) {
        return;
    }
    DailyReportConfig& daily = reports.daily;
    // The fallback may already come from telegram.summaries.enabled rather than from the defaults,
    // because the telegram section is read first. A value given here overrides it.
    daily.enabled = yamlBoolField(dailyNode, "enabled", daily.enabled);
    daily.time = yamlStringField(dailyNode, "time", daily.time);
    daily.send_window_minutes =
        yamlIntField(dailyNode, "send_window_minutes", daily.send_window_minutes);
    daily.language = yamlStringField(dailyNode, "language", daily.language);
}

void readUpdates(const YAML::Node& node, UpdatesConfig& updates) {
    updates.enabled = yamlBoolField(node, "enabled", updates.enabled);
    updates.auto_install = yamlBoolField(node, "auto_install", updates.auto_install);
    updates.base_url = yamlStringField(node, "base_url", updates.base_url);
    updates.channel = yamlStringField(node, "channel", updates.channel);
}

void readIncidents(const YAML::Node& node, IncidentsConfig& incidents) {
    incidents.auto_resolve_after_success =
        yamlStringField(node, "auto_resolve_after_success", incidents.auto_resolve_after_success);
    const YAML::Node repeatNode = yamlChild(node, "repeat");
    if (!repeatNode.IsDefined()) {
        return;
    }
    IncidentRepeatConfig& repeat = incidents.repeat;
    repeat.enabled = yamlBoolField(repeatNode, "enabled", repeat.enabled);
    // A repeat block discards the earlier schedule before looking for its own, so steps are not
    // appended to the default ones. A block that sets only enabled therefore ends with an empty
    // schedule; leaving out the whole repeat block keeps the default steps.
    repeat.schedule.clear();
    const YAML::Node schedule = yamlChild(repeatNode, "schedule");
    if (schedule.IsDefined() && schedule.IsSequence()) {
        for (const YAML::Node& item : schedule) {
            // A step without an after key still counts as a step, at 5 minutes: a first item with
            // after 10m followed by an empty map gives the steps 10m and 5m. A bare scalar item
            // such as 10m cannot be indexed by key and throws.
            repeat.schedule.push_back(RepeatScheduleStep{yamlStringField(item, "after", "5m")});
        }
    }
    repeat.critical_repeat_until_ack =
        yamlBoolField(repeatNode, "critical_repeat_until_ack", repeat.critical_repeat_until_ack);
    repeat.critical_repeat_interval =
        yamlStringField(repeatNode, "critical_repeat_interval", repeat.critical_repeat_interval);
}

void readDiagnostics(const YAML::Node& node, DiagnosticsConfig& diagnostics) {
    diagnostics.enabled = yamlBoolField(node, "enabled", diagnostics.enabled);
    readPath(node, "root_dir", diagnostics.root_dir);
    diagnostics.public_base_url =
        yamlStringField(node, "public_base_url", diagnostics.public_base_url);
    // Presence has to be captured separately, because yamlStringField gives the same result for a
    // missing key as for one that repeats the default. The redaction block further down needs to
    // tell these cases apart.
    const bool defaultRedactionPresent = yamlChild(node, "default_redaction").IsDefined();
    diagnostics.default_redaction =
        yamlStringField(node, "default_redaction", diagnostics.default_redaction);

    const YAML::Node profilesNode = yamlChild(node, "profiles");
    if (profilesNode.IsDefined()) {
        DiagnosticsProfilesConfig& profiles = diagnostics.profiles;
        // A profile that is not mentioned arrives as an undefined node, for which
        // readDiagnosticsProfile returns the fallback, so naming one profile leaves the others as
        // they were.
        profiles.quick = readDiagnosticsProfile(yamlChild(profilesNode, "quick"), profiles.quick);
        profiles.incident = readDiagnosticsProfile(yamlChild(profilesNode, "incident"), profiles.incident);
        profiles.disk = readDiagnosticsProfile(yamlChild(profilesNode, "disk"), profiles.disk);
        profiles.docker = readDiagnosticsProfile(yamlChild(profilesNode, "docker"), profiles.docker);
        profiles.network = readDiagnosticsProfile(yamlChild(profilesNode, "network"), profiles.network);
        profiles.security = readDiagnosticsProfile(yamlChild(profilesNode, "security"), profiles.security);
        profiles.hardware = readDiagnosticsProfile(yamlChild(profilesNode, "hardware"), profiles.hardware);
        profiles.full = readDiagnosticsProfile(yamlChild(profilesNode, "full"), profiles.full);
    }

    const YAML::Node archiveNode = yamlChild(node, "archive");
    if (archiveNode.IsDefined()) {
        DiagnosticsArchiveConfig& archive = diagnostics.archive;
        archive.format = yamlStringField(archiveNode, "format", archive.format);
        archive.fallback_format =
            yamlStringField(archiveNode, "fallback_format", archive.fallback_format);
        archive.max_part_mb = yamlIntField(archiveNode, "max_part_mb", archive.max_part_mb);
        archive.max_parts_auto_send =
            yamlIntField(archiveNode, "max_parts_auto_send", archive.max_parts_auto_send);
    }

    const YAML::Node redactionNode = yamlChild(node, "redaction");
    if (redactionNode.IsDefined()) {
        DiagnosticsRedactionConfig& redaction = diagnostics.redaction;
        redaction.mode = yamlStringField(redactionNode, "mode", redaction.mode);
        // redaction.mode also sets default_redaction unless the document gave that key itself.
        // With only mode "strict", both fields become "strict"; with default_redaction "basic" as
        // well, they stay different. The mode has to be read before this copy.
        if (!defaultRedactionPresent) {
            diagnostics.default_redaction = redaction.mode;
        }
        redaction.fail_on_possible_secret = yamlBoolField(
            redactionNode, "fail_on_possible_secret", redaction.fail_on_possible_secret);
    }

    const YAML::Node diskNode = yamlChild(node, "disk");
    if (diskNode.IsDefined()) {
        DiagnosticsDiskConfig& disk = diagnostics.disk;
        yamlReplaceStringList(diskNode, "paths", disk.paths);
        yamlReplaceStringList(diskNode, "exclude_paths", disk.exclude_paths);
        disk.max_depth = yamlIntField(diskNode, "max_depth", disk.max_depth);
        disk.max_entries = yamlIntField(diskNode, "max_entries", disk.max_entries);
        disk.timeout_sec = yamlIntField(diskNode, "timeout_sec", disk.timeout_sec);
    }

    const YAML::Node logsNode = yamlChild(node, "logs");
    if (logsNode.IsDefined()) {
        DiagnosticsLogsConfig& logs = diagnostics.logs;
        logs.max_lines_per_file = yamlIntField(logsNode, "max_lines_per_file", logs.max_lines_per_file);
        logs.max_bytes_per_log = yamlUint64Field(logsNode, "max_bytes_per_log", logs.max_bytes_per_log);
        logs.include_previous_boot =
            yamlBoolField(logsNode, "include_previous_boot", logs.include_previous_boot);
    }

    const YAML::Node dockerNode = yamlChild(node, "docker");
    if (dockerNode.IsDefined()) {
        DiagnosticsDockerConfig& docker = diagnostics.docker;
        docker.enabled = yamlBoolField(dockerNode, "enabled", docker.enabled);
        docker.include_logs = yamlBoolField(dockerNode, "include_logs", docker.include_logs);
        docker.logs_tail_lines = yamlIntField(dockerNode, "logs_tail_lines", docker.logs_tail_lines);
        docker.logs_max_bytes_per_container = yamlUint64Field(
            dockerNode, "logs_max_bytes_per_container", docker.logs_max_bytes_per_container);
        docker.include_env = yamlStringField(dockerNode, "include_env", docker.include_env);
        docker.include_raw_inspect =
            yamlBoolField(dockerNode, "include_raw_inspect", docker.include_raw_inspect);
    }

    const YAML::Node networkNode = yamlChild(node, "network");
    if (networkNode.IsDefined()) {
        DiagnosticsNetworkConfig& network = diagnostics.network;
        network.enable_mtr = yamlBoolField(networkNode, "enable_mtr", network.enable_mtr);
        network.enable_tracepath =
            yamlBoolField(networkNode, "enable_tracepath", network.enable_tracepath);
        network.curl_timeout_sec =
            yamlIntField(networkNode, "curl_timeout_sec", network.curl_timeout_sec);
    }

    const YAML::Node retentionNode = yamlChild(node, "retention");
    if (retentionNode.IsDefined()) {
        DiagnosticsRetentionConfig& retention = diagnostics.retention;
        retention.max_age_days = yamlIntField(retentionNode, "max_age_days", retention.max_age_days);
        retention.max_total_size_mb =
            yamlIntField(retentionNode, "max_total_size_mb", retention.max_total_size_mb);
    }
}

}  // namespace

// A value that does not fit 32 bits, or a fraction such as 3.5, fails the conversion and throws;
// nothing is clamped or rounded.
std::int32_t yamlIntField(const YAML::Node& node, const char* key, std::int32_t fallback) {
    return readField<std::int32_t>(node, key, fallback);
}

// Meant for sizes that may pass the 32-bit range: 4294967296 is accepted here, while yamlIntField
// would throw on it.
std::uint64_t yamlUint64Field(const YAML::Node& node, const char* key, std::uint64_t fallback) {
    return readField<std::uint64_t>(node, key, fallback);
}

double yamlDoubleField(const YAML::Node& node, const char* key, double fallback) {
    return readField<double>(node, key, fallback);
}

// yaml-cpp accepts yes/no and on/off as well as true/false. It does not take 1 or 0 as a bool, so
// those throw.
bool yamlBoolField(const YAML::Node& node, const char* key, bool fallback) {
    return readField<bool>(node, key, fallback);
}

std::string yamlStringField(const YAML::Node& node, const char* key, const std::string& fallback) {
    if (!node.IsDefined()) {
        return fallback;
    }
    // Indexes the node directly instead of calling yamlChild, so that the record carries the text
    // default. A yamlChild record would come first in the list, findRead would return that one,
    // and the duration test would then be skipped for this setting.
    const YAML::Node value = node[key];
    if (!value.IsDefined()) {
        return fallback;
    }
    traceRead(value, &fallback);
    // Scalars of other kinds become their written text, so an unquoted 30 is read as "30". A map
    // or a sequence cannot be converted and throws.
    return value.as<std::string>();
}

// The caller must pass a defined node, since yaml-cpp throws when an undefined one is indexed; the
// field readers test for that before they come here. The const reference matters too: indexing a
// const node looks the key up without inserting it into the document.
YAML::Node yamlChild(const YAML::Node& node, const char* key) {
    const YAML::Node value = node[key];
    traceRead(value, nullptr);
    return value;
}

std::vector<std::string> yamlStringList(const YAML::Node& node) {
    std::vector<std::string> items;
    if (!node.IsDefined() || !node.IsSequence()) {
        return items;
    }
    for (const YAML::Node& item : node) {
        // Document order and duplicates are kept. An item that is itself a list or a map cannot
        // become text, so it throws.
        items.push_back(item.as<std::string>());
    }
    return items;
}

void yamlReplaceStringList(const YAML::Node& node, const char* key, std::vector<std::string>& list) {
    const YAML::Node value = yamlChild(node, key);
    // This test separates a missing key from an empty list: yamlStringList returns an empty vector
    // for both, and assigning it unconditionally would wipe the defaults.
    if (value.IsDefined()) {
        list = yamlStringList(value);
    }
}

DiagnosticsProfileConfig readDiagnosticsProfile(const YAML::Node& node,
                                                const DiagnosticsProfileConfig& fallback) {
    if (!node.IsDefined()) {
        return fallback;
    }
    // Starts from a full copy of the fallback, so a member that no line below reads still keeps
    // the fallback's value.
    DiagnosticsProfileConfig profile = fallback;
    profile.enabled = yamlBoolField(node, "enabled", profile.enabled);
    profile.required_role = yamlStringField(node, "required_role", profile.required_role);
    profile.require_confirmation =
        yamlBoolField(node, "require_confirmation", profile.require_confirmation);
    profile.archive = yamlBoolField(node, "archive", profile.archive);
    profile.max_runtime_sec = yamlIntField(node, "max_runtime_sec", profile.max_runtime_sec);
    return profile;
}

namespace {

YAML::Node loadDocument(const std::filesystem::path& path) {
    // The separate test gives a missing file its own message. A file that exists but cannot be
    // opened passes it, and LoadFile then throws BadFile.
    if (!std::filesystem::exists(std::filesystem::status(path))) {
        throw std::runtime_error("config not found: " + path.string());
    }
    return YAML::LoadFile(path.string());
}

// Compares node identity, not content, so two keys with the same value are told apart. The first
// record wins when a node was looked up more than once: one seen through yamlChild first and read
// as text later counts as not text. Null means the node was not read.
const ReadValue* findRead(const std::vector<ReadValue>& reads, const YAML::Node& value) {
    for (const ReadValue& read : reads) {
        if (read.value.is(value)) return &read;
    }
    return nullptr;
}

// A text field whose default is a duration with its unit is a duration.
bool isDurationSetting(const ReadValue& read) {
    const std::string& text = read.text_default;
    // A default such as "5m" marks a duration setting, while one ending in a digit, such as "10",
    // does not, whatever isDurationText says of it. The emptiness test must stay ahead of back(),
    // which is undefined on an empty string.
    return read.is_text && isDurationText(text) && !text.empty() && (text.back() < '0' || text.back() > '9');
}

// Walks the tree depth first, carrying the dotted path in prefix, which is empty at the root.
// Through checks, http and items, an unread key urll in the first item is named
// checks.http.items[0].urll. Scalars end the descent.
void collectWarnings(const YAML::Node& node, const std::string& prefix, const std::vector<ReadValue>& reads,
                     std::vector<std::string>& warnings) {
    if (node.IsSequence()) {
        std::size_t index = 0;
        for (const YAML::Node& item : node) {
            // Items are not looked up in reads themselves, because the readers record values found
            // by key, not list elements. An item that is a map has its own keys tested in the next
            // call.
            collectWarnings(item, prefix + "[" + std::to_string(index++) + "]", reads, warnings);
        }
        return;
    }
    if (!node.IsMap()) return;
    for (const auto& entry : node) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        // This pointer leads into the reads vector, so the vector must not grow during the walk.
        // Tracing is still on at this point; a call to yamlChild or yamlStringField here could
        // reallocate the vector and leave the pointer dangling.
        const ReadValue* read = findRead(reads, entry.second);
        if (read == nullptr) {
            // An unknown block yields one warning for its top key, and the walk does not descend,
            // since the keys under it would be reported as well.
            warnings.push_back("unknown key " + path);
            continue;
        }
        // The kind is tested first because converting a map or a sequence to text throws. The
        // duration check itself exists only for warnings: the field readers store the text as
        // given and raise nothing about it.
        if (isDurationSetting(*read) && !entry.second.IsMap() && !entry.second.IsSequence()) {
            const std::string text = entry.second.as<std::string>();
            if (!isDurationText(text)) {
                warnings.push_back(path + " \"" + text + "\" is not a duration; the default " +
                                   read->text_default + " applies");
            }
        }
        collectWarnings(entry.second, path, reads, warnings);
    }
}

// Works on a fresh configuration that is returned only at the end, so an exception halfway leaves
// no partly filled result with the caller. A section that is absent is skipped. One written with
// no value is still defined, so its reader runs, finds no keys and mostly falls back.
AgentConfig readConfigDocument(const YAML::Node& root, const std::filesystem::path& path) {
    AgentConfig config = defaultConfig();
    config.config_path = path;
    config.version = yamlIntField(root, "version", config.version);

    if (const YAML::Node node = yamlChild(root, "agent"); node.IsDefined()) {
        readAgent(node, config.agent);
    }
    if (const YAML::Node node = yamlChild(root, "storage"); node.IsDefined()) {
        readStorage(node, config.storage);
    }
    if (const YAML::Node node = yamlChild(root, "kvl"); node.IsDefined()) {
        readKvl(node, config.kvl);
    }
    // The order from here on is significant. telegram also writes fields of telegram_commands,
    // monitoring_commands, summary and reports, so it must come before those sections for their
    // own keys to win.
    if (const YAML::Node node = yamlChild(root, "telegram"); node.IsDefined()) {
        readTelegram(node, config);
    }
    if (const YAML::Node node = yamlChild(root, "telegram_commands"); node.IsDefined()) {
        readTelegramCommands(node, config.telegram_commands);
    }
    if (const YAML::Node node = yamlChild(root, "monitoring_commands"); node.IsDefined()) {
        readMonitoringCommands(node, config.monitoring_commands);
    }
    // Must follow monitoring_commands, because both fill the same struct and the older form is
    // meant to be laid over it.
    if (const YAML::Node node = yamlChild(root, "remote_actions"); node.IsDefined()) {
        readRemoteActions(node, config.monitoring_commands);
    }
    if (const YAML::Node node = yamlChild(root, "anomaly_detection"); node.IsDefined()) {
        readAnomalyDetection(node, config.anomaly_detection);
    }
    if (const YAML::Node node = yamlChild(root, "summary"); node.IsDefined()) {
        config.summary.enabled = yamlBoolField(node, "enabled", config.summary.enabled);
        config.summary.mode = yamlStringField(node, "mode", config.summary.mode);
    }
    if (const YAML::Node node = yamlChild(root, "reports"); node.IsDefined()) {
        readReports(node, config.reports);
    }
    if (const YAML::Node node = yamlChild(root, "updates"); node.IsDefined()) {
        readUpdates(node, config.updates);
    }
    if (const YAML::Node node = yamlChild(root, "incidents"); node.IsDefined()) {
        readIncidents(node, config.incidents);
    }
    if (const YAML::Node node = yamlChild(root, "checks"); node.IsDefined()) {
        readChecksSection(node, config.checks);
    }
    if (const YAML::Node node = yamlChild(root, "diagnostics"); node.IsDefined()) {
        readDiagnostics(node, config.diagnostics);
    }
    if (const YAML::Node node = yamlChild(root, "security"); node.IsDefined()) {
        config.security.fail_on_loose_secrets =
            yamlBoolField(node, "fail_on_loose_secrets", config.security.fail_on_loose_secrets);
    }

    // Has to stay last; a section read after this call could overwrite a value taken from the
    // environment.
    applyEnvOverrides(config);
    return config;
}

}  // namespace

AgentConfig loadConfig(const std::filesystem::path& path) {
    return readConfigDocument(loadDocument(path), path);
}

std::vector<std::string> configWarnings(const std::filesystem::path& path) {
    const YAML::Node root = loadDocument(path);
    std::vector<ReadValue> reads;
    tracedReads = &reads;
    // Clears the pointer on a normal return and when the load throws. Without it, a later
    // loadConfig on this thread would write into a destroyed vector. Being declared after reads,
    // this object is destroyed before it. Tracing does not nest, since the destructor sets null
    // and does not restore an earlier value.
    struct StopTracing {
        ~StopTracing() { tracedReads = nullptr; }
    } stopTracing;
    // The configuration is thrown away; only the records matter. Both passes must use the same
    // root, because a second parse would create new nodes, none of which would match a record.
    readConfigDocument(root, path);
    std::vector<std::string> warnings;
    collectWarnings(root, "", reads, warnings);
    return warnings;
}

}  // namespace kelvo_monitoring
