#pragma once
// The clock in its textual and numeric forms, the one reader of the system's UTC timestamp texts,
// and duration texts from the configuration.
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo_monitoring {

// Wall-clock microseconds since the Unix epoch.
std::int64_t nowMicros();
// The current time in whole seconds since the Unix epoch, a started second counted whole: a time
// span counted from it never ends before the same span counted from the exact moment.
std::int64_t nowSecondsRoundedUp();
// Current UTC time to the whole second: "%Y-%m-%dT%H:%M:%SZ".
std::string nowIso8601();
// Current UTC time to the whole second: "%Y%m%dT%H%M%SZ".
std::string compactTimestamp();
// A time given in whole seconds since the Unix epoch as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string iso8601FromEpochSeconds(std::int64_t seconds);
// Seconds since the Unix epoch of a UTC "%Y-%m-%dT%H:%M:%SZ" text as strptime reads it: white
// space before a number is skipped, a number may have fewer digits, a day past the end of its
// month runs on into the next one, and anything after the "Z" is ignored. Nothing for any other
// text (no "Z", a fraction of a second, an offset, a blank for the "T", a field out of range).
std::optional<std::int64_t> epochSecondsFromIso8601(const std::string& text);

// Leading decimal digits N with an exact suffix: none or "s" -> N, "m" -> N*60, "h" -> N*3600,
// "d" -> N*86400, "ms" -> 1 when N > 0 else 0. Empty text, no leading digit, any other suffix,
// and a number of seconds beyond the int64 range give `defaultSeconds`. Never throws.
std::int64_t parseDurationSeconds(const std::string& text, std::int64_t defaultSeconds);
// Whether parseDurationSeconds reads the text itself instead of returning the default.
bool isDurationText(const std::string& text);

}  // namespace kelvo_monitoring
