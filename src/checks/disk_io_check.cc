/*
 * Turns the kernel's running disk counters into rates by comparing two runs. The entry point
 * settles the device filter and reads the counter text and the clock; the text is then parsed,
 * narrowed to the filter and judged line by line against the values in the store. Each new sample
 * replaces the old one before the rates are worked out, so the first run for a device can only
 * give a baseline. A device that yields no rate in one run is still measured from that run in the
 * next.
 */
#include "checks/disk_io_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kDiskstats = "/proc/diskstats";
constexpr const char* kSysBlock = "/sys/block";

// For outcomes that concern no single device; these are Warnings with no value or unit.
CheckResult plainResult(const std::string& target, const std::string& title, const std::string& message) {
    return CheckResult("disk_io", "disk_io", target, Severity::Warning, title, message, 0.0, "",
                       std::map<std::string, std::string>{});
}

// Entry names of /sys/block; nothing when the directory does not exist. A listing error ends
// the scan with what was read so far.
std::optional<std::vector<std::string>> listSysBlock() {
    std::error_code ec;
    // No value and an empty list mean different things to diskIoDeviceFilter: the first leads to
    // no filter at all, the second to a filter that lets nothing through.
    if (!std::filesystem::exists(kSysBlock, ec) || ec) return std::nullopt;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(kSysBlock, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Searching backwards from position 0 can only match at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A threshold of 0 or less is off. Critical is tested first, so 95 against 80 and 90 is Critical
// rather than Warning.
Severity metricLevel(double metric, double warning, double critical) {
    if (critical > 0 && metric >= critical) return Severity::Critical;
    if (warning > 0 && metric >= warning) return Severity::Warning;
    return Severity::Info;
}

// Counters restart from zero after a reboot. A fall from 5000 to 200 counts as no growth, where
// the unsigned subtraction would wrap to a huge number.
std::uint64_t grownBy(std::uint64_t current, std::uint64_t previous) {
    return current >= previous ? current - previous : 0;
}

}  // namespace

std::vector<DiskStatLine> parseDiskstats(const std::string& text) {
    std::vector<DiskStatLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long major = 0;
        long long minor = 0;
        DiskStatLine stat;
        if (!(fields >> major >> minor >> stat.name)) continue;
        // The eleven counters that follow the name; further columns of newer kernels are left
        // unread.
        std::uint64_t counters[11] = {};
        for (std::uint64_t& counter : counters) {
            // Reading stops at the first missing or malformed counter, and it and those after it
            // stay 0. The line itself is kept.
            if (!(fields >> counter)) {
                counter = 0;
                break;
            }
        }
        // The indexes count from the first column after the device name, so 2 is the third
        // counter.
        stat.read_sectors = counters[2];
        stat.write_sectors = counters[6];
        stat.io_ms = counters[9];
        lines.push_back(std::move(stat));
    }
    return lines;
}

std::optional<std::set<std::string>> diskIoDeviceFilter(const std::vector<std::string>& configured,
                                                        const std::optional<std::vector<std::string>>& sysBlock) {
    if (!configured.empty()) return std::set<std::string>(configured.begin(), configured.end());
    if (!sysBlock) return std::nullopt;
    std::set<std::string> names;
    for (const std::string& name : *sysBlock) {
        // /sys/block lists whole disks, so partitions such as sda1 are filtered out too unless
        // they are configured by name.
        if (startsWith(name, "loop") || startsWith(name, "ram") || startsWith(name, "zram")) continue;
        names.insert(name);
    }
    return names;
}

