#include "diagnostics/bundle_redaction.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/secret_redaction.h"

namespace kelvo_monitoring {

namespace {

using std::size_t;
constexpr size_t npos = std::string_view::npos;

// Each rule is a finder: given the text and a position, it reports the leftmost match that starts
// at or after the position, with its replacement. Positions only grow within one pass, which the
// URL finders use to remember how far a value run reaches. Every finder looks at each byte a
// bounded number of times, so a pass is linear in the text, and none recurses.
struct Match {
    size_t begin = 0;
    size_t end = 0;
    std::string replacement;
};
using Finder = std::function<bool(std::string_view text, size_t from, Match& match)>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isLetter(c) || isDigit(c); }
bool isQuote(char c) { return c == '"' || c == '\''; }
char lowerAscii(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view text, size_t at, std::string_view word) {
    return text.size() - at >= word.size() && text.substr(at, word.size()) == word;
}

bool startsWithNoCase(std::string_view text, size_t at, std::string_view lowerWord) {
    if (text.size() - at < lowerWord.size()) return false;
    for (size_t i = 0; i < lowerWord.size(); ++i) {
        if (lowerAscii(text[at + i]) != lowerWord[i]) return false;
    }
    return true;
}

template <typename Pred>
size_t skipWhile(std::string_view text, size_t at, Pred pred) {
    while (at < text.size() && pred(text[at])) ++at;
    return at;
}

size_t skipSpaces(std::string_view text, size_t at) { return skipWhile(text, at, isSpace); }

// The first position at or after `from` that holds a byte of `stops`, or the text's end; the
// answer is remembered so that later questions from positions inside the same run cost nothing.
class RunEnd {
public:
    explicit RunEnd(std::string_view stops) : stops_(stops) {}
    size_t from(std::string_view text, size_t at) {
        if (known_ && at >= start_ && at <= end_) return end_;
        size_t end = at;
        while (end < text.size() && stops_.find(text[end]) == npos) ++end;
        known_ = true;
        start_ = at;
        end_ = end;
        return end;
    }

private:
    std::string_view stops_;
    bool known_ = false;
    size_t start_ = 0;
    size_t end_ = 0;
};

constexpr std::string_view kSpaceBytes(" \t\n\v\f\r", 6);
const std::string kValueStops = std::string("@") + std::string(kSpaceBytes);

// "-----BEGIN " / "-----END " is followed by a run of capitals and blanks that ends in
// "PRIVATE KEY", then "-----". Returns the end of the marker, or npos.
size_t keyMarkerTail(std::string_view text, size_t at) {
    const size_t run = skipWhile(text, at, [](char c) { return isUpper(c) || c == ' '; });
    constexpr std::string_view kTail = "PRIVATE KEY";
    if (run - at < kTail.size() || text.substr(run - kTail.size(), kTail.size()) != kTail) return npos;
    return startsWith(text, run, "-----") ? run + 5 : npos;
}

bool findPrivateKeyBlock(std::string_view text, size_t from, Match& match) {
    for (size_t begin = text.find("-----BEGIN ", from); begin != npos;
         begin = text.find("-----BEGIN ", begin + 1)) {
        const size_t opened = keyMarkerTail(text, begin + 11);
        if (opened == npos) continue;
        for (size_t end = text.find("-----END ", opened); end != npos; end = text.find("-----END ", end + 1)) {
            const size_t closed = keyMarkerTail(text, end + 9);
            if (closed != npos) {
                match = {begin, closed, "[redacted private key]"};
                return true;
            }
        }
        return false;  // no closing marker after this block, so none after a later one either
    }
    return false;
}

bool isTokenByte(char c) { return isAlnum(c) || c == '_' || c == '-'; }

// [0-9]{6,}:[A-Za-z0-9_-]{20,}
bool findBotToken(std::string_view text, size_t from, Match& match) {
    size_t i = from;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        const size_t digits = skipWhile(text, i, isDigit);
        if (digits - i >= 6 && digits < text.size() && text[digits] == ':') {
            const size_t end = skipWhile(text, digits + 1, isTokenByte);
            if (end - (digits + 1) >= 20) {
                match = {i, end, "[redacted telegram bot token]"};
                return true;
            }
        }
        i = digits;
    }
    return false;
}

