#pragma once
// Probes of the live host that several replies share: the busiest processes, disk usage of a path,
// the latest stored result of a check, a CPU usage sample and the memory figures. The load average,
// the CPU counters and the processor count are the checks' own readers (checks/resource_checks.h).
// None keeps state; unreadable files give zeros.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/resource_checks.h"
#include "foundation/config.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

struct ProcessInfo {
    std::int32_t pid = 0;
    std::string user;
    double cpu_percent = 0.0;
    double mem_percent = 0.0;
    std::string command;  // the full command line, trimmed
};

struct DiskUsage {
    bool ok = false;  // the figures are valid
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t available_bytes = 0;  // free to unprivileged users
    double used_percent = 0.0;          // counted against the free blocks
    double inodes_used_percent = 0.0;
};

// At most 5 processes in the order `ps` printed them, by CPU or, for exactly "mem", by memory;
// empty when ps fails. Runs ps through runHandlerCommand.
std::vector<ProcessInfo> listTopProcesses(const AgentConfig& config, const std::string& order);
// The processes of `ps -eo pid=,user=,pcpu=,pmem=,args=` output: lines whose pid, user or
// percentages cannot be read, or whose command is empty, are skipped; at most 5.
std::vector<ProcessInfo> parseProcessList(const std::string& psOutput);

// statvfs of the path; ok false and zeros when it fails or reports no blocks.
DiskUsage readDiskUsage(const std::string& path);

// The first result of the type (and, when `name` is not empty, of the name), in list order.
std::optional<CheckResult> lookupCheckResult(const std::vector<CheckResult>& results, const std::string& type,
                                             const std::string& name);

// Busy share of two CPU counter readings in percent (0..100); 0 when the total did not grow.
double cpuBusyPercent(const CpuTimes& first, const CpuTimes& second);
// Two readings of /proc/stat 120 ms apart (an interrupted sleep resumes) through cpuBusyPercent.
double sampleCpuPercent();

// parseMeminfo of the text, with mem_available taken from mem_free when it is missing or 0.
MemInfo memoryInfoFromText(const std::string& meminfo);
// memoryInfoFromText of /proc/meminfo (zeros when unreadable).
MemInfo readMemoryInfo();

}  // namespace kelvo_monitoring
