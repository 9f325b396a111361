#include "commands/handler_runner.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace kelvo_monitoring {

namespace {

constexpr int kTimeoutToolSlackSeconds = 5;

// Whether the `timeout` tool is on the current search path. The answer is kept per PATH value, so
// a changed search path is probed again; a probe never runs a handler's tool.
bool timeoutToolPresent() {
    static std::mutex lock;
    static std::map<std::string, bool> answers;
    const char* path = std::getenv("PATH");
    const std::string key = path ? path : "";
    const std::lock_guard<std::mutex> guard(lock);
    const auto known = answers.find(key);
    if (known != answers.end()) return known->second;
    const bool present = runCommand({"sh", "-c", "command -v timeout >/dev/null 2>&1"}).exit_code == 0;
    answers.emplace(key, present);
    return present;
}

// The single place where a handler's tool is started with its limit. The tool runs under
// `timeout`, whose own answer (124 at the limit) is the result; the runner's deadline a little
// later ends what `timeout` cannot (a tool that ignores SIGTERM, a helper holding the output
// open). Without `timeout` the runner's deadline alone bounds the run.
CommandResult runWithinLimit(const std::vector<std::string>& argv, int seconds, std::size_t cap) {
    if (timeoutToolPresent()) {
        std::vector<std::string> wrapped{"timeout", std::to_string(seconds) + "s"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return runCommandWithTimeout(wrapped, seconds + kTimeoutToolSlackSeconds, kDefaultKillGraceSeconds, cap);
    }
    return runCommandWithTimeout(argv, seconds, kDefaultKillGraceSeconds, cap);
}

// Puts the cut note in place of the kept text's last bytes: the text keeps its size, so it is never
// copied into a larger buffer.
void endWithCutNote(std::string& text) {
    text.resize(text.size() > kHandlerOutputCutNote.size() ? text.size() - kHandlerOutputCutNote.size() : 0);
    text += kHandlerOutputCutNote;
}

}  // namespace

CommandResult runHandlerCommand(const AgentConfig& config, const std::vector<std::string>& argv,
                                std::size_t outputCapBytes) {
    if (argv.empty()) return runCommand(argv);
    const int seconds = config.monitoring_commands.timeout_sec > 0 ? config.monitoring_commands.timeout_sec : 1;
    const std::size_t cap = std::max(outputCapBytes, 2 * kHandlerOutputCutNote.size());
    CommandResult result = runWithinLimit(argv, seconds, cap);
    if (result.output_truncated) {
        endWithCutNote(result.output);
        if (result.exit_code != 0) endWithCutNote(result.error);
    }
    return result;
}

std::string_view keptHandlerOutput(const CommandResult& result) {
    std::string_view kept = result.output;
    if (result.output_truncated && kept.size() >= kHandlerOutputCutNote.size()) {
        kept.remove_suffix(kHandlerOutputCutNote.size());
    }
    return kept;
}

bool toolAvailable(const AgentConfig& config, const std::string& name) {
    return runHandlerCommand(config, {"sh", "-c", "command -v " + shellQuote(name) + " >/dev/null 2>&1"}).exit_code ==
           0;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

}  // namespace kelvo_monitoring
