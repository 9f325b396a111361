#pragma once
// CPU, RAM, swap and load checks: one result each per run, judged by the threshold-with-duration
// evaluator under "checks.threshold.<type>.<name>.system", with the busiest processes attached.
// Each check reads its kernel files in one place; the parsing and the result building are
// separate functions over text and readings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/check_context.h"

namespace kelvo_monitoring {

// Aggregate CPU counters of one "/proc/stat" read, in clock ticks.
struct CpuTimes {
    std::uint64_t idle_all = 0;  // idle + iowait
    std::uint64_t total = 0;     // user + nice + system + irq + softirq + steal + idle + iowait
    std::uint64_t user = 0;
    std::uint64_t nice = 0;
    std::uint64_t system = 0;
    std::uint64_t iowait = 0;
    std::uint64_t steal = 0;
};

// The three load averages; count is how many the system gave (below 1: unavailable).
struct LoadAverages {
    int count = 0;
    double one = 0.0;
    double five = 0.0;
    double fifteen = 0.0;
};

// Memory figures of "/proc/meminfo" in kB (missing names stay 0).
struct MemInfo {
    std::uint64_t mem_total = 0;
    std::uint64_t mem_available = 0;
    std::uint64_t mem_free = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// --- readings of the host ---
// The first word and eight counters of the text; unread counters stay 0.
CpuTimes parseProcStatCpu(const std::string& text);
// parseProcStatCpu of "/proc/stat" (all 0 when unreadable).
CpuTimes readProcStatCpu();
// Name, number, unit triples until one cannot be read.
MemInfo parseMeminfo(const std::string& text);
// parseMeminfo of "/proc/meminfo" (all 0 when unreadable).
MemInfo readMeminfo();
// The first number of an uptime text; 0 when there is none.
double parseUptimeSeconds(const std::string& text);
// getloadavg (count 0 and all 0 when it fails).
LoadAverages readLoadAverages();
// Online processors, at least 1.
long onlineCpuCount();

// Up to five busiest processes ("cpu" or, for exactly "mem", by memory) as a compact JSON array
// of {"cmd","cpu","mem","name","pid","user"}; "[]" when ps is missing or fails.
std::string topProcesses(const std::string& sortKey);
// The JSON array for ps output lines "pid user comm pcpu pmem args"; unreadable lines skipped,
// each cmd redacted to 120 bytes.
std::string topProcessesFromPs(const std::string& psOutput);

// --- the checks ---
std::vector<CheckResult> checkCpu(const CheckContext& context);
std::vector<CheckResult> checkRam(const CheckContext& context);
std::vector<CheckResult> checkSwap(const CheckContext& context);
std::vector<CheckResult> checkLoad(const CheckContext& context);

// What checkCpu measured: two samples 100 ms apart and the facts for its labels.
struct CpuReading {
    CpuTimes first;
    CpuTimes second;
    LoadAverages load;
    long cores = 1;
    double uptime_sec = 0.0;
    std::string top_processes = "[]";
};
// The cpu result for a reading (the enabled switch is not looked at); advances the timers.
CheckResult cpuResult(const CheckContext& context, const CpuReading& reading);
// The ram result for memory figures and a top-process list.
CheckResult ramResult(const CheckContext& context, const MemInfo& memory, const std::string& topProcessesJson);
// The swap result for memory figures.
CheckResult swapResult(const CheckContext& context, const MemInfo& memory);
// The load result ("Load average check failed" when load.count < 1).
CheckResult loadResult(const CheckContext& context, const LoadAverages& load, long cores,
                       const std::string& topProcessesJson);

}  // namespace kelvo_monitoring
