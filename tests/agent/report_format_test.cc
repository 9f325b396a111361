// Levels, numbers, sizes, clipped text and the daily report's send window.
#include "agent/report_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "foundation/default_config.h"

namespace kelvo_monitoring {
namespace {

// A fixed local time on 7 March 2025: tm counts years from 1900 and months from 0. Weekday and day
// of the year stay 0, so code under test must not rely on them here.
std::tm at(int hour, int minute, int second = 0) {
    std::tm time{};
    time.tm_year = 125;
    time.tm_mon = 2;
    time.tm_mday = 7;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// Starts from the defaults and replaces just the three report fields these tests vary.
AgentConfig reportConfig(const std::string& time, int window, const std::string& language = "ru") {
    AgentConfig config = defaultConfig();
    config.reports.daily.time = time;
    config.reports.daily.send_window_minutes = window;
    config.reports.daily.language = language;
    return config;
}

// The time must be exactly two digits, a colon and two digits, from 00:00 to 23:59. Anything else
// gives a result that is neither open nor passed, so no report falls due.
TEST(DailyReportWindow, UnusableTimesGiveNothing) {
    for (const std::string time : {"7:30", "24:00", "07:60", "07-30", "07:30 ", " 07:30", "", "0a:30",
                                   "07:3x", "007:30"}) {
        SCOPED_TRACE("time '" + time + "'");
        // 07:45 lies inside the hour that starts at 07:30. If a near miss such as "07:30 " were
        // accepted after all, in_window would be true and the case would fail.
        const DailyReportWindow window = dailyReportWindow(reportConfig(time, 60), at(7, 45));
        EXPECT_FALSE(window.valid);
        EXPECT_FALSE(window.in_window);
        EXPECT_FALSE(window.window_passed);
        EXPECT_EQ(window.start_minute, 0);
        EXPECT_EQ(window.end_minute, 0);
    }
}

// The window counts whole minutes and includes its last one: 08:00 is minute 480, and 60 minutes
// end at 480 + 60 - 1 = 539. Seconds do not matter, so 08:59:59 is still inside and 09:00:00 is
// past. From 23:30 the end would be 1410 + 59 = 1469, which is cut to 1439.
TEST(DailyReportWindow, EdgesOfTheWindow) {
    struct Case {
        std::string time;
        int window;
        int hour, minute, second;
        // Both are false before the window opens, so it takes the two together to tell too early
        // from too late.
        bool inWindow, passed;
        int start, end;
    };
    const std::vector<Case> cases = {
        {"00:00", 60, 0, 0, 0, true, false, 0, 59},
        {"23:59", 60, 23, 59, 59, true, false, 1439, 1439},
        {"23:59", 60, 23, 58, 0, false, false, 1439, 1439},
        // The window never runs past local midnight, and is never passed that day.
        {"23:30", 60, 23, 29, 59, false, false, 1410, 1439},
        {"23:30", 60, 23, 30, 0, true, false, 1410, 1439},
        {"23:30", 60, 23, 59, 59, true, false, 1410, 1439},
        {"08:00", 60, 7, 59, 59, false, false, 480, 539},
        {"08:00", 60, 8, 59, 59, true, false, 480, 539},
        {"08:00", 60, 9, 0, 0, false, true, 480, 539},
        // A window of 0 acts as one minute; above 1440 as the whole day.
        {"08:00", 0, 8, 0, 0, true, false, 480, 480},
        {"08:00", 0, 8, 1, 0, false, true, 480, 480},
        {"08:00", -5, 8, 1, 0, false, true, 480, 480},
        {"00:00", 5000, 23, 59, 0, true, false, 0, 1439},
        {"08:00", 5000, 23, 59, 0, true, false, 480, 1439},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time + " window " + std::to_string(c.window) + " at " + std::to_string(c.hour) +
                     ":" + std::to_string(c.minute));
        const DailyReportWindow window =
            dailyReportWindow(reportConfig(c.time, c.window), at(c.hour, c.minute, c.second));
        EXPECT_TRUE(window.valid);
        EXPECT_EQ(window.in_window, c.inWindow);
        EXPECT_EQ(window.window_passed, c.passed);
        EXPECT_EQ(window.start_minute, c.start);
        EXPECT_EQ(window.end_minute, c.end);
    }
}

TEST(ReportFormat, LanguageAndLevelWords) {
    struct Case {
        std::string language;
        bool english;
    };
    // Letter case is ignored but nothing is trimmed or shortened: " en" and "english" count as not
    // English, and such reports get the Russian words.
    for (const Case& c : std::vector<Case>{{"en", true}, {"EN", true}, {"En", true}, {" en", false},
                                           {"en ", false}, {"english", false}, {"ru", false}, {"", false}}) {
        SCOPED_TRACE("language '" + c.language + "'");
        const AgentConfig config = reportConfig("08:00", 60, c.language);
        EXPECT_EQ(isEnglishReport(config), c.english);
        EXPECT_EQ(levelWord(config, 2), c.english ? "critical" : "критического");
        // Everything but 2 gets the warning word, even 0 and -1. A caller has to decide first
        // whether there is anything to report.
        for (const int level : {0, 1, 3, -1}) {
            EXPECT_EQ(levelWord(config, level), c.english ? "warning" : "предупредительного");
        }
    }
    struct Level {
        int level;
        const char* emoji;
        const char* tag;
    };
    // Unlike levelWord, these two treat unknown levels as fine: 3 and -1 look the same as 0.
    for (const Level& l : std::vector<Level>{{2, "🔴", "CRIT"}, {1, "🟠", "WARN"}, {0, "🟢", "OK"},
                                             {3, "🟢", "OK"}, {-1, "🟢", "OK"}}) {
        EXPECT_EQ(levelEmoji(l.level), l.emoji) << l.level;
        EXPECT_EQ(levelTag(l.level), l.tag) << l.level;
    }
}

TEST(ReportFormat, LabelOrFallsBackOnMissingAndEmptyLabels) {
    CheckResult result("disk_health", "disk_health", "system", Severity::Info, "t", "m", 0, "",
                       {{"summary", "all disks fine"}, {"smart", ""}});
    // A label that is present but empty counts as missing, so "smart" gives the fallback just as
    // "absent" does.
    EXPECT_EQ(labelOr(result, "summary", "x"), "all disks fine");
    EXPECT_EQ(labelOr(result, "smart", "x"), "x");
    EXPECT_EQ(labelOr(result, "absent", "x"), "x");
}

// The limit is in bytes and includes the three dots. For "абвгд" with limit 8, 5 bytes remain for
// text; byte 5 is in the middle of "в", so the cut moves back to 4 and "аб..." takes 7 bytes.
TEST(ReportFormat, TruncateUtf8NeverSplitsACharacter) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"абв", 5, "а..."},          // 6 bytes: the cut moves back to the start of "б"
        {"абвгд", 8, "аб..."},       // 7 bytes
        {"hello world", 8, "hello..."},
        {"hello", 5, "hello"},       // exactly the limit: unchanged
        {"абв", 6, "абв"},
        {"", 4, ""},
        {"🟢🟢", 7, "🟢..."},
        {"🟢🟢", 6, "..."},          // the second four-byte character does not fit before the dots
        {"abcdef", 3, "..."},
        {"abcdef", 2, ".."},         // below the size of the dots: never longer than the limit
        {"abcdef", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string clipped = truncateUtf8(c.text, c.limit);
        EXPECT_EQ(clipped, c.expected) << c.text << " / " << c.limit;
        // Checked apart from the expected text, so a new row whose expectation is itself too long
        // also fails.
        EXPECT_LE(clipped.size(), c.limit);
    }
}

