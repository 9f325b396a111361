#include "checks/check_text_redaction.h"

#include <regex>
#include <vector>

#include "checks/check_helpers.h"

namespace kelvo_monitoring {

namespace {

const std::vector<std::regex>& secretPatterns() {
    static const std::vector<std::regex> patterns{
        std::regex(R"((password|passwd|pwd|token|secret|api[-_]?key|private[-_]?key)(=|\s+)[^ \t]+)",
                   std::regex::ECMAScript | std::regex::icase),
        std::regex(R"((--password|--token|--secret|--api-key)(=|\s+)[^ \t]+)",
                   std::regex::ECMAScript | std::regex::icase),
    };
    return patterns;
}

}  // namespace

std::string redactCheckText(std::string text, std::size_t maxChars) {
    if (maxChars < 3) maxChars = 3;
    text = trimCopy(text);
    for (const std::regex& pattern : secretPatterns()) {
        text = std::regex_replace(text, pattern, "$1$2[redacted]");
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (text.size() > maxChars) {
        text.resize(maxChars - 3);
        text += "...";
    }
    return text;
}

}  // namespace kelvo_monitoring
