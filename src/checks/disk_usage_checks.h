#pragma once
// Space and inode usage of the configured file system paths: one result per path, in
// configuration order, judged on the spot against the path's warning and critical percent.
#include <cstdint>
#include <vector>

#include "checks/check_context.h"
#include "foundation/config_checks.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkDisk(const CheckContext& context);
std::vector<CheckResult> checkInodes(const CheckContext& context);

// Level 2 at or above a critical percent > 0, else 1 at or above a warning percent > 0, else 0.
Severity pathUsageLevel(double percent, const DiskPathThreshold& item);
// The disk result for a path whose file system has `capacity` bytes, `available` of them free to
// unprivileged users (used = capacity - available).
CheckResult diskUsageResult(const DiskPathThreshold& item, std::uint64_t capacity, std::uint64_t available);
// The inode result for a file system with `total` inodes, `freeInodes` of them free.
CheckResult inodeUsageResult(const DiskPathThreshold& item, double total, double freeInodes);

}  // namespace kelvo_monitoring
