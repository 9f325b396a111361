#pragma once
// The one way a command handler runs a system tool: from an argument vector, under the time limit
// monitoring_commands.timeout_sec (at least 1 s), through the foundation's command runner.
#include <string>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// Runs the words as "timeout" "<N>s" words... and returns that result whole: a tool that is not
// installed gives 127, a tool that runs out of time 124 with what it printed before. Only when
// `timeout` itself is missing from the search path (probed once per search path) are the words run
// without it, once, ended by the runner at the same limit. A tool that outlives `timeout` is ended
// by the runner a few seconds later (timed_out set). Throws what runCommandWithTimeout throws
// ("cannot run command").
CommandResult runHandlerCommand(const AgentConfig& config, const std::vector<std::string>& argv);

// Whether `sh -c "command -v <name>"` finds the program, run through runHandlerCommand.
bool toolAvailable(const AgentConfig& config, const std::string& name);

// The words of the text separated by any white space, in order; no empty words.
std::vector<std::string> splitWords(const std::string& text);

}  // namespace kelvo_monitoring
