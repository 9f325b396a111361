#pragma once
// The log pattern check (section checks.logs): counts matches of each configured regular
// expression over the whole content of each configured log file.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per file that cannot be opened ("Log file unavailable") and one per non-empty
// pattern of every readable file ("Log pattern threshold", or "Log regex invalid" when the
// expression cannot be compiled or applied). Empty when disabled. Runs no command, keeps no state.
std::vector<CheckResult> checkLogs(const CheckContext& context);

// Non-overlapping matches of `regex` (ECMAScript, case-insensitive) over `text`, as a regex
// iterator yields them. Throws std::regex_error for an invalid expression or when the engine
// gives up.
long countLogPatternMatches(const std::string& text, const std::string& regex);

}  // namespace kelvo_monitoring
