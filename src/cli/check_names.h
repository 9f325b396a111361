#pragma once
// The names of the 28 checks, which are also the section names under `checks` in config.yaml.
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The 28 names in the fixed order of the check runner.
const std::vector<std::string>& checkNames();
// Exact, case-sensitive membership.
bool isKnownCheck(const std::string& name);
// The `enabled` flag of that check's section; false for a name that is not a check.
bool isCheckEnabled(const AgentConfig& config, const std::string& name);

}  // namespace kelvo_monitoring
