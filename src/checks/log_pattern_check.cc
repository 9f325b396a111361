#include "checks/log_pattern_check.h"

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "checks/check_helpers.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {
using Labels = std::map<std::string, std::string>;
}  // namespace

long countLogPatternMatches(const std::string& text, const std::string& regex) {
    const std::regex expression(regex, std::regex::ECMAScript | std::regex::icase);
    return static_cast<long>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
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
        std::ostringstream content;
        content << in.rdbuf();
        const std::string text = content.str();

        for (const LogPatternItem& pattern : file.patterns) {
            if (pattern.regex.empty()) continue;
            long count = 0;
            try {
                count = countLogPatternMatches(text, pattern.regex);
            } catch (const std::regex_error& error) {
                results.emplace_back("logs", file.path, file.path, Severity::Warning, "Log regex invalid",
                                     error.what(), 0.0, "", Labels{});
                continue;
            }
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
