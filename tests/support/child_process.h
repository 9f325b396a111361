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
};

// Runs argv[0] (a path) with the rest as arguments and waits for it. Standard input is
// /dev/null. `cwd` empty keeps the current directory.
ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     const std::string& cwd = "");

// A child left running in the background (output to files in `logDir` when given, else
// /dev/null) until stop() or destruction, which sends SIGTERM and waits for it.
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
    // SIGTERM, then waits; returns the status as runChild reports it.
    int stop();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace kelvo_test
