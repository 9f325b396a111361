#include "commands/secret_redaction.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "foundation/secret_redaction.h"

namespace kelvo_monitoring {

namespace {

constexpr std::array<std::string_view, 6> kSecretLineMarkers = {"token=",       "password=", "secret=",
                                                                 "private_key=", "bot_token", ".env"};
constexpr const char* kRedactedLine = "[redacted secret line]";
constexpr const char* kRedacted = "[redacted]";

// The key words of the key-value pattern, every spelling of api[-_]?key and private[-_]?key
// written out. No word is a prefix of another, so at most one matches at a position.
constexpr std::array<std::string_view, 11> kKeyWords = {
    "password", "passwd", "pwd",         "token",       "secret",    "api-key",
    "api_key",  "apikey", "private-key", "private_key", "privatekey"};

// The white space of the patterns' \s: blank, tab, line feed, vertical tab, form feed, return.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
}
bool isValueByte(char c) { return !isSpaceByte(c) && c != '<'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lowerAscii(text[at + i]) != word[i]) return false;
    }
    return true;
}

// [0-9]{5,}:[A-Za-z0-9_-]{20,}, leftmost and greedy: a run of at least five digits (the whole run,
// since a match starting inside it would also match from its first digit), ":", and the whole run
// of token bytes after it when that run has at least 20.
std::string redactBotTokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t digitsEnd = i;
        while (digitsEnd < text.size() && isDigit(text[digitsEnd])) ++digitsEnd;
        std::size_t valueEnd = digitsEnd + 1;
        if (digitsEnd - i >= 5 && digitsEnd < text.size() && text[digitsEnd] == ':') {
            while (valueEnd < text.size() && isTokenByte(text[valueEnd])) ++valueEnd;
            if (valueEnd - (digitsEnd + 1) >= 20) {
                out += kRedacted;
                i = valueEnd;
                continue;
            }
        }
        out.append(text, i, digitsEnd - i);
        i = digitsEnd;
    }
    return out;
}

// ((key word)(=|\s+))[^\s<]+ -> "$1[redacted]". After "=" the value must follow at once; after
// white space the value starts at the first byte that is not white space (giving back white space
// cannot help, since the value may not begin with it).
std::string redactKeyValues(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t keyLength = 0;
        for (std::string_view word : kKeyWords) {
            if (startsWithNoCase(text, i, word)) {
                keyLength = word.size();
                break;
            }
        }
        std::size_t valueStart = 0;
        if (keyLength != 0) {
            const std::size_t separator = i + keyLength;
            if (separator < text.size() && text[separator] == '=') {
                valueStart = separator + 1;
            } else {
                valueStart = separator;
                while (valueStart < text.size() && isSpaceByte(text[valueStart])) ++valueStart;
                if (valueStart == separator) valueStart = 0;
            }
            if (valueStart != 0 && (valueStart >= text.size() || !isValueByte(text[valueStart]))) valueStart = 0;
        }
        if (valueStart == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && isValueByte(text[valueEnd])) ++valueEnd;
        out.append(text, i, valueStart - i);
        out += kRedacted;
        i = valueEnd;
    }
    return out;
}

// The agent's shared masking of secret values (also "key: value", quoted and JSON keys, Bearer
// tokens, user:pass@host), line by line, so that a value never runs on into the next line;
// appended to `out`.
void appendSecretValuesMasked(std::string& out, const std::string& text) {
    if (text.find('\n') == std::string::npos) {
        out += redactSecretValues(text);
        return;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (start != 0) out += '\n';
        out += redactSecretValues(text.substr(start, end - start));
        start = end + 1;
    }
}

// Whether the line holds one of the secret line markers, in any case.
bool isSecretLine(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = lowerAscii(line[i]);
        if (c != 't' && c != 'p' && c != 's' && c != 'b' && c != '.') continue;
        for (std::string_view marker : kSecretLineMarkers) {
            if (startsWithNoCase(line, i, marker)) return true;
        }
    }
    return false;
}

// End of the line that starts at `start`: its line feed, or the end of the text.
std::size_t lineEnd(std::string_view text, std::size_t start) {
    const std::size_t end = text.find('\n', start);
    return end == std::string_view::npos ? text.size() : end;
}

// redactSecretText, line after line, until at least `keepBytes` bytes are written: the lines after
// that are left out. What is written never depends on the lines left out, so it is the start of the
// whole text's redaction.
std::string redactLines(std::string_view text, std::size_t keepBytes) {
    std::string out;
    std::size_t start = 0;
    // The patterns run over each run of consecutive kept lines (a value may follow its key word on
    // the next line), never over a replaced line, whose mark would itself read as "secret <value>".
    // A run is a slice of the text itself: its lines joined with "\n".
    while (start < text.size() && out.size() < keepBytes) {
        if (start != 0) out += '\n';
        std::size_t end = lineEnd(text, start);
        if (isSecretLine(text.substr(start, end - start))) {
            out += kRedactedLine;
            start = end + 1;
            continue;
        }
        while (end + 1 < text.size()) {
            const std::size_t next = lineEnd(text, end + 1);
            if (isSecretLine(text.substr(end + 1, next - end - 1))) break;
            end = next;
        }
        const std::string_view run = text.substr(start, end - start);
        // "-p<password>" first, as in the shared masking: the key-value step would take a
        // password spelled like a key word for the key and mask the word after it instead.
        std::string step = maskSecretSpans(run, mysqlPasswordOptions(run));
        step = redactBotTokens(step);
        step = redactKeyValues(step);
        appendSecretValuesMasked(out, step);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string redactSecretText(const std::string& text) {
    // Lines end at "\n"; a final "\n" starts no line, and the lines are joined with "\n".
    return redactLines(text, std::string::npos);
}

std::string redactSecrets(std::int32_t limit, const std::string& text) {
    // Only the start of the redacted text can be shown: the cut keeps at most `limit` bytes (3500
    // for a limit below 1), and a few more let it see that the text was longer.
    const std::size_t shown = static_cast<std::size_t>(std::max<std::int32_t>(limit, 3500)) + 8;
    return "<pre>" + escapeReplyHtml(truncateCommandOutput(redactLines(text, shown), limit)) + "</pre>";
}

}  // namespace kelvo_monitoring
