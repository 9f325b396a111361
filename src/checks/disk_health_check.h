#pragma once
// The disk health check (section checks.disk_health): space and inode usage of the configured
// paths and the real mounted file systems, SMART verdict and temperature of every disk smartctl
// finds, and a timed write-and-read probe, condensed into one "Disk health" result.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// Exactly one result when enabled, none when disabled. Throws what the command runner throws.
std::vector<CheckResult> checkDiskHealth(const CheckContext& context);
// The same with the mount table read from `mountsFile` (checkDiskHealth reads "/proc/mounts").
std::vector<CheckResult> checkDiskHealthWithMounts(const CheckContext& context,
                                                   const std::filesystem::path& mountsFile);

// Mount points of a mount table text worth examining, in table order: pseudo and in-memory file
// system types and mount points under /proc, /sys, /run, /dev and /snap are left out.
std::vector<std::string> parseExaminedMounts(const std::string& mountsText);

// The devices of "smartctl --scan" output: the first word of each line.
std::vector<std::string> parseSmartScan(const std::string& output);

enum class SmartVerdict { Ok, Failing, Unreadable };

// Judges one "smartctl -H -A" run. Failing: the overall health verdict says it failed, or the
// status bits say the disk is failing (bit 3) or a prefail attribute is at or below its threshold
// (bit 4). Unreadable (not failing): the device could not be opened or read (bits 0 to 2), the
// time limit ran out, or the run ended some other abnormal way. Anything else is Ok.
SmartVerdict assessSmartOutput(std::int32_t exitCode, const std::string& output);

// The first disk temperature of the raw query output (an attribute line "Temperature_Celsius ...
// <raw>" or a "Temperature: <n> Celsius" line).
std::optional<double> parseSmartTemperature(const std::string& output);

// Bytes the write probe writes for a configured size in megabytes: 1 MiB for 0 or less, at most
// 64 MiB.
std::uint64_t probeSizeBytes(int maxTestSizeMb);

}  // namespace kelvo_monitoring
