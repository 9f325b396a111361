#pragma once
// The systemd check (section checks.systemd): whether each configured unit is active, and the
// unit-name normaliser used wherever unit names from systemd are compared with configured ones.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per configured unit, in order ("systemctl is-active <unit>" under the check time
// limit); empty when disabled. Throws what the command runner throws.
std::vector<CheckResult> checkSystemd(const CheckContext& context);

// Trimmed, without any directory part, and without a ".service" suffix when something remains
// in front of it ("nginx.service" -> "nginx"); letter case is kept.
std::string normalizeUnitName(std::string name);

}  // namespace kelvo_monitoring
