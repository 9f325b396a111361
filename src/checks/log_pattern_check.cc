#include "checks/log_pattern_check.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "checks/check_helpers.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// libstdc++'s matcher recurses once or more per character it consumes (measured: 350 to 1800
// bytes of stack per character, the most for grouped repeats in a sanitizer build), so a 64 KiB
// line can need over 100 MiB of stack. The counting therefore runs on a thread whose stack is
// only reserved, not committed: pages that a search does not reach cost no memory.
constexpr std::size_t kMatcherStackBytes = std::size_t{512} << 20;
constexpr std::size_t kFallbackMatcherStackBytes = std::size_t{128} << 20;

// One configured pattern while a file is searched.
struct PatternCount {
    std::optional<std::regex> expression;  // absent once compiling or matching failed
    std::string error;                     // the engine's description of that failure
    std::regex_constants::error_type code = std::regex_constants::error_complexity;
    long count = 0;
};

// Feeds `onLine` every line of the stream (without its "\n"), each cut to kLogLineMaxBytes;
// `first` is set for the first line, `last` for the piece after the final "\n" (possibly
// empty). Memory stays at one chunk and one cut line whatever the file holds.
void forEachLine(std::istream& in,
                 const std::function<void(const std::string& line, bool first, bool last)>& onLine) {
    std::string line;
    line.reserve(kLogLineMaxBytes);
    std::string chunk(kReadChunkBytes, '\0');
    bool first = true;
    bool cut = false;
    for (;;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        std::size_t at = 0;
        while (at < got) {
            const void* found = std::memchr(chunk.data() + at, '\n', got - at);
            const std::size_t end =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) : got;
            if (!cut) {
                const std::size_t room = kLogLineMaxBytes - line.size();
                const std::size_t take = end - at < room ? end - at : room;
                line.append(chunk, at, take);
                cut = take < end - at;
            }
            if (!found) break;
            onLine(line, first, false);
            first = false;
            line.clear();
            cut = false;
            at = end + 1;
        }
    }
    onLine(line, first, true);
}

// Successive non-overlapping matches in one line, as a regex iterator yields them. Anchors keep
// their whole-file meaning: "^" only at the start of the first line, "$" only at the very end.
long countInLine(const std::regex& expression, const std::string& line, bool first, bool last) {
    auto flags = std::regex_constants::match_default;
    if (!first) flags |= std::regex_constants::match_not_bol;
    if (!last) flags |= std::regex_constants::match_not_eol;
    return static_cast<long>(std::distance(
        std::sregex_iterator(line.begin(), line.end(), expression, flags), std::sregex_iterator()));
}

// Compiles each regex and counts its matches over the stream. A pattern whose compiling or
// matching fails keeps the engine's message and is not searched further.
std::vector<PatternCount> countPatterns(std::istream& in, const std::vector<std::string>& regexes) {
    std::vector<PatternCount> patterns(regexes.size());
    for (std::size_t i = 0; i < regexes.size(); ++i) {
        try {
            patterns[i].expression.emplace(regexes[i], std::regex::ECMAScript | std::regex::icase);
        } catch (const std::regex_error& error) {
            patterns[i].error = error.what();
            patterns[i].code = error.code();
        }
    }
    forEachLine(in, [&](const std::string& line, bool first, bool last) {
        for (PatternCount& pattern : patterns) {
            if (!pattern.expression) continue;
            try {
                pattern.count += countInLine(*pattern.expression, line, first, last);
            } catch (const std::regex_error& error) {
                pattern.error = error.what();
                pattern.code = error.code();
                pattern.expression.reset();
            }
        }
    });
    return patterns;
}

struct StackedCall {
    const std::function<void()>* work = nullptr;
    std::exception_ptr failure;
};

void* runStackedCall(void* argument) {
    auto* call = static_cast<StackedCall*>(argument);
    try {
        (*call->work)();
    } catch (...) {
        call->failure = std::current_exception();
    }
    return nullptr;
}

// Runs `work` on a thread with a large stack and waits for it; its exception is rethrown here.
void runOnLargeStack(const std::function<void()>& work) {
    StackedCall call{&work, nullptr};
    for (const std::size_t size : {kMatcherStackBytes, kFallbackMatcherStackBytes}) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) continue;
        pthread_t thread;
        const bool started = pthread_attr_setstacksize(&attributes, size) == 0 &&
                             pthread_create(&thread, &attributes, runStackedCall, &call) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) continue;
        pthread_join(thread, nullptr);
        if (call.failure) std::rethrow_exception(call.failure);
        return;
    }
    throw std::runtime_error("cannot start the log pattern matcher");
}

std::vector<PatternCount> countPatternsOnLargeStack(std::istream& in,
                                                    const std::vector<std::string>& regexes) {
    std::vector<PatternCount> patterns;
    runOnLargeStack([&] { patterns = countPatterns(in, regexes); });
    return patterns;
}

}  // namespace

long countLogPatternMatches(const std::string& text, const std::string& regex) {
    std::istringstream in(text);
    std::vector<PatternCount> counted = countPatternsOnLargeStack(in, {regex});
    if (!counted[0].expression) throw std::regex_error(counted[0].code);
    return counted[0].count;
}

std::vector<CheckResult> checkLogs(const CheckContext& context) {
    const LogsCheckConfig& section = context.config->checks.logs;
    std::vector<CheckResult> results;
    if (!section.enabled) return results;

    for (const LogFileItem& file : section.files) {
        std::ifstream in(file.path, std::ios::binary);
        if (!in.is_open()) {
            results.emplace_back("logs", file.path, file.path, Severity::Warning, "Log file unavailable",
                                 "cannot read log file", 0.0, "", Labels{});
            continue;
        }
        std::vector<const LogPatternItem*> used;
        std::vector<std::string> regexes;
        for (const LogPatternItem& pattern : file.patterns) {
            if (pattern.regex.empty()) continue;
            used.push_back(&pattern);
            regexes.push_back(pattern.regex);
        }
        if (used.empty()) continue;
        const std::vector<PatternCount> counted = countPatternsOnLargeStack(in, regexes);

        for (std::size_t i = 0; i < used.size(); ++i) {
            const LogPatternItem& pattern = *used[i];
            if (!counted[i].expression) {
                results.emplace_back("logs", file.path, file.path, Severity::Warning, "Log regex invalid",
                                     counted[i].error, 0.0, "", Labels{});
                continue;
            }
            const long count = counted[i].count;
            Severity level = Severity::Info;
            if (!(pattern.threshold > count)) {
                level = toLowerCopy(pattern.level) == "critical" ? Severity::Critical : Severity::Warning;
            }
            results.emplace_back("logs", file.path, file.path, level, "Log pattern threshold",
                                 "pattern " + pattern.regex + " matched " + std::to_string(count) + " times",
                                 static_cast<double>(count), "matches", Labels{});
        }
    }
    return results;
}

}  // namespace kelvo_monitoring
