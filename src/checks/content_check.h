#pragma once
// The content change check (section checks.content_change): each watched page must contain its
// expected text and none of its rejected texts, and its hash is compared with a stored baseline.
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per entry, in order; a single "Content baseline unavailable" warning (and no fetch)
// without a store; empty when disabled. Keeps "content.baseline.<subject>". Store errors
// propagate.
std::vector<CheckResult> checkContentChange(const CheckContext& context);

}  // namespace kelvo_monitoring
