#pragma once
// Text helpers of the Telegram HTML messages: escaping, the message size guard, Russian time and
// duration texts, severity emoji and escalation, values with units, one-line clips and display
// readers of JSON members. Lengths count bytes of UTF-8; every cut falls between characters.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvo_monitoring {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; every other byte unchanged.
std::string escapeHtml(std::string_view text);

// The text made valid UTF-8 with its control characters but tab, line feed and carriage return
// replaced (replaceControlCharacters, LineBreaks::Keep); then one of at most 3800 bytes unchanged, a
// longer one cut at a line break no later than offset 3686 that lies outside a tag, with the tags
// left open closed and the note "Отчёт обрезан..." appended (at most 3775 bytes); without such a
// line break at offset 100 or later, the fixed "Сообщение слишком длинное" text.
std::string truncateForTelegram(const std::string& html);

// "🔴🚨" critical, "🟠" high, "🟡" warning, "🟢" anything else.
std::string severityEmoji(const std::string& severity);
// The emoji, a blank and the severity with ASCII letters in upper case ("🟢 ALERT" when empty),
// escaped for HTML after the case change.
std::string severityBadge(const std::string& severity);
// "warning" that has lasted from start to end (empty end: now) 900 s or more becomes "high",
// 1800 s or more "critical"; every other severity and every unreadable time leaves it unchanged.
std::string escalatedSeverity(const std::string& severity, const std::string& start, const std::string& end);

// "HH:MM UTC" of an ISO time; a text shorter than 16 bytes unchanged.
std::string shortUtcTime(const std::string& text);
// The ISO time in the local time zone through the strftime pattern; "" when it does not parse.
std::string formatLocalTime(const std::string& time, const std::string& pattern);
// "<s> сек", "<m> мин" or "<h> ч <m> мин" from start to end (empty end: now); "n/a" when a time
// does not parse or the end is earlier.
std::string elapsedText(const std::string& start, const std::string& end);

// "" for an empty value; the unit appended directly when it is "" or "%", else after a space
// ("per_core" shown as "/ core").
std::string valueWithUnit(const std::string& value, const std::string& unit);
// Line feeds and carriage returns as blanks; a longer text cut to at most limit - 3 bytes (at a
// character boundary) followed by "...".
std::string singleLineClip(std::string_view text, std::size_t limit);

// Writes "<icon> <label>: <escaped value>\n"; nothing when the value is empty.
void writeFieldLine(std::ostream& out, std::string_view icon, std::string_view label, const std::string& value);

// The member when `value` is an object holding an object under `key`; else one shared empty object.
const nlohmann::json& objectFieldOrEmpty(const nlohmann::json& value, const std::string& key);
// The member `key` of `object` as an object, an empty object when it is missing; a non-object
// `object` or member throws nlohmann::json::type_error.
nlohmann::json objectMemberOrEmpty(const nlohmann::json& object, const std::string& key);
// One place to look for a text member: `object` may be anything, only an object can hold it.
struct TextSource {
    const nlohmann::json& object;
    std::string key;
};
// The text of the first source whose object holds its key (even an empty text), else `fallback`.
// A member found with another JSON type throws nlohmann::json::type_error.
std::string firstPresentText(std::initializer_list<TextSource> sources, const std::string& fallback = "");
// A string, number (floating point with 2 decimals) or boolean member as text; the fallback for a
// non-object, a missing key, null, an object, an array or binary data.
std::string jsonScalarText(const nlohmann::json& value, const std::string& key, const std::string& fallback);

}  // namespace kelvo_monitoring
