/*
 * Fills the areas of a diagnostic bundle by running system commands and keeping their output in
 * files. Each public collector builds an Area, which makes the area's directory, and then hands
 * its commands to runCollector with a time limit in seconds and a byte cap. Plain commands go as
 * an argument list; those that need pipes, globs or fallbacks go through sh -c. The collectors
 * return nothing: what they did shows in the files and in the records of the shared BundleContext.
 * Container names, targets, disk paths and device names are checked or quoted before they become
 * part of a command.
 */
#include "diagnostics/area_collectors.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "diagnostics/bundle_redaction.h"
#include "diagnostics/collector_runner.h"
#include "foundation/command_runner.h"
#include "foundation/files.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

// Runs the commands of one area; `script` runs one text through sh -c.
class Area {
public:
    // The directory is made here, before the first command, so an area that ends up skipped still
    // has a place for its skipped.txt.
    Area(BundleContext& context, std::string name) : context_(context), name_(std::move(name)) {
        ensureDirectory(context_.bundle_dir / name_);
    }
    // `file` is relative to the area: "df.txt" in area "disk" is recorded as "disk/df.txt". The
    // arguments reach the program without a shell, so spaces and quotes in them need no escaping.
    void run(const std::string& file, const std::vector<std::string>& argv, int seconds, std::uint64_t cap) {
        runCollector(context_, name_, name_ + "/" + file, argv, seconds, cap);
    }
    // The text is interpreted by the shell, so a caller that inserts a path or name must pass it
    // through shellQuote first. The exit status is that of the last command in the text, which is
    // why many scripts end in "|| true": a missing tool then leaves an empty file and not a failed
    // collector.
    void script(const std::string& file, const std::string& text, int seconds, std::uint64_t cap) {
        run(file, {"sh", "-c", text}, seconds, cap);
    }
    void skip(const std::string& file, const std::string& reason) {
        skipCollector(context_, name_, name_ + "/" + file, reason);
    }
    // Whether the path exists. When the test itself fails (a parent that cannot be searched),
    // `file` records the failure and the answer is false, so the other paths still run.
    bool exists(const std::string& path, const std::string& file) {
        // The error_code overload does not throw. A path that is simply missing leaves ec clear,
        // so it returns false without any record; only a failed test goes on to the lines below.
        std::error_code ec;
        const bool found = fs::exists(path, ec);
        if (!ec) return found;
        const std::string message = "cannot test " + path + ": " + ec.message();
        // The message goes to the file the command would have written, and the record below names
        // that same file, so the failure can be found from either side.
        writeRedactedFile(context_, name_ + "/" + file, "collector failed: " + message + "\n");
        context_.collectors.push_back({{"collector", name_},
                                       {"file", name_ + "/" + file},
                                       {"status", "failed"},
                                       {"error", message},
                                       {"finished_at", nowIso8601()}});
        return false;
    }
    const DiagnosticsConfig& settings() const { return context_.config.diagnostics; }
    const DiagnosticRequest& request() const { return context_.request; }

private:
    BundleContext& context_;
    std::string name_;
};

constexpr std::uint64_t kKiB = 1024;
// What is kept of a listing that names what runs next (container names, SMART devices): a line
// cut at this cap is left out, so that no cut name is run.
constexpr std::uint64_t kListingCap = 256 * kKiB;

// Splits a listing into names, dropping blank lines and the white space around each one: "  web
// \r\n\ndb" gives "web" and "db". Spaces inside a line stay.
std::vector<std::string> trimmedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r\n\v\f");
        // Both positions are inclusive, hence the + 1: for " web " first is 1 and last is 3, which
        // keeps three characters.
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

}  // namespace