TEST(ReportFormat, FixedTextRoundsAsPrintf) {
    struct Case {
        int precision;
        double value;
        const char* expected;
    };
    // Rounding works on the stored binary value, so just values it holds exactly, such as 0.125
    // and 2.5, are real ties. A negative precision acts as if none were given, which means six
    // decimals.
    const std::vector<Case> cases = {
        {2, 0.125, "0.12"},  // an exact tie goes to the even digit
        {2, 0.375, "0.38"},
        {0, 2.5, "2"},
        {0, 3.5, "4"},
        {2, -1.5, "-1.50"},
        {2, 12.5, "12.50"},
        {0, 12.6, "13"},
        {1, 0.05, "0.1"},  // the stored double is slightly above 0.05
        {3, 1e21, "1000000000000000000000.000"},
        {2, 0.0, "0.00"},
        {-1, 1.0, "1.000000"},
        {2, std::numeric_limits<double>::infinity(), "inf"},
        {2, -std::numeric_limits<double>::infinity(), "-inf"},
        {2, std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixedText(c.precision, c.value), c.expected) << c.precision << " " << c.value;
    }
    // The largest double has 309 digits before the point, so this fails if the text is built in a
    // buffer sized for everyday numbers.
    EXPECT_EQ(fixedText(0, std::numeric_limits<double>::max()).size(), 309u);
    // The carry runs through to a new leading digit: a value below 100 can take five characters,
    // which matters to fixed-width columns.
    EXPECT_EQ(oneDecimalText(99.95), "100.0");
}

