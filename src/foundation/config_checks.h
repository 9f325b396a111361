/*
 * Describes the built-in checks as plain aggregates in two layers: item structs for one watched
 * thing, such as a host or a log file, and check structs that hold a switch, an interval and
 * limits or item vectors. ChecksConfig gathers one member per check and supplies the final
 * defaults where several checks share a type, as cpu, ram and swap do. With no configuration, cpu,
 * ram, swap, load, disk and inodes are on and the other checks are off. Nothing here verifies that
 * warning and critical values are in a sensible order. Some structs are filled by position, so
 * reordering their fields changes meaning.
 */
#pragma once
// The `checks` section of the agent configuration: one block per built-in check, each with its
// switch, run interval, thresholds and item lists. Field names are the YAML keys; every member
// default is the setting's default. Durations stay text ("30s", "5m") and are converted where used.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_monitoring {

// One threshold level: a value (0 or less switches the level off) that must hold for `duration`.
struct ThresholdSetting {
    // The 0.0 default means a level left unset is off and does not fire at zero usage.
    double usage_percent = 0.0;
    std::string duration;

    // Doubles compare exactly, with no tolerance, and a NaN makes a record unequal even to its own
    // copy.
    friend bool operator==(const ThresholdSetting&, const ThresholdSetting&) = default;
};

// A mounted file system with its warning and critical usage percent.
struct DiskPathThreshold {
    std::string path = "/";
    double warning_percent = 80.0;
    double critical_percent = 90.0;

    friend bool operator==(const DiskPathThreshold&, const DiskPathThreshold&) = default;
};

struct DockerContainerItem {
    std::string name;
    std::string required_status = "running";

    friend bool operator==(const DockerContainerItem&, const DockerContainerItem&) = default;
};

// Both bounds can be used together: min 1 and max 3 allow one to three processes. Since only a
// negative max_count lifts the limit, 0 is a real bound, and 0 for both asks that no process be
// found.
struct ProcessCheckItem {
    std::string name;
    std::string match;
    int min_count = 1;
    int max_count = -1;  // negative: no upper limit

    friend bool operator==(const ProcessCheckItem&, const ProcessCheckItem&) = default;
};

struct SslCheckItem {
    std::string host;
    int port = 443;
    // Days left count downwards, so the warning number is the larger one: with 10 days left a
    // certificate is inside the 30-day warning range but not yet in the 7-day critical one.
    int warning_days = 30;
    int critical_days = 7;
    bool track_fingerprint = true;

    friend bool operator==(const SslCheckItem&, const SslCheckItem&) = default;
};

struct DnsCheckItem {
    std::string name;
    std::string domain;
    std::string type = "A";
    // A list, since one name can resolve to several records. It starts empty, and == treats a
    // different order as a different setting.
    std::vector<std::string> expected;
    bool alert_on_change = false;

    friend bool operator==(const DnsCheckItem&, const DnsCheckItem&) = default;
};

struct DomainCheckItem {
    std::string domain;
    // Same downward scale as SslCheckItem: the warning number must stay above the critical one for
    // the warning to come first.
    int warning_days = 30;
    int critical_days = 7;

    friend bool operator==(const DomainCheckItem&, const DomainCheckItem&) = default;
};

struct LogPatternItem {
    std::string level = "warning";
    std::string regex;
    // Belongs with `window`: the defaults describe a single match within five minutes. Each
    // pattern has its own pair, so patterns of one file can differ.
    int threshold = 1;
    std::string window = "5m";

    friend bool operator==(const LogPatternItem&, const LogPatternItem&) = default;
};

struct LogFileItem {
    std::string path;
    std::vector<LogPatternItem> patterns;

    friend bool operator==(const LogFileItem&, const LogFileItem&) = default;
};

// Both fields are text, so an expected number or boolean is also written as a string here.
struct HttpExpectJson {
    std::string path;
    std::string equals;

    friend bool operator==(const HttpExpectJson&, const HttpExpectJson&) = default;
};

struct HttpCheckItem {
    std::string name;
    std::string url;
    std::string method = "GET";
    // Text with a unit, while max_response_ms is an integer in milliseconds: "5s" here corresponds
    // to 5000 there.
    std::string timeout = "5s";
    int expect_status = 200;
    int max_response_ms = 0;  // 0: no limit
    // Only one text can be expected, but reject_text is a list and can name several.
    std::string expect_text;
    std::vector<std::string> reject_text;
    HttpExpectJson expect_json;

    friend bool operator==(const HttpCheckItem&, const HttpCheckItem&) = default;
};

