#pragma once
// Runs a program as a real child process for black-box tests: chosen environment changes,
// working directory, standard output and standard error captured separately, exit status.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildResult {
    int exit_code = -1;  // exit status, or 128 + signal number
    std::string out;     // standard output
    std::string err;     // standard error
    long peak_kib = -1;  // peak resident memory of the child and of the children it waited for, KiB
};

// Runs argv[0] (a path) with the rest as arguments and waits for it. Standard input is
// /dev/null. `cwd` empty keeps the current directory. SIGINT and SIGQUIT take their default
// actions in the child (also for BackgroundChild), whatever this test process ignores.
ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& cwd = "");

// The peak resident memory of a running process (VmHWM of /proc/<pid>/status), in KiB; -1 when
// it cannot be read.
long peakResidentKib(pid_t pid);

// A child left running in the background (output to files in `logDir` when given, else
// /dev/null) until stop() or destruction, which sends SIGTERM and waits for it (then SIGKILL).
class BackgroundChild {
public:
    BackgroundChild(const std::vector<std::string>& argv, const EnvChanges& env = {},
                    const std::string& cwd = "", const std::string& logDir = "");
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the child has not ended yet.
    bool running();
    // Sends `number` to a child that is still running.
    void signal(int number);
    // Waits at most `timeoutMs` for the end: the status as runChild reports it, -1 while it runs.
    int wait(int timeoutMs);
    // SIGTERM, then waits at most `timeoutMs` (then SIGKILL); returns the status as runChild
    // reports it.
    int stop(int timeoutMs = 60000);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A child on a new pseudo-terminal, as an operator's shell would start it: standard input,
// output and error are the terminal, which is the child's controlling terminal. The test reads
// what the terminal shows (its own echo of typed keys included) and types into it. Destruction
// kills a child that is still running.
class TerminalChild {
public:
    TerminalChild(const std::vector<std::string>& argv, const EnvChanges& env = {},
                  const std::string& cwd = "");
    ~TerminalChild();
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    // Reads until `text` is shown after the point where the previous wait matched, or until
    // `timeoutMs` passes; whether it was shown.
    bool waitFor(const std::string& text, int timeoutMs = 10000);
    // Types the keys ("\n" is Enter).
    void type(const std::string& keys);
    // The end-of-file key (Ctrl-D); at the start of a line it ends the child's input.
    void endInput() { type("\x04"); }
    // Reads until the child has closed the terminal and waits for it: the exit status as
    // runChild reports it, or -1 when it did not end within `timeoutMs` (it is then killed).
    int finish(int timeoutMs = 20000);
    // Everything shown so far, carriage returns removed.
    std::string screen() const;

private:
    // Reads what is shown for at most `timeoutMs`; false at end of the terminal's output.
    bool readSome(int timeoutMs);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string shown_;
    std::size_t matched_ = 0;
};

}  // namespace kelvo_test
