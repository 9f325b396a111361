/*
 * Checks a filled AgentConfig against fixed rules and collects readable messages in one errors
 * vector, so several problems can be shown in a single run. validateConfig is the entry point: it
 * tests the top-level fields itself, then passes the same vector through the section validators in
 * order, and an empty result means the configuration is accepted. Most sections are skipped when
 * their enabled flag is off, though some ranges apply regardless. Secret file permissions are
 * examined last, and only if the security section asks for it. replyLimitWarnings stands apart and
 * returns advice that does not make a configuration invalid.
 */
#include "foundation/config_validator.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "foundation/telegram_text_length.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

// Both locations are fixed here rather than read from the configuration, so validateSecretFiles
// inspects them whatever the document says. Either may be absent on a host: the permission checks
// add no message for a missing file or directory.
const char* const kSecretsYamlPath = "/etc/kelvo/monitoring-agent/secrets.yaml";
const char* const kSecretsDirectory = "/etc/kelvo/monitoring-agent/secrets";

// Compares exactly and with case, so "Queue" does not match "queue" and an empty string matches
// none of the lists used here.
bool isOneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const char* candidate) { return value == candidate; });
}

// Both bounds belong to the accepted range: with 1 and 1000, the values 1 and 1000 pass while 0
// and 1001 are outside. One type is deduced from all three arguments, so a field whose type
// differs from that of the literals will not compile.
template <typename T>
bool outside(T value, T low, T high) {
    return value < low || value > high;
}

// The text is judged by its value in seconds, and anything that comes out below 1 is refused, zero
// included.
bool isPositiveDuration(const std::string& text) {
    return parseDurationSeconds(text, 0) >= 1;
}

bool startsWithHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

// Compares against the ASCII digits directly, which does not depend on the locale and is well
// defined for negative char values, unlike std::isdigit.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly "HH:MM" with an hour up to 23 and a minute up to 59.
bool isDailyTime(const std::string& text) {
    // The length test must stay first, because the short-circuit keeps the indexes that follow
    // inside the string. It also makes leading zeros mandatory: "9:30" has four characters and is
    // refused, "09:30" passes.
    if (text.size() != 5 || text[2] != ':' || !isDigit(text[0]) || !isDigit(text[1]) ||
        !isDigit(text[3]) || !isDigit(text[4])) {
        return false;
    }
    // Subtracting '0' turns a digit into its value, so "23:59" gives 2 * 10 + 3 = 23 and 5 * 10 +
    // 9 = 59 and passes, while "24:00" gives hour 24 and fails.
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    return hour <= 23 && minute <= 59;
}

void validateKvl(const KvlConfig& kvl, std::vector<std::string>& errors) {
    if (!kvl.enabled) {
        return;
    }
    if (kvl.wallet_file.empty()) {
        errors.emplace_back("kvl.wallet_file is required when kvl.enabled=true");
    }
    if (outside(kvl.max_batch, 1, 1000)) {
        errors.emplace_back("kvl.max_batch must be between 1 and 1000");
    }
    if (!isOneOf(kvl.transport, {"queue", "spool", "command"})) {
        errors.emplace_back("kvl.transport must be queue, spool or command");
    }
    // In queue-only mode the delivery settings below are not required, so a configuration may
    // leave export_dir, append_command and bridge_command empty. The wallet, batch size and
    // transport name have already been checked by then.
    if (kvl.queue_only) {
        return;
    }
    // "queue" is a valid transport name in the list above, but it is accepted only together with
    // queue_only=true. This is the point where the two settings are tied together.
    if (kvl.transport == "queue") {
        errors.emplace_back("kvl.transport must be spool or command when kvl.queue_only=false");
    }
    if (kvl.transport == "spool" && kvl.export_dir.empty()) {
        errors.emplace_back("kvl.export_dir is required when kvl.transport=spool");
    }
    if (kvl.transport == "command") {
        if (kvl.append_command.empty()) {
            errors.emplace_back("kvl.append_command is required when kvl.transport=command");
        }
        // The helper is recognised by substring, so a full path or trailing arguments around its
        // name still trigger the bridge_command requirement. An empty append_command cannot match
        // and yields just the message above.
        if (kvl.append_command.find("kelvo-kvl-append-event") != std::string::npos &&
            kvl.bridge_command.empty()) {
            errors.emplace_back(
                "kvl.bridge_command is required when append_command uses kelvo-kvl-append-event");
        }
    }
}

