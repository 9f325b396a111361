#pragma once
// The one way the agent runs external programs: an argument vector, every word single-quoted,
// run by /bin/sh through a read pipe with standard error merged into standard output.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_monitoring {

struct CommandResult {
    std::int32_t exit_code = 0;  // exit status 0..255, or the raw wait status after a signal
    std::string output;          // standard output and standard error, in arrival order
    std::string error;           // copy of output when exit_code != 0, else empty
};

// The text as one single-quoted shell word; each ' is written as '\''. "" gives ''.
std::string shellQuote(const std::string& text);

// Runs the words (quoted, joined by blanks, " 2>&1" appended) and waits for the end of their
// output; no time limit. An empty vector runs nothing: exit_code 1, error "empty command".
// A missing program gives 127 from the shell. Throws std::runtime_error("cannot run command")
// when the pipe cannot be opened.
CommandResult runCommand(const std::vector<std::string>& argv);

// Runs a complete shell line through system(3), output not captured; returns the decoded
// status as runCommand does.
std::int32_t systemExitCode(const std::string& commandLine);

}  // namespace kelvo_monitoring
