/*
 * Judges the one-minute load average per processor core. checkLoad gathers the three inputs
 * (averages, online cores, busiest processes) and loadResult turns them into a single result, so
 * the judging itself reads nothing from the host. The five- and fifteen-minute averages only end
 * up in labels.
 */
#include <cstdlib>
#include <map>
#include <unistd.h>

#include "checks/check_helpers.h"
#include "checks/resource_checks.h"
#include "checks/threshold_duration.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

LoadAverages readLoadAverages() {
    double values[3] = {0.0, 0.0, 0.0};
    const int count = getloadavg(values, 3);
    LoadAverages load;
    // getloadavg returns the number of samples it obtained, or -1; checkLoad and loadResult take a
    // count below 1 as failure.
    if (count < 1) return load;
    load.count = count;
    load.one = values[0];
    load.five = count > 1 ? values[1] : 0.0;
    load.fifteen = count > 2 ? values[2] : 0.0;
    return load;
}

long onlineCpuCount() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf may return -1, and the count is a divisor later, hence the floor of 1.
    return cores < 1 ? 1 : cores;
}

CheckResult loadResult(const CheckContext& context, const LoadAverages& load, long cores,
                       const std::string& topProcessesJson) {
    if (load.count < 1) {
        return CheckResult("load", "load1", "system", Severity::Warning, "Load average check failed",
                           "getloadavg failed", 0.0, "", {});
    }
    const LoadCheckConfig& settings = context.config->checks.load;
    if (cores < 1) cores = 1;
    // The limits apply to this quotient, not to the raw load: a load of 6 on 4 cores is judged as
    // 1.5.
    const double perCore = load.one / static_cast<double>(cores);
    const ThresholdDurationResult judged = evaluateThresholdDuration(
        context.store, "checks.threshold.load.load1.system", settings.warning, settings.critical, perCore);

    std::map<std::string, std::string> labels;
    addThresholdLabels(labels, settings.warning, settings.critical, judged);
    labels["load_1m"] = formatFixed(load.one, 2);
    labels["load_5m"] = formatFixed(load.five, 2);
    labels["load_15m"] = formatFixed(load.fifteen, 2);
    labels["load_1m_per_core"] = formatFixed(perCore, 2);
    labels["cores"] = std::to_string(cores);
    labels["top_cpu_processes"] = topProcessesJson;
    return CheckResult("load", "load1", "system", judged.level, "Load average threshold",
                       "Load average 1m is " + formatPlainNumber(load.one) + " (" + formatPlainNumber(perCore) +
                           " per core)",
                       perCore, "per_core", std::move(labels));
}

std::vector<CheckResult> checkLoad(const CheckContext& context) {
    if (!context.config->checks.load.enabled) return {};
    const LoadAverages load = readLoadAverages();
    // loadResult returns its failure result before it uses the core count or the process list, so
    // placeholders suffice and topProcesses is not run.
    if (load.count < 1) return {loadResult(context, load, 1, "[]")};
    return {loadResult(context, load, onlineCpuCount(), topProcesses("cpu"))};
}

}  // namespace kelvo_monitoring