void validateTelegram(const TelegramConfig& telegram, std::vector<std::string>& errors) {
    if (!telegram.enabled) {
        return;
    }
    if (!isOneOf(telegram.message_detail, {"compact", "normal", "verbose"})) {
        errors.emplace_back("telegram.message_detail must be compact, normal or verbose");
    }
    if (!isOneOf(telegram.alert_mode, {"edit", "send"})) {
        errors.emplace_back("telegram.alert_mode must be edit or send");
    }
    if (telegram.alert_min_edit_interval_sec < 0) {
        errors.emplace_back("telegram.alert_min_edit_interval_sec must be non-negative");
    }
    if (telegram.alert_group_window_sec < 0) {
        errors.emplace_back("telegram.alert_group_window_sec must be non-negative");
    }
    // Zero is allowed here, unlike the ranges in this file that begin at 1.
    if (outside(telegram.top_processes_limit, 0, 20)) {
        errors.emplace_back("telegram.top_processes_limit must be between 0 and 20");
    }
    if (!isOneOf(telegram.transport, {"service", "bot", "direct"})) {
        errors.emplace_back("telegram.transport must be service, bot or direct");
    }
    // The two bot transports need their own three fields and then leave the function, so none of
    // the service fields below are demanded of them. A transport outside the accepted list does
    // not enter this branch: it is reported above and then also measured against the service
    // rules.
    if (telegram.transport == "bot" || telegram.transport == "direct") {
        if (telegram.bot_api_base.empty()) {
            errors.emplace_back("telegram.bot_api_base is required when telegram.transport=bot");
        }
        if (telegram.bot_token.empty()) {
            errors.emplace_back("telegram.bot_token is required when telegram.transport=bot");
        }
        if (telegram.bot_chat_id.empty()) {
            errors.emplace_back("telegram.bot_chat_id is required when telegram.transport=bot");
        }
        return;
    }
    if (telegram.api_base.empty()) {
        errors.emplace_back("telegram.api_base is required when telegram.enabled=true");
    }
    if (telegram.project_id.empty() || telegram.integration_id.empty() ||
        telegram.recipient_ref.empty()) {
        errors.emplace_back(
            "telegram project_id, integration_id and recipient_ref are required when enabled");
    }
    // Reached for the service transport but not for "bot" or "direct", so a different payment_mode
    // goes unreported with those two.
    if (telegram.payment_mode != "dsr") {
        errors.emplace_back("telegram.payment_mode must be dsr");
    }
    // The else keeps an empty path from also being reported as not found. For a non-empty path the
    // disk is consulted, so the result depends on the host where validation runs and not just on
    // the document.
    if (telegram.service_key_file.empty()) {
        errors.emplace_back("telegram.service_key_file is required when telegram.transport=service");
    } else if (!std::filesystem::exists(std::filesystem::status(telegram.service_key_file))) {
        errors.push_back("telegram.service_key_file not found: " +
                         telegram.service_key_file.string());
    }
}

