#include "foundation/secret_redaction.h"

#include <array>
#include <string_view>

namespace kelvo_monitoring {

namespace {

// The two passes match, case-insensitively, a keyword, then a separator ("=", or a run of white
// space), then a value (a run of bytes other than blank and tab), like the ECMAScript patterns
//   (password|passwd|pwd|token|secret|api[-_]?key|private[-_]?key)(=|\s+)[^ \t]+
//   (--password|--token|--secret|--api-key)(=|\s+)[^ \t]+
// replaced by "$1$2[redacted]". They are matched by hand in one scan: a regular-expression
// engine that recurses once per matched byte overflows the stack on a long value (a page body
// or a command line with tens of thousands of bytes and no blank), which ends the process.
constexpr std::array<std::string_view, 11> kKeywords = {
    "password", "passwd", "pwd",         "token",       "secret",    "api-key",
    "api_key",  "apikey", "private-key", "private_key", "privatekey"};
constexpr std::array<std::string_view, 4> kOptionKeywords = {"--password", "--token", "--secret",
                                                             "--api-key"};

bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const std::string& text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lowerAscii(text[at + i]) != word[i]) return false;
    }
    return true;
}

// Length of the keyword spelled at `at`, or 0. No spelling is a prefix of another, so at most
// one matches.
template <std::size_t N>
std::size_t keywordAt(const std::string& text, std::size_t at,
                      const std::array<std::string_view, N>& keywords) {
    for (std::string_view word : keywords) {
        if (startsWithNoCase(text, at, word)) return word.size();
    }
    return 0;
}

// End of the separator that starts at `at` and leaves at least one value byte after it (a
// greedy run of white space gives back bytes only when the value needs them), or 0.
std::size_t separatorEnd(const std::string& text, std::size_t at) {
    const std::size_t n = text.size();
    if (at >= n) return 0;
    if (text[at] == '=') return at + 1 < n && !isBlankOrTab(text[at + 1]) ? at + 1 : 0;
    if (!isSpaceByte(text[at])) return 0;
    std::size_t end = at;
    while (end < n && isSpaceByte(text[end])) ++end;
    if (end < n) return end;  // followed by a byte that is no white space, so no blank or tab
    for (std::size_t p = n - 1; p > at; --p) {
        if (!isBlankOrTab(text[p])) return p;
    }
    return 0;
}

template <std::size_t N>
std::string redactPass(const std::string& text, const std::array<std::string_view, N>& keywords) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t keyword = keywordAt(text, i, keywords);
        const std::size_t valueStart = keyword ? separatorEnd(text, i + keyword) : 0;
        if (valueStart == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && !isBlankOrTab(text[valueEnd])) ++valueEnd;
        out.append(text, i, valueStart - i);
        out += "[redacted]";
        i = valueEnd;
    }
    return out;
}

}  // namespace

std::string redactSecretValues(const std::string& text) {
    return redactPass(redactPass(text, kKeywords), kOptionKeywords);
}

}  // namespace kelvo_monitoring
