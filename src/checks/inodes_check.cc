/*
 * Grades inode use per configured path. checkInodes asks statvfs for the counters of each path and
 * hands total and free to inodeUsageResult, which derives the used share and judges it by that
 * path's own limits. A path that statvfs rejects becomes a warning result and the loop moves on,
 * so the remaining paths are still examined.
 */
#include <map>
#include <sys/statvfs.h>

#include "checks/check_helpers.h"
#include "checks/disk_usage_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

CheckResult inodeUsageResult(const DiskPathThreshold& item, double total, double freeInodes) {
    const double used = total - freeInodes;
    // A file system that reports no inode total yields 0 % instead of a division by zero. With
    // 1000 inodes and 250 free, used is 750 and the share 75 %.
    const double percent = total > 0 ? used * 100.0 / total : 0.0;
    std::map<std::string, std::string> labels{
        {"threshold_warning", formatFixed(item.warning_percent, 1)},
        {"threshold_critical", formatFixed(item.critical_percent, 1)},
        {"used", formatFixed(used, 0)},
        {"total", formatFixed(total, 0)},
        {"free", formatFixed(freeInodes, 0)},
    };
    return CheckResult("inodes", "inodes", item.path, pathUsageLevel(percent, item), "Inode usage threshold",
                       "Inode usage for " + item.path + " is " + formatPlainNumber(percent) + "%", percent, "%",
                       std::move(labels));
}

std::vector<CheckResult> checkInodes(const CheckContext& context) {
    const DiskCheckConfig& settings = context.config->checks.inodes;
    if (!settings.enabled) return {};
    std::vector<CheckResult> results;
    for (const DiskPathThreshold& item : settings.paths) {
        struct statvfs stats {};
        if (statvfs(item.path.c_str(), &stats) != 0) {
            results.emplace_back("inodes", "inodes", item.path, Severity::Warning, "Inode check failed",
                                 "statvfs failed", 0.0, "", std::map<std::string, std::string>{});
            continue;
        }
        // f_ffree includes free inodes reserved for privileged processes.
        results.push_back(inodeUsageResult(item, static_cast<double>(stats.f_files),
                                           static_cast<double>(stats.f_ffree)));
    }
    return results;
}

}  // namespace kelvo_monitoring
