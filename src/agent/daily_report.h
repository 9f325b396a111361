#pragma once
// The daily report: one Telegram HTML message (<b> and <pre> only, every dynamic text escaped)
// on the host's last 24 hours: verdict, active incidents, what needs attention, CPU, load, RAM,
// disks and inodes, four health checks, incidents, the relay ping, network traffic with the
// 30-day quota, and the open problems. Russian, or English when isEnglishReport holds. A text
// above 3600 bytes is replaced by a shortened form.
#include <optional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "store/check_result.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// Reads the store, /proc/meminfo and the file systems of the configured paths; writes nothing.
// Store errors propagate.
std::string renderDailyReport(const AgentConfig& config, StateStore& store);

// A copy of the first result whose type, name and target are each byte-equal to the given ones.
std::optional<CheckResult> findCheckResult(const std::vector<CheckResult>& results, const std::string& checkType,
                                           const std::string& checkName, const std::string& target);

}  // namespace kelvo_monitoring