bool isCredentialByte(char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// (Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{16,}, the scheme word in any case and kept as written.
bool findBearer(std::string_view text, size_t from, Match& match) {
    for (size_t i = from; i < text.size(); ++i) {
        size_t word = 0;
        if (startsWithNoCase(text, i, "bearer")) word = 6;
        else if (startsWithNoCase(text, i, "basic")) word = 5;
        if (word == 0) continue;
        const size_t value = skipSpaces(text, i + word);
        if (value == i + word) continue;
        const size_t end = skipWhile(text, value, isCredentialByte);
        if (end - value >= 16) {
            match = {i, end, std::string(text.substr(i, word)) + " [redacted]"};
            return true;
        }
    }
    return false;
}

bool isSchemeByte(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }

// scheme://user:password@ with scheme [A-Za-z][A-Za-z0-9+.-]*, user [^:\s/@]+, password
// [^@\s]+; the password becomes the marker.
Finder urlPasswordFinder() {
    auto passwordEnd = std::make_shared<RunEnd>(kValueStops);
    return [passwordEnd](std::string_view text, size_t from, Match& match) {
        for (size_t sep = text.find("://", from); sep != npos; sep = text.find("://", sep + 1)) {
            size_t scheme = sep;
            while (scheme > from && isSchemeByte(text[scheme - 1])) --scheme;
            while (scheme < sep && !isLetter(text[scheme])) ++scheme;
            if (scheme == sep) continue;
            const size_t user = sep + 3;
            const size_t colon = skipWhile(text, user, [](char c) { return c != ':' && c != '/' && c != '@' && !isSpace(c); });
            if (colon == user || colon >= text.size() || text[colon] != ':') continue;
            const size_t at = passwordEnd->from(text, colon + 1);
            if (at == colon + 1 || at >= text.size() || text[at] != '@') continue;
            match = {scheme, at + 1, std::string(text.substr(scheme, colon + 1 - scheme)) + "[redacted]@"};
            return true;
        }
        return false;
    };
}

// Key words of secret assignments, lower case; every spelling of [-_]? written out.
constexpr std::array<std::string_view, 19> kSecretKeys = {
    "password",   "passwd",     "pwd",       "pass",        "token",       "secret",     "api-key",
    "api_key",    "apikey",     "private-key", "private_key", "privatekey", "access-key", "access_key",
    "accesskey",  "bot-token",  "bot_token", "bottoken",    "dsn"};

// The position just after "<key>[quote]\s*[:=]\s*" for a key word at `at` (the closing quote of
// a quoted key such as "token": is allowed), or npos.
size_t assignmentValueStart(std::string_view text, size_t at, std::string_view key, bool colonToo) {
    size_t i = at + key.size();
    if (i < text.size() && isQuote(text[i])) ++i;
    i = skipSpaces(text, i);
    if (i >= text.size() || !(text[i] == '=' || (colonToo && text[i] == ':'))) return npos;
    return skipSpaces(text, i + 1);
}

// End of the value that starts at `value`: for a quoted value, the position of its closing quote
// (or of the line's end when it has none); for a bare one, the first blank or quote. Returns
// `value` itself when there is nothing to mask.
size_t assignmentValueEnd(std::string_view text, size_t value) {
    if (value >= text.size()) return value;
    const char quote = text[value];
    if (!isQuote(quote)) return skipWhile(text, value, [](char c) { return !isSpace(c) && !isQuote(c); });
    size_t i = value + 1;
    while (i < text.size() && text[i] != quote && text[i] != '\n') {
        i += (quote == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ? 2 : 1;
    }
    return i == value + 1 ? value : i;
}

bool findSecretAssignment(std::string_view text, size_t from, Match& match) {
    for (size_t i = from; i < text.size(); ++i) {
        if (!isLetter(text[i])) continue;
        for (std::string_view key : kSecretKeys) {
            if (!startsWithNoCase(text, i, key)) continue;
            const size_t value = assignmentValueStart(text, i, key, true);
            if (value == npos) continue;
            const size_t end = assignmentValueEnd(text, value);
            if (end == value) continue;
            const bool quoted = isQuote(text[value]);
            const size_t kept = quoted ? value + 1 : value;
            match = {i, end, std::string(text.substr(i, kept - i)) + "[redacted]"};
            return true;
        }
    }
    return false;
}

bool isKeyIdByte(char c) { return isUpper(c) || isDigit(c); }

// (AKIA|ASIA)[A-Z0-9]{16}
bool awsKeyAt(std::string_view text, size_t i) {
    if (!startsWith(text, i, "AKIA") && !startsWith(text, i, "ASIA")) return false;
    if (text.size() - i < 20) return false;
    for (size_t k = i + 4; k < i + 20; ++k) {
        if (!isKeyIdByte(text[k])) return false;
    }
    return true;
}

bool findAwsKey(std::string_view text, size_t from, Match& match) {
    for (size_t i = text.find('A', from); i != npos; i = text.find('A', i + 1)) {
        if (awsKeyAt(text, i)) {
            match = {i, i + 20, "[redacted aws access key]"};
            return true;
        }
    }
    return false;
}

// (ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{20,}
bool findGithubToken(std::string_view text, size_t from, Match& match) {
    for (size_t i = text.find("gh", from); i != npos; i = text.find("gh", i + 1)) {
        if (text.size() - i < 4 || std::string_view("pousr").find(text[i + 2]) == npos || text[i + 3] != '_') continue;
        const size_t end = skipWhile(text, i + 4, [](char c) { return isAlnum(c) || c == '_'; });
        if (end - (i + 4) >= 20) {
            match = {i, end, "[redacted github token]"};
            return true;
        }
    }
    return false;
}

// Replaces every match, left to right without overlaps; returns their number.
int replaceAllMatches(std::string& text, const Finder& find) {
    std::string out;
    int count = 0;
    size_t copied = 0;
    Match match;
    while (copied <= text.size() && find(text, copied, match)) {
        if (count == 0) out.reserve(text.size());
        out.append(text, copied, match.begin - copied);
        out += match.replacement;
        copied = match.end;
        ++count;
        if (match.end == match.begin) break;  // no finder matches empty text; kept as a guard
    }
    if (count == 0) return 0;
    out.append(text, copied, npos);
    text = std::move(out);
    return count;
}

using SpanFinder = std::vector<SecretSpan> (*)(std::string_view);

// A rule is either a finder of this file or one of the agent's shared secret forms, whose
// values count under the rule that masks their kind (the URL password, the assignment).
struct Rule {
    const char* name;
    std::function<Finder()> finder;
    SpanFinder sharedForm;
    bool strictOnly;
};

const std::array<Rule, 10>& redactionRules() {
    static const std::array<Rule, 10> rules = {{
        {"private_key_blocks", [] { return Finder(findPrivateKeyBlock); }, nullptr, false},
        {"telegram_bot_tokens", [] { return Finder(findBotToken); }, nullptr, false},
        {"bearer_tokens", [] { return Finder(findBearer); }, nullptr, false},
        {"urls_with_passwords", urlPasswordFinder, nullptr, false},
        {"urls_with_passwords", nullptr, emptyUserUrlPasswords, false},
        {"secret_assignments", [] { return Finder(findSecretAssignment); }, nullptr, false},
        {"secret_assignments", nullptr, secretKeyValues, false},
        {"secret_assignments", nullptr, mysqlPasswordOptions, false},
        {"aws_access_keys", [] { return Finder(findAwsKey); }, nullptr, true},
        {"github_tokens", [] { return Finder(findGithubToken); }, nullptr, true},
    }};
    return rules;
}

// Applies one rule to the text; returns the number of replacements.
int applyRule(const Rule& rule, std::string& text) {
    if (rule.sharedForm == nullptr) return replaceAllMatches(text, rule.finder());
    const std::vector<SecretSpan> spans = rule.sharedForm(text);
    if (!spans.empty()) text = maskSecretSpans(text, spans);
    return static_cast<int>(spans.size());
}

// -----BEGIN (RSA |DSA |EC |OPENSSH )?PRIVATE KEY-----
bool holdsPrivateKeyMarker(std::string_view text) {
    for (size_t i = text.find("-----BEGIN ", 0); i != npos; i = text.find("-----BEGIN ", i + 1)) {
        size_t at = i + 11;
        for (std::string_view type : {"RSA ", "DSA ", "EC ", "OPENSSH "}) {
            if (startsWith(text, at, type)) {
                if (startsWith(text, at + type.size(), "PRIVATE KEY-----")) return true;
            }
        }
        if (startsWith(text, at, "PRIVATE KEY-----")) return true;
    }
    return false;
}

// (postgres|mysql|mongodb|redis)://[^:\s]+:[^@\s]+@ in any case. A password that redaction
// already turned into its marker is no finding.
bool holdsDatabaseUrlPassword(std::string_view text) {
    RunEnd passwordEnd(kValueStops);
    for (size_t sep = text.find("://"); sep != npos; sep = text.find("://", sep + 1)) {
        bool known = false;
        for (std::string_view scheme : {"postgres", "mysql", "mongodb", "redis"}) {
            if (sep >= scheme.size() && startsWithNoCase(text, sep - scheme.size(), scheme)) known = true;
        }
        if (!known) continue;
        const size_t user = sep + 3;
        const size_t colon = skipWhile(text, user, [](char c) { return c != ':' && !isSpace(c); });
        if (colon == user || colon >= text.size() || text[colon] != ':') continue;
        const size_t at = passwordEnd.from(text, colon + 1);
        if (at == colon + 1 || at >= text.size() || text[at] != '@') continue;
        if (text.substr(colon + 1, at - colon - 1) == "[redacted]") continue;
        return true;
    }
    return false;
}

bool isLongValueByte(char c) {
    return isAlnum(c) || c == '_' || c == '.' || c == '/' || c == '+' || c == ':' || c == '-';
}

// (password|passwd|pwd|token|secret|api[-_]?key)\s*=\s*["']?[A-Za-z0-9_./+:-]{12,}, in any case;
// the key word may carry its closing quote.
bool holdsLongSecretAssignment(std::string_view text) {
    constexpr std::array<std::string_view, 8> keys = {"password", "passwd", "pwd",     "token",
                                                      "secret",   "api-key", "api_key", "apikey"};
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isLetter(text[i])) continue;
        for (std::string_view key : keys) {
            if (!startsWithNoCase(text, i, key)) continue;
            size_t value = assignmentValueStart(text, i, key, false);
            if (value == npos) continue;
            if (value < text.size() && isQuote(text[value])) ++value;
            if (skipWhile(text, value, isLongValueByte) - value >= 12) return true;
        }
    }
    return false;
}

}  // namespace

