/*
 * Cleans, formats and limits the text that goes into Telegram HTML messages. Single values are
 * turned into text first, from JSON members, times or severities, and pass through escapeHtml
 * where they are written as a field line or a badge. The finished message then goes through
 * truncateForTelegram, which repairs the encoding, measures bytes and cuts at a line break while
 * keeping the tags balanced. That order matters: the cut reads each "<" as the start of a tag, so
 * plain text has to be escaped before it. The functions keep no changing state between calls.
 */
#include "telegram/telegram_html.h"

#include <ctime>
#include <vector>

#include "checks/check_helpers.h"
#include "foundation/time_utils.h"
#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

namespace {

// Counted in bytes, so a Cyrillic letter uses two of them.
constexpr std::size_t kTelegramLimit = 3800;
// Slack under the limit. Closing tags may use only the length of kPreCloser from it, which leaves
// 25 bytes spare.
constexpr std::size_t kTruncateMargin = 32;
constexpr std::size_t kMinimumKept = 100;
// It starts with its own line feed because the cut drops the one it was made at. Its 82 bytes
// enter the search start, so a longer text moves the cut forward in the message.
constexpr std::string_view kTruncateNote = "\nОтчёт обрезан: сообщение больше лимита Telegram.";
constexpr std::string_view kTooLongText =
    "<b>Kelvo Monitoring</b>\n<pre>Сообщение слишком длинное для Telegram.</pre>";
// A cut pre block is closed on a line of its own.
constexpr std::string_view kPreCloser = "\n</pre>";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Bytes taken by the UTF-8 sequence at `at`: its length when it is a valid character, else the
// length of its longest prefix that could begin one (at least 1), reported as invalid.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};

// Needs `at` below text.size(). The length is at least 1 even for a bad byte, so a caller that
// adds it to its position moves on.
Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t at) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative and pass
    // for ASCII.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;   // range of the second byte (RFC 3629: no overlong forms,
    unsigned char high = 0xBF;  // no surrogates, nothing above U+10FFFF)
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
        // 0xF5 and above lie past U+10FFFF. None can begin a character.
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {i, false};
        const auto byte = static_cast<unsigned char>(text[at + i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte is not counted, so it is examined next as a possible lead. For E2 82
        // 41 the result is length 2, invalid, and 41 survives as "A".
        if (byte < lo || byte > hi) return {i, false};
    }
    return {length, true};
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest length not above `limit` that ends a prefix of whole characters of valid UTF-8.
std::size_t characterBoundary(std::string_view text, std::size_t limit) {
    // This also keeps text[limit] in the loop below within the text.
    if (limit >= text.size()) return text.size();
    while (limit > 0 && isContinuationByte(text[limit])) --limit;
    return limit;
}

// Digits and the hyphen belong to the name, so that "h1" or "tg-spoiler" is read whole.
bool isTagNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True when the text ends inside a tag: a "<" after the last ">".
bool endsInsideTag(std::string_view text) {
    const std::size_t open = text.rfind('<');
    return open != std::string_view::npos && (text.find('>', open) == std::string_view::npos);
}

// The closing tags, innermost first, of the elements that the HTML text leaves open.
std::string closingTagsFor(std::string_view html) {
    std::vector<std::string> open;
    std::size_t at = html.find('<');
    while (at != std::string_view::npos) {
        const std::size_t end = html.find('>', at);
        if (end == std::string_view::npos) break;
        const bool closing = at + 1 < end && html[at + 1] == '/';
        std::size_t nameStart = at + (closing ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < end && isTagNameByte(html[nameEnd])) ++nameEnd;
        // The name stops at the first other byte, so attributes are left out: an "a" tag with an
        // href is stored as "a".
        std::string name(html.substr(nameStart, nameEnd - nameStart));
        if (!name.empty()) {
            if (!closing) {
                open.push_back(std::move(name));
            } else {
                for (std::size_t i = open.size(); i > 0; --i) {
                    if (open[i - 1] == name) {
                        // Dropping everything from the match upwards also discards elements opened
                        // inside it and never closed. A closing tag that matches nothing open is
                        // ignored.
                        open.resize(i - 1);
                        break;
                    }
                }
            }
        }
        at = html.find('<', end);
    }
    std::string closers;
    for (std::size_t i = open.size(); i > 0; --i) {
        if (open[i - 1] == "pre") {
            closers += kPreCloser;
        } else {
            closers += "</" + open[i - 1] + ">";
        }
    }
    return closers;
}

}  // namespace

