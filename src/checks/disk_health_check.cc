/*
 * Rates the state of the disks in three stages and condenses them into one result. A map of target
 * paths is filled from the configuration and then from the mount table; the usage, SMART and write
 * probe stages follow in that order, each adding problem texts and levels to one shared Findings.
 * The highest level added becomes the result's severity and the texts its message, so stage order
 * is also message order. The parsing and judging functions work on plain text and exit codes,
 * apart from the code that runs commands or touches the disk.
 */
#include "checks/disk_health_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;

// The defaults serve mount points taken from the mount table, which have no thresholds of their
// own. A threshold of 0 or less switches that level off.
struct PathThresholds {
    double warning = 80.0;
    double critical = 90.0;
};

// The figures behind the labels.
struct PathFigures {
    // Counts the paths whose space could be read, not the paths asked for.
    int measured = 0;
    double worstPercent = 0.0;
    std::string worstPath;
    double worstInodePercent = 0.0;
};

// What one run found: problem texts in the order found and the worst level.
struct Findings {
    std::vector<std::string> problems;
    int level = 0;

    // The level can only rise: adding 1, 2 and 1 leaves 2. The numbers are cast to Severity at the
    // end, so they must stay in step with that enum.
    void add(std::string problem, int atLeast) {
        problems.push_back(std::move(problem));
        level = std::max(level, atLeast);
    }
};