void collectSystem(BundleContext& context) {
    Area area(context, "system");
    area.run("date.txt", {"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"}, 5, 8 * kKiB);
    area.run("hostname.txt", {"hostnamectl"}, 10, 64 * kKiB);
    area.run("uname.txt", {"uname", "-a"}, 5, 8 * kKiB);
    area.run("os-release.txt", {"cat", "/etc/os-release"}, 5, 64 * kKiB);
    area.run("uptime.txt", {"uptime"}, 5, 8 * kKiB);
    area.run("loadavg.txt", {"cat", "/proc/loadavg"}, 5, 8 * kKiB);
    area.run("free.txt", {"free", "-h"}, 5, 64 * kKiB);
    area.run("lscpu.txt", {"lscpu"}, 10, 128 * kKiB);
    // Batch mode with one pass lets top run without a terminal and end by itself; head keeps the
    // summary and the first processes.
    area.script("top.txt", "top -b -n1 | head -80", 20, 256 * kKiB);
    area.script("ps-cpu.txt", "ps aux --sort=-%cpu | head -40", 20, 256 * kKiB);
    area.script("ps-mem.txt", "ps aux --sort=-%mem | head -40", 20, 256 * kKiB);
    area.run("systemd-failed.txt", {"systemctl", "--failed", "--no-pager", "--plain"}, 20, 256 * kKiB);
    // Tries two command names in turn, the second only when the first is missing or fails. With
    // neither present the file is empty and the command still succeeds.
    area.script("agent-version.txt",
                "kelvo-monitoring-agent --version 2>/dev/null || kelvo-monitor --version 2>/dev/null || true", 10,
                8 * kKiB);
}

