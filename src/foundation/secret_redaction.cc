#include "foundation/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kelvo_monitoring {

namespace {

// The keyword passes match, case-insensitively, a keyword, then a separator, then a value, and
// replace the value by "[redacted]". They started as the ECMAScript patterns
//   (password|passwd|pwd|token|secret|api[-_]?key|private[-_]?key)(=|\s+)[^ \t]+
//   (--password|--token|--secret|--api-key)(=|\s+)[^ \t]+
// replaced by "$1$2[redacted]", and also take "key: value", "key = value", JSON and quoted keys
// ("key": "value", 'key': 'value') and "Bearer <token>"; a quoted value is replaced between its
// quotes. Further passes cover "user:pass@host" and curl's "-u user:pass". Everything is matched
// by hand in one scan each: a regular-expression engine that recurses once per matched byte
// overflows the stack on a long value (a page body or a command line with tens of thousands of
// bytes and no blank), which ends the process.
constexpr std::array<std::string_view, 12> kKeywords = {
    "password", "passwd",      "pwd",         "token",      "secret", "api-key",
    "api_key",  "apikey",      "private-key", "private_key", "privatekey", "bearer"};
constexpr std::array<std::string_view, 4> kOptionKeywords = {"--password", "--token", "--secret",
                                                             "--api-key"};

constexpr std::string_view kMarker = "[redacted]";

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

std::size_t skipBlanks(const std::string& text, std::size_t at) {
    while (at < text.size() && isBlankOrTab(text[at])) ++at;
    return at;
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

// End of a white-space separator that starts at `at` and leaves at least one value byte after
// it (a greedy run of white space gives back bytes only when the value needs them), or 0.
std::size_t whiteSpaceSeparatorEnd(const std::string& text, std::size_t at) {
    const std::size_t n = text.size();
    if (at >= n || !isSpaceByte(text[at])) return 0;
    std::size_t end = at;
    while (end < n && isSpaceByte(text[end])) ++end;
    if (end < n) return end;  // followed by a byte that is no white space, so no blank or tab
    for (std::size_t p = n - 1; p > at; --p) {
        if (!isBlankOrTab(text[p])) return p;
    }
    return 0;
}

// Start of the value after a keyword that ends at `at`, or 0 when no separator and value follow:
// "=" or ":" with blanks around, a closing quote of a quoted key and ":", or white space.
std::size_t valueStart(const std::string& text, std::size_t at) {
    const std::size_t n = text.size();
    if (at >= n) return 0;
    std::size_t p = at;
    const bool quotedKey = text[p] == '"' || text[p] == '\'';
    if (quotedKey) ++p;
    p = skipBlanks(text, p);
    if (p < n && (text[p] == ':' || (text[p] == '=' && !quotedKey))) {
        p = skipBlanks(text, p + 1);
        return p < n ? p : 0;
    }
    return quotedKey ? 0 : whiteSpaceSeparatorEnd(text, at);
}

// Remembers, per quote, a start from which no closing quote follows, so that a text
// full of opening quotes is still read once.
struct UnclosedQuotes {
    std::size_t double_quote = std::string::npos;
    std::size_t single_quote = std::string::npos;
};

// End of the value that starts at `start`: a run of bytes other than blank and tab (after a
// quoted key also other than the JSON delimiters , } ]), or, for a value that opens a quote, the
// bytes up to the closing quote (kept, like the opening one). Sets `from` to where the replaced
// part begins; `unclosed` keeps a text full of opening quotes linear.
std::size_t valueEnd(const std::string& text, std::size_t start, bool quotedKey,
                     UnclosedQuotes& unclosed, std::size_t& from) {
    const std::size_t n = text.size();
    from = start;
    const char quote = text[start];
    if (quote == '"' || quote == '\'') {
        std::size_t& noClose = quote == '"' ? unclosed.double_quote : unclosed.single_quote;
        if (noClose == std::string::npos || start < noClose) {
            std::size_t p = start + 1;
            while (p < n && text[p] != quote) p += quote == '"' && text[p] == '\\' ? 2 : 1;
            if (p >= n) {
                noClose = start;
            } else if (p > start + 1) {  // an empty quoted value hides nothing
                from = start + 1;
                return p;
            }
        }
    }
    std::size_t end = start;
    while (end < n && !isBlankOrTab(text[end]) &&
           !(quotedKey && (text[end] == ',' || text[end] == '}' || text[end] == ']'))) {
        ++end;
    }
    return end;
}

template <std::size_t N>
std::string redactKeywords(const std::string& text, const std::array<std::string_view, N>& keywords) {
    std::string out;
    out.reserve(text.size());
    UnclosedQuotes unclosed;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t keyword = keywordAt(text, i, keywords);
        const std::size_t start = keyword ? valueStart(text, i + keyword) : 0;
        if (start == 0) {
            out.push_back(text[i++]);
            continue;
        }
        const char afterKeyword = text[i + keyword];
        std::size_t from = start;
        const std::size_t end = valueEnd(text, start, afterKeyword == '"' || afterKeyword == '\'', unclosed, from);
        out.append(text, i, from - i);
        out += kMarker;
        i = end;
    }
    return out;
}

bool endsToken(char c) {
    return isSpaceByte(c) || c == '"' || c == '\'' || c == '=' || c == '(' || c == '<' || c == ',' ||
           c == ';';
}

// Position of `c` in text[from, to), or `to`.
std::size_t findBefore(const std::string& text, std::size_t from, std::size_t to, char c) {
    if (from >= to) return to;
    const void* found = std::memchr(text.data() + from, c, to - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : to;
}

// "user:pass@host" (also after "scheme://"): the part between the first ":" and the "@" of the
// user information becomes the marker. A "/" before the "@" means it is not in one. Each byte is
// looked at a bounded number of times (a token ends at the previous "@").
std::string redactUserInfo(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t floor = 0;
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > floor && !endsToken(text[start - 1])) --start;
        floor = at + 1;
        const std::size_t slash = findBefore(text, start, at, '/');
        if (slash < at) {
            const bool scheme = slash > start && text[slash - 1] == ':' && slash + 1 < at &&
                                text[slash + 1] == '/';
            if (!scheme) continue;
            start = slash + 2;
            if (findBefore(text, start, at, '/') < at) continue;
        }
        const std::size_t colon = findBefore(text, start, at, ':');
        if (colon == at || colon == start || colon + 1 == at) continue;
        out.append(text, copied, colon + 1 - copied);
        out += kMarker;
        copied = at;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// curl's "-u user:pass" and "--user user:pass" (also "-uuser:pass"): the part after the first ":"
// of the option's value becomes the marker.
std::string redactUserOption(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool atWordStart = i == 0 || isSpaceByte(text[i - 1]) || text[i - 1] == '\'' ||
                                 text[i - 1] == '"';
        std::size_t option = 0;
        if (atWordStart && text.compare(i, 6, "--user") == 0) option = 6;
        else if (atWordStart && text.compare(i, 2, "-u") == 0) option = 2;
        if (option == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t value = i + option;
        if (option == 6 && value < text.size() && text[value] == '=') {
            ++value;
        } else if (value < text.size() && isBlankOrTab(text[value])) {
            value = skipBlanks(text, value);
        } else if (option == 6) {  // "--username" and the like
            out.push_back(text[i++]);
            continue;
        }
        if (value < text.size() && (text[value] == '\'' || text[value] == '"')) ++value;
        std::size_t end = value;
        while (end < text.size() && !isSpaceByte(text[end]) && text[end] != '\'' && text[end] != '"') ++end;
        const std::size_t colon = findBefore(text, value, end, ':');
        if (value >= text.size() || colon >= end || colon + 1 == end) {
            out.append(text, i, value - i);
            i = value;
            continue;
        }
        out.append(text, i, colon + 1 - i);
        out += kMarker;
        i = end;
    }
    return out;
}

bool isQuoteByte(char c) { return c == '"' || c == '\''; }
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool endsWithNoCase(std::string_view text, std::size_t from, std::size_t end, std::string_view word) {
    if (end - from < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lowerAscii(text[end - word.size() + i]) != word[i]) return false;
    }
    return true;
}

// End of a bare value that starts at `at`: the first white space or quote.
std::size_t bareValueEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && !isSpaceByte(text[at]) && !isQuoteByte(text[at])) ++at;
    return at;
}

