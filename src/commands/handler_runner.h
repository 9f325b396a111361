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

// What a handler keeps of one tool run's output (its cut note included) when a reply shows that
// output, at most monitoring_commands.max_output_chars (20000) bytes of it; the rest is read and
// dropped as it arrives.
inline constexpr std::size_t kHandlerShownOutputCapBytes = 256 * 1024;
// What a handler keeps of one tool run's output (its cut note included) that it searches whole.
inline constexpr std::size_t kHandlerOutputCapBytes = 4 * 1024 * 1024;
// Ends the output (and the error text) of a run cut at its cap: the note of a reply cut to its limit.
inline constexpr std::string_view kHandlerOutputCutNote = "\n\n[output truncated]";
// The note alone, for a reply that lists lines of the output instead of showing it.
inline constexpr std::string_view kHandlerOutputCutLine = kHandlerOutputCutNote.substr(2);

// Runs the words as "timeout" "<N>s" words... and returns that result whole: a tool that is not
// installed gives 127, a tool that runs out of time 124 with what it printed before. Only when
// `timeout` itself is missing from the search path (probed once per search path) are the words run
// without it, once, ended by the runner at the same limit. A tool that outlives `timeout` is ended
// by the runner a few seconds later (timed_out set). The output is read through the runner's
// capped reader: output longer than `outputCapBytes` keeps its first outputCapBytes minus the
// note's length, output_truncated is set and the output and error text end with
// kHandlerOutputCutNote (so every reply that shows them says so, and the text never outgrows the
// cap). Throws what runCommandWithTimeout throws ("cannot run command").
CommandResult runHandlerCommand(const AgentConfig& config, const std::vector<std::string>& argv,
                                std::size_t outputCapBytes = kHandlerShownOutputCapBytes);

// The output as the tool printed it (all of it, or the part that was kept), without the cut note:
// what scans and line lists read. A view into result.output.
std::string_view keptHandlerOutput(const CommandResult& result);

// Whether `sh -c "command -v <name>"` finds the program, run through runHandlerCommand.
bool toolAvailable(const AgentConfig& config, const std::string& name);

// The words of the text separated by any white space, in order; no empty words.
std::vector<std::string> splitWords(const std::string& text);

}  // namespace kelvo_monitoring
