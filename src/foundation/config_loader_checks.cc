// Reading the `checks` section of config.yaml.
#include "foundation/config_loader.h"

namespace kelvo_monitoring {
namespace {

// Shared opening of the check blocks. Block may be any type with a bool enabled and a text
// interval, so the config types need no common base. Values already held are the fallbacks, so a
// block that gives neither key keeps both. The interval is stored as text, without being parsed.
template <typename Block>
void readSwitchAndInterval(const YAML::Node& node, Block& block) {
    block.enabled = yamlBoolField(node, "enabled", block.enabled);
    block.interval = yamlStringField(node, "interval", block.interval);
}

// Calls `readItem` for each element of a sequence value of `key` (nothing when absent or not a
// sequence).
template <typename Item, typename ReadItem>
std::vector<Item> readItems(const YAML::Node& node, const char* key, ReadItem readItem) {
    std::vector<Item> items;
    const YAML::Node list = yamlChild(node, key);
    // An absent key and a value of the wrong kind both give an empty vector. Callers that assign
    // the result directly therefore replace the default list even when the block has no such key.
    // An exception from readItem passes through, so one bad element ends the whole load.
    if (list.IsDefined() && list.IsSequence()) {
        for (const YAML::Node& element : list) {
            items.push_back(readItem(element));
        }
    }
    return items;
}

// Shows the pattern of the item readers below: the fallback is a default-constructed item, so
// missing keys take the defaults of the type and not those of the previous item or of the replaced
// list. An item giving only a path gets the type's own two percentages.
DiskPathThreshold readDiskPath(const YAML::Node& item) {
    // Being const, this object needs a type whose plain members have initial values or which has
    // its own constructor. Adding an int without an initial value to such an item type would stop
    // these functions from compiling.
    const DiskPathThreshold fallback;
    DiskPathThreshold path;
    path.path = yamlStringField(item, "path", fallback.path);
    path.warning_percent = yamlDoubleField(item, "warning_percent", fallback.warning_percent);
    path.critical_percent = yamlDoubleField(item, "critical_percent", fallback.critical_percent);
    return path;
}

// An item must be a map even when only the name matters. A bare name in the list is a scalar, and
// looking up a key in it throws.
DockerContainerItem readDockerContainer(const YAML::Node& item) {
    const DockerContainerItem fallback;
    DockerContainerItem container;
    container.name = yamlStringField(item, "name", fallback.name);
    container.required_status = yamlStringField(item, "required_status", fallback.required_status);
    return container;
}

ProcessCheckItem readProcess(const YAML::Node& item) {
    const ProcessCheckItem fallback;
    ProcessCheckItem process;
    process.name = yamlStringField(item, "name", fallback.name);
    process.match = yamlStringField(item, "match", fallback.match);
    // The two counts are read independently, and this function does not compare them. An item that
    // gives only min_count keeps the type's default max_count, so changing that default affects
    // existing documents.
    process.min_count = yamlIntField(item, "min_count", fallback.min_count);
    process.max_count = yamlIntField(item, "max_count", fallback.max_count);
    return process;
}

SslCheckItem readSsl(const YAML::Node& item) {
    const SslCheckItem fallback;
    SslCheckItem ssl;
    ssl.host = yamlStringField(item, "host", fallback.host);
    // The port is taken as a plain 32-bit integer, so text that is not a number throws here, while
    // a number outside the port range is passed on unchanged.
    ssl.port = yamlIntField(item, "port", fallback.port);
    ssl.warning_days = yamlIntField(item, "warning_days", fallback.warning_days);
    ssl.critical_days = yamlIntField(item, "critical_days", fallback.critical_days);
    ssl.track_fingerprint = yamlBoolField(item, "track_fingerprint", fallback.track_fingerprint);
    return ssl;
}

DnsCheckItem readDns(const YAML::Node& item) {
    const DnsCheckItem fallback;
    DnsCheckItem dns;
    dns.name = yamlStringField(item, "name", fallback.name);
    dns.domain = yamlStringField(item, "domain", fallback.domain);
    dns.type = yamlStringField(item, "type", fallback.type);
    // The list has no fallback and is empty unless the document gives a sequence. A single value
    // written without list syntax is not a sequence, so it also gives an empty list and not a list
    // of one.
    dns.expected = yamlStringList(yamlChild(item, "expected"));
    dns.alert_on_change = yamlBoolField(item, "alert_on_change", fallback.alert_on_change);
    return dns;
}

DomainCheckItem readDomain(const YAML::Node& item) {
    const DomainCheckItem fallback;
    DomainCheckItem domain;
    domain.domain = yamlStringField(item, "domain", fallback.domain);
    // The day limits belong to the single item. The domains block has no common limits that these
    // would fall back on, so an item without them uses the type's defaults.
    domain.warning_days = yamlIntField(item, "warning_days", fallback.warning_days);
    domain.critical_days = yamlIntField(item, "critical_days", fallback.critical_days);
    return domain;
}

LogPatternItem readLogPattern(const YAML::Node& item) {
    const LogPatternItem fallback;
    LogPatternItem pattern;
    pattern.level = yamlStringField(item, "level", fallback.level);
    // The expression is stored as text and is not compiled here, so a malformed one does not fail
    // the load. Backslashes depend on YAML quoting: plain and single-quoted text keeps them, while
    // double quotes treat them as escapes.
    pattern.regex = yamlStringField(item, "regex", fallback.regex);
    pattern.threshold = yamlIntField(item, "threshold", fallback.threshold);
    pattern.window = yamlStringField(item, "window", fallback.window);
    return pattern;
}

LogFileItem readLogFile(const YAML::Node& item) {
    LogFileItem file;
    file.path = yamlStringField(item, "path", "");
    // Lists nest here: each file carries its own patterns, read by the same helper. A file without
    // a patterns key is still added to the list, with no patterns. The keys at both levels are
    // traced, so a misspelt one is reported with both indexes, as in files[0].patterns[1].
    file.patterns = readItems<LogPatternItem>(item, "patterns", readLogPattern);
    return file;
}

HttpCheckItem readHttp(const YAML::Node& item) {
    const HttpCheckItem fallback;
    HttpCheckItem http;
    http.name = yamlStringField(item, "name", fallback.name);
    http.url = yamlStringField(item, "url", fallback.url);
    http.method = yamlStringField(item, "method", fallback.method);
    // The timeout stays text, and the type's default is passed as the fallback. That fallback is
    // also what configWarnings uses to decide whether the setting is a duration, so changing the
    // form of the default changes whether it is checked.
    http.timeout = yamlStringField(item, "timeout", fallback.timeout);
    http.expect_status = yamlIntField(item, "expect_status", fallback.expect_status);
    http.max_response_ms = yamlIntField(item, "max_response_ms", fallback.max_response_ms);
    http.expect_text = yamlStringField(item, "expect_text", fallback.expect_text);
    http.reject_text = yamlStringList(yamlChild(item, "reject_text"));
    const YAML::Node expectJson = yamlChild(item, "expect_json");
    // The block is optional, and without it the members keep the values they were constructed
    // with. If it is present, a missing path or equals becomes empty text.
    if (expectJson.IsDefined()) {
        http.expect_json.path = yamlStringField(expectJson, "path", "");
        // The expected value is compared as text later on at most, since its YAML type is lost
        // here: an unquoted 3 is stored as "3" and an unquoted true as "true".
        http.expect_json.equals = yamlStringField(expectJson, "equals", "");
    }
    return http;
}

// Differs from readHttp in having no method, status or time limit in milliseconds; its switches
// concern the hash and the baseline. The text rules are read in the same way, so reject_text is
// again empty unless it is a sequence.
ContentChangeItem readContentChange(const YAML::Node& item) {
    const ContentChangeItem fallback;
    ContentChangeItem content;
    content.name = yamlStringField(item, "name", fallback.name);
    content.url = yamlStringField(item, "url", fallback.url);
    content.timeout = yamlStringField(item, "timeout", fallback.timeout);
    content.track_hash = yamlBoolField(item, "track_hash", fallback.track_hash);
    content.alert_on_hash_change =
        yamlBoolField(item, "alert_on_hash_change", fallback.alert_on_hash_change);
    content.baseline_auto_accept =
        yamlBoolField(item, "baseline_auto_accept", fallback.baseline_auto_accept);
    content.expect_text = yamlStringField(item, "expect_text", fallback.expect_text);
    content.reject_text = yamlStringList(yamlChild(item, "reject_text"));
    return content;
}

// type, path and command are read independently, and no combination is rejected here. An item that
// sets both path and command keeps both.
BackupCheckItem readBackup(const YAML::Node& item) {
    const BackupCheckItem fallback;
    BackupCheckItem backup;
    backup.name = yamlStringField(item, "name", fallback.name);
    backup.type = yamlStringField(item, "type", fallback.type);
    backup.path = yamlStringField(item, "path", fallback.path);
    backup.command = yamlStringField(item, "command", fallback.command);
    backup.max_age = yamlStringField(item, "max_age", fallback.max_age);
    // Read as a double, so a fraction such as 0.5 is accepted; an integer field would throw on it.
    backup.min_size_mb = yamlDoubleField(item, "min_size_mb", fallback.min_size_mb);
    return backup;
}

// Serves cpu, ram and swap. The current threshold goes in as the fallback and the result is
// assigned back, so a block that sets only warning leaves critical alone, and a warning with only
// a duration keeps its percentage.
void readUsageBlock(const YAML::Node& node, UsageCheckConfig& block) {
    readSwitchAndInterval(node, block);
    block.warning = readUsageThreshold(yamlChild(node, "warning"), block.warning);
    block.critical = readUsageThreshold(yamlChild(node, "critical"), block.critical);
}

// Serves both disk and inodes. The path list is assigned without a presence test, so a block that
// only changes the interval also empties the list, unlike the string lists, which are kept when
// their key is missing.
void readDiskBlock(const YAML::Node& node, DiskCheckConfig& block) {
    readSwitchAndInterval(node, block);
    block.paths = readItems<DiskPathThreshold>(node, "paths", readDiskPath);
}

// Accepts flat keys and nested blocks for the same four values. The flat ones are read first and
// become the fallback for the nested ones, so the nested form wins, and reversing the order would
// reverse that.
void readLoad(const YAML::Node& node, LoadCheckConfig& load) {
    readSwitchAndInterval(node, load);
    // The per-core limit is kept in the member named usage_percent, since ThresholdSetting is
    // shared with the usage checks. For load it is a number per core, not a percentage.
    load.warning.usage_percent = yamlDoubleField(node, "warning_per_core", load.warning.usage_percent);
    load.critical.usage_percent =
        yamlDoubleField(node, "critical_per_core", load.critical.usage_percent);
    load.warning.duration = yamlStringField(node, "warning_duration", load.warning.duration);
    load.critical.duration = yamlStringField(node, "critical_duration", load.critical.duration);
    // With warning_per_core 1.5 and a warning block holding per_core 2.0, the limit ends at 2.0.
    // If that block holds only a duration, the limit stays 1.5 and just the duration changes.
    load.warning = readLoadThreshold(yamlChild(node, "warning"), load.warning);
    load.critical = readLoadThreshold(yamlChild(node, "critical"), load.critical);
}

void readDiskTrend(const YAML::Node& node, DiskTrendCheckConfig& trend) {
    readSwitchAndInterval(node, trend);
    trend.min_history = yamlStringField(node, "min_history", trend.min_history);
    // The days left are doubles, so part of a day can be given: 0.5 stands for twelve hours.
    trend.warning_days_left = yamlDoubleField(node, "warning_days_left", trend.warning_days_left);
    trend.critical_days_left = yamlDoubleField(node, "critical_days_left", trend.critical_days_left);
    // These paths are plain texts, not maps with their own limits as in the disk block, and a
    // missing key keeps the list already held.
    yamlReplaceStringList(node, "paths", trend.paths);
}

void readDiskIo(const YAML::Node& node, DiskIoCheckConfig& io) {
    readSwitchAndInterval(node, io);
    // A missing key keeps the current devices, and an empty list clears them. What an empty list
    // means is up to the code that uses the configuration.
    yamlReplaceStringList(node, "devices", io.devices);
    io.warning_util_percent = yamlDoubleField(node, "warning_util_percent", io.warning_util_percent);
    io.critical_util_percent =
        yamlDoubleField(node, "critical_util_percent", io.critical_util_percent);
    io.warning_read_mb_s = yamlDoubleField(node, "warning_read_mb_s", io.warning_read_mb_s);
    io.critical_read_mb_s = yamlDoubleField(node, "critical_read_mb_s", io.critical_read_mb_s);
    io.warning_write_mb_s = yamlDoubleField(node, "warning_write_mb_s", io.warning_write_mb_s);
    io.critical_write_mb_s = yamlDoubleField(node, "critical_write_mb_s", io.critical_write_mb_s);
}

void readNetwork(const YAML::Node& node, NetworkCheckConfig& network) {
    readSwitchAndInterval(node, network);
    // The interface list and ignore_loopback are stored side by side. Nothing here removes a
    // loopback name from the list, so the switch has to be applied where the interfaces are used.
    yamlReplaceStringList(node, "interfaces", network.interfaces);
    network.ignore_loopback = yamlBoolField(node, "ignore_loopback", network.ignore_loopback);
    network.warning_rx_mbps = yamlDoubleField(node, "warning_rx_mbps", network.warning_rx_mbps);
    network.critical_rx_mbps = yamlDoubleField(node, "critical_rx_mbps", network.critical_rx_mbps);
    network.warning_tx_mbps = yamlDoubleField(node, "warning_tx_mbps", network.warning_tx_mbps);
    network.critical_tx_mbps = yamlDoubleField(node, "critical_tx_mbps", network.critical_tx_mbps);
    // The quota has its own switch and window, separate from the block's enabled and interval.
    // Totals given while the switch is off are still read and stored, and a mistyped one still
    // ends the load.
    network.traffic_quota_enabled =
        yamlBoolField(node, "traffic_quota_enabled", network.traffic_quota_enabled);
    network.traffic_quota_window =
        yamlStringField(node, "traffic_quota_window", network.traffic_quota_window);
    network.warning_total_gb = yamlDoubleField(node, "warning_total_gb", network.warning_total_gb);
    network.critical_total_gb = yamlDoubleField(node, "critical_total_gb", network.critical_total_gb);
}

// Besides the shared pair, this block has one list and several counts. The list follows the
// keep-if-absent rule, so a document may change a count without repeating the services.
void readUbuntuHealth(const YAML::Node& node, UbuntuHealthCheckConfig& ubuntu) {
    readSwitchAndInterval(node, ubuntu);
    yamlReplaceStringList(node, "important_services", ubuntu.important_services);
    ubuntu.restart_warning_count =
        yamlIntField(node, "restart_warning_count", ubuntu.restart_warning_count);
    ubuntu.restart_critical_count =
        yamlIntField(node, "restart_critical_count", ubuntu.restart_critical_count);
    // The window goes with the two restart counts above but is a separate key, so changing a count
    // alone leaves the earlier window in force.
    ubuntu.restart_window = yamlStringField(node, "restart_window", ubuntu.restart_window);
    ubuntu.security_updates_warning_count =
        yamlIntField(node, "security_updates_warning_count", ubuntu.security_updates_warning_count);
    ubuntu.security_updates_critical_count = yamlIntField(
        node, "security_updates_critical_count", ubuntu.security_updates_critical_count);
    ubuntu.fail2ban = yamlBoolField(node, "fail2ban", ubuntu.fail2ban);
}

void readContainersHealth(const YAML::Node& node, ContainersHealthCheckConfig& health) {
    readSwitchAndInterval(node, health);
    // This is a switch inside the containers_health block and is unrelated to the top-level docker
    // check, which is read from its own key into another struct.
    health.docker = yamlBoolField(node, "docker", health.docker);
    yamlReplaceStringList(node, "important_containers", health.important_containers);
    health.restart_warning_count =
        yamlIntField(node, "restart_warning_count", health.restart_warning_count);
    health.restart_critical_count =
        yamlIntField(node, "restart_critical_count", health.restart_critical_count);
    health.cpu_warning_percent = yamlDoubleField(node, "cpu_warning_percent", health.cpu_warning_percent);
    health.cpu_critical_percent =
        yamlDoubleField(node, "cpu_critical_percent", health.cpu_critical_percent);
    health.ram_warning_percent = yamlDoubleField(node, "ram_warning_percent", health.ram_warning_percent);
    health.ram_critical_percent =
        yamlDoubleField(node, "ram_critical_percent", health.ram_critical_percent);
}

void readLogsHealth(const YAML::Node& node, LogsHealthCheckConfig& health) {
    readSwitchAndInterval(node, health);
    health.window = yamlStringField(node, "window", health.window);
    health.warning_error_count = yamlIntField(node, "warning_error_count", health.warning_error_count);
    health.critical_error_count =
        yamlIntField(node, "critical_error_count", health.critical_error_count);
    // The ratios are doubles, while the error counts above are integers, so 2.5 is valid here and
    // would throw for a count.
    health.warning_ratio = yamlDoubleField(node, "warning_ratio", health.warning_ratio);
    health.critical_ratio = yamlDoubleField(node, "critical_ratio", health.critical_ratio);
    // Byte limits use the 64-bit reader. A limit of 4 GiB, 4294967296, is beyond the 32-bit reader
    // and would end the load there.
    health.journald_warning_bytes =
        yamlUint64Field(node, "journald_warning_bytes", health.journald_warning_bytes);
    health.journald_critical_bytes =
        yamlUint64Field(node, "journald_critical_bytes", health.journald_critical_bytes);
}

void readDiskHealth(const YAML::Node& node, DiskHealthCheckConfig& health) {
    readSwitchAndInterval(node, health);
    health.auto_mounts = yamlBoolField(node, "auto_mounts", health.auto_mounts);
    health.smart = yamlBoolField(node, "smart", health.smart);
    health.inode = yamlBoolField(node, "inode", health.inode);
    health.temperatures = yamlBoolField(node, "temperatures", health.temperatures);
    health.emergency_percent = yamlDoubleField(node, "emergency_percent", health.emergency_percent);
    health.inode_warning_percent =
        yamlDoubleField(node, "inode_warning_percent", health.inode_warning_percent);
    health.inode_critical_percent =
        yamlDoubleField(node, "inode_critical_percent", health.inode_critical_percent);
    health.temperature_warning_celsius =
        yamlDoubleField(node, "temperature_warning_celsius", health.temperature_warning_celsius);
    health.temperature_critical_celsius =
        yamlDoubleField(node, "temperature_critical_celsius", health.temperature_critical_celsius);
    const YAML::Node paths = yamlChild(node, "paths");
    // The test keeps the current paths unless the document really gives a sequence; a missing key
    // or a scalar changes nothing. Assigning the result of readItems directly, as readDiskBlock
    // does, would empty the list in those cases. An empty sequence still clears it.
    if (paths.IsDefined() && paths.IsSequence()) {
        // Looks up the same key again, because readItems takes the parent node. When tracing is on
        // this records the node twice, which does no harm, as the first match is enough.
        health.paths = readItems<DiskPathThreshold>(node, "paths", readDiskPath);
    }
    const YAML::Node probeNode = yamlChild(node, "io_probe");
    if (probeNode.IsDefined()) {
        // The probe has its own enabled and interval, apart from those of the surrounding block.
        // They are written out here because test_file_dir and the limits follow in the same nested
        // block; a partial block keeps the remaining values.
        DiskIoProbeConfig& probe = health.io_probe;
        probe.enabled = yamlBoolField(probeNode, "enabled", probe.enabled);
        probe.interval = yamlStringField(probeNode, "interval", probe.interval);
        // The path is converted to text for the fallback and back on assignment. The directory is
        // neither created nor tested for existence here.
        probe.test_file_dir = yamlStringField(probeNode, "test_file_dir", probe.test_file_dir.string());
        probe.max_test_size_mb = yamlIntField(probeNode, "max_test_size_mb", probe.max_test_size_mb);
        probe.warning_ms = yamlDoubleField(probeNode, "warning_ms", probe.warning_ms);
        probe.critical_ms = yamlDoubleField(probeNode, "critical_ms", probe.critical_ms);
    }
}

}  // namespace

ThresholdSetting readUsageThreshold(const YAML::Node& node, const ThresholdSetting& fallback) {
    if (!node.IsDefined()) {
        return fallback;
    }
    // Starts from a new object and not from a copy of the fallback, so both members must be filled
    // below. A member added to ThresholdSetting would lose its fallback value here and in
    // readLoadThreshold until a line is added for it.
    ThresholdSetting threshold;
    threshold.usage_percent = yamlDoubleField(node, "usage_percent", fallback.usage_percent);
    threshold.duration = yamlStringField(node, "duration", fallback.duration);
    return threshold;
}

ThresholdSetting readLoadThreshold(const YAML::Node& node, const ThresholdSetting& fallback) {
    if (!node.IsDefined()) {
        return fallback;
    }
    ThresholdSetting threshold;
    threshold.usage_percent = yamlDoubleField(node, "usage_percent", fallback.usage_percent);
    // The fallback is the value just read, not the original one. With usage_percent 0.8 and
    // per_core 1.2 the result is 1.2; with usage_percent alone it is 0.8; with neither it is the
    // caller's fallback.
    threshold.usage_percent = yamlDoubleField(node, "per_core", threshold.usage_percent);
    threshold.duration = yamlStringField(node, "duration", fallback.duration);
    return threshold;
}

// Hands each block to its reader when its key exists; an absent block leaves that check exactly as
// the defaults set it. The blocks write to separate members of checks, so their order does not
// matter, unlike that of the top-level sections. A new check needs a lookup here, or
// configWarnings reports its key as unknown.
void readChecksSection(const YAML::Node& node, ChecksConfig& checks) {
    if (const YAML::Node block = yamlChild(node, "cpu"); block.IsDefined()) {
        readUsageBlock(block, checks.cpu);
    }
    if (const YAML::Node block = yamlChild(node, "ram"); block.IsDefined()) {
        readUsageBlock(block, checks.ram);
    }
    if (const YAML::Node block = yamlChild(node, "swap"); block.IsDefined()) {
        readUsageBlock(block, checks.swap);
    }
    if (const YAML::Node block = yamlChild(node, "load"); block.IsDefined()) {
        readLoad(block, checks.load);
    }
    // disk and inodes share a type and a reader but not a list: paths given under disk are not
    // taken over by inodes.
    if (const YAML::Node block = yamlChild(node, "disk"); block.IsDefined()) {
        readDiskBlock(block, checks.disk);
    }
    if (const YAML::Node block = yamlChild(node, "inodes"); block.IsDefined()) {
        readDiskBlock(block, checks.inodes);
    }
    if (const YAML::Node block = yamlChild(node, "disk_trend"); block.IsDefined()) {
        readDiskTrend(block, checks.disk_trend);
    }
    if (const YAML::Node block = yamlChild(node, "disk_io"); block.IsDefined()) {
        readDiskIo(block, checks.disk_io);
    }
    if (const YAML::Node block = yamlChild(node, "network"); block.IsDefined()) {
        readNetwork(block, checks.network);
    }
    if (const YAML::Node block = yamlChild(node, "uptime"); block.IsDefined()) {
        // Blocks with few settings are read in place. The shared helper must get the block and not
        // the parent node, or it would look for enabled and interval directly under checks.
        readSwitchAndInterval(block, checks.uptime);
        checks.uptime.warning_min_seconds =
            yamlIntField(block, "warning_min_seconds", checks.uptime.warning_min_seconds);
    }
    if (const YAML::Node block = yamlChild(node, "open_files"); block.IsDefined()) {
        OpenFilesCheckConfig& files = checks.open_files;
        readSwitchAndInterval(block, files);
        files.warning_percent = yamlDoubleField(block, "warning_percent", files.warning_percent);
        files.critical_percent = yamlDoubleField(block, "critical_percent", files.critical_percent);
    }
    if (const YAML::Node block = yamlChild(node, "temperatures"); block.IsDefined()) {
        TemperaturesCheckConfig& temperatures = checks.temperatures;
        readSwitchAndInterval(block, temperatures);
        temperatures.warning_celsius =
            yamlDoubleField(block, "warning_celsius", temperatures.warning_celsius);
        temperatures.critical_celsius =
            yamlDoubleField(block, "critical_celsius", temperatures.critical_celsius);
    }
    if (const YAML::Node block = yamlChild(node, "systemd"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.systemd);
        // A systemd block without units keeps the current ones, so enabled can be changed without
        // repeating the list.
        yamlReplaceStringList(block, "units", checks.systemd.units);
    }
    if (const YAML::Node block = yamlChild(node, "ubuntu_health"); block.IsDefined()) {
        readUbuntuHealth(block, checks.ubuntu_health);
    }
    if (const YAML::Node block = yamlChild(node, "docker"); block.IsDefined()) {
        DockerCheckConfig& docker = checks.docker;
        readSwitchAndInterval(block, docker);
        docker.detect_restart_loop =
            yamlBoolField(block, "detect_restart_loop", docker.detect_restart_loop);
        docker.restart_loop_threshold =
            yamlIntField(block, "restart_loop_threshold", docker.restart_loop_threshold);
        // Contrast with units above: this list is replaced on each read of the block, so a docker
        // block that sets only enabled or the restart threshold ends with no containers.
        docker.containers = readItems<DockerContainerItem>(block, "containers", readDockerContainer);
    }
    if (const YAML::Node block = yamlChild(node, "containers_health"); block.IsDefined()) {
        readContainersHealth(block, checks.containers_health);
    }
    if (const YAML::Node block = yamlChild(node, "processes"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.processes);
        // The same holds for the other blocks with items: the list in the document is the whole
        // list and is not merged with the defaults, and a block without the key has none.
        checks.processes.items = readItems<ProcessCheckItem>(block, "items", readProcess);
    }
    if (const YAML::Node block = yamlChild(node, "ssl"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.ssl);
        checks.ssl.items = readItems<SslCheckItem>(block, "items", readSsl);
    }
    if (const YAML::Node block = yamlChild(node, "dns"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.dns);
        checks.dns.items = readItems<DnsCheckItem>(block, "items", readDns);
    }
    if (const YAML::Node block = yamlChild(node, "domains"); block.IsDefined()) {
        DomainsCheckConfig& domains = checks.domains;
        readSwitchAndInterval(block, domains);
        domains.use_rdap = yamlBoolField(block, "use_rdap", domains.use_rdap);
        // An attempt count that applies to the whole block, while the day limits belong to the
        // single items read below.
        domains.soft_fail_attempts =
            yamlIntField(block, "soft_fail_attempts", domains.soft_fail_attempts);
        domains.items = readItems<DomainCheckItem>(block, "items", readDomain);
    }
    if (const YAML::Node block = yamlChild(node, "os_updates"); block.IsDefined()) {
        OsUpdatesCheckConfig& updates = checks.os_updates;
        readSwitchAndInterval(block, updates);
        // Despite their names these two are switches, not limits, so a number such as 5 fails the
        // bool conversion and throws.
        updates.security_updates_warning =
            yamlBoolField(block, "security_updates_warning", updates.security_updates_warning);
        updates.reboot_required_critical =
            yamlBoolField(block, "reboot_required_critical", updates.reboot_required_critical);
    }
    if (const YAML::Node block = yamlChild(node, "logs"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.logs);
        // The entries are kept in document order, and the same path may appear twice, each time
        // with its own patterns; nothing merges them.
        checks.logs.files = readItems<LogFileItem>(block, "files", readLogFile);
    }
    if (const YAML::Node block = yamlChild(node, "logs_health"); block.IsDefined()) {
        readLogsHealth(block, checks.logs_health);
    }
    if (const YAML::Node block = yamlChild(node, "disk_health"); block.IsDefined()) {
        readDiskHealth(block, checks.disk_health);
    }
    if (const YAML::Node block = yamlChild(node, "http"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.http);
        checks.http.items = readItems<HttpCheckItem>(block, "items", readHttp);
    }
    if (const YAML::Node block = yamlChild(node, "content_change"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.content_change);
        // Uses a separate item type and list from http, so the same address may be listed in both
        // blocks with different rules.
        checks.content_change.items =
            readItems<ContentChangeItem>(block, "items", readContentChange);
    }
    if (const YAML::Node block = yamlChild(node, "backups"); block.IsDefined()) {
        readSwitchAndInterval(block, checks.backups);
        checks.backups.items = readItems<BackupCheckItem>(block, "items", readBackup);
    }
    if (const YAML::Node block = yamlChild(node, "test_incident"); block.IsDefined()) {
        // mode and level are stored as given and are not compared with a set of known words here,
        // so an unfamiliar one gives neither an error nor a warning from the loader.
        TestIncidentCheckConfig& test = checks.test_incident;
        readSwitchAndInterval(block, test);
        test.mode = yamlStringField(block, "mode", test.mode);
        test.level = yamlStringField(block, "level", test.level);
    }
}

}  // namespace kelvo_monitoring
