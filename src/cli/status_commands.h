#pragma once
// The command-line front ends of the status views: `status`, `status current`/`status now`,
// `journal` and `overview`. Each returns the view's exit status; errors are thrown.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// status current | status now: the checks run now; status alone or with any other word: summary.
int runStatusCommand(const AgentConfig& config, const std::vector<std::string>& args);
// journal [--limit N] [--category name]
int runJournalCommand(const AgentConfig& config, const std::vector<std::string>& args);
// overview [--plain] [--no-color]
int runOverviewCommand(const AgentConfig& config, const std::vector<std::string>& args);

// The value of --limit read as strtol does (leading white space and a sign accepted, reading stops
// at the first other character); 0 or less gives 1. No leading digits, or a number outside the
// 32-bit signed range, throws std::runtime_error("--limit must be a positive number").
std::uint32_t parseJournalLimit(const std::string& text);

}  // namespace kelvo_monitoring
