/*
 * Turns a configuration held in memory into one YAML document and stores it on disk. The section
 * helpers append to a single string stream through a thin line writer, in a fixed order; nesting
 * exists just as the indent passed with a call, so a key belongs to the nearest less indented key
 * above it. Free text from the configuration is quoted as a JSON string, while numbers and
 * booleans go out bare. Several settings are written twice, under two sections, from the same
 * field. The text is complete before the target file is touched; after the write, a previous owner
 * is put back and the mode is set last.
 */
#include "foundation/config_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "foundation/files.h"

namespace kelvo_monitoring {
namespace {

// Spelled out because streaming a bool would print 1 or 0, which YAML reads as an integer.
std::string boolText(bool value) {
    return value ? "true" : "false";
}

// %g with six significant digits; infinities and not-a-number in the YAML forms the loader reads.
std::string floatText(double value) {
    // Both special cases must come before the formatting: %g would print "nan" or "inf", which
    // YAML takes for plain strings rather than numbers.
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? ".inf" : "-.inf";
    }
    // Ample room, as the longest %g result is 13 characters, such as "-1.23457e-308". Trailing
    // zeros are dropped, so 80.0 becomes "80" and 0.50 becomes "0.5"; from a million upwards the
    // exponent form appears, and 1234567 becomes "1.23457e+06".
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Writes "<indent><key>: <value>" lines.
class YamlLines {
public:
    // Keeps a reference and no other state, so the stream must outlive this object, and several
    // writers on one stream can be mixed freely as long as their calls come in document order.
    explicit YamlLines(std::ostream& out) : out_(out) {}

