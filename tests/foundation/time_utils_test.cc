#include "foundation/time_utils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

namespace kelvo_monitoring {
namespace {

TEST(ParseDurationSeconds, SuffixesAndDefaults) {
    const struct {
        std::string text;
        std::int64_t seconds;
    } cases[] = {
        {"30s", 30},   {"2m", 120},  {"1h", 3600},  {"7d", 604800}, {"45", 45},  {"007s", 7},
        {"0", 0},      {"500ms", 1}, {"1500ms", 1}, {"0ms", 0},     {"", -7},    {"m", -7},
        {"-5s", -7},   {" 5s", -7},  {"5 s", -7},   {"5S", -7},     {"5sec", -7}, {"10M", -7},
        {"1.5m", -7},  {"5s ", -7},  {"9223372036854775807", 9223372036854775807LL},
        {"106751991167300d", 9223372036854720000LL},
        // Seconds beyond the 64-bit range cannot be read: the default applies.
        {"106751991167301d", -7}, {"153722867280912931m", -7}, {"9223372036854775808s", -7},
        {"12345678901234567890", -7}, {"99999999999999999999999d", -7}, {"99999999999999999999999ms", -7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDurationSeconds(c.text, -7), c.seconds) << c.text;
        EXPECT_EQ(isDurationText(c.text), c.seconds != -7) << c.text;
    }
}

TEST(Clock, EpochSecondsAsUtcText) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1781560800, "2026-06-15T22:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso8601FromEpochSeconds(c.seconds), c.text) << c.seconds;
}

// The stored rows hold what nowIso8601 and iso8601FromEpochSeconds write: whole seconds, "Z".
// The other accepted forms are what the strptime-based readers this one replaced took.
TEST(Clock, UtcTimestampTexts) {
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01T14:05:09Z", 1714572309},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"1969-12-31T23:59:59Z", -1},
        {"2038-01-19T03:14:08Z", 2147483648LL},
        {"2024-05-01T14:05:09Zjunk", 1714572309},
        {"2024-05-01T10:00:00Z+junk", 1714557600},
        {"2024-02-29T23:59:59Z trailing", 1709251199},
        {"  2024-02-29T23:59:59Z", 1709251199},
        {"2024-02-30T00:00:00Z", 1709251200},  // runs on into March
        {"2024-5-1T1:2:3Z", 1714525323},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"2024-05-01T14:05:09", std::nullopt},
        {"2024-05-01T14:05:09.5Z", std::nullopt},
        {"2024-05-01T14:05:09.123456Z", std::nullopt},
        {"2024-05-01T14:05:09+02:00", std::nullopt},
        {"2024-05-01T14:05:09+00:00", std::nullopt},
        {"2024-05-01 14:05:09Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"20240501T140509Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(epochSecondsFromIso8601(c.text), c.seconds) << c.text;

    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{951782400},
                                       std::int64_t{1781560800}, std::int64_t{4102444799}}) {
        EXPECT_EQ(epochSecondsFromIso8601(iso8601FromEpochSeconds(seconds)), seconds) << seconds;
    }
    const std::time_t before = std::time(nullptr);
    const std::optional<std::int64_t> now = epochSecondsFromIso8601(nowIso8601());
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(*now, before - 1);
    EXPECT_LE(*now, std::time(nullptr) + 1);
}

TEST(Clock, TextualFormsAgreeWithTheSystemClock) {
    const std::time_t before = std::time(nullptr);
    const std::int64_t micros = nowMicros();
    const std::string iso = nowIso8601();
    const std::string compact = compactTimestamp();
    // time() may read a coarse clock that lags the precise one by a tick, so `after` gets a second
    // of slack at a second boundary.
    const std::time_t after = std::time(nullptr) + 1;

    EXPECT_GE(micros / 1000000, before);
    EXPECT_LE(micros / 1000000, after);
    ASSERT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << iso;
    ASSERT_TRUE(std::regex_match(compact, std::regex(R"(\d{8}T\d{6}Z)"))) << compact;

    std::tm parsed{};
    ASSERT_NE(::strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
    const std::time_t isoTime = ::timegm(&parsed);
    EXPECT_GE(isoTime, before);
    EXPECT_LE(isoTime, after);
    std::tm compactParsed{};
    ASSERT_NE(::strptime(compact.c_str(), "%Y%m%dT%H%M%SZ", &compactParsed), nullptr);
    EXPECT_LE(::timegm(&compactParsed) - isoTime, 1);
}

// The current second rounded up: never before the precise moment, less than a second after it.
TEST(Clock, SecondsRoundedUpNeverComeBeforeTheMoment) {
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t before = nowMicros();
        const std::int64_t rounded = nowSecondsRoundedUp();
        const std::int64_t after = nowMicros();
        ASSERT_GE(rounded * 1000000, before) << i;
        ASSERT_LT(rounded * 1000000, after + 1000000) << i;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