// From the first scaled unit on, counts keep about three digits: two decimals below 10, one below
// 100, then none, as in 1.23M, 12.3M and 123M. Bytes do the same from MB up, but KB has no
// decimals, so 1499 is "1KB" beside "1.50K".
TEST(ReportFormat, SizesAndCountsInStepsOfAThousand) {
    struct Case {
        double value;
        const char* bytes;
        const char* count;
    };
    // The units run out at different points: bytes end at TB and counts at B, for billions, so
    // 2e12 is "2.00TB" but "2000B". The same letter after an unscaled size means bytes, as in
    // "512B".
    const std::vector<Case> cases = {
        {0, "0B", "0"},
        {512, "512B", "512"},
        {999, "999B", "999"},
        {999.6, "1000B", "1000"},  // the unit is chosen before rounding
        {1000, "1KB", "1.00K"},
        {1499, "1KB", "1.50K"},
        {12345, "12KB", "12.3K"},
        {123456, "123KB", "123K"},
        {999999, "1000KB", "1000K"},
        {1000000, "1.00MB", "1.00M"},
        {1234567, "1.23MB", "1.23M"},
        {12345678, "12.3MB", "12.3M"},
        {123456789, "123MB", "123M"},
        {5e9, "5.00GB", "5.00B"},
        {2e12, "2.00TB", "2000B"},
        {2.5e12, "2.50TB", "2500B"},
        {3.2e15, "3200TB", "3200000B"},
        {-5, "-5B", "-5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siBytesText(c.value), c.bytes) << c.value;
        EXPECT_EQ(compactCountText(c.value), c.count) << c.value;
    }
    // NaN compares false with any threshold, so it must come out with the plain unit rather than a
    // scaled one.
    EXPECT_EQ(siBytesText(std::numeric_limits<double>::quiet_NaN()), "nanB");
}

TEST(ReportFormat, DatesMinutesAndTrimming) {
    EXPECT_EQ(localDateText(at(14, 5)), "2025-03-07");
    // Minutes outside the day are clamped, not wrapped: 1500 would be 25:00 and gives 23:59.
    // Within the day, 485 is 8 * 60 + 5.
    for (const auto& [minute, text] : std::vector<std::pair<int, std::string>>{
             {-5, "00:00"}, {0, "00:00"}, {485, "08:05"}, {1439, "23:59"}, {1500, "23:59"}}) {
        EXPECT_EQ(minuteOfDayText(minute), text) << minute;
    }
    // All six ASCII white space characters go from both ends, while the blank between the letters
    // stays.
    EXPECT_EQ(trimValue(" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ(trimValue(" \n "), "");
    // Bytes from 0x80 up are never white space (0x85 and 0xA0 end UTF-8 characters).
    EXPECT_EQ(trimValue("\xc2\xa0x\xc2\x85"), "\xc2\xa0x\xc2\x85");
}

}  // namespace
}  // namespace kelvo_monitoring