// Kernel, in-memory and layered types say nothing about a real disk, and a read-only squashfs
// image has no free space, so it would raise an alert on every run.
const std::set<std::string>& ignoredFileSystemTypes() {
    static const std::set<std::string> types{
        "autofs",    "binfmt_misc", "bpf",        "cgroup",     "cgroup2", "configfs",
        "debugfs",   "devpts",      "devtmpfs",   "fusectl",    "hugetlbfs", "mqueue",
        "nsfs",      "overlay",     "proc",       "pstore",     "ramfs",   "rpc_pipefs",
        "securityfs", "squashfs",   "sysfs",      "tmpfs",      "tracefs"};
    return types;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A status bit of smartctl's exit code.
bool bit(std::int32_t exitCode, int n) { return (exitCode >> n) & 1; }

// "failed" in the overall health verdict of ATA and NVMe disks ("...test result: FAILED!") or in
// the health status of SCSI disks.
bool verdictSaysFailed(const std::string& output) {
    for (const std::string& line : splitLines(output)) {
        for (const char* lead : {"self-assessment test result:", "SMART Health Status:"}) {
            const std::size_t at = line.find(lead);
            if (at == std::string::npos) continue;
            // Only the text after the lead phrase is searched, so a "WHEN_FAILED" column heading
            // elsewhere in the output does not count. Lowering the case lets "FAILED!" match
            // "fail".
            const std::string verdict = toLowerCopy(line.substr(at + std::string(lead).size()));
            if (verdict.find("fail") != std::string::npos) return true;
        }
    }
    return false;
}

// Walks the targets in path order, since the map is sorted. Each path has its own try block, so
// one that cannot be read costs a level 1 finding and the others are still measured.
PathFigures examinePaths(const DiskHealthCheckConfig& section,
                         const std::map<std::string, PathThresholds>& targets, Findings& findings) {
    PathFigures figures;
    for (const auto& [path, thresholds] : targets) {
        try {
            const fs::space_info space = fs::space(path);
            const std::uint64_t capacity = space.capacity;
            // Space that only root may use counts as used here: with a capacity of 100 GiB, 15 GiB
            // free but 10 GiB available to ordinary users, the result is 90%, not 85%.
            const std::uint64_t used = capacity - space.available;
            const double percent =
                capacity > 0 ? static_cast<double>(used) * 100.0 / static_cast<double>(capacity) : 0.0;
            ++figures.measured;
            // The comparison is strict, so on a tie the first path in map order stays, and
            // worstPath remains empty when every path is at 0%.
            if (percent > figures.worstPercent) {
                figures.worstPercent = percent;
                figures.worstPath = path;
            }
            const std::string usage = path + " usage=" + formatFixed(percent, 1) + "%";
            if (thresholds.critical > 0 && percent >= thresholds.critical) {
                findings.add(usage, 2);
            } else if (thresholds.warning > 0 && percent >= thresholds.warning) {
                // Reached when the critical threshold is off or not yet met. With warning 80,
                // critical 98 and emergency 95, a usage of 96% is raised to level 2 here, while
                // 85% stays at level 1.
                findings.add(usage, percent >= section.emergency_percent ? 2 : 1);
            } else if (percent >= section.emergency_percent) {
                // Covers paths whose own thresholds are off or set above the emergency mark: with
                // both at 0 and an emergency of 95, a usage of 96% is still reported at level 2.
                findings.add(usage, 2);
            }

            if (section.inode) {
                struct statvfs stats {};
                // Some file systems, Btrfs among them, report 0 inodes in total. They are passed
                // over, which also keeps the division below from dividing by zero.
                if (statvfs(path.c_str(), &stats) == 0 && stats.f_files > 0) {
                    const double total = static_cast<double>(stats.f_files);
                    // With 1,000,000 inodes of which 50,000 are free, this gives 95%.
                    const double inodePercent =
                        (total - static_cast<double>(stats.f_ffree)) * 100.0 / total;
                    figures.worstInodePercent = std::max(figures.worstInodePercent, inodePercent);
                    const std::string inodes = path + " inode=" + formatFixed(inodePercent, 1) + "%";
                    if (section.inode_critical_percent > 0 &&
                        inodePercent >= section.inode_critical_percent) {
                        findings.add(inodes, 2);
                    } else if (section.inode_warning_percent > 0 &&
                               inodePercent >= section.inode_warning_percent) {
                        findings.add(inodes, 1);
                    }
                }
            }
        } catch (const std::exception& error) {
            findings.add(path + " unreadable: " + redactCheckText(error.what(), 80), 1);
        }
    }
    return figures;
}

// Returns the SMART state text and counts the devices.
std::string examineSmart(const DiskHealthCheckConfig& section, Findings& findings, int& devices) {
    // A host without smartctl is not a problem: the label says "skipped" and no finding is added.
    if (!section.smart || !commandExists("smartctl")) return "skipped";
    const CommandResult scan = runCheckCommand({"smartctl", "--scan"});
    if (scan.exit_code != 0) {
        findings.add("smartctl scan failed", 1);
        return "problem";
    }
    // A scan that succeeds but lists no device keeps this value, giving "ok" with 0 devices.
    std::string state = "ok";
    for (const std::string& device : parseSmartScan(scan.output)) {
        ++devices;
        // A non-zero exit code is no plain error here, because smartctl packs several status bits
        // into it. It is therefore handed on together with the output.
        const CommandResult query = runCheckCommand({"smartctl", "-H", "-A", device});
        switch (assessSmartOutput(query.exit_code, query.output)) {
            case SmartVerdict::Failing:
                state = "problem";
                findings.add(device + " SMART failure", 2);
                break;
            case SmartVerdict::Unreadable:
                state = "problem";
                findings.add(device + " SMART unreadable", 1);
                break;
            case SmartVerdict::Ok:
                break;
        }
        // The temperature is looked for whatever the verdict was. A hot disk adds a finding but
        // leaves the state alone, so the "smart" label can read "ok" in a critical result.
        if (section.temperatures) {
            if (const auto celsius = parseSmartTemperature(query.output)) {
                const std::string text = device + " temperature=" + formatFixed(*celsius, 0) + "C";
                if (*celsius >= section.temperature_critical_celsius) {
                    findings.add(text, 2);
                } else if (*celsius >= section.temperature_warning_celsius) {
                    findings.add(text, 1);
                }
            }
        }
    }
    return state;
}

// Writes, flushes, reads back and removes a probe file; the duration in milliseconds, or nothing
// when the probe could not run.
std::optional<double> runWriteProbe(const DiskIoProbeConfig& probe) {
    std::error_code ec;
    // A directory that already exists sets no error, so repeated runs pass here.
    fs::create_directories(probe.test_file_dir, ec);
    if (ec) return std::nullopt;

    const std::uint64_t size = probeSizeBytes(probe.max_test_size_mb);
    // One 1 MiB block is written repeatedly, so memory use does not grow with the probe size.
    const std::string buffer(kMiB, 'x');
    const fs::path file = probe.test_file_dir / ("probe-" + std::to_string(nowMicros()) + ".bin");

    // The clock starts after the directory and buffer are ready, so only the file work is timed. A
    // steady clock is unaffected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    std::uint64_t written = 0;
    while (written < size) {
        // write may take less than it was given, so each chunk is cut to what is left. For 2 MiB,
        // writes of 1 MiB and 512 KiB leave a last chunk of 512 KiB.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - written));
        const ssize_t n = ::write(fd, buffer.data(), chunk);
        // A full disk ends up here. The partly written file is removed before giving up, so the
        // probe does not keep using up space.
        if (n <= 0) {
            ::close(fd);
            fs::remove(file, ec);
            return std::nullopt;
        }
        written += static_cast<std::uint64_t>(n);
    }
    ::fsync(fd);
    ::lseek(fd, 0, SEEK_SET);
    // The first 4096 bytes are read for the timing alone; neither their count nor their content is
    // compared.
    char readBack[4096];
    [[maybe_unused]] const ssize_t got = ::read(fd, readBack, sizeof readBack);
    ::close(fd);
    fs::remove(file, ec);
    const auto end = std::chrono::steady_clock::now();
    // Going through nanoseconds keeps the fraction that a cast to whole milliseconds would drop:
    // 12,345,678 ns becomes 12.345678 ms.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
           1000000.0;
}

}  // namespace