struct ContentChangeItem {
    std::string name;
    std::string url;
    std::string timeout = "5s";
    bool track_hash = true;
    bool alert_on_hash_change = true;
    // Off by default, unlike the two hash switches above it, so accepting a changed page as the
    // new baseline has to be asked for.
    bool baseline_auto_accept = false;
    std::string expect_text;
    std::vector<std::string> reject_text;

    friend bool operator==(const ContentChangeItem&, const ContentChangeItem&) = default;
};

struct BackupCheckItem {
    std::string name;
    // Because any value but "command" means the path check, a misspelt type falls back to `path`,
    // which is empty unless set, and does not run `command`.
    std::string type = "file";  // "command" runs `command`; anything else checks `path`
    std::string path;
    std::string command;
    std::string max_age = "24h";
    double min_size_mb = 0.0;

    friend bool operator==(const BackupCheckItem&, const BackupCheckItem&) = default;
};

// checks.cpu, checks.ram, checks.swap: usage percent thresholds.
struct UsageCheckConfig {
    bool enabled = true;
    std::string interval = "30s";
    // Both levels start at 0.0 here and are therefore off. The working numbers for cpu, ram and
    // swap come from ChecksConfig, so a UsageCheckConfig built elsewhere needs its own.
    ThresholdSetting warning;
    ThresholdSetting critical;

    friend bool operator==(const UsageCheckConfig&, const UsageCheckConfig&) = default;
};

// checks.load: load average per CPU core (the value sits in `usage_percent`).
struct LoadCheckConfig {
    bool enabled = true;
    std::string interval = "30s";
    // Filled by position as value, then duration. The value is a load per core, not a percentage:
    // 1.5 corresponds to a load average of 6.0 on four cores, and 3.0 to 12.0.
    ThresholdSetting warning{1.5, "5m"};
    ThresholdSetting critical{3.0, "2m"};

    friend bool operator==(const LoadCheckConfig&, const LoadCheckConfig&) = default;
};

// checks.disk and checks.inodes.
struct DiskCheckConfig {
    bool enabled = true;
    std::string interval = "1m";
    // Exactly one element, the default DiskPathThreshold for "/". Empty braces would instead give
    // a list with no path at all.
    std::vector<DiskPathThreshold> paths{DiskPathThreshold{}};

    friend bool operator==(const DiskCheckConfig&, const DiskCheckConfig&) = default;
};

struct DiskTrendCheckConfig {
    bool enabled = false;
    std::string interval = "6h";
    std::string min_history = "6h";
    // Days left, so a lower number is worse and the warning value is the larger one, the reverse
    // of the percent limits in DiskCheckConfig.
    double warning_days_left = 14.0;
    double critical_days_left = 3.0;
    // While this is empty, editing checks.disk.paths also changes what the trend covers. The lists
    // of inodes and disk_health are separate and do not follow it.
    std::vector<std::string> paths;  // empty: the paths of checks.disk.paths

    friend bool operator==(const DiskTrendCheckConfig&, const DiskTrendCheckConfig&) = default;
};

struct DiskIoCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    std::vector<std::string> devices;
    // Utilisation, read rate and write rate each have their own pair of limits, so tuning one
    // leaves the others as they are.
    double warning_util_percent = 80.0;
    double critical_util_percent = 95.0;
    double warning_read_mb_s = 100.0;
    double critical_read_mb_s = 300.0;
    double warning_write_mb_s = 100.0;
    double critical_write_mb_s = 300.0;

    friend bool operator==(const DiskIoCheckConfig&, const DiskIoCheckConfig&) = default;
};

struct NetworkCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    std::vector<std::string> interfaces;
    bool ignore_loopback = true;
    double warning_rx_mbps = 100.0;
    double critical_rx_mbps = 500.0;
    double warning_tx_mbps = 100.0;
    double critical_tx_mbps = 500.0;
    // A second switch inside the block: the totals below concern the quota over
    // traffic_quota_window, not the rates above. The default warning is 90 percent of the critical
    // total, 225 of 250, and does not follow if critical_total_gb changes.
    bool traffic_quota_enabled = false;
    std::string traffic_quota_window = "30d";
    double warning_total_gb = 225.0;
    double critical_total_gb = 250.0;

    friend bool operator==(const NetworkCheckConfig&, const NetworkCheckConfig&) = default;
};

struct UptimeCheckConfig {
    bool enabled = false;
    std::string interval = "5m";
    // A lower limit with a single level, so there is no critical counterpart. It is in plain
    // seconds and equals the default interval, 5m.
    int warning_min_seconds = 300;

    friend bool operator==(const UptimeCheckConfig&, const UptimeCheckConfig&) = default;
};

struct OpenFilesCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    double warning_percent = 80.0;
    double critical_percent = 95.0;

    friend bool operator==(const OpenFilesCheckConfig&, const OpenFilesCheckConfig&) = default;
};

