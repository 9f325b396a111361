/*
 * Reads the live host for the command replies, through ps or straight from the kernel by statvfs
 * and /proc. The parsing of ps and meminfo text and the CPU arithmetic sit in functions of their
 * own that take text or counters, while the reading functions fetch the input and pass it on. A
 * failed ps ends in an empty list, and unreadable figures end in zeros.
 */
#include "commands/host_probes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>

#include "checks/check_helpers.h"
#include "commands/handler_runner.h"
#include "commands/reply_format.h"

namespace kelvo_monitoring {

namespace {

constexpr std::size_t kTopProcessCount = 5;

void sleepMilliseconds(long milliseconds) {
    // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec wanted{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    timespec left{};
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

}  // namespace

std::vector<ProcessInfo> parseProcessList(const std::string& psOutput) {
    std::vector<ProcessInfo> processes;
    std::istringstream lines(psOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (processes.size() >= kTopProcessCount) break;
        std::istringstream fields(line);
        ProcessInfo process;
        // A line that fails here does not use up one of the five places, as the limit counts
        // accepted processes.
        if (!(fields >> process.pid >> process.user >> process.cpu_percent >> process.mem_percent)) continue;
        std::string rest;
        std::getline(fields, rest);
        process.command = trimText(rest);
        if (process.command.empty()) continue;
        processes.push_back(std::move(process));
    }
    return processes;
}

std::vector<ProcessInfo> listTopProcesses(const AgentConfig& config, const std::string& order) {
    const std::string sort = order == "mem" ? "--sort=-pmem" : "--sort=-pcpu";
    const CommandResult result = runHandlerCommand(config, {"ps", "-eo", "pid=,user=,pcpu=,pmem=,args=", sort});
    if (result.exit_code != 0) return {};
    return parseProcessList(result.output);
}

DiskUsage readDiskUsage(const std::string& path) {
    struct statvfs fs {};
    DiskUsage usage;
    if (statvfs(path.c_str(), &fs) != 0 || fs.f_blocks == 0) return usage;
    // statvfs counts blocks in units of f_frsize. f_bfree includes blocks reserved for root and
    // f_bavail does not: with 100 blocks, 30 free and 25 available, used is 70%.
    const std::uint64_t fragment = fs.f_frsize;
    usage.ok = true;
    usage.total_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fragment;
    usage.free_bytes = static_cast<std::uint64_t>(fs.f_bfree) * fragment;
    usage.available_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fragment;
    if (usage.free_bytes < usage.total_bytes) {
        usage.used_percent = static_cast<double>(usage.total_bytes - usage.free_bytes) * 100.0 /
                             static_cast<double>(usage.total_bytes);
    }
    // Some file systems report no inode total; the share then stays 0 instead of dividing by zero.
    if (fs.f_files > 0 && fs.f_ffree < fs.f_files) {
        usage.inodes_used_percent =
            static_cast<double>(fs.f_files - fs.f_ffree) * 100.0 / static_cast<double>(fs.f_files);
    }
    return usage;
}

std::optional<CheckResult> lookupCheckResult(const std::vector<CheckResult>& results, const std::string& type,
                                             const std::string& name) {
    for (const CheckResult& result : results) {
        if (result.check_type == type && (name.empty() || result.check_name == name)) return result;
    }
    return std::nullopt;
}

double cpuBusyPercent(const CpuTimes& first, const CpuTimes& second) {
    if (second.total <= first.total) return 0.0;
    const std::uint64_t total = second.total - first.total;
    // Totals of 1000 and 1200 with idle 800 and 950 give 200 ticks, 150 of them idle, so 50 busy
    // and 25%. An idle counter that went back counts as no idle time, and min keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t busy =
        second.idle_all >= first.idle_all ? total - std::min(total, second.idle_all - first.idle_all) : total;
    const double percent = static_cast<double>(busy) * 100.0 / static_cast<double>(total);
    return percent < 0.0 ? 0.0 : percent > 100.0 ? 100.0 : percent;
}

double sampleCpuPercent() {
    // The counters add up from boot, so current usage needs the growth between two readings; the
    // caller is blocked for about 120 ms.
    const CpuTimes first = readProcStatCpu();
    sleepMilliseconds(120);
    const CpuTimes second = readProcStatCpu();
    return cpuBusyPercent(first, second);
}

MemInfo memoryInfoFromText(const std::string& meminfo) {
    MemInfo memory = parseMeminfo(meminfo);
    if (memory.mem_available == 0) memory.mem_available = memory.mem_free;
    return memory;
}

MemInfo readMemoryInfo() { return memoryInfoFromText(readOptionalFile("/proc/meminfo").value_or("")); }

}  // namespace kelvo_monitoring