// Each invalid sequence becomes one three-byte U+FFFD, so the result can be longer than the input.
// Callers that limit the length therefore measure after this call.
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Sequence sequence = utf8SequenceAt(text, at);
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
        } else {
            out.append(kReplacementCharacter);
        }
        at += sequence.length;
    }
    return out;
}

// Not idempotent: a second pass turns "&lt;" into "&amp;lt;", so each value is escaped exactly
// once.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string truncateForTelegram(const std::string& html) {
    // What checks, tools and hosts wrote reaches the chat without their control characters.
    std::string text = replaceControlCharacters(validUtf8(std::string_view(html)), LineBreaks::Keep);
    if (text.size() <= kTelegramLimit) return text;
    // 3800 - 32 - 82 = 3686, the highest offset at which a cut may fall.
    const std::size_t searchStart = kTelegramLimit - kTruncateMargin - kTruncateNote.size();
    // The kept part and its closing tags together stay within what the search start and one
    // closed pre block allow, so the result never exceeds 3775 bytes.
    const std::size_t keptBudget = searchStart + kPreCloser.size();
    std::size_t from = searchStart;
    while (true) {
        // A line feed is a single ASCII byte and occurs in neither a character nor an entity such
        // as "&amp;", so cutting there splits neither.
        const std::size_t lineBreak = text.rfind('\n', from);
        // Earlier breaks would keep hardly any of the report, so the fixed text, whose own tags
        // are balanced, is sent instead. The minimum also keeps lineBreak - 1 below from wrapping
        // around.
        if (lineBreak == std::string::npos || lineBreak < kMinimumKept) return std::string(kTooLongText);
        const std::string_view kept(text.data(), lineBreak);
        if (!endsInsideTag(kept)) {
            const std::string closers = closingTagsFor(kept);
            // With the break at 3686 and one open "pre", 3686 + 7 = 3693 just fits. An open "b"
            // around it adds 4 bytes, so the search goes on to a break at 3682 or earlier.
            if (kept.size() + closers.size() <= keptBudget) {
                std::string out(kept);
                out += closers;
                out += kTruncateNote;
                return out;
            }
        }
        from = lineBreak - 1;
    }
}

std::string severityEmoji(const std::string& severity) {
    if (severity == "critical") return "🔴🚨";
    if (severity == "high") return "🟠";
    if (severity == "warning") return "🟡";
    return "🟢";
}

// The emoji is chosen from the severity as given, since severityEmoji matches lower-case words
// only. Escaping comes last, as upper-casing afterwards would turn "&amp;" into "&AMP;".
std::string severityBadge(const std::string& severity) {
    std::string word = severity.empty() ? "alert" : severity;
    for (char& c : word) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return severityEmoji(severity) + " " + escapeHtml(word);
}

std::string escalatedSeverity(const std::string& severity, const std::string& start, const std::string& end) {
    if (severity != "warning") return severity;
    const std::optional<std::int64_t> from = epochSecondsFromIso8601(start);
    const std::optional<std::int64_t> to = epochSecondsFromIso8601(end.empty() ? nowIso8601() : end);
    if (!from || !to || *to < *from) return severity;
    const std::int64_t lasted = *to - *from;
    // The longer threshold is tested first; the other way round, 2000 s would stop at "high".
    if (lasted >= 1800) return "critical";
    if (lasted >= 900) return "high";
    return severity;
}

std::string shortUtcTime(const std::string& text) {
    if (text.size() < 16) return text;
    // Hour and minute are copied by position from "YYYY-MM-DDTHH:MM", with no parsing and no zone
    // conversion, so the input has to be in UTC already.
    return text.substr(11, 5) + " UTC";
}

