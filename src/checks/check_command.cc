/*
 * Wraps the general command runner with the limits, login-shell HOME and timeout message that
 * checks share. runCheckCommand takes the process-wide limits at the start of each run, decides
 * from argv whether HOME must be replaced, and after a timeout names the tool through
 * checkCommandToolName. Changed limits therefore affect later runs, not one already started.
 */
#include "checks/check_command.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace kelvo_monitoring {

namespace {

// Atomic because the limits can be replaced on one thread while another starts a command.
std::atomic<int> checkTimeoutSeconds{kDefaultCheckCommandTimeoutSeconds};
std::atomic<int> checkKillGraceSeconds{kDefaultKillGraceSeconds};

std::string fileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isShell(const std::string& name) {
    return name == "sh" || name == "bash" || name == "dash";
}

// Whether argv starts a login shell: a shell whose first option is "--login" or a group of
// letters with "l" among them ("-l", "-lc", "-cl").
bool isLoginShell(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || !isShell(fileName(argv[0]))) return false;
    const std::string& option = argv[1];
    if (option == "--login") return true;
    return option.size() >= 2 && option[0] == '-' && option[1] != '-' && option.find('l') != std::string::npos;
}

// Accepts "-c" and "-lc" but not "-cl" or "-ec": after the dash only l and c may appear, and c
// must come last.
bool isShellScriptOption(const std::string& word) {
    return word.size() >= 2 && word[0] == '-' && word.back() == 'c' &&
           word.find_first_not_of("lc", 1) == std::string::npos;
}

// A word made only of the characters program paths use (no assignment, quote or expansion).
bool isPlainProgram(const std::string& word) {
    if (word.empty()) return false;
    for (const char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain) return false;
    }
    return true;
}

// These words can open a script without naming the tool that it runs, so a message built from them
// would mislead.
bool isShellKeyword(const std::string& word) {
    static const char* const keywords[] = {"if", "for", "while", "until", "case", "set", "export", "exec", "test"};
    for (const char* keyword : keywords) {
        if (word == keyword) return true;
    }
    return false;
}

}  // namespace

std::string checkCommandToolName(const std::vector<std::string>& argv) {
    if (argv.empty()) return "";
    const std::string program = fileName(argv[0]);
    if (isShell(program) && argv.size() >= 3 && isShellScriptOption(argv[1])) {
        const std::string& script = argv[2];
        const std::size_t start = script.find_first_not_of(" \t\n");
        if (start != std::string::npos) {
            // The first word ends at white space or a shell operator: "/usr/bin/du -s /srv; true"
            // gives "du". A script that starts with "(" gives an empty word, which isPlainProgram
            // rejects.
            const std::size_t end = script.find_first_of(" \t\n;|&<>()", start);
            const std::string first = fileName(script.substr(start, end == std::string::npos ? std::string::npos : end - start));
            // A script such as "LANG=C df" fails here because of the "=", so the shell's own name
            // is returned instead.
            if (isPlainProgram(first) && !isShellKeyword(first)) return first;
        }
    }
    return program;
}

CheckCommandLimits checkCommandLimits() {
    return CheckCommandLimits{checkTimeoutSeconds.load(), checkKillGraceSeconds.load()};
}

void setCheckCommandLimits(const CheckCommandLimits& limits) {
    // Each field is judged on its own: a timeout of 0 with a grace of 2 gives 30 and 2. A grace of
    // 0 is accepted, a timeout of 0 is not.
    checkTimeoutSeconds = limits.timeout_seconds >= 1 ? limits.timeout_seconds : kDefaultCheckCommandTimeoutSeconds;
    checkKillGraceSeconds = limits.kill_grace_seconds >= 0 ? limits.kill_grace_seconds : kDefaultKillGraceSeconds;
}

std::string checkShellHome() {
    const char* configured = std::getenv("KELVO_CHECK_SHELL_HOME");
    return configured != nullptr && *configured != '\0' ? configured : "/nonexistent";
}

CommandResult runCheckCommand(const std::vector<std::string>& argv, int timeoutSeconds, std::size_t outputCapBytes,
                              ShellStartup startup) {
    if (argv.empty()) return runCommand(argv);
    const CheckCommandLimits limits = checkCommandLimits();
    if (timeoutSeconds < 1) timeoutSeconds = limits.timeout_seconds;
    std::vector<std::string> environment;
    // HOME is replaced only for login shells; other tools get no override from here.
    if (startup == ShellStartup::SystemProfileOnly && isLoginShell(argv)) environment.push_back("HOME=" + checkShellHome());
    CommandResult result =
        runCommandWithTimeout(argv, timeoutSeconds, limits.kill_grace_seconds, std::max<std::size_t>(outputCapBytes, 1),
                              OutputHolders::EndAfterGrace, PastCap::Drain, OnStop::RunOn, environment);
    // Replaces the error text but leaves the exit code and the partial output as the runner set
    // them.
    if (result.timed_out) {
        result.error = checkCommandToolName(argv) + " timed out after " + std::to_string(timeoutSeconds) + " s";
    }
    return result;
}

}  // namespace kelvo_monitoring