    // Neither key nor value is quoted or escaped here. Callers pass fixed key names and values
    // that are already valid YAML, such as numbers, true or a finished flow mapping; text from the
    // configuration belongs in text().
    void raw(const std::string& indent, const std::string& key, const std::string& value) {
        out_ << indent << key << ": " << value << '\n';
    }
    // Quoting keeps the value a string whatever it holds: unquoted, "12" would be read as a
    // number, "true" as a boolean, an empty value as null, and one containing ": " or " #" would
    // break or cut the line.
    void text(const std::string& indent, const std::string& key, const std::string& value) {
        raw(indent, key, quoteYamlString(value));
    }
    void path(const std::string& indent, const std::string& key, const std::filesystem::path& value) {
        text(indent, key, value.string());
    }
    void boolean(const std::string& indent, const std::string& key, bool value) {
        raw(indent, key, boolText(value));
    }
    void integer(const std::string& indent, const std::string& key, long long value) {
        raw(indent, key, std::to_string(value));
    }
    // Separate from integer() because a 64-bit unsigned byte count above the long long maximum
    // would turn negative on conversion there.
    void unsignedInteger(const std::string& indent, const std::string& key, std::uint64_t value) {
        raw(indent, key, std::to_string(value));
    }
    void number(const std::string& indent, const std::string& key, double value) {
        raw(indent, key, floatText(value));
    }
    // Opens a nested mapping or list whose lines must follow at a deeper indent. With nothing
    // deeper after it, the key has a null value, which is not the same as an empty list.
    void block(const std::string& indent, const std::string& key) {
        out_ << indent << key << ":\n";
    }
    // The key line is left unfinished on purpose: writeYamlStringList ends it, with " []" for no
    // items or with a line break before the first item.
    void list(const std::string& indent, const std::string& key, const std::string& itemIndent,
              const std::vector<std::string>& items) {
        out_ << indent << key << ':';
        writeYamlStringList(out_, itemIndent, items);
    }
    // The key line of an item list: " []" when empty, else the items follow.
    bool itemsKey(const std::string& indent, const std::string& key, bool empty) {
        out_ << indent << key << (empty ? ": []\n" : ":\n");
        return !empty;
    }
    // "<indent>- <key>: <value>": the first field of an item.
    void firstText(const std::string& indent, const std::string& key, const std::string& value) {
        out_ << indent << "- " << key << ": " << quoteYamlString(value) << '\n';
    }
    void sectionBreak() { out_ << '\n'; }

private:
    std::ostream& out_;
};

// One nesting level is two blanks, and the number in a name is the count of blanks. Being strings
// built at program start, they are not ready for use by static initialisers in other source files.
const std::string k2 = "  ";
const std::string k4 = "    ";
const std::string k6 = "      ";
const std::string k8 = "        ";
const std::string k10 = "          ";
const std::string k12 = "            ";

void writeTelegram(YamlLines& y, const AgentConfig& config) {
    const TelegramConfig& t = config.telegram;
    y.block("", "telegram");
    y.boolean(k2, "enabled", t.enabled);
    y.text(k2, "transport", t.transport);
    y.text(k2, "api_base", t.api_base);
    y.text(k2, "bot_api_base", t.bot_api_base);
    // The token goes into the document in full, so the returned text and the written file both
    // carry a secret whenever one is configured.
    y.text(k2, "bot_token", t.bot_token);
    y.text(k2, "bot_chat_id", t.bot_chat_id);
    y.text(k2, "project_id", t.project_id);
    y.text(k2, "integration_id", t.integration_id);
    y.text(k2, "recipient_ref", t.recipient_ref);
    y.text(k2, "payment_mode", t.payment_mode);
    y.path(k2, "service_key_file", t.service_key_file);
    y.path(k2, "service_key_passphrase_file", t.service_key_passphrase_file);
    y.boolean(k2, "poll_actions", t.poll_actions);
    y.text(k2, "poll_interval", t.poll_interval);
    y.text(k2, "message_detail", t.message_detail);
    y.boolean(k2, "include_top_processes", t.include_top_processes);
    y.integer(k2, "top_processes_limit", t.top_processes_limit);
    y.boolean(k2, "include_hints", t.include_hints);
    y.boolean(k2, "include_logs_tail", t.include_logs_tail);
    // Taken from monitoring_commands, not from the telegram settings, and written again there as
    // max_output_chars. To change the limit, change that one field; both keys then follow.
    y.integer(k2, "max_message_chars", config.monitoring_commands.max_output_chars);
    // This nested block has no fields of its own in the telegram settings: its switch repeats
    // reports.daily.enabled and its mode repeats summary.mode. Note that summary.enabled, a
    // separate setting, is not the source of the switch.
    y.block(k2, "summaries");
    y.boolean(k4, "enabled", config.reports.daily.enabled);
    y.text(k4, "mode", config.summary.mode);
    y.text(k2, "alert_mode", t.alert_mode);
    y.integer(k2, "alert_min_edit_interval_sec", t.alert_min_edit_interval_sec);
    y.boolean(k2, "alert_force_edit_on_severity_change", t.alert_force_edit_on_severity_change);
    y.boolean(k2, "alert_group_cpu_load", t.alert_group_cpu_load);
    y.integer(k2, "alert_group_window_sec", t.alert_group_window_sec);
    y.boolean(k2, "alert_resolved_summary", t.alert_resolved_summary);
    y.boolean(k2, "alert_ack_enabled", t.alert_ack_enabled);
}

// Writes three top-level sections, the last two from the same structure. The caller adds the blank
// line after the final one, as it does for the other multi-section helper.
void writeCommandSections(YamlLines& y, const AgentConfig& config) {
    const TelegramCommandsConfig& c = config.telegram_commands;
    y.block("", "telegram_commands");
    y.boolean(k2, "enabled", c.enabled);
    y.boolean(k2, "register_manifest", c.register_manifest);
    y.boolean(k2, "ack_enabled", c.ack_enabled);
    y.integer(k2, "poll_interval_sec", c.poll_interval_sec);
    y.integer(k2, "poll_limit", c.poll_limit);
    y.text(k2, "executor_key", c.executor_key);
    y.text(k2, "agent_id", c.agent_id);
    y.text(k2, "server_name", c.server_name);
    y.sectionBreak();

    const MonitoringCommandsConfig& m = config.monitoring_commands;
    y.block("", "monitoring_commands");
    y.boolean(k2, "allow_actions", m.allow_actions);
    y.boolean(k2, "allow_dangerous_actions", m.allow_dangerous_actions);
    y.integer(k2, "timeout_sec", m.timeout_sec);
    y.integer(k2, "max_output_chars", m.max_output_chars);
    y.list(k2, "allowed_systemd_services", k4, m.allowed_systemd_services);
    y.list(k2, "allowed_docker_containers", k4, m.allowed_docker_containers);
    y.sectionBreak();

    // A second view of monitoring_commands under other key names: allow_actions becomes enabled,
    // timeout_sec becomes ttl_seconds, and the two allow lists are repeated. With timeout_sec at
    // 30, both timeout_sec and ttl_seconds read 30. A new value must be set in
    // monitoring_commands, since nothing is stored separately for this section.
    y.block("", "remote_actions");
    y.boolean(k2, "enabled", m.allow_actions);
    // A constant, not a setting: no configuration field feeds it, so the document says true for
    // any input.
    y.raw(k2, "require_confirmation", "true");
    y.integer(k2, "ttl_seconds", m.timeout_sec);
    y.list(k2, "allowed_services", k4, m.allowed_systemd_services);
    y.list(k2, "allowed_containers", k4, m.allowed_docker_containers);
}

void writeMiddleSections(YamlLines& y, const AgentConfig& config) {
    const AnomalyDetectionConfig& a = config.anomaly_detection;
    y.block("", "anomaly_detection");
    y.boolean(k2, "enabled", a.enabled);
    y.block(k2, "ssh_failed_logins");
    y.boolean(k4, "enabled", a.ssh_failed_logins.enabled);
    y.text(k4, "window", a.ssh_failed_logins.window);
    y.integer(k4, "min_absolute_count", a.ssh_failed_logins.min_absolute_count);
    y.integer(k4, "critical_absolute_count", a.ssh_failed_logins.critical_absolute_count);
    y.number(k4, "warning_ratio", a.ssh_failed_logins.warning_ratio);
    y.number(k4, "critical_ratio", a.ssh_failed_logins.critical_ratio);
    y.text(k4, "cooldown", a.ssh_failed_logins.cooldown);
    y.sectionBreak();

    y.block("", "summary");
    y.boolean(k2, "enabled", config.summary.enabled);
    y.text(k2, "mode", config.summary.mode);
    y.sectionBreak();

    const DailyReportConfig& d = config.reports.daily;
    y.block("", "reports");
    y.block(k2, "daily");
    y.boolean(k4, "enabled", d.enabled);
    y.text(k4, "time", d.time);
    y.integer(k4, "send_window_minutes", d.send_window_minutes);
    y.text(k4, "language", d.language);
    y.sectionBreak();

    const UpdatesConfig& u = config.updates;
    y.block("", "updates");
    y.boolean(k2, "enabled", u.enabled);
    y.boolean(k2, "auto_install", u.auto_install);
    y.text(k2, "base_url", u.base_url);
    y.text(k2, "channel", u.channel);
    y.sectionBreak();

    const IncidentsConfig& i = config.incidents;
    y.block("", "incidents");
    y.text(k2, "auto_resolve_after_success", i.auto_resolve_after_success);
    y.block(k2, "repeat");
    y.boolean(k4, "enabled", i.repeat.enabled);
    // Opened with block(), so an empty schedule leaves a bare key with a null value, unlike the
    // lists guarded by itemsKey(), which write []. Each step is an item with the single field
    // "after".
    y.block(k4, "schedule");
    for (const RepeatScheduleStep& step : i.repeat.schedule) {
        y.firstText(k6, "after", step.after);
    }
    y.boolean(k4, "critical_repeat_until_ack", i.repeat.critical_repeat_until_ack);
    y.text(k4, "critical_repeat_interval", i.repeat.critical_repeat_interval);
}

// Works for any check structure that has `enabled` and `interval` members, without a common base
// class. It leaves the check's mapping open, so the caller's next lines at four blanks become
// further fields of the same check.
template <typename Block>
void writeCheckHead(YamlLines& y, const std::string& name, const Block& block) {
    y.block(k2, name);
    y.boolean(k4, "enabled", block.enabled);
    y.text(k4, "interval", block.interval);
}

// Puts both values on one line as a flow mapping: 85 and "5m" under the key warning give warning:
// {usage_percent: 85, duration: "5m"}. The whole value goes through raw(), so the duration has to
// be quoted here; a comma or brace in it would otherwise end the field early.
void writeThreshold(YamlLines& y, const std::string& key, const ThresholdSetting& threshold) {
    y.raw(k4, key,
          "{usage_percent: " + floatText(threshold.usage_percent) +
              ", duration: " + quoteYamlString(threshold.duration) + "}");
}

void writeUsageCheck(YamlLines& y, const std::string& name, const UsageCheckConfig& block) {
    writeCheckHead(y, name, block);
    writeThreshold(y, "warning", block.warning);
    writeThreshold(y, "critical", block.critical);
}

// The disk path list; an empty list has no value unless `emptyAsList` asks for " []".
void writeDiskPaths(YamlLines& y, const std::vector<DiskPathThreshold>& paths, bool emptyAsList) {
    // The flag matters just for an empty list; with entries present both callers' choices produce
    // the same text. Without it, an empty list falls through to the bare "paths:" key and the loop
    // adds nothing.
    if (paths.empty() && emptyAsList) {
        y.itemsKey(k4, "paths", true);
        return;
    }
    y.block(k4, "paths");
    for (const DiskPathThreshold& path : paths) {
        // The path is the first field at six blanks, and its two percentages sit at eight to
        // belong to the same item.
        y.firstText(k6, "path", path.path);
        y.number(k8, "warning_percent", path.warning_percent);
        y.number(k8, "critical_percent", path.critical_percent);
    }
}

void writeDiskHealth(YamlLines& y, const DiskHealthCheckConfig& h) {
    writeCheckHead(y, "disk_health", h);
    y.boolean(k4, "auto_mounts", h.auto_mounts);
    y.boolean(k4, "smart", h.smart);
    y.boolean(k4, "inode", h.inode);
    y.boolean(k4, "temperatures", h.temperatures);
    y.number(k4, "emergency_percent", h.emergency_percent);
    y.number(k4, "inode_warning_percent", h.inode_warning_percent);
    y.number(k4, "inode_critical_percent", h.inode_critical_percent);
    y.number(k4, "temperature_warning_celsius", h.temperature_warning_celsius);
    y.number(k4, "temperature_critical_celsius", h.temperature_critical_celsius);
    y.block(k4, "io_probe");
    y.boolean(k6, "enabled", h.io_probe.enabled);
    y.text(k6, "interval", h.io_probe.interval);
    y.path(k6, "test_file_dir", h.io_probe.test_file_dir);
    y.integer(k6, "max_test_size_mb", h.io_probe.max_test_size_mb);
    y.number(k6, "warning_ms", h.io_probe.warning_ms);
    y.number(k6, "critical_ms", h.io_probe.critical_ms);
    // An empty list is written as [] so that loading keeps it empty instead of restoring the
    // default paths.
    writeDiskPaths(y, h.paths, true);
}

void writeHostChecks(YamlLines& y, const ChecksConfig& c) {
    writeUsageCheck(y, "cpu", c.cpu);
    writeUsageCheck(y, "ram", c.ram);
    writeUsageCheck(y, "swap", c.swap);

    // Load reuses the threshold structure, so its usage_percent member carries a load value per
    // core here, not a percentage. It is written as four flat keys and not through writeThreshold,
    // because the key names differ from those of cpu, ram and swap.
    writeCheckHead(y, "load", c.load);
    y.number(k4, "warning_per_core", c.load.warning.usage_percent);
    y.text(k4, "warning_duration", c.load.warning.duration);
    y.number(k4, "critical_per_core", c.load.critical.usage_percent);
    y.text(k4, "critical_duration", c.load.critical.duration);

    writeCheckHead(y, "disk", c.disk);
    // Disk and inodes pass false, so an empty list gives a bare "paths:" key; disk_health passes
    // true and gets []. The two forms are not interchangeable, since null and an empty list are
    // different values to a reader.
    writeDiskPaths(y, c.disk.paths, false);
    writeCheckHead(y, "inodes", c.inodes);
    writeDiskPaths(y, c.inodes.paths, false);

    writeCheckHead(y, "disk_trend", c.disk_trend);
    y.text(k4, "min_history", c.disk_trend.min_history);
    y.number(k4, "warning_days_left", c.disk_trend.warning_days_left);
    y.number(k4, "critical_days_left", c.disk_trend.critical_days_left);
    // Plain path strings, unlike the lists of the disk and inodes checks, whose entries also carry
    // percentages.
    y.list(k4, "paths", k6, c.disk_trend.paths);

    const DiskIoCheckConfig& io = c.disk_io;
    writeCheckHead(y, "disk_io", io);
    y.list(k4, "devices", k6, io.devices);
    y.number(k4, "warning_util_percent", io.warning_util_percent);
    y.number(k4, "critical_util_percent", io.critical_util_percent);
    y.number(k4, "warning_read_mb_s", io.warning_read_mb_s);
    y.number(k4, "critical_read_mb_s", io.critical_read_mb_s);
    y.number(k4, "warning_write_mb_s", io.warning_write_mb_s);
    y.number(k4, "critical_write_mb_s", io.critical_write_mb_s);

    writeDiskHealth(y, c.disk_health);

    const NetworkCheckConfig& n = c.network;
    writeCheckHead(y, "network", n);
    y.list(k4, "interfaces", k6, n.interfaces);
    y.boolean(k4, "ignore_loopback", n.ignore_loopback);
    y.number(k4, "warning_rx_mbps", n.warning_rx_mbps);
    y.number(k4, "critical_rx_mbps", n.critical_rx_mbps);
    y.number(k4, "warning_tx_mbps", n.warning_tx_mbps);
    y.number(k4, "critical_tx_mbps", n.critical_tx_mbps);
    y.boolean(k4, "traffic_quota_enabled", n.traffic_quota_enabled);
    y.text(k4, "traffic_quota_window", n.traffic_quota_window);
    y.number(k4, "warning_total_gb", n.warning_total_gb);
    y.number(k4, "critical_total_gb", n.critical_total_gb);

    writeCheckHead(y, "uptime", c.uptime);
    y.integer(k4, "warning_min_seconds", c.uptime.warning_min_seconds);
    writeCheckHead(y, "open_files", c.open_files);
    y.number(k4, "warning_percent", c.open_files.warning_percent);
    y.number(k4, "critical_percent", c.open_files.critical_percent);
    writeCheckHead(y, "temperatures", c.temperatures);
    y.number(k4, "warning_celsius", c.temperatures.warning_celsius);
    y.number(k4, "critical_celsius", c.temperatures.critical_celsius);
}

// Continues the "checks" mapping opened by the caller; it writes no top-level key of its own.
// Lists of structures follow one pattern: itemsKey() writes the key and tells whether to loop,
// firstText() starts an item, and the other fields follow at eight blanks.
void writeServiceChecks(YamlLines& y, const ChecksConfig& c) {
    writeCheckHead(y, "systemd", c.systemd);
    y.list(k4, "units", k6, c.systemd.units);

    const UbuntuHealthCheckConfig& u = c.ubuntu_health;
    writeCheckHead(y, "ubuntu_health", u);
    y.list(k4, "important_services", k6, u.important_services);
    y.integer(k4, "restart_warning_count", u.restart_warning_count);
    y.integer(k4, "restart_critical_count", u.restart_critical_count);
    y.text(k4, "restart_window", u.restart_window);
    y.integer(k4, "security_updates_warning_count", u.security_updates_warning_count);
    y.integer(k4, "security_updates_critical_count", u.security_updates_critical_count);
    y.boolean(k4, "fail2ban", u.fail2ban);

    writeCheckHead(y, "docker", c.docker);
    y.boolean(k4, "detect_restart_loop", c.docker.detect_restart_loop);
    y.integer(k4, "restart_loop_threshold", c.docker.restart_loop_threshold);
    if (y.itemsKey(k4, "containers", c.docker.containers.empty())) {
        for (const DockerContainerItem& item : c.docker.containers) {
            y.firstText(k6, "name", item.name);
            y.text(k8, "required_status", item.required_status);
        }
    }

    const ContainersHealthCheckConfig& h = c.containers_health;
    writeCheckHead(y, "containers_health", h);
    y.boolean(k4, "docker", h.docker);
    y.list(k4, "important_containers", k6, h.important_containers);
    y.integer(k4, "restart_warning_count", h.restart_warning_count);
    y.integer(k4, "restart_critical_count", h.restart_critical_count);
    y.number(k4, "cpu_warning_percent", h.cpu_warning_percent);
    y.number(k4, "cpu_critical_percent", h.cpu_critical_percent);
    y.number(k4, "ram_warning_percent", h.ram_warning_percent);
    y.number(k4, "ram_critical_percent", h.ram_critical_percent);

    writeCheckHead(y, "processes", c.processes);
    if (y.itemsKey(k4, "items", c.processes.items.empty())) {
        for (const ProcessCheckItem& item : c.processes.items) {
            y.firstText(k6, "name", item.name);
            y.text(k8, "match", item.match);
            y.integer(k8, "min_count", item.min_count);
            y.integer(k8, "max_count", item.max_count);
        }
    }

    writeCheckHead(y, "ssl", c.ssl);
    if (y.itemsKey(k4, "items", c.ssl.items.empty())) {
        for (const SslCheckItem& item : c.ssl.items) {
            y.firstText(k6, "host", item.host);
            y.integer(k8, "port", item.port);
            y.integer(k8, "warning_days", item.warning_days);
            y.integer(k8, "critical_days", item.critical_days);
            y.boolean(k8, "track_fingerprint", item.track_fingerprint);
        }
    }

    writeCheckHead(y, "dns", c.dns);
    if (y.itemsKey(k4, "items", c.dns.items.empty())) {
        for (const DnsCheckItem& item : c.dns.items) {
            y.firstText(k6, "name", item.name);
            y.text(k8, "domain", item.domain);
            y.text(k8, "type", item.type);
            // A list inside a list item: the key lines up with the item's other fields at eight
            // blanks and its entries go to ten. An item without expected values gets [].
            y.list(k8, "expected", k10, item.expected);
            y.boolean(k8, "alert_on_change", item.alert_on_change);
        }
    }

    const DomainsCheckConfig& d = c.domains;
    writeCheckHead(y, "domains", d);
    y.boolean(k4, "use_rdap", d.use_rdap);
    y.integer(k4, "soft_fail_attempts", d.soft_fail_attempts);
    if (y.itemsKey(k4, "items", d.items.empty())) {
        for (const DomainCheckItem& item : d.items) {
            y.firstText(k6, "domain", item.domain);
            y.integer(k8, "warning_days", item.warning_days);
            y.integer(k8, "critical_days", item.critical_days);
        }
    }

    writeCheckHead(y, "os_updates", c.os_updates);
    y.boolean(k4, "security_updates_warning", c.os_updates.security_updates_warning);
    y.boolean(k4, "reboot_required_critical", c.os_updates.reboot_required_critical);
}

// Takes the stream as well as the line writer because the HTTP items are written by a function
// that accepts a stream. Both arguments must refer to the same stream, or those items would be
// missing from their place under "http".
void writeLogAndWebChecks(YamlLines& y, std::ostream& out, const ChecksConfig& c) {
    writeCheckHead(y, "logs", c.logs);
    if (y.itemsKey(k4, "files", c.logs.files.empty())) {
        for (const LogFileItem& file : c.logs.files) {
            y.firstText(k6, "path", file.path);
            // Patterns nest one list inside another: the file starts at six blanks, its patterns
            // key sits at eight, each pattern starts at ten and its fields at twelve. A file
            // without patterns still appears, with patterns: [].
            if (y.itemsKey(k8, "patterns", file.patterns.empty())) {
                for (const LogPatternItem& pattern : file.patterns) {
                    y.firstText(k10, "level", pattern.level);
                    y.text(k12, "regex", pattern.regex);
                    y.integer(k12, "threshold", pattern.threshold);
                    y.text(k12, "window", pattern.window);
                }
            }
        }
    }

    const LogsHealthCheckConfig& l = c.logs_health;
    writeCheckHead(y, "logs_health", l);
    y.text(k4, "window", l.window);
    y.integer(k4, "warning_error_count", l.warning_error_count);
    y.integer(k4, "critical_error_count", l.critical_error_count);
    y.number(k4, "warning_ratio", l.warning_ratio);
    y.number(k4, "critical_ratio", l.critical_ratio);
    y.unsignedInteger(k4, "journald_warning_bytes", l.journald_warning_bytes);
    y.unsignedInteger(k4, "journald_critical_bytes", l.journald_critical_bytes);

    writeCheckHead(y, "http", c.http);
    // Must directly follow the http head, because it writes its "items" key at a fixed four blanks
    // and so attaches to whichever check was opened last.
    writeHttpItemsYaml(out, c.http.items);

    writeCheckHead(y, "content_change", c.content_change);
    if (y.itemsKey(k4, "items", c.content_change.items.empty())) {
        for (const ContentChangeItem& item : c.content_change.items) {
            y.firstText(k6, "name", item.name);
            y.text(k8, "url", item.url);
            y.text(k8, "timeout", item.timeout);
            y.boolean(k8, "track_hash", item.track_hash);
            y.boolean(k8, "alert_on_hash_change", item.alert_on_hash_change);
            y.boolean(k8, "baseline_auto_accept", item.baseline_auto_accept);
            y.text(k8, "expect_text", item.expect_text);
            y.list(k8, "reject_text", k10, item.reject_text);
        }
    }

    writeCheckHead(y, "backups", c.backups);
    if (y.itemsKey(k4, "items", c.backups.items.empty())) {
        for (const BackupCheckItem& item : c.backups.items) {
            y.firstText(k6, "name", item.name);
            y.text(k8, "type", item.type);
            y.text(k8, "path", item.path);
            y.text(k8, "command", item.command);
            y.text(k8, "max_age", item.max_age);
            y.number(k8, "min_size_mb", item.min_size_mb);
        }
    }

    writeCheckHead(y, "test_incident", c.test_incident);
    y.text(k4, "mode", c.test_incident.mode);
    y.text(k4, "level", c.test_incident.level);
}

void writeDiagnostics(YamlLines& y, std::ostream& out, const DiagnosticsConfig& d) {
    y.block("", "diagnostics");
    y.boolean(k2, "enabled", d.enabled);
    y.path(k2, "root_dir", d.root_dir);
    y.text(k2, "public_base_url", d.public_base_url);
    y.text(k2, "default_redaction", d.default_redaction);
    // The names disk, docker and network appear twice in this section: as profiles at four blanks
    // under this key, and as settings blocks at two blanks further down. Indentation alone keeps
    // them apart, so the profile calls have to stay between this key and "archive".
    y.block(k2, "profiles");
    writeDiagnosticsProfileYaml(out, "quick", d.profiles.quick);
    writeDiagnosticsProfileYaml(out, "incident", d.profiles.incident);
    writeDiagnosticsProfileYaml(out, "disk", d.profiles.disk);
    writeDiagnosticsProfileYaml(out, "docker", d.profiles.docker);
    writeDiagnosticsProfileYaml(out, "network", d.profiles.network);
    writeDiagnosticsProfileYaml(out, "security", d.profiles.security);
    writeDiagnosticsProfileYaml(out, "hardware", d.profiles.hardware);
    writeDiagnosticsProfileYaml(out, "full", d.profiles.full);
    y.block(k2, "archive");
    y.text(k4, "format", d.archive.format);
    y.text(k4, "fallback_format", d.archive.fallback_format);
    y.integer(k4, "max_part_mb", d.archive.max_part_mb);
    y.integer(k4, "max_parts_auto_send", d.archive.max_parts_auto_send);
    y.block(k2, "redaction");
    y.text(k4, "mode", d.redaction.mode);
    y.boolean(k4, "fail_on_possible_secret", d.redaction.fail_on_possible_secret);
    y.block(k2, "disk");
    y.list(k4, "paths", k6, d.disk.paths);
    y.list(k4, "exclude_paths", k6, d.disk.exclude_paths);
    y.integer(k4, "max_depth", d.disk.max_depth);
    y.integer(k4, "max_entries", d.disk.max_entries);
    y.integer(k4, "timeout_sec", d.disk.timeout_sec);
    y.block(k2, "logs");
    y.integer(k4, "max_lines_per_file", d.logs.max_lines_per_file);
    y.unsignedInteger(k4, "max_bytes_per_log", d.logs.max_bytes_per_log);
    y.boolean(k4, "include_previous_boot", d.logs.include_previous_boot);
    y.block(k2, "docker");
    y.boolean(k4, "enabled", d.docker.enabled);
    y.boolean(k4, "include_logs", d.docker.include_logs);
    y.integer(k4, "logs_tail_lines", d.docker.logs_tail_lines);
    y.unsignedInteger(k4, "logs_max_bytes_per_container", d.docker.logs_max_bytes_per_container);
    y.text(k4, "include_env", d.docker.include_env);
    y.boolean(k4, "include_raw_inspect", d.docker.include_raw_inspect);
    y.block(k2, "network");
    y.boolean(k4, "enable_mtr", d.network.enable_mtr);
    y.boolean(k4, "enable_tracepath", d.network.enable_tracepath);
    y.integer(k4, "curl_timeout_sec", d.network.curl_timeout_sec);
    y.block(k2, "retention");
    y.integer(k4, "max_age_days", d.retention.max_age_days);
    y.integer(k4, "max_total_size_mb", d.retention.max_total_size_mb);
}

}  // namespace

// Relies on a JSON string being a valid YAML double-quoted scalar: quotes, backslashes and control
// characters are escaped, so a line break becomes \n and the value stays on one line. For example,
// a"b becomes "a\"b". Other UTF-8 text passes through unchanged; invalid UTF-8 makes dump() throw
// nlohmann::json::type_error.
std::string quoteYamlString(const std::string& text) {
    return nlohmann::json(text).dump();
}

// Expects the stream to stand right after "key:" with no line break yet, and leaves it at the
// start of a new line in both cases. Items keep their order and duplicates.
void writeYamlStringList(std::ostream& out, const std::string& indent,
                         const std::vector<std::string>& items) {
    if (items.empty()) {
        out << " []\n";
        return;
    }
    out << '\n';
    for (const std::string& item : items) {
        out << indent << "- " << quoteYamlString(item) << '\n';
    }
}

// Writes the "items" key too, not just the entries, at an indent that fits inside a check block.
// An empty list yields items: [] and returns early.
void writeHttpItemsYaml(std::ostream& out, const std::vector<HttpCheckItem>& items) {
    YamlLines y(out);
    if (!y.itemsKey(k4, "items", items.empty())) {
        return;
    }
    for (const HttpCheckItem& item : items) {
        y.firstText(k6, "name", item.name);
        y.text(k8, "url", item.url);
        y.text(k8, "method", item.method);
        y.text(k8, "timeout", item.timeout);
        y.integer(k8, "expect_status", item.expect_status);
        y.integer(k8, "max_response_ms", item.max_response_ms);
        y.text(k8, "expect_text", item.expect_text);
        y.list(k8, "reject_text", k10, item.reject_text);
        // An empty path means no JSON expectation, so the whole block is left out; an `equals`
        // value set without a path is therefore not written.
        if (!item.expect_json.path.empty()) {
            y.block(k8, "expect_json");
            y.text(k10, "path", item.expect_json.path);
            y.text(k10, "equals", item.expect_json.equals);
        }
    }
}

// The indent is fixed for use beneath the "profiles" key of the diagnostics section. The name
// becomes an unquoted key, so it must be a plain word like those passed by writeDiagnostics.
void writeDiagnosticsProfileYaml(std::ostream& out, const std::string& name,
                                 const DiagnosticsProfileConfig& profile) {
    YamlLines y(out);
    y.block(k4, name);
    y.boolean(k6, "enabled", profile.enabled);
    y.text(k6, "required_role", profile.required_role);
    y.boolean(k6, "require_confirmation", profile.require_confirmation);
    y.boolean(k6, "archive", profile.archive);
    y.integer(k6, "max_runtime_sec", profile.max_runtime_sec);
}

// Builds the document in memory and returns it whole; if quoting a value throws, the exception
// leaves here and no partial text is returned. The stream and the line writer share one buffer, so
// direct output and helper output keep their call order.
std::string configYamlText(const AgentConfig& config) {
    std::ostringstream out;
    YamlLines y(out);
    out << "version: 1\n";
    y.sectionBreak();

    y.block("", "agent");
    y.text(k2, "id", config.agent.id);
    y.text(k2, "server_name", config.agent.server_name);
    y.text(k2, "environment", config.agent.environment);
    y.text(k2, "project_id", config.agent.project_id);
    y.list(k2, "tags", k4, config.agent.tags);
    y.sectionBreak();

    y.block("", "storage");
    y.path(k2, "local_db", config.storage.local_db);
    y.integer(k2, "max_local_incidents", config.storage.max_local_incidents);
    y.unsignedInteger(k2, "max_local_bytes", config.storage.max_local_bytes);
    y.sectionBreak();

    const KvlConfig& k = config.kvl;
    y.block("", "kvl");
    y.boolean(k2, "enabled", k.enabled);
    y.text(k2, "relay_url", k.relay_url);
    y.text(k2, "storage_ws_url", k.storage_ws_url);
    y.path(k2, "wallet_file", k.wallet_file);
    y.text(k2, "history_block_id", k.history_block_id);
    y.boolean(k2, "append_mode", k.append_mode);
    y.text(k2, "flush_interval", k.flush_interval);
    y.boolean(k2, "queue_only", k.queue_only);
    y.text(k2, "transport", k.transport);
    y.path(k2, "export_dir", k.export_dir);
    y.text(k2, "append_command", k.append_command);
    y.text(k2, "bridge_command", k.bridge_command);
    y.integer(k2, "max_batch", k.max_batch);
    y.sectionBreak();

    writeTelegram(y, config);
    y.sectionBreak();
    writeCommandSections(y, config);
    y.sectionBreak();
    writeMiddleSections(y, config);
    y.sectionBreak();

    // The three helpers below all add two-blank keys to this one mapping. A top-level key written
    // between them would close it, and the checks after that point would land under the wrong
    // parent.
    y.block("", "checks");
    writeHostChecks(y, config.checks);
    writeServiceChecks(y, config.checks);
    writeLogAndWebChecks(y, out, config.checks);
    y.sectionBreak();

    writeDiagnostics(y, out, config.diagnostics);
    y.sectionBreak();

    y.block("", "security");
    y.boolean(k2, "fail_on_loose_secrets", config.security.fail_on_loose_secrets);
    return out.str();
}

void writeConfigYaml(const AgentConfig& config, const std::filesystem::path& path) {
    // Done before anything touches the disk, so a configuration that cannot be written as text
    // leaves the existing file as it was.
    const std::string document = configYamlText(config);
    struct stat existing {};
    // Has to run before the write, while the path still shows the earlier file's owner and group.
    // Any stat failure, not just a missing file, counts as "did not exist" and skips the ownership
    // step. Links are followed, so the values are those of the link's target.
    const bool existed = ::stat(path.c_str(), &existing) == 0;
    // 0640 lets the owner read and write, the group read, and others do nothing.
    writeFileAtomic(path, document, 0640);
    if (existed) {
        // Keep the owner and group an operator gave the file; the result is ignored like the
        // mode change below.
        if (::chown(path.c_str(), existing.st_uid, existing.st_gid) != 0) {
        }
    }
    // Runs for new and existing files alike, after the ownership step, so the mode is applied to
    // the file with its final owner and group.
    setGroupReadMode(path);
}

// Replaces whatever configuration is at the path, without asking or merging; from an existing file
// just the owner and group are carried over, as in any other write.
void writeDefaultConfig(const std::filesystem::path& path) {
    writeConfigYaml(defaultConfig(), path);
}

}  // namespace kelvo_monitoring