struct TemperaturesCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    double warning_celsius = 75.0;
    double critical_celsius = 90.0;

    friend bool operator==(const TemperaturesCheckConfig&, const TemperaturesCheckConfig&) = default;
};

struct SystemdCheckConfig {
    bool enabled = false;
    std::string interval = "30s";
    std::vector<std::string> units;

    friend bool operator==(const SystemdCheckConfig&, const SystemdCheckConfig&) = default;
};

struct UbuntuHealthCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    // Separate from checks.systemd.units: a service added to one list is not added to the other.
    std::vector<std::string> important_services{"nginx", "postgresql", "docker", "redis-server",
                                                "kelvo-monitoring-agent"};
    // Restart counts only mean something together with restart_window: the defaults are 5 and 10
    // restarts in 10 minutes, so doubling the window without raising them halves the rate that
    // reaches them.
    int restart_warning_count = 5;
    int restart_critical_count = 10;
    std::string restart_window = "10m";
    int security_updates_warning_count = 5;
    int security_updates_critical_count = 25;
    bool fail2ban = true;

    friend bool operator==(const UbuntuHealthCheckConfig&, const UbuntuHealthCheckConfig&) = default;
};

struct DockerCheckConfig {
    bool enabled = false;
    std::string interval = "30s";
    bool detect_restart_loop = true;
    int restart_loop_threshold = 5;
    std::vector<DockerContainerItem> containers;

    friend bool operator==(const DockerCheckConfig&, const DockerCheckConfig&) = default;
};

// Overlaps DockerCheckConfig but shares nothing with it: each block has its own switch, container
// list and restart limits, so a change usually has to be considered in both.
struct ContainersHealthCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    bool docker = true;
    std::vector<std::string> important_containers;
    int restart_warning_count = 5;
    int restart_critical_count = 10;
    double cpu_warning_percent = 85.0;
    double cpu_critical_percent = 95.0;
    double ram_warning_percent = 85.0;
    double ram_critical_percent = 95.0;

    friend bool operator==(const ContainersHealthCheckConfig&, const ContainersHealthCheckConfig&) = default;
};

struct ProcessesCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    std::vector<ProcessCheckItem> items;

    friend bool operator==(const ProcessesCheckConfig&, const ProcessesCheckConfig&) = default;
};

struct SslCheckConfig {
    bool enabled = false;
    std::string interval = "6h";
    std::vector<SslCheckItem> items;

    friend bool operator==(const SslCheckConfig&, const SslCheckConfig&) = default;
};

struct DnsCheckConfig {
    bool enabled = false;
    std::string interval = "10m";
    std::vector<DnsCheckItem> items;

    friend bool operator==(const DnsCheckConfig&, const DnsCheckConfig&) = default;
};

struct DomainsCheckConfig {
    bool enabled = false;
    std::string interval = "24h";
    bool use_rdap = true;
    // A count of attempts, not a time. At the default interval of 24h, three runs span two days
    // from the first to the last.
    int soft_fail_attempts = 3;
    std::vector<DomainCheckItem> items;

    friend bool operator==(const DomainsCheckConfig&, const DomainsCheckConfig&) = default;
};

struct OsUpdatesCheckConfig {
    bool enabled = false;
    std::string interval = "12h";
    bool security_updates_warning = true;
    bool reboot_required_critical = false;

    friend bool operator==(const OsUpdatesCheckConfig&, const OsUpdatesCheckConfig&) = default;
};

struct LogsCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    std::vector<LogFileItem> files;

    friend bool operator==(const LogsCheckConfig&, const LogsCheckConfig&) = default;
};

// A separate block from LogsCheckConfig, which works from listed files and patterns; this one has
// overall error counts, ratios and journal sizes in its place.
struct LogsHealthCheckConfig {
    bool enabled = false;
    std::string interval = "5m";
    std::string window = "10m";
    int warning_error_count = 50;
    int critical_error_count = 250;
    double warning_ratio = 5.0;
    double critical_ratio = 15.0;
    std::uint64_t journald_warning_bytes = 1073741824ULL;
    // 5 GiB, which needs the 64-bit type: cut to 32 bits it would become 1073741824, exactly the
    // warning value, and the two levels would coincide.
    std::uint64_t journald_critical_bytes = 5368709120ULL;

    friend bool operator==(const LogsHealthCheckConfig&, const LogsHealthCheckConfig&) = default;
};

// checks.disk_health.io_probe: the timed write probe.
struct DiskIoProbeConfig {
    bool enabled = false;
    std::string interval = "15m";
    std::filesystem::path test_file_dir = "/var/lib/kelvo/monitoring-agent/probe";
    // In megabytes, while the limits below are milliseconds for the timed write, so a larger test
    // size calls for a fresh look at both limits.
    int max_test_size_mb = 8;
    double warning_ms = 200.0;
    double critical_ms = 1000.0;

