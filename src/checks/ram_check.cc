/*
 * Turns the kernel's memory figures into one RAM usage result. checkRam reads the figures, lists
 * the top processes by memory and passes both to ramResult, which computes the percentage and lets
 * the threshold evaluator pick the level. The evaluator keeps its timers in the store between
 * runs, so the level depends on earlier runs as well as on this reading. The parser and
 * readMeminfo also serve the swap check.
 */
#include <map>
#include <sstream>

#include "checks/check_helpers.h"
#include "checks/resource_checks.h"
#include "checks/threshold_duration.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kProcMeminfo = "/proc/meminfo";

// Divides kB by 1024 and keeps one decimal: 8388608 kB becomes 8192.0.
std::string mebibytes(std::uint64_t kilobytes) { return formatFixed(static_cast<double>(kilobytes) / 1024.0, 1); }

// Gives 0 when more is left than the total, since the unsigned subtraction would otherwise wrap to
// a huge number.
std::uint64_t usedOf(std::uint64_t total, std::uint64_t left) { return left < total ? total - left : 0; }

}  // namespace

MemInfo parseMeminfo(const std::string& text) {
    std::istringstream in(text);
    MemInfo memory;
    // Maps each wanted name, colon included, to the field it fills, so a new figure needs just one
    // more entry here. The pointers refer to the local `memory` and are used only before it is
    // returned.
    const std::map<std::string, std::uint64_t*> wanted{
        {"MemTotal:", &memory.mem_total},   {"MemAvailable:", &memory.mem_available},
        {"MemFree:", &memory.mem_free},     {"Buffers:", &memory.buffers},
        {"Cached:", &memory.cached},        {"SwapTotal:", &memory.swap_total},
        {"SwapFree:", &memory.swap_free},
    };
    std::string name;
    std::uint64_t number = 0;
    std::string unit;
    // A line without a unit, such as a HugePages count, takes the next line's name as its unit.
    // The following read then finds text where a number belongs and ends the loop; figures stored
    // by then are kept.
    while (in >> name >> number >> unit) {
        const auto found = wanted.find(name);
        if (found != wanted.end()) *found->second = number;
    }
    return memory;
}

MemInfo readMeminfo() { return parseMeminfo(readOptionalFile(kProcMeminfo).value_or("")); }

CheckResult ramResult(const CheckContext& context, const MemInfo& memory, const std::string& topProcessesJson) {
    const UsageCheckConfig& settings = context.config->checks.ram;
    double usage = 0.0;
    // A total of 0, as after an unreadable file, leaves usage at 0. That avoids dividing by zero,
    // and since limits of 0 or less are off, no threshold condition holds.
    if (memory.mem_total != 0) {
        // Subtracts as doubles, so available memory above the total gives a negative percentage
        // instead of wrapping. A total of 16777216 kB with 4194304 available gives 75%.
        usage = (static_cast<double>(memory.mem_total) - static_cast<double>(memory.mem_available)) * 100.0 /
                static_cast<double>(memory.mem_total);
    }
    // The evaluator appends its timer names to this prefix; changing the prefix would abandon the
    // running timers.
    const ThresholdDurationResult judged = evaluateThresholdDuration(
        context.store, "checks.threshold.ram.ram.system", settings.warning, settings.critical, usage);

    std::map<std::string, std::string> labels;
    addThresholdLabels(labels, settings.warning, settings.critical, judged);
    labels["used_mb"] = mebibytes(usedOf(memory.mem_total, memory.mem_available));
    labels["total_mb"] = mebibytes(memory.mem_total);
    labels["available_mb"] = mebibytes(memory.mem_available);
    labels["free_mb"] = mebibytes(memory.mem_free);
    labels["buffers_mb"] = mebibytes(memory.buffers);
    labels["cached_mb"] = mebibytes(memory.cached);
    labels["swap_used_mb"] = mebibytes(usedOf(memory.swap_total, memory.swap_free));
    labels["swap_total_mb"] = mebibytes(memory.swap_total);
    labels["top_mem_processes"] = topProcessesJson;
    return CheckResult("ram", "ram", "system", judged.level, "RAM usage threshold",
                       "RAM usage is " + formatPlainNumber(usage) + "%", usage, "%", std::move(labels));
}

std::vector<CheckResult> checkRam(const CheckContext& context) {
    if (!context.config->checks.ram.enabled) return {};
    const MemInfo memory = readMeminfo();
    // The figures were read before this process listing starts, so the reported usage does not
    // include it.
    return {ramResult(context, memory, topProcesses("mem"))};
}

}  // namespace kelvo_monitoring
