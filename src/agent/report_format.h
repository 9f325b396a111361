#pragma once
// One way of writing levels, numbers, byte sizes, dates and clipped text for the daily report,
// its scheduling and the command-line status views, and one reading of the daily report's send
// window. Texts are UTF-8 byte strings; every length counts bytes. No function keeps state.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/config.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// The daily report's send window placed against one minute of the local day. When `valid` is
// false every other field is false or 0.
struct DailyReportWindow {
    bool valid = false;          // reports.daily.time is a usable "HH:MM"
    bool in_window = false;      // the minute lies inside the send window
    bool window_passed = false;  // the minute is at or after the window's end
    std::int32_t start_minute = 0;  // the send time, minutes after local midnight (0..1439)
    std::int32_t end_minute = 0;    // the last minute of the window (start_minute..1439)
};

// Without the leading and trailing C-locale white space (blank, \t, \n, \v, \f, \r).
std::string trimValue(const std::string& text);
// reports.daily.language, ASCII letters lower-cased and nothing trimmed, is exactly "en".
bool isEnglishReport(const AgentConfig& config);
// 2 "🔴", 1 "🟠", anything else "🟢".
std::string levelEmoji(int level);
// 2 "CRIT", 1 "WARN", anything else "OK".
std::string levelTag(int level);
// The threshold adjective: "critical"/"критического" for 2, else "warning"/"предупредительного".
std::string levelWord(const AgentConfig& config, int level);
// The label `key` of the result when present and not empty, else `fallback`.
std::string labelOr(const CheckResult& result, const std::string& key, const std::string& fallback);
// reports.daily.time and send_window_minutes against the hour and minute of `localTime`
// (seconds ignored). The window is clamped to 1..1440 minutes and never runs past midnight.
DailyReportWindow dailyReportWindow(const AgentConfig& config, const std::tm& localTime);
// The text itself when it fits in maxBytes; else a prefix that ends on a character boundary
// followed by "...", never longer than maxBytes (a limit below 3 gives that many dots).
std::string truncateUtf8(const std::string& text, std::size_t maxBytes);
// "%Y-%m-%d" of a broken-down time.
std::string localDateText(const std::tm& localTime);
// Fixed-point text with exactly `precision` decimals as printf's "%.*f" in the C locale writes it
// (a tie of the stored double goes to the even digit; nan and inf as printf writes them). A
// negative precision acts as 6, as printf's does.
std::string fixedText(int precision, double value);
// fixedText with one decimal.
std::string oneDecimalText(double value);
// A byte count in steps of 1000 with the unit straight after the number: 512B, 1KB, 1.23MB.
std::string siBytesText(double value);
// A count in steps of 1000 with the suffixes none, "K", "M", "B": 999, 1.00K, 12.3M.
std::string compactCountText(double value);
// The minute of the day clamped to 0..1439 as "HH:MM".
std::string minuteOfDayText(int minuteOfDay);

}  // namespace kelvo_monitoring
