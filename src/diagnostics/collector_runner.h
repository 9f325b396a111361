#pragma once
// Running one diagnostic command into one redacted bundle file with its collector record, and the
// small command utilities the collectors, the summary and the archive share.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostic_request.h"
#include "foundation/command_runner.h"

namespace kelvo_monitoring {

// Runs argv under a limit of max(1, seconds) seconds and writes <bundle_dir>/<file>:
// "$ <command>\nexit_code=<n>\n\n<output>", the output cut to its first outputCap bytes plus
// "\n\n[output truncated by diagnostic bundle]\n" when longer (0: no cap); output past the cap is
// read and dropped as it arrives (runWithTimeout), never held in memory. Appends a collector
// record ("ok" for exit code 0, else "failed"). A standard exception while running or writing
// leaves "collector failed: <message>\n" in the file and a failed record with "error"; an error
// while writing that note propagates.
void runCollector(BundleContext& context, const std::string& collector, const std::filesystem::path& file,
                  const std::vector<std::string>& argv, int seconds, std::uint64_t outputCap);

// Writes "skipped: <reason>\n" to the file and appends a skipped record. Write errors propagate.
void skipCollector(BundleContext& context, const std::string& collector, const std::filesystem::path& file,
                   const std::string& reason);

// Runs argv through the system program timeout with "<max(1, seconds)>s"; the foundation's
// deadline runner ends the whole run shortly after that limit even when a helper holds the output
// open. Only when timeout itself is not installed (probed once per search path) does the command
// run without it, under the runner's limit alone; an exit code of 127 from the command is its
// result, never a reason to run it again. A command cut off by the limit returns 124 (137 when it
// had to be killed) with the output it gave. With outputCap above 0 only the first outputCap bytes
// of the output are kept (output_truncated set when more came); 0 keeps it whole.
CommandResult runWithTimeout(const std::vector<std::string>& argv, int seconds,
                             std::uint64_t outputCap = kNoOutputCap);

// The whole lines of a run's output: all of it, or, when it was cut at its cap, what comes before
// its last line feed (the cut line is left out). A view into result.output.
std::string_view wholeOutputLines(const CommandResult& result);

// Copy of base + "--since" (the request's since, else defaultSince) + "--until" until (when set)
// + "--no-pager".
std::vector<std::string> journalWindowArgs(const DiagnosticRequest& request, const std::vector<std::string>& base,
                                           const std::string& defaultSince);

// Every word through shellQuote, joined by single blanks; no words give "".
std::string joinShellWords(const std::vector<std::string>& argv);

// Whether `command -v <name>` finds the program on the search path (plain sh, not a login shell).
bool toolAvailable(const std::string& name);

}  // namespace kelvo_monitoring