// Position of the quote that closes the one at `open` on the same line ("\\" escapes a byte
// inside double quotes), or npos. A quote that finds no partner leaves no other quote of its kind
// before the line's end, so no later value rescans those bytes for that kind: linear overall.
std::size_t closingQuote(std::string_view text, std::size_t open) {
    const char quote = text[open];
    std::size_t p = open + 1;
    while (p < text.size() && text[p] != quote && text[p] != '\n') {
        p += quote == '"' && text[p] == '\\' && p + 1 < text.size() && text[p + 1] != '\n' ? 2 : 1;
    }
    return p < text.size() && text[p] == quote ? p : std::string_view::npos;
}

// The value that starts at `at` (a quoted or a bare one, see the header), added to `spans`;
// returns where scanning goes on.
std::size_t takeValue(std::string_view text, std::size_t at, std::vector<SecretSpan>& spans) {
    if (at >= text.size() || isSpaceByte(text[at])) return at;
    if (isQuoteByte(text[at])) {
        const std::size_t close = closingQuote(text, at);
        if (close != std::string_view::npos) {
            if (close > at + 1) spans.push_back({at + 1, close});  // an empty quoted value hides nothing
            return close + 1;
        }
        ++at;  // an unclosed quote: the bare value after it
    }
    const std::size_t end = bareValueEnd(text, at);
    if (end > at) spans.push_back({at, end});
    return end;
}

