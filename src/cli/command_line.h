#pragma once
// The whole command line of kelvo-monitoring-agent: global options, the configuration load, the
// dispatch of every command and the one exception boundary that turns outcomes into exit codes.

namespace kelvo_monitoring {

// Returns the process exit status: a file-system error prints "ERROR: <what>" and gives 4, any
// other std::exception "ERROR: <what>" and 1.
int runCommandLine(int argc, const char* const* argv);

}  // namespace kelvo_monitoring