// Takes the whole configuration because the commands reuse api_base, project_id and integration_id
// from the telegram section. They are required here even if telegram.enabled is false or a bot
// transport is chosen, cases in which validateTelegram does not ask for them. With the service
// transport, one empty field can therefore produce a message from each function.
void validateCommands(const AgentConfig& config, std::vector<std::string>& errors) {
    const TelegramCommandsConfig& commands = config.telegram_commands;
    if (!commands.enabled) {
        return;
    }
    if (config.telegram.api_base.empty()) {
        errors.emplace_back("telegram.api_base is required when telegram_commands.enabled=true");
    }
    if (config.telegram.project_id.empty()) {
        errors.emplace_back("telegram.project_id is required when telegram_commands.enabled=true");
    }
    if (config.telegram.integration_id.empty()) {
        errors.emplace_back(
            "telegram.integration_id is required when telegram_commands.enabled=true");
    }
    if (commands.executor_key.empty()) {
        errors.emplace_back("telegram_commands.executor_key is required when enabled");
    }
    if (commands.poll_interval_sec < 1) {
        errors.emplace_back("telegram_commands.poll_interval_sec must be positive");
    }
    if (outside(commands.poll_limit, 1, 100)) {
        errors.emplace_back("telegram_commands.poll_limit must be between 1 and 100");
    }
    // These limits sit in a section of their own but are tested only while telegram_commands is
    // enabled, because of the early return above.
    const MonitoringCommandsConfig& monitoring = config.monitoring_commands;
    if (outside(monitoring.timeout_sec, 1, 300)) {
        errors.emplace_back("monitoring_commands.timeout_sec must be between 1 and 300");
    }
    if (outside(monitoring.max_output_chars, 500, 20000)) {
        errors.emplace_back("monitoring_commands.max_output_chars must be between 500 and 20000");
    }
    // The dangerous switch extends the ordinary one and cannot stand alone: both on passes, as
    // does allow_actions alone, while allow_dangerous_actions alone is an error.
    if (monitoring.allow_dangerous_actions && !monitoring.allow_actions) {
        errors.emplace_back("monitoring_commands.allow_dangerous_actions requires allow_actions=true");
    }
}

void validateReportsAndAnomalies(const AgentConfig& config, std::vector<std::string>& errors) {
    const DailyReportConfig& daily = config.reports.daily;
    // Only the time depends on daily.enabled. The send window, the language and summary.mode below
    // are checked in every configuration, so a disabled daily report still needs valid values
    // there.
    if (daily.enabled && !isDailyTime(daily.time)) {
        errors.emplace_back("reports.daily.time must use HH:MM format");
    }
    if (outside(daily.send_window_minutes, 1, 1440)) {
        errors.emplace_back("reports.daily.send_window_minutes must be between 1 and 1440");
    }
    if (!isOneOf(daily.language, {"ru", "en"})) {
        errors.emplace_back("reports.daily.language must be ru or en");
    }
    if (!isOneOf(config.summary.mode, {"compact", "normal", "detailed"})) {
        errors.emplace_back("summary.mode must be compact, normal or detailed");
    }

    const SshFailedLoginsConfig& ssh = config.anomaly_detection.ssh_failed_logins;
    if (ssh.enabled) {
        if (!isPositiveDuration(ssh.window)) {
            errors.emplace_back(
                "anomaly_detection.ssh_failed_logins.window must be a positive duration");
        }
        if (!isPositiveDuration(ssh.cooldown)) {
            errors.emplace_back(
                "anomaly_detection.ssh_failed_logins.cooldown must be a positive duration");
        }
        // Equal thresholds are accepted here and in the ratio test below. For example, a minimum
        // of 20 with a critical count of 20 passes, while a critical count of 10 is reported.
        if (ssh.critical_absolute_count < ssh.min_absolute_count) {
            errors.emplace_back(
                "anomaly_detection.ssh_failed_logins.critical_absolute_count must be greater than "
                "or equal to min_absolute_count");
        }
        if (ssh.warning_ratio > ssh.critical_ratio) {
            errors.emplace_back(
                "anomaly_detection.ssh_failed_logins.critical_ratio must be greater than or equal "
                "to warning_ratio");
        }
    }

    const UpdatesConfig& updates = config.updates;
    if (updates.enabled) {
        if (updates.base_url.empty()) {
            errors.emplace_back("updates.base_url is required when updates.enabled=true");
        }
        // An empty base_url also lacks the prefix, so it produces this message in addition to the
        // one above.
        if (!startsWithHttps(updates.base_url)) {
            errors.emplace_back("updates.base_url must use https://");
        }
        if (!isOneOf(updates.channel, {"latest", "stable"})) {
            errors.emplace_back("updates.channel must be latest or stable");
        }
    }
}

