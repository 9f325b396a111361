/*
 * Measures CPU usage as the difference between two readings of the kernel's cumulative counters
 * taken a short pause apart. Gathering and judging are separate: checkCpu fills a CpuReading from
 * the system, and cpuResult computes the percentage, level and labels from it. Unreadable or empty
 * proc files become zeros instead of errors, so a result is still produced.
 */
#include <cerrno>
#include <ctime>
#include <map>
#include <sstream>

#include "checks/check_helpers.h"
#include "checks/resource_checks.h"
#include "checks/threshold_duration.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kProcUptime = "/proc/uptime";

// Waits 100 ms. A signal can end nanosleep early, so the loop sleeps for the remaining time; a
// shorter gap would leave fewer ticks to compare.
void sleepSamplingPause() {
    timespec pause{0, 100000000};
    timespec remaining{};
    while (nanosleep(&pause, &remaining) != 0 && errno == EINTR) pause = remaining;
}

// The share of one counter in all ticks between the readings: from 130 to 150 with a total of 200
// gives "10.00". The zero test avoids a division by zero when no tick has passed.
std::string sharePercent(std::uint64_t later, std::uint64_t earlier, std::uint64_t totalDelta) {
    if (totalDelta == 0) return "0.00";
    return formatFixed(static_cast<double>(later - earlier) * 100.0 / static_cast<double>(totalDelta), 2);
}

}  // namespace

// Extraction stops at the first field that is not a number, and the fields from there on stay 0.
// Empty text therefore yields all zeros.
CpuTimes parseProcStatCpu(const std::string& text) {
    std::istringstream in(text);
    std::string label;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    CpuTimes times;
    // Waiting for I/O counts as idle, so a host that only waits for its disk shows low usage; the
    // separate iowait share makes that visible.
    times.idle_all = idle + iowait;
    times.total = user + nice + system + irq + softirq + steal + idle + iowait;
    times.user = user;
    times.nice = nice;
    times.system = system;
    times.iowait = iowait;
    times.steal = steal;
    return times;
}

CpuTimes readProcStatCpu() { return parseProcStatCpu(readOptionalFile(kProcStat).value_or("")); }

double parseUptimeSeconds(const std::string& text) {
    std::istringstream in(text);
    double seconds = 0.0;
    if (!(in >> seconds)) return 0.0;
    return seconds;
}

CheckResult cpuResult(const CheckContext& context, const CpuReading& reading) {
    const UsageCheckConfig& settings = context.config->checks.cpu;
    // The subtraction is unsigned, so first must be the earlier reading.
    const std::uint64_t totalDelta = reading.second.total - reading.first.total;
    const std::uint64_t idleDelta = reading.second.idle_all - reading.first.idle_all;
    double usage = 0.0;
    if (totalDelta != 0) {
        // Busy time is all that is not idle: 1000 ticks in total with 750 of them idle give 25%.
        usage = (static_cast<double>(totalDelta) - static_cast<double>(idleDelta)) * 100.0 /
                static_cast<double>(totalDelta);
    }
    const ThresholdDurationResult judged = evaluateThresholdDuration(
        context.store, "checks.threshold.cpu.cpu.system", settings.warning, settings.critical, usage);

    std::map<std::string, std::string> labels;
    addThresholdLabels(labels, settings.warning, settings.critical, judged);
    labels["load_1m"] = formatFixed(reading.load.one, 2);
    labels["load_5m"] = formatFixed(reading.load.five, 2);
    labels["load_15m"] = formatFixed(reading.load.fifteen, 2);
    // Kept at 1 or more, so a reader of the label can divide the load by it.
    labels["cores"] = std::to_string(reading.cores < 1 ? 1 : reading.cores);
    labels["cpu_user"] = sharePercent(reading.second.user, reading.first.user, totalDelta);
    labels["cpu_system"] = sharePercent(reading.second.system, reading.first.system, totalDelta);
    labels["cpu_iowait"] = sharePercent(reading.second.iowait, reading.first.iowait, totalDelta);
    labels["cpu_steal"] = sharePercent(reading.second.steal, reading.first.steal, totalDelta);
    labels["uptime_sec"] = formatFixed(reading.uptime_sec, 0);
    labels["top_cpu_processes"] = reading.top_processes;
    return CheckResult("cpu", "cpu", "system", judged.level, "CPU usage threshold",
                       "CPU usage is " + formatPlainNumber(usage) + "%", usage, "%", std::move(labels));
}

std::vector<CheckResult> checkCpu(const CheckContext& context) {
    if (!context.config->checks.cpu.enabled) return {};
    CpuReading reading;
    // Only the pause lies between the two readings. Load, core count and process list are gathered
    // afterwards, so their own work does not enter the measured interval.
    reading.first = readProcStatCpu();
    sleepSamplingPause();
    reading.second = readProcStatCpu();
    reading.load = readLoadAverages();
    reading.cores = onlineCpuCount();
    reading.uptime_sec = parseUptimeSeconds(readOptionalFile(kProcUptime).value_or(""));
    reading.top_processes = topProcesses("cpu");
    return {cpuResult(context, reading)};
}

}  // namespace kelvo_monitoring