void collectDisk(BundleContext& context) {
    Area area(context, "disk");
    area.run("df.txt", {"df", "-hT"}, 20, 256 * kKiB);
    area.run("df-inodes.txt", {"df", "-ih"}, 20, 256 * kKiB);
    area.run("lsblk.txt", {"lsblk", "-a", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,MODEL,SERIAL,STATE"}, 20,
             256 * kKiB);
    area.run("findmnt.txt", {"findmnt"}, 20, 256 * kKiB);
    // A kernel without software RAID has no mdstat file; the test and the final true turn that
    // into empty output instead of a failure.
    area.script("mdstat.txt", "test -r /proc/mdstat && cat /proc/mdstat || true", 10, 64 * kKiB);
    area.script("block-devices.txt",
                "for d in /sys/block/*; do echo \"## $d\"; cat \"$d/size\" \"$d/queue/rotational\" \"$d/stat\" "
                "2>/dev/null; done",
                20, 256 * kKiB);
    if (toolAvailable("docker")) area.run("docker-system-df.txt", {"docker", "system", "df", "-v"}, 30, 512 * kKiB);

    const DiagnosticsDiskConfig& disk = area.settings().disk;
    // The configured numbers are raised to a usable minimum before they enter the command: a depth
    // of 0 becomes 1, 3 entries become 10 and a limit of 2 seconds becomes 5.
    const std::string depth = std::to_string(std::max(1, disk.max_depth));
    const std::string entries = std::to_string(std::max(10, disk.max_entries));
    const int seconds = std::max(5, disk.timeout_sec);
    for (const std::string& path : disk.paths) {
        if (path.empty()) continue;
        // The label makes a path usable inside a file name. It is worked out before the existence
        // test because a failed test is recorded under the same du file that the measurement would
        // fill.
        const std::string label = fitFileLabel(safeNamePart(path, "root"));
        if (!area.exists(path, "du-" + label + ".txt")) continue;
        // The path comes from the configuration and lands in shell text twice below, so it is
        // quoted once here; without that a space would split it into two arguments.
        const std::string quoted = shellQuote(path);
        // -x keeps du on the file system of the path, so mounts below it are not counted. sort -h
        // is needed because the sizes carry unit suffixes: it puts 2G above 900M, which a plain
        // numeric sort would not.
        area.script("du-" + label + ".txt",
                    "du -xhd " + depth + " " + quoted + " 2>/dev/null | sort -hr | head -" + entries, seconds,
                    1024 * kKiB);
        // Here sizes are printed as plain byte counts, so sort -n is enough. -xdev again stays on
        // one file system, and the same entry limit applies as for du.
        area.script("large-files-" + label + ".txt",
                    "find " + quoted + " -xdev -type f -size +100M -printf '%s %p\\n' 2>/dev/null | sort -nr | head -" +
                        entries,
                    seconds, 1024 * kKiB);
    }
}

void collectSecurity(BundleContext& context) {
    Area area(context, "security");
    // The match _COMM=sshd selects by process name and not by unit, so it does not depend on what
    // the service is called. "-24 hours" is the default window given to journalWindowArgs.
    area.run("ssh-failed.txt", journalWindowArgs(area.request(), {"journalctl", "_COMM=sshd"}, "-24 hours"), 60,
             1024 * kKiB);
    area.script("auth-failures.txt",
                "grep -Ei 'failed|invalid|authentication failure|sudo|session opened' /var/log/auth.log 2>/dev/null | "
                "tail -500 || true",
                30, 1024 * kKiB);
    // Field 7 of a passwd line is the login shell. Accounts ending in nologin or false are left
    // out; "root:x:0:0:root:/root:/bin/bash" prints as "root:0:/bin/bash".
    area.script("users-shell.txt", "awk -F: '$7 !~ /(nologin|false)$/ {print $1\":\"$3\":\"$7}' /etc/passwd", 10,
                64 * kKiB);
    area.script("sudoers-groups.txt", "getent group sudo wheel admin 2>/dev/null || true", 10, 64 * kKiB);
    area.run("timers.txt", {"systemctl", "list-timers", "--all", "--no-pager"}, 20, 256 * kKiB);
    area.script("cron-list.txt", "ls -la /etc/cron* 2>/dev/null || true", 20, 256 * kKiB);
    area.script("fail2ban.txt", "fail2ban-client status 2>/dev/null || true", 20, 256 * kKiB);
    // Depth 3 is just enough for /home/<user>/.ssh/authorized_keys. ssh-keygen -l prints
    // fingerprints, so the keys themselves do not enter the bundle.
    area.script("authorized-keys-fingerprints.txt",
                "find /home /root -maxdepth 3 -path '*/.ssh/authorized_keys' -type f 2>/dev/null | while read f; do "
                "echo \"## $f\"; ssh-keygen -lf \"$f\" 2>/dev/null || true; done",
                30, 256 * kKiB);
    // netstat runs only when ss is missing or fails, so the file holds the output of one tool in
    // the normal case.
    area.script("listening-ports.txt", "ss -tulpen 2>/dev/null || netstat -tulpen 2>/dev/null || true", 20,
                512 * kKiB);
    // The shell and the grep carry the pattern in their own command lines and would match
    // themselves; "grep -v grep" removes those lines, along with any other process that has "grep"
    // in its command line.
    area.script("suspicious-processes.txt",
                "ps auxww | grep -Ei '(xmrig|kinsing|kdevtmpfsi|masscan|nmap|nc -|bash -i|/tmp/)' | grep -v grep || "
                "true",
                20, 256 * kKiB);
    area.script("apt-history.txt",
                "grep -Ei 'install|upgrade|remove|purge' /var/log/apt/history.log* 2>/dev/null | tail -300 || true", 20,
                256 * kKiB);
}

void collectHardware(BundleContext& context) {
    Area area(context, "hardware");
    area.script("os-kernel.txt", "uname -a; cat /etc/os-release 2>/dev/null || true", 10, 64 * kKiB);
    // The pipe binds tighter than "||", so head limits only the /proc/cpuinfo fallback; lscpu
    // output is kept whole up to the cap.
    area.script("cpu.txt", "lscpu 2>/dev/null || cat /proc/cpuinfo | head -120", 20, 256 * kKiB);
    area.script("memory.txt", "free -h; dmidecode -t memory 2>/dev/null | head -300 || true", 30, 512 * kKiB);
    area.script("lspci.txt", "lspci -nn 2>/dev/null || true", 20, 256 * kKiB);
    area.script("lsusb.txt", "lsusb 2>/dev/null || true", 20, 256 * kKiB);
    area.script("sensors.txt", "sensors 2>/dev/null || true", 20, 256 * kKiB);
    area.script("nvme-list.txt", "nvme list 2>/dev/null || true", 20, 256 * kKiB);
    area.script("smart-scan.txt", "smartctl --scan 2>/dev/null || true", 20, 256 * kKiB);
    if (toolAvailable("smartctl")) {
        // The scan above went to a file for the reader; this second one is kept in memory to learn
        // which devices to query. wholeOutputLines leaves out a last line cut at the cap, so a
        // shortened device name is not used.
        const CommandResult scan = runWithTimeout({"smartctl", "--scan"}, 20, kListingCap);
        std::istringstream lines{std::string(wholeOutputLines(scan))};
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string device;
            // A scan line such as "/dev/sda -d scsi # ..." carries the device first; the rest of
            // the line is not passed on.
            words >> device;
            // Empty lines and messages that are not device paths end here, which also covers a
            // scan that failed and printed only an error.
            if (device.size() < 5 || device.rfind("/dev/", 0) != 0) continue;
            // "--" ends the options, so the device is taken as an operand. Each device gets its
            // own file, named from its path.
            area.run("smart-" + fitFileLabel(safeNamePart(device, "device")) + ".txt", {"smartctl", "-H", "-A", "--", device}, 30,
                     512 * kKiB);
        }
    }
    area.script("dmidecode-summary.txt", "dmidecode -t system -t baseboard -t bios 2>/dev/null | head -300 || true",
                30, 512 * kKiB);
    area.script("ipmi.txt", "ipmitool sel list 2>/dev/null | tail -200 || true; ipmitool sdr 2>/dev/null || true", 30,
                512 * kKiB);
    // dmesg is filtered first and cut with tail afterwards, so the 300 lines kept are the newest
    // matching ones and not matches among the newest 300.
    area.script("dmesg-hardware-errors.txt",
                "dmesg 2>/dev/null | grep -Ei 'mce|edac|i/o error|nvme|ata|raid|smart|thermal|machine check|hardware "
                "error' | tail -300 || true",
                30, 512 * kKiB);
    area.script("sysfs-block.txt",
                "for d in /sys/block/*; do echo \"## $d\"; cat \"$d/device/model\" \"$d/device/vendor\" "
                "\"$d/queue/rotational\" \"$d/stat\" 2>/dev/null; done",
                20, 256 * kKiB);
}

