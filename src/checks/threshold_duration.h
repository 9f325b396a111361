#pragma once
// The threshold-with-duration evaluator: a warning or critical threshold raises the level only
// after the value has stayed at or above it for the configured time. The start times of the
// conditions live in the key/value state under "<prefix>.warning_since" and
// "<prefix>.critical_since" (decimal microseconds; empty text once the condition is over).
#include <cstdint>
#include <map>
#include <string>

#include "foundation/config_checks.h"
#include "foundation/names.h"

namespace kelvo_monitoring {

class StateStore;

struct ThresholdDurationResult {
    Severity level = Severity::Info;
    double condition_duration_sec = 0.0;  // how long the reported condition has lasted
    std::string condition_started_at;     // UTC start of the reported condition; "" when none
    std::string required_duration;        // duration text of the reported setting; "" when none
};

// Judges `value` against both settings (a setting of 0 or less is off; equal counts as crossing)
// and advances the two timers under `keyPrefix`. A setting with only the critical condition
// holding (warning off, or set above critical) runs the critical timer on its own and reaches
// level 2. Without a store nothing is read or written, so each call sees the condition begin now.
// Store errors propagate.
ThresholdDurationResult evaluateThresholdDuration(StateStore* store, const std::string& keyPrefix,
                                                  const ThresholdSetting& warning,
                                                  const ThresholdSetting& critical, double value);
// The same at an explicit time (microseconds since the epoch).
ThresholdDurationResult evaluateThresholdDurationAt(StateStore* store, const std::string& keyPrefix,
                                                    const ThresholdSetting& warning,
                                                    const ThresholdSetting& critical, double value,
                                                    std::int64_t atMicros);

// Adds the eight threshold labels ("threshold_warning", "threshold_critical", "warning_duration",
// "critical_duration", "condition_duration_sec", "condition_started_at", "required_duration",
// "threshold_active") that carry the evaluation to the incident engine and the alert cards.
void addThresholdLabels(std::map<std::string, std::string>& labels, const ThresholdSetting& warning,
                        const ThresholdSetting& critical, const ThresholdDurationResult& result);

}  // namespace kelvo_monitoring
