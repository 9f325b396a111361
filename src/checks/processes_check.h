#pragma once
// The processes check (section checks.processes): counts the processes whose command line matches
// each configured pattern (pgrep -f) and compares the count with the item's limits.
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One "Process count threshold" result per item, in order; empty when disabled. The agent's own
// helper processes (the shells and the time limit around pgrep, whose command lines carry the
// pattern) are never counted. Throws what the command runner throws.
std::vector<CheckResult> checkProcesses(const CheckContext& context);

// The shell script that prints the count: pgrep's matches minus the script's own ancestors up to
// (not including) the process `agentPid`. Run as: /bin/sh -c <script> sh <agentPid> <pattern>.
const std::string& processCountScript();

// The leading signed 32-bit decimal of the trimmed text; 0 when there is none or out of range.
std::int32_t parseProcessCount(const std::string& text);

}  // namespace kelvo_monitoring