void collectLogs(BundleContext& context) {
    Area area(context, "logs");
    const DiagnosticRequest& request = area.request();
    // This is the default window handed to journalWindowArgs together with the request. The three
    // journal commands below share it, so their files cover the same span.
    const std::string since = request.profile == "incident" ? "-2 hours" : "-30 minutes";
    area.run("journal-warnings.txt", journalWindowArgs(request, {"journalctl", "-p", "warning..alert"}, since), 60,
             1024 * kKiB);
    area.run("journal-errors.txt", journalWindowArgs(request, {"journalctl", "-p", "err"}, since), 60, 1024 * kKiB);
    area.run("agent-journal.txt", journalWindowArgs(request, {"journalctl", "-u", "kelvo-monitoring-agent"}, since),
             60, 1024 * kKiB);
    const DiagnosticsLogsConfig& logs = area.settings().logs;
    // "-b -1" selects the boot before the current one. That may have ended at any time, so this
    // command is bounded by 300 lines and not by the window used above.
    if (logs.include_previous_boot) {
        area.run("previous-boot-warnings.txt",
                 {"journalctl", "-b", "-1", "-p", "warning..alert", "-n", "300", "--no-pager"}, 60, 1024 * kKiB);
    }
    area.run("dmesg-warn-error.txt", {"dmesg", "--level=err,warn", "--ctime"}, 30, 1024 * kKiB);
    // At least 50 lines are asked for: a setting of 10 becomes "50", one of 500 stays "500".
    const std::string lines = std::to_string(std::max(50, logs.max_lines_per_file));
    for (const char* path : {"/var/log/syslog", "/var/log/auth.log", "/var/log/kern.log", "/var/log/nginx/error.log",
                             "/var/log/apache2/error.log"}) {
        // Different distributions and servers have different logs, so a missing one is passed over
        // silently. The name is built first because a failed existence test is recorded under it.
        const std::string file = "tail-" + fitFileLabel(safeNamePart(path, "log")) + ".txt";
        if (!area.exists(path, file)) continue;
        // The byte cap comes from the configuration here, so both the line count and the size
        // limit the file.
        area.run(file, {"tail", "-n", lines, path}, 30, logs.max_bytes_per_log);
    }
    area.script("supervisor.txt", "supervisorctl status 2>/dev/null || true", 20, 256 * kKiB);
    // At most 20 log files are shown with 120 lines each, so the output stays within 2400 log
    // lines plus one heading per file.
    area.script("laravel-logs.txt",
                "find /var/www /srv /app -path '*/storage/logs/*.log' -type f -maxdepth 6 2>/dev/null | head -20 | "
                "while read f; do echo \"## $f\"; tail -n 120 \"$f\"; done",
                60, 1024 * kKiB);
    area.script("mysql-processlist.txt",
                "mysqladmin processlist 2>/dev/null | head -120 || mariadb-admin processlist 2>/dev/null | head -120 || "
                "true",
                20, 256 * kKiB);
}