std::string formatLocalTime(const std::string& time, const std::string& pattern) {
    const std::optional<std::int64_t> seconds = epochSecondsFromIso8601(time);
    if (!seconds) return "";
    const auto when = static_cast<std::time_t>(*seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return "";
    char buffer[256];
    // strftime returns 0 when the text and its terminator do not fit the 256 bytes, which gives an
    // empty string here as well.
    const std::size_t written = std::strftime(buffer, sizeof buffer, pattern.c_str(), &local);
    return std::string(buffer, written);
}

std::string elapsedText(const std::string& start, const std::string& end) {
    const std::optional<std::int64_t> from = epochSecondsFromIso8601(start);
    const std::optional<std::int64_t> to = epochSecondsFromIso8601(end.empty() ? nowIso8601() : end);
    if (!from || !to || *to < *from) return "n/a";
    const std::int64_t seconds = *to - *from;
    if (seconds < 60) return std::to_string(seconds) + " сек";
    if (seconds < 3600) return std::to_string(seconds / 60) + " мин";
    // Divisions round down: 3725 s gives 1 hour and 125 / 60 = 2 minutes, and the remaining 5 s
    // are dropped.
    return std::to_string(seconds / 3600) + " ч " + std::to_string(seconds % 3600 / 60) + " мин";
}

std::string valueWithUnit(const std::string& value, const std::string& unit) {
    if (value.empty()) return "";
    const std::string shown = unit == "per_core" ? "/ core" : unit;
    if (shown.empty() || shown == "%") return value + shown;
    return value + " " + shown;
}

std::string singleLineClip(std::string_view text, std::size_t limit) {
    // Leaves room for the dots and keeps limit - 3 from wrapping around, so a limit of 0 can still
    // return three bytes.
    if (limit < 3) limit = 3;
    std::string line = validUtf8(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (line.size() <= limit) return line;
    // The boundary search needs valid UTF-8, which validUtf8 provided above. Six Cyrillic letters
    // (12 bytes) with limit 10 are cut at 7, moved back to 6, and end as 9 bytes with the dots.
    line.resize(characterBoundary(line, limit - 3));
    line += "...";
    return line;
}

// Only the value is escaped; icon and label go out as they are and must already be valid HTML.
void writeFieldLine(std::ostream& out, std::string_view icon, std::string_view label, const std::string& value) {
    if (value.empty()) return;
    out << icon << ' ' << label << ": " << escapeHtml(value) << '\n';
}

// The result refers into `value` or to the static empty object, so `value` has to outlive it; do
// not pass a temporary and keep the reference.
const nlohmann::json& objectFieldOrEmpty(const nlohmann::json& value, const std::string& key) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!value.is_object()) return empty;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_object()) return empty;
    return *found;
}

nlohmann::json objectMemberOrEmpty(const nlohmann::json& object, const std::string& key) {
    // Returns a copy, unlike objectFieldOrEmpty. The default covers only a missing key: a member
    // that is present but null reaches the get_ref below, which throws for anything but an object.
    nlohmann::json member = object.value(key, nlohmann::json::object());
    (void)member.get_ref<const nlohmann::json::object_t&>();
    return member;
}

std::string firstPresentText(std::initializer_list<TextSource> sources, const std::string& fallback) {
    for (const TextSource& source : sources) {
        // contains() is false for anything but an object, so at() runs only on a key that exists.
        // A null under the key still ends the search by throwing.
        if (source.object.contains(source.key)) return source.object.at(source.key).get<std::string>();
    }
    return fallback;
}

std::string jsonScalarText(const nlohmann::json& value, const std::string& key, const std::string& fallback) {
    if (!value.is_object()) return fallback;
    const auto found = value.find(key);
    if (found == value.end()) return fallback;
    const nlohmann::json& member = *found;
    if (member.is_string()) return member.get<std::string>();
    if (member.is_number_float()) return formatFixed(member.get<double>(), 2);
    // Tested before the signed case because is_number_integer() is also true for unsigned values,
    // and one above the int64 maximum would come out negative.
    if (member.is_number_unsigned()) return std::to_string(member.get<std::uint64_t>());
    if (member.is_number_integer()) return std::to_string(member.get<std::int64_t>());
    if (member.is_boolean()) return member.get<bool>() ? "true" : "false";
    return fallback;
}

}  // namespace kelvo_monitoring
