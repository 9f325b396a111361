/*
 * Turns a command line into a redacted text file plus a JSON record in the bundle context. A run
 * passes from argv through runWithTimeout into one text, then through writeRedactedFile, and ends
 * as an entry in context.collectors. Running and skipping both write the file before appending, so
 * a write error that propagates leaves no record. The context is changed without a lock, so
 * collectors sharing one must run in turn; the mutex here guards just the cached probe for
 * timeout.
 */
#include "diagnostics/collector_runner.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "diagnostics/bundle_redaction.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// Beyond the wrapper's own limit, the runner's deadline ends a run whose helper keeps the output
// pipe open after the wrapped command was stopped.
constexpr int kDeadlineMarginSeconds = 2;

// Whether the timeout program is installed, asked once for each search path this process uses.
bool timeoutInstalled() {
    static std::mutex mutex;
    // Keyed by PATH, so a changed search path is probed afresh. A negative answer is cached too:
    // timeout installed later under the same PATH stays unnoticed by this process.
    static std::map<std::string, bool> known;
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "";
    // Held across the probe as well, so concurrent first callers wait for one answer instead of
    // each starting a shell.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(path);
    if (found != known.end()) return found->second;
    const bool installed = toolAvailable("timeout");
    known.emplace(path, installed);
    return installed;
}

}  // namespace

CommandResult runWithTimeout(const std::vector<std::string>& argv, int seconds, std::uint64_t outputCap) {
    const int limit = std::max(1, seconds);
    const std::size_t cap = static_cast<std::size_t>(outputCap);
    if (!timeoutInstalled()) return runCommandWithTimeout(argv, limit, kDefaultKillGraceSeconds, cap);
    std::vector<std::string> wrapped{"timeout", std::to_string(limit) + "s"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    // With seconds = 30 the command becomes "timeout 30s ..." under a runner deadline of 32, so
    // timeout normally acts first and its exit code is the one reported. With seconds = 0 the pair
    // is 1s and 3.
    return runCommandWithTimeout(wrapped, limit + kDeadlineMarginSeconds, kDefaultKillGraceSeconds, cap);
}

std::string_view wholeOutputLines(const CommandResult& result) {
    const std::string_view output = result.output;
    if (!result.output_truncated) return output;
    const std::size_t lastLineFeed = output.rfind('\n');
    // The + 1 keeps the line feed: a cut "a\nb\npar" gives "a\nb\n", and a cut output without a
    // line feed gives an empty view.
    return lastLineFeed == std::string_view::npos ? std::string_view() : output.substr(0, lastLineFeed + 1);
}

std::vector<std::string> journalWindowArgs(const DiagnosticRequest& request, const std::vector<std::string>& base,
                                           const std::string& defaultSince) {
    std::vector<std::string> argv = base;
    argv.push_back("--since");
    // Option and value are separate words, so a value with blanks such as "1 hour ago" reaches the
    // program whole, without quoting.
    argv.push_back(request.since.empty() ? defaultSince : request.since);
    if (!request.until.empty()) {
        argv.push_back("--until");
        argv.push_back(request.until);
    }
    argv.push_back("--no-pager");
    return argv;
}

std::string joinShellWords(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        line += shellQuote(word);
    }
    return line;
}

bool toolAvailable(const std::string& name) {
    // `command` is a shell builtin, hence the sh; the quoting keeps a name with blanks or shell
    // characters a single word.
    return runCommand({"sh", "-c", "command -v " + shellQuote(name) + " >/dev/null 2>&1"}).exit_code == 0;
}

void runCollector(BundleContext& context, const std::string& collector, const std::filesystem::path& file,
                  const std::vector<std::string>& argv, int seconds, std::uint64_t outputCap) {
    // Text for the file and the record; the run itself takes argv, so quoting never affects what
    // is executed.
    const std::string command = joinShellWords(argv);
    nlohmann::json record = {
        {"collector", collector}, {"file", file.generic_string()}, {"command", command}, {"started_at", nowIso8601()}};
    try {
        const CommandResult run = runWithTimeout(argv, seconds, outputCap);
        std::string text = "$ " + command + "\nexit_code=" + std::to_string(run.exit_code) + "\n\n" + run.output;
        if (run.output_truncated) text += "\n\n[output truncated by diagnostic bundle]\n";
        writeRedactedFile(context, file, text);
        // A non-zero exit is no exception: the output stays in the file and the record carries
        // exit_code without "error". As both fields are set after the write, a failed write leaves
        // no exit_code behind.
        record["status"] = run.exit_code == 0 ? "ok" : "failed";
        record["exit_code"] = run.exit_code;
    } catch (const std::exception& e) {
        writeRedactedFile(context, file, "collector failed: " + std::string(e.what()) + "\n");
        record["status"] = "failed";
        record["error"] = e.what();
    }
    record["finished_at"] = nowIso8601();
    // push_back of a record would throw on a JSON object, string or number, so any value that is
    // not an array is replaced by an empty one first.
    if (!context.collectors.is_array()) context.collectors = nlohmann::json::array();
    context.collectors.push_back(std::move(record));
}

void skipCollector(BundleContext& context, const std::string& collector, const std::filesystem::path& file,
                   const std::string& reason) {
    writeRedactedFile(context, file, "skipped: " + reason + "\n");
    if (!context.collectors.is_array()) context.collectors = nlohmann::json::array();
    context.collectors.push_back({{"collector", collector},
                                  {"file", file.generic_string()},
                                  {"status", "skipped"},
                                  {"reason", reason},
                                  {"finished_at", nowIso8601()}});
}

}  // namespace kelvo_monitoring
