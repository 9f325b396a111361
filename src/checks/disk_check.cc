/*
 * Turns the file system figures of each configured path into one result, in configuration order.
 * checkDisk queries the system, diskUsageResult computes percentage and labels from plain byte
 * counts, and pathUsageLevel picks the level. A path that cannot be queried gets a warning of its
 * own.
 */
#include <exception>
#include <filesystem>
#include <map>

#include "checks/check_helpers.h"
#include "checks/disk_usage_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// The critical limit is tested first because a value above it usually passes the warning limit as
// well. A limit of 0 or less is switched off: with warning 80 and critical 0, 99% is still a
// warning.
Severity pathUsageLevel(double percent, const DiskPathThreshold& item) {
    if (item.critical_percent > 0 && percent >= item.critical_percent) return Severity::Critical;
    if (item.warning_percent > 0 && percent >= item.warning_percent) return Severity::Warning;
    return Severity::Info;
}

CheckResult diskUsageResult(const DiskPathThreshold& item, std::uint64_t capacity, std::uint64_t available) {
    // Based on the space available to ordinary processes, so blocks reserved for root count as
    // used. With 100 GB capacity and 25 GB available, usage is 75%.
    const std::uint64_t used = capacity - available;
    const double percent =
        capacity > 0 ? static_cast<double>(used) * 100.0 / static_cast<double>(capacity) : 0.0;
    std::map<std::string, std::string> labels{
        {"threshold_warning", formatFixed(item.warning_percent, 1)},
        {"threshold_critical", formatFixed(item.critical_percent, 1)},
        {"used_gb", formatFixed(static_cast<double>(used) / 1e9, 2)},
        {"total_gb", formatFixed(static_cast<double>(capacity) / 1e9, 2)},
        {"free_gb", formatFixed(static_cast<double>(available) / 1e9, 2)},
    };
    return CheckResult("disk", "disk", item.path, pathUsageLevel(percent, item), "Disk usage threshold",
                       "Disk usage for " + item.path + " is " + formatPlainNumber(percent) + "%", percent, "%",
                       std::move(labels));
}

std::vector<CheckResult> checkDisk(const CheckContext& context) {
    const DiskCheckConfig& settings = context.config->checks.disk;
    if (!settings.enabled) return {};
    std::vector<CheckResult> results;
    for (const DiskPathThreshold& item : settings.paths) {
        // Inside the loop, so that an exception for one path, such as a missing mount point, does
        // not cost the results of the others.
        try {
            const std::filesystem::space_info space = std::filesystem::space(item.path);
            results.push_back(diskUsageResult(item, space.capacity, space.available));
        } catch (const std::exception& error) {
            results.emplace_back("disk", "disk", item.path, Severity::Warning, "Disk check failed", error.what(), 0.0,
                                 "", std::map<std::string, std::string>{});
        }
    }
    return results;
}

}  // namespace kelvo_monitoring
