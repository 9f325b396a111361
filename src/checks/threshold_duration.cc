/*
 * Decides whether a value has stayed at or above a limit long enough to raise the level. Each
 * limit has its own start time in the store under the caller's prefix, so successive runs with the
 * same prefix continue one measurement. The evaluator first updates or clears both start times,
 * then picks the most severe condition whose duration has passed, and otherwise reports the one
 * still waiting. addThresholdLabels turns that outcome into label text.
 */
#include "checks/threshold_duration.h"

#include <limits>

#include "checks/check_helpers.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

// A start later than now, as after the clock was set back, counts as no time elapsed instead of
// wrapping.
std::uint64_t elapsedSince(std::uint64_t now, std::uint64_t since) { return since > now ? 0 : now - since; }

// Whether `elapsed` microseconds reach the duration text (default 0: at once).
bool durationReached(std::uint64_t elapsed, const std::string& duration) {
    const std::int64_t seconds = parseDurationSeconds(duration, 0);
    if (seconds <= 0) return true;
    // Multiplying so many seconds by a million would overflow 64 bits and could give a small
    // number that is reached at once.
    if (static_cast<std::uint64_t>(seconds) > std::numeric_limits<std::uint64_t>::max() / 1000000ULL) return false;
    return elapsed >= static_cast<std::uint64_t>(seconds) * 1000000ULL;
}

ThresholdDurationResult reported(Severity level, std::uint64_t elapsed, std::uint64_t since,
                                 const std::string& duration) {
    ThresholdDurationResult result;
    result.level = level;
    result.condition_duration_sec = static_cast<double>(elapsed) / 1000000.0;
    result.condition_started_at = isoTimeFromMicros(since);
    result.required_duration = duration;
    return result;
}

}  // namespace

ThresholdDurationResult evaluateThresholdDurationAt(StateStore* store, const std::string& keyPrefix,
                                                    const ThresholdSetting& warning,
                                                    const ThresholdSetting& critical, double value,
                                                    std::int64_t atMicros) {
    // A negative time becomes 0, since the cast alone would make it a huge one.
    const std::uint64_t now = atMicros < 0 ? 0 : static_cast<std::uint64_t>(atMicros);
    const std::string warningKey = keyPrefix + ".warning_since";
    const std::string criticalKey = keyPrefix + ".critical_since";
    // Limits are inclusive, and a limit of 0 or less is off.
    const bool warningHolds = warning.usage_percent > 0 && value >= warning.usage_percent;
    const bool criticalHolds = critical.usage_percent > 0 && value >= critical.usage_percent;

    if (!warningHolds && !criticalHolds) {
        if (store != nullptr) {
            // One reading below both limits ends the breach, so the next one has to last its full
            // duration again.
            store->setState(warningKey, "");
            store->setState(criticalKey, "");
        }
        return ThresholdDurationResult{};
    }

    // With the warning level off or set above the critical one, the critical condition can hold
    // alone; its timer then runs by itself and the warning timer stays clear.
    std::uint64_t warningSince = now;
    if (warningHolds) {
        // `now` is the start for a breach that has none stored yet, which makes its elapsed time
        // 0.
        warningSince = stateU64OrInit(store, warningKey, now);
    } else if (store != nullptr) {
        store->setState(warningKey, "");
    }
    std::uint64_t criticalSince = now;
    // The two timers are independent: with limits of 80 and 90, a fall from 95 to 85 clears the
    // critical start while the warning one keeps running.
    if (criticalHolds) {
        criticalSince = stateU64OrInit(store, criticalKey, now);
    } else if (store != nullptr) {
        store->setState(criticalKey, "");
    }
    const std::uint64_t warningElapsed = warningHolds ? elapsedSince(now, warningSince) : 0;
    const std::uint64_t criticalElapsed = criticalHolds ? elapsedSince(now, criticalSince) : 0;

    // Take durations of 300 seconds for warning and 600 for critical, with both conditions
    // holding. After 400 seconds the critical test fails and the warning below is reported; from
    // 600 seconds on the result is critical.
    if (criticalHolds && durationReached(criticalElapsed, critical.duration)) {
        return reported(Severity::Critical, criticalElapsed, criticalSince, critical.duration);
    }
    if (warningHolds && durationReached(warningElapsed, warning.duration)) {
        return reported(Severity::Warning, warningElapsed, warningSince, warning.duration);
    }
    // Neither duration has passed, so the level stays Info, but the start and elapsed time of the
    // waiting condition are still reported, critical before warning.
    if (criticalHolds) return reported(Severity::Info, criticalElapsed, criticalSince, critical.duration);
    return reported(Severity::Info, warningElapsed, warningSince, warning.duration);
}

ThresholdDurationResult evaluateThresholdDuration(StateStore* store, const std::string& keyPrefix,
                                                  const ThresholdSetting& warning,
                                                  const ThresholdSetting& critical, double value) {
    return evaluateThresholdDurationAt(store, keyPrefix, warning, critical, value, nowMicros());
}

void addThresholdLabels(std::map<std::string, std::string>& labels, const ThresholdSetting& warning,
                        const ThresholdSetting& critical, const ThresholdDurationResult& result) {
    labels["threshold_warning"] = formatFixed(warning.usage_percent, 1);
    labels["threshold_critical"] = formatFixed(critical.usage_percent, 1);
    labels["warning_duration"] = warning.duration;
    labels["critical_duration"] = critical.duration;
    labels["condition_duration_sec"] = formatFixed(result.condition_duration_sec, 0);
    labels["condition_started_at"] = result.condition_started_at;
    labels["required_duration"] = result.required_duration;
    // Tells whether a condition is running, not whether the level was raised: a breach still
    // waiting for its duration has a start time and counts as active.
    labels["threshold_active"] = result.condition_started_at.empty() ? "false" : "true";
}

}  // namespace kelvo_monitoring