std::vector<std::string> parseExaminedMounts(const std::string& mountsText) {
    std::vector<std::string> mounts;
    std::istringstream in(mountsText);
    std::string device, mountPoint, type;
    while (in >> device >> mountPoint >> type) {
        std::string rest;
        // Swallows the options and the numbers after the type, so that the next round starts
        // reading at a new line's device.
        std::getline(in, rest);
        if (ignoredFileSystemTypes().count(type) > 0) continue;
        bool skipped = false;
        for (const char* prefix : {"/proc", "/sys", "/run", "/dev", "/snap"}) {
            if (startsWith(mountPoint, prefix)) skipped = true;
        }
        if (!skipped) mounts.push_back(mountPoint);
    }
    return mounts;
}

std::vector<std::string> parseSmartScan(const std::string& output) {
    std::vector<std::string> devices;
    for (const std::string& line : splitLines(output)) {
        std::istringstream words(line);
        std::string device;
        // A line such as "/dev/sda -d scsi # comment" yields "/dev/sda"; a blank line yields
        // nothing.
        if (words >> device) devices.push_back(device);
    }
    return devices;
}

// The order of the tests is the rule here: the verdict text outranks every exit code, and the
// abnormal codes must be sorted out before single bits can be read as disk health.
SmartVerdict assessSmartOutput(std::int32_t exitCode, const std::string& output) {
    if (verdictSaysFailed(output)) return SmartVerdict::Failing;
    if (exitCode == 0) return SmartVerdict::Ok;
    // 124 is the time limit (a smartctl of its own with that status has bit 3 set and so prints a
    // failed verdict, caught above); beyond 255 is a raw wait status. Bits 0 and 1 end smartctl
    // before any health data is read, and the shell's 126 and 127 carry them too.
    const bool abnormal = exitCode == 124 || exitCode < 0 || exitCode > 255 || bit(exitCode, 0) ||
                          bit(exitCode, 1);
    if (abnormal) return SmartVerdict::Unreadable;
    // Tested before bit 2, so a status of 12 (bits 2 and 3) is Failing while 4 alone is
    // Unreadable.
    if (bit(exitCode, 3) || bit(exitCode, 4)) return SmartVerdict::Failing;
    if (bit(exitCode, 2)) return SmartVerdict::Unreadable;
    // Only bits 5 to 7 can be left. They tell of past threshold crossings and log entries, so a
    // status of 64 is still Ok.
    return SmartVerdict::Ok;
}