void validateDiagnostics(const DiagnosticsConfig& diagnostics, std::vector<std::string>& errors) {
    if (!diagnostics.enabled) {
        return;
    }
    if (!isOneOf(diagnostics.default_redaction, {"strict", "normal", "off"})) {
        errors.emplace_back("diagnostics.default_redaction must be strict, normal or off");
    }
    // The public address is optional: an empty one is accepted, and the https rule applies only
    // once something is set.
    if (!diagnostics.public_base_url.empty() && !startsWithHttps(diagnostics.public_base_url)) {
        errors.emplace_back("diagnostics.public_base_url must use https://");
    }
    if (!isOneOf(diagnostics.archive.format, {"tar.zst", "tar.gz"})) {
        errors.emplace_back("diagnostics.archive.format must be tar.zst or tar.gz");
    }
    if (outside(diagnostics.archive.max_part_mb, 1, 2000)) {
        errors.emplace_back("diagnostics.archive.max_part_mb must be between 1 and 2000");
    }
    if (outside(diagnostics.archive.max_parts_auto_send, 1, 50)) {
        errors.emplace_back("diagnostics.archive.max_parts_auto_send must be between 1 and 50");
    }
    if (diagnostics.disk.paths.empty()) {
        errors.emplace_back("diagnostics.disk.paths must not be empty");
    }
    if (outside(diagnostics.disk.max_depth, 1, 5)) {
        errors.emplace_back("diagnostics.disk.max_depth must be between 1 and 5");
    }
    if (outside(diagnostics.disk.max_entries, 10, 10000)) {
        errors.emplace_back("diagnostics.disk.max_entries must be between 10 and 10000");
    }
    if (outside(diagnostics.logs.max_lines_per_file, 10, 20000)) {
        errors.emplace_back("diagnostics.logs.max_lines_per_file must be between 10 and 20000");
    }
    if (outside(diagnostics.docker.logs_tail_lines, 10, 10000)) {
        errors.emplace_back("diagnostics.docker.logs_tail_lines must be between 10 and 10000");
    }
    if (!isOneOf(diagnostics.docker.include_env, {"masked", "off"})) {
        errors.emplace_back("diagnostics.docker.include_env must be masked or off");
    }
    if (outside(diagnostics.network.curl_timeout_sec, 1, 120)) {
        errors.emplace_back("diagnostics.network.curl_timeout_sec must be between 1 and 120");
    }
    if (outside(diagnostics.retention.max_age_days, 1, 365)) {
        errors.emplace_back("diagnostics.retention.max_age_days must be between 1 and 365");
    }
}

void validateDiskHealth(const DiskHealthCheckConfig& health, std::vector<std::string>& errors) {
    if (!health.enabled) {
        return;
    }
    // Either source of paths is enough, so an empty list is fine when auto_mounts is on.
    if (health.paths.empty() && !health.auto_mounts) {
        errors.emplace_back("checks.disk_health needs paths or auto_mounts=true");
    }
    // Thresholds must not decrease from warning through critical to the shared emergency level.
    // With warning 80, critical 90 and emergency 85, the first test passes and the second reports.
    // The loop stops at the first failing path, so a long list adds at most one message, and later
    // paths surface once that one is corrected.
    for (const DiskPathThreshold& path : health.paths) {
        if (path.warning_percent > path.critical_percent) {
            errors.emplace_back(
                "checks.disk_health path critical_percent must be greater than or equal to "
                "warning_percent");
            break;
        }
        if (path.critical_percent > health.emergency_percent) {
            errors.emplace_back(
                "checks.disk_health emergency_percent must be greater than or equal to path "
                "critical_percent");
            break;
        }
    }
    if (health.inode_warning_percent > health.inode_critical_percent) {
        errors.emplace_back(
            "checks.disk_health inode_critical_percent must be greater than or equal to "
            "inode_warning_percent");
    }
    if (health.temperature_warning_celsius > health.temperature_critical_celsius) {
        errors.emplace_back(
            "checks.disk_health temperature_critical_celsius must be greater than or equal to "
            "temperature_warning_celsius");
    }
    if (outside(health.io_probe.max_test_size_mb, 1, 64)) {
        errors.emplace_back("checks.disk_health.io_probe.max_test_size_mb must be between 1 and 64");
    }
}

