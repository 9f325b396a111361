#pragma once
// The one way the agent runs external programs: an argument vector, every word single-quoted,
// run by /bin/sh through a read pipe with standard error merged into standard output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_monitoring {

struct CommandResult {
    std::int32_t exit_code = 0;  // exit status 0..255, or the raw wait status after a signal
    std::string output;          // standard output and standard error, in arrival order
    std::string error;           // copy of output when exit_code != 0, else empty
    bool timed_out = false;      // runCommandWithTimeout only: the time limit ended the command
    bool output_truncated = false;  // runCommandWithTimeout only: output past the cap was dropped
    bool stopped = false;  // runCommandWithTimeout with OnStop::EndRun only: a stop request ended the command
};

// The text as one single-quoted shell word; each ' is written as '\''. "" gives ''.
std::string shellQuote(const std::string& text);

// Runs the words (quoted, joined by blanks, " 2>&1" appended) and waits for the end of their
// output; no time limit. An empty vector runs nothing: exit_code 1, error "empty command".
// A missing program gives 127 from the shell. Throws std::runtime_error("cannot run command")
// when the pipe cannot be opened.
CommandResult runCommand(const std::vector<std::string>& argv);

inline constexpr int kDefaultKillGraceSeconds = 5;
inline constexpr std::size_t kNoOutputCap = 0;

// What a run does with processes that its command left behind holding the output after the command
// itself has exited.
enum class OutputHolders {
    EndAfterGrace,      // 1 s more, then they are ended and the command's own status is the result
    WaitUntilDeadline,  // they keep the run until they let go or the deadline ends it (a time-out)
};

// What a run with an output cap does once its output has passed the cap.
enum class PastCap {
    Drain,   // the rest is read and dropped; the command runs on to its end
    EndRun,  // the run is ended at once, as at the deadline (timed_out stays false)
};

// What a run does when this process is asked to stop (a signal that the stop handlers of
// stop_signal.h take, once they are installed).
enum class OnStop {
    RunOn,   // the command goes on to its end or its deadline; the caller looks at the request after it
    EndRun,  // the run is ended at once, as at the deadline; stopped is set and timed_out stays false
};

// runCommand under a time limit, for every caller that must never hang (checks, the history
// transport, diagnostics, command handlers). The same command line as runCommand runs in its
// own process group, standard input /dev/null, its merged output read with poll() until end of
// file or the deadline, whichever comes first; a helper that keeps the pipe open (setsid,
// daemonised) cannot hold the call past the limit.
// Output: with `outputCapBytes` above 0 only the first that many bytes are kept; the rest is still
// read (so the command never blocks on a full pipe) and dropped, and output_truncated is set.
// Memory stays within the cap whatever the command prints. With PastCap::EndRun the run is ended
// (all of it, as at the deadline) as soon as more than the cap has arrived: output_truncated is
// set, the first `outputCapBytes` are the output and exit_code is the command's own status (the
// raw wait status of the signal that ended it).
// With OnStop::EndRun a stop request (stop_signal.h) that comes while the command runs ends the
// run in the same way (SIGTERM, then the kill rounds): stopped is set, exit_code is the command's
// own status (the raw wait status of the signal that ended it) and the output is what was read.
// `environment` entries ("NAME=value") are set in the command's environment, in place of the
// agent's own value of each NAME (KELVO_COMMAND_RUN excepted); the rest of the agent's environment
// is passed on as it is.
// When the command's own process has exited but something it left behind still holds the output
// open, with OutputHolders::EndAfterGrace that holder gets 1 s more (never past the deadline); then
// the command's process group and every process of this run that holds the output are ended as
// below (SIGTERM, SIGKILL after `killGraceSeconds`), and the result is the command's own exit status
// with the output read so far (timed_out false). With WaitUntilDeadline the holder keeps the run
// going as the command would. A finished run whose leftovers do not hold the output is left alone.
// At the deadline the command is ended: SIGTERM to its process group and to every process that
// descends from this run, then whatever is left after `killGraceSeconds` is stopped (SIGSTOP, so
// that nothing of it can fork any more) and killed (SIGKILL), in rounds until nothing is left or
// the kill grace (2 s at least; three rounds whatever they take) is spent once more; the child
// is reaped and the call returns with timed_out true, exit_code 124 (ended by SIGTERM) or 137
// (SIGKILL was needed), output as read so far and error a copy of it. A call left by an exception
// ends the whole run the same way (without the SIGTERM grace) and reaps the child before it goes.
// Descendants that left the process group (setsid, double fork) are found by a marker word this
// call adds to the child's environment variable KELVO_COMMAND_RUN (inherited across fork, exec
// and setsid) together with the process group id, by a /proc scan when the run is ended; only a
// process that clears its whole environment and leaves the group escapes. Only processes of this
// run are signalled: the command's own process is reaped only when the run is over, so its pid
// and process group id cannot pass to another process while the group is signalled, and a
// process found by the scan is signalled through a pidfd after its marker was checked again
// (on kernels without pidfds, by kill() right after that check). No signal handler,
// subreaper or other process-wide state is used, so concurrent calls are independent.
// timeoutSeconds below 1 means 1; killGraceSeconds below 0 means 0. An empty vector gives
// runCommand's "empty command" result. Throws std::runtime_error("cannot run command") when
// the pipe or the process cannot be created.
CommandResult runCommandWithTimeout(const std::vector<std::string>& argv, int timeoutSeconds,
                                    int killGraceSeconds = kDefaultKillGraceSeconds,
                                    std::size_t outputCapBytes = kNoOutputCap,
                                    OutputHolders holders = OutputHolders::EndAfterGrace,
                                    PastCap pastCap = PastCap::Drain, OnStop onStop = OnStop::RunOn,
                                    const std::vector<std::string>& environment = {});

// runCommandWithTimeout for a command that writes to the terminal itself (an installer): the same
// command line, process group, marker, deadline, stop request and ending of the whole run, but its
// standard output and standard error are this process's own (output and error of the result stay
// empty; standard input is /dev/null). The run is over when the command's own process has exited;
// what it left behind then is left alone, as system(3) would. exit_code as runCommandWithTimeout
// gives it (124 or 137 at the deadline, the raw wait status after a signal).
CommandResult runCommandWithOwnOutput(const std::vector<std::string>& argv, int timeoutSeconds,
                                      OnStop onStop = OnStop::RunOn,
                                      int killGraceSeconds = kDefaultKillGraceSeconds);

// For the tests of the kill rounds only: while set, the first round of stopping and killing of every
// run that is ended passes over one of its processes outside its process group (the first that its
// scan finds), as a scan outrun by a fork would; the rounds after it must end that process.
void setFirstKillRoundMissesOneForTesting(bool missesOne);

// Runs a complete shell line through system(3), output not captured; returns the decoded
// status as runCommand does.
std::int32_t systemExitCode(const std::string& commandLine);

}  // namespace kelvo_monitoring