void collectDocker(BundleContext& context) {
    Area area(context, "docker");
    const DiagnosticsDockerConfig& docker = area.settings().docker;
    const std::string& requested = area.request().container;
    // The checks go from configuration to request to host, and the first that fails leaves a
    // single skipped.txt with its reason. No docker command has run by then.
    if (!docker.enabled) return area.skip("skipped.txt", "disabled by diagnostics.docker.enabled=false");
    if (!requested.empty() && !isValidContainerName(requested)) return area.skip("skipped.txt", "invalid container name");
    if (!toolAvailable("docker")) return area.skip("skipped.txt", "docker command is not installed");

    area.run("version.txt", {"docker", "version"}, 30, 256 * kKiB);
    area.run("info.txt", {"docker", "info"}, 30, 512 * kKiB);
    area.run("ps.txt", {"docker", "ps", "-a", "--no-trunc"}, 30, 512 * kKiB);
    area.run("ps-size.txt", {"docker", "ps", "-a", "--size"}, 30, 512 * kKiB);
    area.run("stats.txt", {"docker", "stats", "--no-stream"}, 30, 512 * kKiB);
    area.run("system-df.txt", {"docker", "system", "df", "-v"}, 30, 512 * kKiB);

    std::vector<std::string> names;
    const CommandResult listing = runWithTimeout({"docker", "ps", "-a", "--format", "{{.Names}}"}, 30, kListingCap);
    // When the listing fails the names stay empty, also for a requested container, and the loop
    // below does nothing; the general docker files above are kept.
    if (listing.exit_code == 0) {
        names = trimmedLines(wholeOutputLines(listing));
        // A requested container is tried whenever the listing worked, listed or not.
        if (!requested.empty()) names.assign(1, requested);
    }
    // Area made only the docker directory, while the files per container lie one level deeper.
    ensureDirectory(context.bundle_dir / "docker" / "containers");
    // Picks single fields so that the environment stays out of this file. The condition around
    // Health is needed because a container without a health check has no such member; it prints
    // "health=none".
    const std::string inspectTemplate =
        "name={{.Name}}\nimage={{.Config.Image}}\nstatus={{.State.Status}}\nhealth={{if .State.Health}}"
        "{{.State.Health.Status}}{{else}}none{{end}}\nrestarts={{.RestartCount}}\nstarted={{.State.StartedAt}}\n"
        "ports={{json .NetworkSettings.Ports}}\nmounts={{json .Mounts}}";
    // The full inspect output carries the container's environment; without an explicit "on" only
    // the size fields are collected.
    const bool withEnvironment = docker.include_env == "on";
    for (const std::string& name : names) {
        // A requested name passed this test above, but listed names arrive here unchecked. A
        // refused one is skipped without a record.
        if (!isValidContainerName(name)) continue;
        const std::string prefix = "containers/" + fitFileLabel(safeNamePart(name, "container"));
        area.run(prefix + "-inspect.txt", {"docker", "inspect", "--format", inspectTemplate, "--", name}, 30,
                 512 * kKiB);
        if (withEnvironment) {
            area.run(prefix + "-inspect-size.txt", {"docker", "inspect", "--size", "--", name}, 30, 512 * kKiB);
        } else {
            area.run(prefix + "-inspect-size.txt",
                     {"docker", "inspect", "--size", "--format",
                      "size_rw={{.SizeRw}}\nsize_root_fs={{.SizeRootFs}}", "--", name},
                     30, 512 * kKiB);
        }
        // The name is quoted because this command needs a shell. If inspect fails or the log
        // driver keeps no file, the path is empty, the test fails and the script still ends with
        // success.
        area.script(prefix + "-log-size.txt",
                    "path=$(docker inspect --format '{{.LogPath}}' -- " + shellQuote(name) +
                        " 2>/dev/null); test -n \"$path\" && ls -lh \"$path\" || true",
                    20, 64 * kKiB);
        area.run(prefix + "-top.txt", {"docker", "top", "--", name}, 30, 256 * kKiB);
        if (docker.include_logs) {
            // A tail setting of 0 or less becomes 1. The byte cap applies to each container
            // separately, so the total grows with the number of containers.
            area.run(prefix + "-logs.txt",
                     {"docker", "logs", "--tail", std::to_string(std::max(1, docker.logs_tail_lines)), "--", name}, 60,
                     docker.logs_max_bytes_per_container);
        }
    }
}