void addReplacementCount(nlohmann::json* report, const std::string& rule, int count) {
    if (report == nullptr || count == 0) return;
    if (!report->is_object()) *report = nlohmann::json::object();
    nlohmann::json& replacements = (*report)["replacements"];
    if (!replacements.is_object()) replacements = nlohmann::json::object();
    const std::int32_t current = replacements.contains(rule) && replacements[rule].is_number_integer()
                                     ? replacements[rule].get<std::int32_t>()
                                     : 0;
    replacements[rule] = static_cast<std::int32_t>(current + count);
}

std::string redactText(const std::string& text, const std::string& mode, nlohmann::json* report) {
    if (report != nullptr && !report->is_object()) *report = nlohmann::json::object();
    if (mode == "off") {
        if (report != nullptr) (*report)["mode"] = "off";
        return text;
    }
    if (report != nullptr) (*report)["mode"] = mode.empty() ? "strict" : mode;
    const bool strict = mode.empty() || mode == "strict";
    std::string working = text;
    for (const Rule& rule : redactionRules()) {
        if (rule.strictOnly && !strict) continue;
        addReplacementCount(report, rule.name, applyRule(rule, working));
    }
    return working;
}

void writeRedactedFile(BundleContext& context, const std::filesystem::path& file, const std::string& text) {
    const std::string redacted = redactText(text, context.request.redaction, &context.redaction_report);
    writeBundleFile(context.bundle_dir / file, redacted);
}

bool holdsPossibleSecret(std::string_view text) {
    Match match;
    return findBotToken(text, 0, match) || holdsPrivateKeyMarker(text) || findAwsKey(text, 0, match) ||
           holdsDatabaseUrlPassword(text) || holdsLongSecretAssignment(text);
}

}  // namespace kelvo_monitoring