// Adds `message` once when the check is enabled and some item fails `bad`.
template <typename Item, typename Bad>
void requireItems(bool enabled, const std::vector<Item>& items, Bad bad, const char* message,
                  std::vector<std::string>& errors) {
    // An empty list passes, since any_of finds nothing in it; these checks may therefore be
    // enabled without items. However many items fail, a single message is added, and it does not
    // say which one.
    if (enabled && std::any_of(items.begin(), items.end(), bad)) {
        errors.emplace_back(message);
    }
}

void validateChecks(const ChecksConfig& checks, std::vector<std::string>& errors) {
    if (checks.disk.enabled && checks.disk.paths.empty()) {
        errors.emplace_back("checks.disk.paths must not be empty when disk check is enabled");
    }
    if (checks.inodes.enabled && checks.inodes.paths.empty()) {
        errors.emplace_back("checks.inodes.paths must not be empty when inode check is enabled");
    }
    const DiskTrendCheckConfig& trend = checks.disk_trend;
    // checks.disk.paths counts as a substitute for the trend's own list, and it does so whether or
    // not the disk check itself is enabled.
    if (trend.enabled && trend.paths.empty() && checks.disk.paths.empty()) {
        errors.emplace_back("checks.disk_trend needs paths or checks.disk.paths");
    }
    // These two tests do not look at trend.enabled, so the day limits must be valid even for a
    // disabled trend check.
    if (trend.warning_days_left <= 0 || trend.critical_days_left <= 0) {
        errors.emplace_back(
            "checks.disk_trend warning_days_left and critical_days_left must be positive");
    }
    // The order is reversed compared with the percentage thresholds, because fewer days left is
    // worse. Warning at 14 days and critical at 3 passes; warning at 3 and critical at 14 is
    // reported.
    if (trend.critical_days_left > trend.warning_days_left) {
        errors.emplace_back(
            "checks.disk_trend critical_days_left must be less than or equal to warning_days_left");
    }
    const DiskIoCheckConfig& io = checks.disk_io;
    if (io.enabled) {
        if (io.warning_util_percent > io.critical_util_percent) {
            errors.emplace_back(
                "checks.disk_io critical_util_percent must be greater than or equal to "
                "warning_util_percent");
        }
        // Read and write limits share one message, so a single inverted pair, or both, gives the
        // same text.
        if (io.warning_read_mb_s > io.critical_read_mb_s ||
            io.warning_write_mb_s > io.critical_write_mb_s) {
            errors.emplace_back(
                "checks.disk_io critical throughput thresholds must be greater than or equal to "
                "warning thresholds");
        }
    }
    validateDiskHealth(checks.disk_health, errors);
    // Restart counts are compared without looking at an enabled flag, here and for the containers
    // below, so inverted counts are reported in every configuration.
    if (checks.ubuntu_health.restart_critical_count < checks.ubuntu_health.restart_warning_count) {
        errors.emplace_back(
            "checks.ubuntu_health restart_critical_count must be greater than or equal to "
            "restart_warning_count");
    }
    if (checks.containers_health.restart_critical_count <
        checks.containers_health.restart_warning_count) {
        errors.emplace_back(
            "checks.containers_health restart_critical_count must be greater than or equal to "
            "restart_warning_count");
    }
    const NetworkCheckConfig& network = checks.network;
    if (network.enabled) {
        if (network.warning_rx_mbps > network.critical_rx_mbps ||
            network.warning_tx_mbps > network.critical_tx_mbps) {
            errors.emplace_back(
                "checks.network critical throughput thresholds must be greater than or equal to "
                "warning thresholds");
        }
        if (network.traffic_quota_enabled) {
            if (!isPositiveDuration(network.traffic_quota_window)) {
                errors.emplace_back("checks.network traffic_quota_window must be a positive duration");
            }
            if (network.critical_total_gb <= 0) {
                errors.emplace_back(
                    "checks.network critical_total_gb must be positive when traffic quota is "
                    "enabled");
            }
            // A warning quota of zero or less is exempt from the ordering rule, so only the
            // critical quota is mandatory. Warning 0 with critical 500 passes, and warning 600
            // with critical 500 is reported.
            if (network.warning_total_gb > 0 &&
                network.warning_total_gb > network.critical_total_gb) {
                errors.emplace_back(
                    "checks.network critical_total_gb must be greater than or equal to "
                    "warning_total_gb");
            }
        }
    }
    if (checks.domains.enabled && checks.domains.soft_fail_attempts < 1) {
        errors.emplace_back("checks.domains.soft_fail_attempts must be positive");
    }
    requireItems(
        checks.http.enabled, checks.http.items,
        [](const HttpCheckItem& item) { return item.name.empty() || item.url.empty(); },
        "checks.http items require name and url", errors);
    requireItems(
        checks.ssl.enabled, checks.ssl.items,
        [](const SslCheckItem& item) { return item.host.empty(); },
        "checks.ssl items require host", errors);
    requireItems(
        checks.dns.enabled, checks.dns.items,
        [](const DnsCheckItem& item) { return item.domain.empty(); },
        "checks.dns items require domain", errors);
    requireItems(
        checks.domains.enabled, checks.domains.items,
        [](const DomainCheckItem& item) { return item.domain.empty(); },
        "checks.domains items require domain", errors);
    requireItems(
        checks.logs.enabled, checks.logs.files,
        [](const LogFileItem& file) { return file.path.empty(); },
        "checks.logs files require path", errors);
    requireItems(
        checks.backups.enabled, checks.backups.items,
        [](const BackupCheckItem& item) {
            // A backup needs a name plus at least one way to check it: a name with only a command
            // passes, as does a name with only a path, but a name alone fails.
            return item.name.empty() || (item.path.empty() && item.command.empty());
        },
        "checks.backups items require name and path or command", errors);
    const TestIncidentCheckConfig& test = checks.test_incident;
    if (test.enabled) {
        if (!isOneOf(test.mode, {"always_ok", "always_fail", "flap", "fail_then_recover"})) {
            errors.emplace_back(
                "checks.test_incident.mode must be always_ok, always_fail, flap or "
                "fail_then_recover");
        }
        if (!isOneOf(test.level, {"warning", "critical"})) {
            errors.emplace_back("checks.test_incident.level must be warning or critical");
        }
    }
}

