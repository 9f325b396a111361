#pragma once
// The one way a check runs an external tool: under a time limit, so that a stuck tool can never
// freeze the agent.
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/command_runner.h"

namespace kelvo_monitoring {

inline constexpr int kDefaultCheckCommandTimeoutSeconds = 30;

// The limits of a check command whose caller names none: 30 s, then a 5 s kill grace. The agent
// keeps them; tests shorten them so that a stuck fake tool ends quickly. Safe from any thread.
struct CheckCommandLimits {
    int timeout_seconds = kDefaultCheckCommandTimeoutSeconds;
    int kill_grace_seconds = kDefaultKillGraceSeconds;
};
CheckCommandLimits checkCommandLimits();
// Replaces the limits; values below 1 (timeout) or 0 (grace) restore the defaults.
void setCheckCommandLimits(const CheckCommandLimits& limits);

// What a check keeps of one tool run's output: far more than any tool a check runs prints, and
// little beside a pass's memory. The rest is read and dropped as it arrives (output_truncated set).
inline constexpr std::size_t kCheckCommandOutputCapBytes = 1024 * 1024;

// Whose start-up files a login shell that a check runs ("/bin/bash -lc", "/bin/sh -lc") reads.
enum class ShellStartup {
    SystemProfileOnly,  // the system profile alone: the shell's HOME is checkShellHome()
    Operators,          // the operator's own as well: HOME stays the agent's (the backup commands)
};

// The HOME of the checks' login shells: "/nonexistent", a folder that never exists, so that none of
// root's own start-up files (.bash_profile, .bash_login, .profile, and .bashrc that they read) is
// read and nothing is written there. KELVO_CHECK_SHELL_HOME, when set and not empty, names another
// folder (the tests' fake tools put their own profile there).
std::string checkShellHome();

// Runs argv through runCommandWithTimeout under the limits above (a timeoutSeconds of 1 or more
// replaces the time limit), keeping the first `outputCapBytes` (at least 1) bytes of the output;
// error, when set from it, is a copy of that part. A tool that runs out of time ends with timed_out
// set, exit_code 124 (or 137 when it had to be killed), the output read so far, and error "<tool>
// timed out after <n> s", which the checks show as their failing message. An empty argv runs
// nothing (runCommand's "empty command" result). A login shell (sh, bash or dash with -l among its
// first option's letters, or --login) reads its start-up files as `startup` says. Throws what the
// runner throws.
CommandResult runCheckCommand(const std::vector<std::string>& argv, int timeoutSeconds = 0,
                              std::size_t outputCapBytes = kCheckCommandOutputCapBytes,
                              ShellStartup startup = ShellStartup::SystemProfileOnly);

// The tool a check command names, for messages: the file name of the program, or, for a shell
// running a script ("sh -c", "bash -lc" ...), the script's first word when it is a plain
// program name.
std::string checkCommandToolName(const std::vector<std::string>& argv);

}  // namespace kelvo_monitoring
