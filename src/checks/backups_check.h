#pragma once
// The backups check (section checks.backups): a backup file or marker must exist, be recent and
// big enough; a backup command must succeed.
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per item, in order; empty when disabled. Command items run their text through a
// login shell under the check time limit; command text and output are shown redacted. Throws
// what the command runner throws.
std::vector<CheckResult> checkBackups(const CheckContext& context);

}  // namespace kelvo_monitoring
