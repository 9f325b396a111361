#pragma once
// The one way a command handler runs a system tool: from an argument vector, under the time limit
// monitoring_commands.timeout_sec (at least 1 s), through the foundation's command runner.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// What a handler keeps of one tool run's output; the rest is read and dropped as it arrives.
inline constexpr std::size_t kHandlerOutputCapBytes = 4 * 1024 * 1024;
// Ends the output (and the error text) of a run cut at that cap: the note of a reply cut to its limit.
inline constexpr std::string_view kHandlerOutputCutNote = "\n\n[output truncated]";
// The note alone, for a reply that lists lines of the output instead of showing it.
inline constexpr std::string_view kHandlerOutputCutLine = kHandlerOutputCutNote.substr(2);

// Runs the words as "timeout" "<N>s" words... and returns that result whole: a tool that is not
// installed gives 127, a tool that runs out of time 124 with what it printed before. Only when
// `timeout` itself is missing from the search path (probed once per search path) are the words run
// without it, once, ended by the runner at the same limit. A tool that outlives `timeout` is ended
// by the runner a few seconds later (timed_out set). The output is read through the runner's
// capped reader: past kHandlerOutputCapBytes it is dropped, output_truncated is set and the output
// and error text end with kHandlerOutputCutNote, so every reply that shows them says so. Throws
// what runCommandWithTimeout throws ("cannot run command").
CommandResult runHandlerCommand(const AgentConfig& config, const std::vector<std::string>& argv);

// The output as the tool printed it (the first kHandlerOutputCapBytes), without the cut note: what
// scans and line lists read. A view into result.output.
std::string_view keptHandlerOutput(const CommandResult& result);

// Whether `sh -c "command -v <name>"` finds the program, run through runHandlerCommand.
bool toolAvailable(const AgentConfig& config, const std::string& name);

// The words of the text separated by any white space, in order; no empty words.
std::vector<std::string> splitWords(const std::string& text);

}  // namespace kelvo_monitoring
