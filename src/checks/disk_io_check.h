#pragma once
// Disk I/O rates: each run stores every watched device's counters from "/proc/diskstats" under
// "disk_io.<sanitised device>.at|.read_sectors|.write_sectors|.io_ms" and compares them with the
// sample of the previous run (read and write MB/s, busy percent).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checks/check_context.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkDiskIo(const CheckContext& context);

// One line of /proc/diskstats: the device name and the counters the check uses (0 when missing).
struct DiskStatLine {
    std::string name;
    std::uint64_t read_sectors = 0;
    std::uint64_t write_sectors = 0;
    std::uint64_t io_ms = 0;
};

// Lines with at least major, minor and a name, in file order.
std::vector<DiskStatLine> parseDiskstats(const std::string& text);
// The names to select: the configured devices when any; else the /sys/block entries (when that
// directory was listed) without loop*, ram* and zram* names, which may leave nothing selected;
// nothing at all (every line selected) when neither is there.
std::optional<std::set<std::string>> diskIoDeviceFilter(const std::vector<std::string>& configured,
                                                        const std::optional<std::vector<std::string>>& sysBlock);
// The results for a diskstats text (nothing when unreadable) and a filter at `nowMicros`; needs
// a store. A stored value that is not a number throws std::invalid_argument("stoull").
std::vector<CheckResult> diskIoResults(const CheckContext& context, const std::optional<std::string>& diskstats,
                                       const std::optional<std::set<std::string>>& filter, std::int64_t nowMicros);

}  // namespace kelvo_monitoring
