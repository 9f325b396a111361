#pragma once
// The log pattern check (section checks.logs): counts matches of each configured regular
// expression in each configured log file, line by line over the streamed file.
#include <cstddef>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// Lines are cut to this many bytes before matching; the rest of a longer line is not searched.
inline constexpr std::size_t kLogLineMaxBytes = 64 * 1024;

// One result per file that cannot be opened ("Log file unavailable") and one per non-empty
// pattern of every readable file ("Log pattern threshold", or "Log regex invalid" when the
// expression cannot be compiled or applied). Empty when disabled. Runs no command, keeps no state.
// Memory stays bounded whatever the file size; the matching runs on a helper thread with a large
// stack and is waited for.
std::vector<CheckResult> checkLogs(const CheckContext& context);

// Non-overlapping matches of `regex` (ECMAScript, case-insensitive) in `text`, as a regex
// iterator yields them in each line ("\n" ends a line; a match never spans lines, each line is
// cut to kLogLineMaxBytes). "^" anchors only at the start of the text, "$" only at its end.
// Throws std::regex_error for an invalid expression or when the engine gives up.
long countLogPatternMatches(const std::string& text, const std::string& regex);

}  // namespace kelvo_monitoring
