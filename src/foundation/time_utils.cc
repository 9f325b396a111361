#include "foundation/time_utils.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelvo_monitoring {

namespace {
std::string formatUtc(std::time_t when, const char* format) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &utc);
    return std::string(buffer, length);
}

std::string formatUtcNow(const char* format) {
    return formatUtc(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), format);
}

// n * factor, wrapping modulo 2^64 when it leaves the 64-bit range (no overflow check).
std::int64_t scaled(std::int64_t n, std::int64_t factor) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) *
                                     static_cast<std::uint64_t>(factor));
}
}  // namespace

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string nowIso8601() { return formatUtcNow("%Y-%m-%dT%H:%M:%SZ"); }

std::string compactTimestamp() { return formatUtcNow("%Y%m%dT%H%M%SZ"); }

std::string iso8601FromEpochSeconds(std::int64_t seconds) {
    return formatUtc(static_cast<std::time_t>(seconds), "%Y-%m-%dT%H:%M:%SZ");
}

std::int64_t parseDurationSeconds(const std::string& text, std::int64_t defaultSeconds) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return defaultSeconds;
    const std::int64_t number = std::stoll(text.substr(0, digits));
    const std::string suffix = text.substr(digits);
    if (suffix.empty() || suffix == "s") return number;
    if (suffix == "m") return scaled(number, 60);
    if (suffix == "h") return scaled(number, 3600);
    if (suffix == "d") return scaled(number, 86400);
    if (suffix == "ms") return number > 0 ? 1 : 0;
    return defaultSeconds;
}

}  // namespace kelvo_monitoring