// Whether the configuration document itself holds a bot token (not one from the environment).
bool documentHoldsBotToken(const std::filesystem::path& path) {
    if (path.empty()) return false;
    try {
        // The file is read again because the config object alone does not show where its token
        // came from. A missing section or key leaves a node that is not a scalar, so the answer is
        // then false, as it is for an empty value.
        const YAML::Node token = YAML::LoadFile(path.string())["telegram"]["bot_token"];
        return token.IsScalar() && !token.Scalar().empty();
    } catch (const YAML::Exception&) {
        return false;  // the loader reports an unreadable document
    }
}

void validateSecretFiles(const AgentConfig& config, std::vector<std::string>& errors) {
    // The wallet is inspected even when kvl is disabled, and an unset path is ignored by the
    // callee.
    checkSecretFilePermissions(errors, config.kvl.wallet_file);
    checkSecretFilePermissions(errors, kSecretsYamlPath);
    checkSecretDirectoryPermissions(errors, kSecretsDirectory);
    // A bot token written into the configuration makes it a secret file like the others.
    if (documentHoldsBotToken(config.config_path)) checkSecretFilePermissions(errors, config.config_path);
}

}  // namespace

// Adds a message only for an existing regular file that group or others can access in some way. An
// empty path, a missing file, a directory or a failed status query adds nothing, so callers can
// pass optional paths without checking them first. Symbolic links are followed, so the mode of the
// target decides.
void checkSecretFilePermissions(std::vector<std::string>& errors,
                                const std::filesystem::path& path) {
    if (path.empty()) {
        return;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error || status.type() != std::filesystem::file_type::regular) {
        return;
    }
    const auto loose = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
    // The mask covers the octal bits 077. Mode 0640 leaves 040 after masking and is reported,
    // while 0600 leaves nothing and passes.
    if ((status.permissions() & loose) != std::filesystem::perms::none) {
        errors.push_back("secret file permissions must be 0600 or stricter: " + path.string());
    }
}

