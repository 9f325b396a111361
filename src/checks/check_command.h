#pragma once
// The one way a check runs an external tool: under a time limit, so that a stuck tool can never
// freeze the agent.
#include <string>
#include <vector>

#include "foundation/command_runner.h"

namespace kelvo_monitoring {

inline constexpr int kDefaultCheckCommandTimeoutSeconds = 30;

// Runs `timeout -k 5 <seconds> <argv...>` through runCommand. A tool that runs out of time ends
// with timeout's status (124, or 137 when it had to be killed), a failing result like any other.
// A limit below 1 second means the default 30. An empty argv runs nothing (runCommand's
// "empty command" result). Throws what runCommand throws.
CommandResult runCheckCommand(const std::vector<std::string>& argv,
                              int timeoutSeconds = kDefaultCheckCommandTimeoutSeconds);

}  // namespace kelvo_monitoring
