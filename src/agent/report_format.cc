/*
 * Turns report values into short display text and works out where a local time lies relative to
 * the daily send window. Numbers end up in fixedText, either directly or after scaledText has
 * picked a unit. White space and letter case are handled for ASCII only, whatever the process
 * locale. No state is kept between calls, so they can come in any order.
 */
#include "agent/report_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace kelvo_monitoring {
namespace {

bool isCSpace(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
           byte == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string twoDigits(int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// Divides by 1000 while the value is at least 1000 and a larger unit exists; the decimals follow
// the scaled value (the first unit and, for bytes, "KB" have none).
template <std::size_t N>
std::string scaledText(double value, const std::array<const char*, N>& units, bool secondUnitWhole) {
    std::size_t unit = 0;
    // The unit bound stops the loop for huge values and infinity, so 2000 TB stays "2000TB".
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    int decimals = 0;
    if (unit > 0 && !(secondUnitWhole && unit == 1)) {
        // About three digits remain: 1536000 bytes gives "1.54MB" and a count of 12345 gives
        // "12.3K", while 12345 bytes gives "12KB".
        decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    }
    return fixedText(decimals, value) + units[unit];
}

}  // namespace

std::string trimValue(const std::string& text) {
    std::size_t begin = 0;
    // For blank text the first loop moves begin up to end, the second stops at once and the result
    // is "".
    std::size_t end = text.size();
    while (begin < end && isCSpace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isCSpace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// "EN" and "En" match too; other values, "en-US" included, select the Russian wording.
bool isEnglishReport(const AgentConfig& config) {
    std::string language = config.reports.daily.language;
    for (char& c : language) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return language == "en";
}

std::string levelEmoji(int level) {
    if (level == 2) return "🔴";
    if (level == 1) return "🟠";
    return "🟢";
}

std::string levelTag(int level) {
    if (level == 2) return "CRIT";
    if (level == 1) return "WARN";
    return "OK";
}

// There is no word for an OK level: 0 also gives the warning word. The Russian words are in the
// genitive case.
std::string levelWord(const AgentConfig& config, int level) {
    const bool english = isEnglishReport(config);
    if (level == 2) return english ? "critical" : "критического";
    return english ? "warning" : "предупредительного";
}

std::string labelOr(const CheckResult& result, const std::string& key, const std::string& fallback) {
    // A label that is present but empty counts as missing.
    const auto it = result.labels.find(key);
    if (it == result.labels.end() || it->second.empty()) return fallback;
    return it->second;
}

DailyReportWindow dailyReportWindow(const AgentConfig& config, const std::tm& localTime) {
    DailyReportWindow window;
    const std::string& time = config.reports.daily.time;
    // Both parts need two digits, so "9:30" fails the length test and the window is returned as
    // constructed.
    if (time.size() != 5 || !isDigit(time[0]) || !isDigit(time[1]) || time[2] != ':' ||
        !isDigit(time[3]) || !isDigit(time[4])) {
        return window;
    }
    const int hour = (time[0] - '0') * 10 + (time[1] - '0');
    const int minute = (time[3] - '0') * 10 + (time[4] - '0');
    if (hour >= 24 || minute >= 60) return window;

    const std::int32_t start = hour * 60 + minute;
    std::int32_t length = config.reports.daily.send_window_minutes;
    if (length > 1440) length = 1440;
    if (length <= 0) length = 1;
    window.valid = true;
    window.start_minute = start;
    // The end is inclusive: 09:00 with 30 minutes ends at 569, which is 09:29. A window never
    // crosses midnight: 23:30 with 60 minutes is cut to 1439.
    window.end_minute = std::min<std::int32_t>(start + length - 1, 1439);
    const std::int32_t now = localTime.tm_hour * 60 + localTime.tm_min;
    if (now < start) return window;
    window.in_window = now - start < length;
    window.window_passed = !window.in_window;
    return window;
}

std::string truncateUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    if (maxBytes < 3) return std::string(maxBytes, '.');
    // Stepping back over continuation bytes keeps a character from being split. Four two-byte
    // letters with maxBytes 6 start at cut 3, inside the second letter, and move to 2, giving one
    // letter and "...".
    std::size_t cut = maxBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

std::string localDateText(const std::tm& localTime) {
    std::array<char, 64> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d", &localTime);
    return std::string(buffer.data(), length);
}

std::string fixedText(int precision, double value) {
    // The same default that printf uses for a negative precision.
    if (precision < 0) precision = 6;
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The largest double has 309 digits before the point.
    std::vector<char> buffer(static_cast<std::size_t>(precision) + 320);
    // to_chars ignores the locale and writes no terminating zero, so the length comes from
    // result.ptr.
    const std::to_chars_result result = std::to_chars(
        buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, precision);
    return std::string(buffer.data(), result.ptr);
}

std::string oneDecimalText(double value) { return fixedText(1, value); }

std::string siBytesText(double value) {
    static constexpr std::array<const char*, 5> units{"B", "KB", "MB", "GB", "TB"};
    return scaledText(value, units, true);
}

std::string compactCountText(double value) {
    static constexpr std::array<const char*, 4> units{"", "K", "M", "B"};
    return scaledText(value, units, false);
}

std::string minuteOfDayText(int minuteOfDay) {
    // 750 gives "12:30"; 1440 is clamped and gives "23:59".
    const int minute = std::clamp(minuteOfDay, 0, 1439);
    return twoDigits(minute / 60) + ":" + twoDigits(minute % 60);
}

}  // namespace kelvo_monitoring