void collectNetwork(BundleContext& context) {
    Area area(context, "network");
    area.run("ip-addr.txt", {"ip", "addr", "show"}, 20, 256 * kKiB);
    area.run("ip-route.txt", {"ip", "route", "show", "table", "all"}, 20, 256 * kKiB);
    area.run("ss-listen.txt", {"ss", "-tulpn"}, 20, 512 * kKiB);
    area.run("ss-summary.txt", {"ss", "-s"}, 20, 64 * kKiB);
    area.run("resolv-conf.txt", {"cat", "/etc/resolv.conf"}, 10, 64 * kKiB);
    area.script("ufw.txt", "ufw status verbose 2>/dev/null || true", 20, 256 * kKiB);
    area.script("nft-head.txt", "nft list ruleset 2>/dev/null | head -400 || true", 30, 512 * kKiB);
    const std::string& target = area.request().target;
    if (!target.empty()) {
        // createDiagnosticBundle refuses such a target before any area runs; this check holds the
        // rule for any other caller. It returns from the collector, keeping the local network
        // files written above.
        if (!isValidNetworkTarget(target)) return area.skip("target-skipped.txt", "invalid target");
        const DiagnosticsNetworkConfig& network = area.settings().network;
        // curl gets its own limit and the runner a longer one, so that curl can give up by itself
        // and still print its timings. With a setting of 10 curl stops at 10 seconds and the
        // runner at 15; with 0 the limits are 1 and 5.
        const int curlSeconds = std::max(1, network.curl_timeout_sec);
        area.run("ping-target.txt", {"ping", "-c", "4", "-W", "3", "--", target}, 20, 64 * kKiB);
        // Certificate checks stay on: a failed check shows in the output.
        area.run("curl-target.txt",
                 {"curl", "-sS", "-o", "/dev/null", "-w",
                  "remote_ip=%{remote_ip}\nhttp_code=%{http_code}\ntime_connect=%{time_connect}\n"
                  "time_starttransfer=%{time_starttransfer}\ntime_total=%{time_total}\n",
                  "--max-time", std::to_string(curlSeconds), "--", target},
                 std::max(5, network.curl_timeout_sec + 5), 64 * kKiB);
        // The route tools need both the setting and the installed program; when either is lacking
        // no record is left.
        if (network.enable_tracepath && toolAvailable("tracepath")) {
            area.run("tracepath-target.txt", {"tracepath", "--", target}, 30, 64 * kKiB);
        }
        if (network.enable_mtr && toolAvailable("mtr")) {
            area.run("mtr-target.txt", {"mtr", "-rwzc", "10", "--", target}, 60, 128 * kKiB);
        }
    }
    if (toolAvailable("vnstat")) area.run("vnstat.txt", {"vnstat", "--oneline"}, 20, 64 * kKiB);
}

}  // namespace kelvo_monitoring