bool isSchemeByte(char c) { return isAsciiAlnum(c) || c == '+' || c == '.' || c == '-'; }
bool endsUrlPassword(char c) { return isSpaceByte(c) || isQuoteByte(c) || c == '@'; }

bool endsCommand(char c) { return c == '\n' || c == ';' || c == '|' || c == '&'; }
bool separatesWords(char c) {
    return isSpaceByte(c) || isQuoteByte(c) || c == '(' || c == ')' || c == '`' || endsCommand(c);
}

bool isMysqlProgram(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    return name == "mysql" || name == "mysqldump" || name == "mariadb";
}

}  // namespace

std::string redactSecretValues(const std::string& text) {
    // "-p<password>" goes first: the key-word passes would read a password spelled like a key
    // word ("-pPassword db") as the key and mask the word after it instead.
    const std::string masked = maskSecretSpans(text, mysqlPasswordOptions(text));
    const std::string shown = redactKeywords(
        redactKeywords(redactUserOption(redactUserInfo(masked)), kKeywords), kOptionKeywords);
    const std::string urls = maskSecretSpans(shown, emptyUserUrlPasswords(shown));
    return maskSecretSpans(urls, secretKeyValues(urls));
}

std::vector<SecretSpan> emptyUserUrlPasswords(std::string_view text) {
    std::vector<SecretSpan> spans;
    // The end of the last password run looked at: a run that starts inside it ends there too.
    std::size_t runStart = std::string_view::npos;
    std::size_t runEnd = 0;
    for (std::size_t sep = text.find("://:"); sep != std::string_view::npos; sep = text.find("://:", sep + 1)) {
        if (sep == 0 || !isSchemeByte(text[sep - 1])) continue;
        if (!spans.empty() && sep < spans.back().end) continue;
        const std::size_t start = sep + 4;
        if (runStart == std::string_view::npos || start < runStart || start > runEnd) {
            runStart = start;
            runEnd = start;
            while (runEnd < text.size() && !endsUrlPassword(text[runEnd])) ++runEnd;
        }
        if (runEnd == start || runEnd >= text.size() || text[runEnd] != '@') continue;
        spans.push_back({start, runEnd});
    }
    return spans;
}

std::vector<SecretSpan> secretKeyValues(std::string_view text) {
    std::vector<SecretSpan> spans;
    std::size_t resume = 0;    // scanning goes on after the last value taken
    std::size_t floor = 0;     // the look-back for a key stops after the previous "="
    for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
        if (eq < resume) continue;
        std::size_t keyEnd = eq;
        const std::size_t lowest = std::max(floor, resume);
        while (keyEnd > lowest && isBlankOrTab(text[keyEnd - 1])) --keyEnd;
        floor = eq + 1;
        const bool secretKey = endsWithNoCase(text, lowest, keyEnd, "_key") ||
                               endsWithNoCase(text, lowest, keyEnd, "secret");
        if (!secretKey || (eq + 1 < text.size() && text[eq + 1] == '=')) continue;
        std::size_t value = eq + 1;
        while (value < text.size() && isBlankOrTab(text[value])) ++value;
        resume = takeValue(text, value, spans);
    }
    return spans;
}

std::vector<SecretSpan> mysqlPasswordOptions(std::string_view text) {
    std::vector<SecretSpan> spans;
    bool inMysqlCommand = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (separatesWords(text[i])) {
            if (endsCommand(text[i])) inMysqlCommand = false;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !separatesWords(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        if (inMysqlCommand && word.size() >= 2 && word[0] == '-' && word[1] == 'p') {
            if (word.size() > 2) {
                spans.push_back({i + 2, end});
            } else if (end < text.size() && isQuoteByte(text[end])) {
                end = takeValue(text, end, spans);  // -p'secret', -p"secret"
            }
        } else if (isMysqlProgram(word)) {
            inMysqlCommand = true;
        }
        i = end;
    }
    return spans;
}

std::string maskSecretSpans(std::string_view text, const std::vector<SecretSpan>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const SecretSpan& span : spans) {
        out.append(text, copied, span.begin - copied);
        out += kMarker;
        copied = span.end;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

}  // namespace kelvo_monitoring