    friend bool operator==(const DiskIoProbeConfig&, const DiskIoProbeConfig&) = default;
};

// Carries its own limits for space, inodes and temperature, independent of checks.disk,
// checks.inodes and checks.temperatures. The temperature pair here is 60 and 70, against 75 and 90
// there.
struct DiskHealthCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    bool auto_mounts = true;
    bool smart = true;
    bool inode = true;
    bool temperatures = true;
    // One value for the whole block, above the per-path critical default of 90. Raising a path's
    // critical_percent past 95 would put it above this level.
    double emergency_percent = 95.0;
    double inode_warning_percent = 80.0;
    double inode_critical_percent = 90.0;
    double temperature_warning_celsius = 60.0;
    double temperature_critical_celsius = 70.0;
    // Each inner brace is path, warning, critical, in the field order of DiskPathThreshold;
    // swapping its two doubles would compile and silently reverse the levels.
    std::vector<DiskPathThreshold> paths{{"/", 80.0, 90.0},
                                         {"/var", 80.0, 90.0},
                                         {"/home", 80.0, 90.0},
                                         {"/opt", 80.0, 90.0}};
    DiskIoProbeConfig io_probe;

    friend bool operator==(const DiskHealthCheckConfig&, const DiskHealthCheckConfig&) = default;
};

struct HttpCheckConfig {
    bool enabled = false;
    std::string interval = "1m";
    std::vector<HttpCheckItem> items;

    friend bool operator==(const HttpCheckConfig&, const HttpCheckConfig&) = default;
};

struct ContentChangeCheckConfig {
    bool enabled = false;
    std::string interval = "5m";
    std::vector<ContentChangeItem> items;

    friend bool operator==(const ContentChangeCheckConfig&, const ContentChangeCheckConfig&) = default;
};

struct BackupsCheckConfig {
    bool enabled = false;
    std::string interval = "10m";
    std::vector<BackupCheckItem> items;

    friend bool operator==(const BackupsCheckConfig&, const BackupsCheckConfig&) = default;
};

struct TestIncidentCheckConfig {
    // Keep this false by default: the mode and level defaults describe a permanent critical
    // failure, so the switch alone is enough to start one.
    bool enabled = false;
    std::string interval = "10s";
    std::string mode = "always_fail";  // always_ok, always_fail, flap, fail_then_recover
    std::string level = "critical";

    friend bool operator==(const TestIncidentCheckConfig&, const TestIncidentCheckConfig&) = default;
};

// Every check block, in the order in which the loader reads them.
struct ChecksConfig {
    // All four fields are given by position, so the member defaults of UsageCheckConfig do not
    // reach cpu, ram or swap; change these lines to change their defaults. For cpu this means 80
    // percent held for 5 minutes, then 95 percent held for 2. Swapping the two inner braces would
    // still compile.
    UsageCheckConfig cpu{true, "30s", {80.0, "5m"}, {95.0, "2m"}};
    UsageCheckConfig ram{true, "30s", {85.0, "5m"}, {95.0, "2m"}};
    UsageCheckConfig swap{true, "1m", {50.0, "5m"}, {80.0, "2m"}};
    LoadCheckConfig load;
    DiskCheckConfig disk{true, "1m", {DiskPathThreshold{}}};
    // Same type as `disk` but its own copy of the path list, and a 5m interval in place of the
    // type's 1m.
    DiskCheckConfig inodes{true, "5m", {DiskPathThreshold{}}};
    DiskTrendCheckConfig disk_trend;
    DiskIoCheckConfig disk_io;
    NetworkCheckConfig network;
    UptimeCheckConfig uptime;
    OpenFilesCheckConfig open_files;
    TemperaturesCheckConfig temperatures;
    SystemdCheckConfig systemd;
    UbuntuHealthCheckConfig ubuntu_health;
    DockerCheckConfig docker;
    ContainersHealthCheckConfig containers_health;
    ProcessesCheckConfig processes;
    SslCheckConfig ssl;
    DnsCheckConfig dns;
    DomainsCheckConfig domains;
    OsUpdatesCheckConfig os_updates;
    LogsCheckConfig logs;
    LogsHealthCheckConfig logs_health;
    DiskHealthCheckConfig disk_health;
    HttpCheckConfig http;
    ContentChangeCheckConfig content_change;
    BackupsCheckConfig backups;
    TestIncidentCheckConfig test_incident;

    // Comparing whole blocks includes disabled ones, so a changed limit in a check that is off
    // still makes two configurations unequal.
    friend bool operator==(const ChecksConfig&, const ChecksConfig&) = default;
};

}  // namespace kelvo_monitoring