// Applies the file check to entries directly inside the directory whose extension is ".secret",
// without descending into subdirectories. A path that is not a directory, or a listing that cannot
// be opened, ends the function without a message.
void checkSecretDirectoryPermissions(std::vector<std::string>& errors,
                                     const std::filesystem::path& directory) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return;
    }
    std::filesystem::directory_iterator entries(directory, error);
    if (error) {
        return;
    }
    // The increment overload taking an error code is used because the plain ++ operator would
    // throw by itself. A failed increment also turns the iterator into the end iterator.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const std::filesystem::path name = entries->path().filename();
        if (name.extension() == ".secret") {
            checkSecretFilePermissions(errors, directory / name);
        }
    }
    // A listing that breaks off partway leaves the loop just as a complete one does, so the error
    // code is what tells them apart. The exception passes through validateConfig, and the messages
    // collected so far are lost to the caller.
    if (error) {
        throw std::filesystem::filesystem_error("cannot list directory", directory, error);
    }
}

// Messages appear in the order of the calls below, with no sorting or removal of duplicates. The
// configuration is only read, never corrected or given defaults. Callers must be ready for a
// filesystem exception as well as for returned messages.
std::vector<std::string> validateConfig(const AgentConfig& config) {
    std::vector<std::string> errors;
    if (config.version != 1) {
        errors.emplace_back("version must be 1");
    }
    if (config.agent.id.empty()) {
        errors.emplace_back("agent.id is required");
    }
    if (config.agent.server_name.empty()) {
        errors.emplace_back("agent.server_name is required");
    }
    if (config.agent.project_id.empty()) {
        errors.emplace_back("agent.project_id is required");
    }
    if (config.storage.local_db.empty()) {
        errors.emplace_back("storage.local_db is required");
    }
    if (config.storage.max_local_incidents < 1) {
        errors.emplace_back("storage.max_local_incidents must be positive");
    }
    validateKvl(config.kvl, errors);
    validateTelegram(config.telegram, errors);
    validateCommands(config, errors);
    validateReportsAndAnomalies(config, errors);
    validateDiagnostics(config.diagnostics, errors);
    validateChecks(config.checks, errors);
    // Loose permissions become validation errors only with this flag set; otherwise
    // validateSecretFiles does not run at all.
    if (config.security.fail_on_loose_secrets) {
        validateSecretFiles(config, errors);
    }
    return errors;
}

// Covers values that validateConfig accepts, as its range goes up to 20000, but that exceed what
// one Telegram message can hold. The result has at most one entry and does not depend on whether
// commands are enabled.
std::vector<std::string> replyLimitWarnings(const AgentConfig& config) {
    const std::int32_t chars = config.monitoring_commands.max_output_chars;
    // A value equal to the limit gives no warning. The cast keeps the comparison signed, so a
    // negative setting stays below the limit instead of turning into a huge unsigned number.
    if (chars <= static_cast<std::int32_t>(kTelegramTextLimit)) return {};
    const std::string limit = std::to_string(kTelegramTextLimit);
    return {"monitoring_commands.max_output_chars " + std::to_string(chars) + " is above the " + limit +
            " characters of one Telegram message; longer replies are cut at " + limit};
}

}  // namespace kelvo_monitoring