std::optional<double> parseSmartTemperature(const std::string& output) {
    // In an attribute line the greedy ".*" runs to the last number of two or three digits standing
    // alone: "Temperature_Celsius 0x0022 064 045 000 Old_age Always - 36" gives 36, not 064. The
    // first alternative serves lines with no digit between the word and the value. The pattern is
    // static because compiling a regex is costly.
    static const std::regex pattern("(Temperature[^0-9]*|Temperature_Celsius\\s+.*\\s)([0-9]{2,3})(\\s|$)",
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(output, match, pattern)) return std::nullopt;
    // The second group holds two or three digits, so the conversion cannot throw.
    return std::stod(match[2].str());
}

std::uint64_t probeSizeBytes(int maxTestSizeMb) {
    if (maxTestSizeMb <= 0) return kMiB;
    if (maxTestSizeMb > 64) return 64 * kMiB;
    return static_cast<std::uint64_t>(maxTestSizeMb) * kMiB;
}

std::vector<CheckResult> checkDiskHealth(const CheckContext& context) {
    return checkDiskHealthWithMounts(context, "/proc/mounts");
}

std::vector<CheckResult> checkDiskHealthWithMounts(const CheckContext& context,
                                                   const fs::path& mountsFile) {
    const DiskHealthCheckConfig& section = context.config->checks.disk_health;
    if (!section.enabled) return {};

    std::map<std::string, PathThresholds> targets;
    for (const DiskPathThreshold& item : section.paths) {
        // When a path is configured twice, the later entry replaces the earlier one.
        targets[item.path] = PathThresholds{item.warning_percent, item.critical_percent};
    }
    if (section.auto_mounts) {
        std::ifstream in(mountsFile);
        std::ostringstream text;
        // A mount table that cannot be opened leaves the text empty, so only the configured paths
        // are examined.
        if (in) text << in.rdbuf();
        for (const std::string& mountPoint : parseExaminedMounts(text.str())) {
            // emplace leaves an existing key untouched, so a configured path keeps its own
            // thresholds when it is also mounted.
            targets.emplace(mountPoint, PathThresholds{});
        }
    }

    Findings findings;
    const PathFigures figures = examinePaths(section, targets, findings);

    int devices = 0;
    const std::string smartState = examineSmart(section, findings, devices);

    std::string probeText = "disabled";
    if (section.io_probe.enabled) {
        const std::optional<double> ms = runWriteProbe(section.io_probe);
        // A probe that could not run shows only in the label; it does not raise the level.
        if (!ms) {
            probeText = "skipped";
        } else {
            probeText = formatFixed(*ms, 1);
            const std::string text = "IO probe=" + probeText + "ms";
            if (section.io_probe.critical_ms > 0 && *ms >= section.io_probe.critical_ms) {
                findings.add(text, 2);
            } else if (section.io_probe.warning_ms > 0 && *ms >= section.io_probe.warning_ms) {
                findings.add(text, 1);
            }
        }
    }

    const std::string message =
        findings.problems.empty() ? "Disk health ok" : summarizeList(findings.problems, 6);
    std::map<std::string, std::string> labels{
        {"paths_checked", std::to_string(figures.measured)},
        {"worst_disk_percent", formatFixed(figures.worstPercent, 1)},
        {"worst_disk_path", figures.worstPath},
        {"worst_inode_percent", formatFixed(figures.worstInodePercent, 1)},
        {"smart", smartState},
        {"smart_devices", std::to_string(devices)},
        {"io_probe_ms", probeText},
        {"summary", message},
    };
    // The value is the highest space usage even when the severity comes from SMART, inodes or the
    // probe; the message tells which problem it was.
    return {CheckResult("disk_health", "disk_health", "system", static_cast<Severity>(findings.level),
                        "Disk health", message, figures.worstPercent, "%", std::move(labels))};
}

}  // namespace kelvo_monitoring