std::vector<CheckResult> diskIoResults(const CheckContext& context, const std::optional<std::string>& diskstats,
                                       const std::optional<std::set<std::string>>& filter, std::int64_t nowMicros) {
    const DiskIoCheckConfig& settings = context.config->checks.disk_io;
    std::vector<DiskStatLine> selected;
    if (diskstats) {
        for (DiskStatLine& line : parseDiskstats(*diskstats)) {
            if (!filter || filter->count(line.name) > 0) selected.push_back(std::move(line));
        }
    }
    // An unreadable file, an empty one and a filter that matches no line all end in this one
    // Warning.
    if (selected.empty()) {
        return {plainResult("system", "Disk I/O unavailable", "no block devices found in /proc/diskstats")};
    }

    StateStore& store = *context.store;
    const std::uint64_t now = nowMicros < 0 ? 0 : static_cast<std::uint64_t>(nowMicros);
    std::vector<CheckResult> results;
    for (const DiskStatLine& line : selected) {
        const std::string prefix = "disk_io." + sanitizeIdentifier(line.name);
        const std::string previousAt = store.getState(prefix + ".at", "");
        const std::string previousRead = store.getState(prefix + ".read_sectors", "");
        const std::string previousWrite = store.getState(prefix + ".write_sectors", "");
        const std::string previousIo = store.getState(prefix + ".io_ms", "");
        // All four old values are read before the first is overwritten, otherwise the run would
        // compare the sample with itself.
        store.setState(prefix + ".at", std::to_string(now));
        store.setState(prefix + ".read_sectors", std::to_string(line.read_sectors));
        store.setState(prefix + ".write_sectors", std::to_string(line.write_sectors));
        store.setState(prefix + ".io_ms", std::to_string(line.io_ms));
        // One missing value is enough to start over, as a rate needs the whole sample.
        if (previousAt.empty() || previousRead.empty() || previousWrite.empty() || previousIo.empty()) {
            results.emplace_back("disk_io", line.name, line.name, Severity::Info, "Disk I/O baseline",
                                 "baseline stored for disk I/O rate checks", 0.0, "%",
                                 std::map<std::string, std::string>{});
            continue;
        }
        const std::uint64_t at = parseStoredU64(previousAt);
        // With a clock that stood still or moved back there is no span to divide by, so the device
        // gives no result this time. Its new sample is already stored, and the next run measures
        // from there.
        if (at >= now) continue;
        const double elapsed = static_cast<double>(now - at) / 1000000.0;
        const std::uint64_t readBefore = parseStoredU64(previousRead);
        const std::uint64_t writeBefore = parseStoredU64(previousWrite);
        const std::uint64_t ioBefore = parseStoredU64(previousIo);

        // The kernel counts sectors of 512 bytes whatever the disk's own sector size. A growth of
        // 204,800 sectors in 10 seconds is 100 MiB, so 10 MB/s.
        const double read = static_cast<double>(grownBy(line.read_sectors, readBefore)) * 512.0 / 1024.0 / 1024.0 / elapsed;
        const double write =
            static_cast<double>(grownBy(line.write_sectors, writeBefore)) * 512.0 / 1024.0 / 1024.0 / elapsed;
        // 4500 ms busy within 10 seconds is 45%. The cap hides small overshoots, since the
        // counters and the clock are not read at the same instant.
        const double util =
            std::min(100.0, static_cast<double>(grownBy(line.io_ms, ioBefore)) / (elapsed * 1000.0) * 100.0);
        // The worst of the three measures decides, which relies on Severity values rising with
        // urgency. The reported value is the busy percent even when a transfer rate set the level.
        const Severity level = std::max({metricLevel(util, settings.warning_util_percent, settings.critical_util_percent),
                                         metricLevel(read, settings.warning_read_mb_s, settings.critical_read_mb_s),
                                         metricLevel(write, settings.warning_write_mb_s, settings.critical_write_mb_s)});
        results.emplace_back("disk_io", line.name, line.name, level, "Disk I/O threshold",
                             "disk " + line.name + " read=" + formatPlainNumber(read) + "MB/s write=" +
                                 formatPlainNumber(write) + "MB/s util=" + formatPlainNumber(util) + "%",
                             util, "%", std::map<std::string, std::string>{});
    }
    return results;
}

std::vector<CheckResult> checkDiskIo(const CheckContext& context) {
    const DiskIoCheckConfig& settings = context.config->checks.disk_io;
    if (!settings.enabled) return {};
    // diskIoResults dereferences the store without a test, so this must come first.
    if (context.store == nullptr) {
        return {plainResult("state", "Disk I/O baseline unavailable", "local store is not attached")};
    }
    const std::optional<std::set<std::string>> filter =
        diskIoDeviceFilter(settings.devices, settings.devices.empty() ? listSysBlock() : std::nullopt);
    return diskIoResults(context, readOptionalFile(kDiskstats), filter, nowMicros());
}

}  // namespace kelvo_monitoring
