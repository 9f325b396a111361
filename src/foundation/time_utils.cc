/*
 * Turns the system clock into numbers and UTC text, reads such text back, and reads duration
 * texts. Formatting goes through gmtime_r and reading back through timegm, so the local time zone
 * plays no part in either direction. Both duration functions share one parser, so the check and
 * the value cannot disagree about which texts are readable. No state is kept between calls.
 */
#include "foundation/time_utils.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kelvo_monitoring {

namespace {
std::string formatUtc(std::time_t when, const char* format) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char buffer[32];
    // A four-digit year needs at most 20 characters plus the terminator. strftime returns 0 for a
    // result that does not fit, which gives an empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &utc);
    return std::string(buffer, length);
}

std::string formatUtcNow(const char* format) {
    return formatUtc(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), format);
}

}  // namespace

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t nowSecondsRoundedUp() {
    const std::int64_t micros = nowMicros();
    // 1500000 microseconds give 1 + 1 = 2, while exactly 2000000 stay 2.
    return micros / 1000000 + (micros % 1000000 > 0 ? 1 : 0);
}

std::string nowIso8601() { return formatUtcNow("%Y-%m-%dT%H:%M:%SZ"); }

std::string compactTimestamp() { return formatUtcNow("%Y%m%dT%H%M%SZ"); }

std::string iso8601FromEpochSeconds(std::int64_t seconds) {
    return formatUtc(static_cast<std::time_t>(seconds), "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::int64_t> epochSecondsFromIso8601(const std::string& text) {
    std::tm parts{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return std::nullopt;
    // timegm takes the fields as UTC, where mktime would apply the local zone.
    return static_cast<std::int64_t>(::timegm(&parts));
}

namespace {

std::optional<std::int64_t> durationSeconds(const std::string& text) {
    std::size_t digits = 0;
    std::int64_t number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        // A number too large for 64 bits is text that cannot be read, not an error.
        if (__builtin_mul_overflow(number, 10, &number) ||
            __builtin_add_overflow(number, text[digits] - '0', &number)) {
            return std::nullopt;
        }
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    const std::string suffix = text.substr(digits);
    std::int64_t factor = 0;
    if (suffix.empty() || suffix == "s") {
        factor = 1;
    } else if (suffix == "m") {
        factor = 60;
    } else if (suffix == "h") {
        factor = 3600;
    } else if (suffix == "d") {
        factor = 86400;
    } else if (suffix == "ms") {
        // Returns before the multiplication because no whole factor fits: "0ms" gives 0, "1ms" and
        // "900ms" both give 1.
        return number > 0 ? 1 : 0;
    } else {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(number, factor, &seconds)) return std::nullopt;
    return seconds;
}

}  // namespace

std::int64_t parseDurationSeconds(const std::string& text, std::int64_t defaultSeconds) {
    return durationSeconds(text).value_or(defaultSeconds);
}

bool isDurationText(const std::string& text) { return durationSeconds(text).has_value(); }

}  // namespace kelvo_monitoring
