/*
 * Reports swap usage in percent, using the memory reader shared with the RAM check. checkSwap
 * passes the figures to swapResult, where the threshold evaluator picks the level with timers kept
 * in the store between runs.
 */
#include <map>

#include "checks/check_helpers.h"
#include "checks/resource_checks.h"
#include "checks/threshold_duration.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

CheckResult swapResult(const CheckContext& context, const MemInfo& memory) {
    const UsageCheckConfig& settings = context.config->checks.swap;
    double usage = 0.0;
    // A host without swap has a total of 0; usage then stays 0 and nothing is divided by zero.
    if (memory.swap_total != 0) {
        // With a total of 2000 kB and 500 free, usage is 75%. Doubles keep a free figure above the
        // total from wrapping.
        usage = (static_cast<double>(memory.swap_total) - static_cast<double>(memory.swap_free)) * 100.0 /
                static_cast<double>(memory.swap_total);
    }
    const ThresholdDurationResult judged = evaluateThresholdDuration(
        context.store, "checks.threshold.swap.swap.system", settings.warning, settings.critical, usage);
    std::map<std::string, std::string> labels;
    addThresholdLabels(labels, settings.warning, settings.critical, judged);
    return CheckResult("swap", "swap", "system", judged.level, "SWAP usage threshold",
                       "SWAP usage is " + formatPlainNumber(usage) + "%", usage, "%", std::move(labels));
}

std::vector<CheckResult> checkSwap(const CheckContext& context) {
    if (!context.config->checks.swap.enabled) return {};
    return {swapResult(context, readMeminfo())};
}

}  // namespace kelvo_monitoring
