#pragma once
// Disk fill forecast: per watched path a baseline of used space and its time is kept under
// "disk_trend.<sanitised path>.first_at" / ".first_used"; once it is old enough the average growth
// since then gives the days until the file system is full.
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "foundation/config_checks.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkDiskTrend(const CheckContext& context);

// The paths watched: checks.disk_trend.paths, or when empty the paths of checks.disk.paths.
std::vector<std::string> diskTrendPaths(const ChecksConfig& checks);
// One path's result for a measured file system (capacity and available bytes) at `nowMicros`
// with the minimum baseline age in seconds. Reads and writes the path's baseline keys; parse and
// store errors throw (checkDiskTrend turns them into "Disk trend check failed").
CheckResult diskTrendResult(StateStore& store, const DiskTrendCheckConfig& settings, const std::string& path,
                            std::uint64_t capacity, std::uint64_t available, std::int64_t nowMicros,
                            std::int64_t minHistorySeconds);

}  // namespace kelvo_monitoring
