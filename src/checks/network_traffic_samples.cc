/*
 * Maintains a time-stamped list of byte counts as JSON text under one state key and returns the
 * total inside a sliding window. Each call loads the list, appends the new sample, drops what is
 * too old or malformed, and writes the rest back. Stored text is not taken at face value:
 * trafficSampleCount converts each number, and a text that is not an array starts a new list.
 */
#include "checks/network_traffic_samples.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMicrosPerSecond = 1000000ULL;

// now - seconds, in unsigned microseconds, or 0 when that would reach before the epoch.
std::uint64_t startBefore(std::uint64_t now, std::int64_t seconds) {
    const std::uint64_t span = static_cast<std::uint64_t>(seconds) * kMicrosPerSecond;
    return now > span ? now - span : 0;
}

}  // namespace

// A missing field reads as 0, while a field of a non-numeric type gives nullopt, which makes the
// caller drop the sample.
std::optional<std::uint64_t> trafficSampleCount(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    const json& value = *it;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Written as a negation so that NaN lands here too.
        if (!(d > 0.0)) return 0;
        // The bound is 2^64; converting a double that large to uint64 would be undefined.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return std::nullopt;
}

double networkTrafficSamples(StateStore& store, const std::string& keyPrefix, std::uint64_t now,
                             std::uint64_t bytes, std::int64_t windowSeconds, const std::string& keySuffix,
                             std::int64_t retentionSeconds) {
    const std::string key = keyPrefix + keySuffix;
    // Retention shorter than the window would delete samples the sum still needs.
    if (retentionSeconds < 1 || retentionSeconds < windowSeconds) retentionSeconds = windowSeconds;

    json list = json::array();
    const std::string stored = store.getState(key, "");
    if (!stored.empty()) {
        json parsed = readBoundedJsonOrDiscarded(stored);
        if (!parsed.is_discarded() && parsed.is_array()) {
            list = std::move(parsed);
        } else {
            logMessage(LogLevel::Warn, "traffic samples " + key +
                                           " are not a JSON array within the nesting bound; they start again");
        }
    }
    // Idle intervals add no entry, but the trimming below still runs.
    if (bytes != 0) list.push_back(json{{"at", now}, {"bytes", bytes}});

    const std::uint64_t windowStart = startBefore(now, windowSeconds);
    const std::uint64_t retentionStart = startBefore(now, retentionSeconds);

    json kept = json::array();
    std::uint64_t sum = 0;
    for (const json& element : list) {
        if (!element.is_object()) continue;
        std::optional<std::uint64_t> at = trafficSampleCount(element, "at");
        std::optional<std::uint64_t> count = trafficSampleCount(element, "bytes");
        if (!at || !count) continue;  // a sample that is not made of numbers is dropped
        if (*at < retentionStart) continue;
        // Rebuilt from the two converted numbers, so extra fields vanish and fractions are stored
        // as integers.
        json sample = json::object();
        sample["at"] = *at;
        sample["bytes"] = *count;
        kept.push_back(std::move(sample));
        // With now at day 40, a 7-day window and 35 days of retention, a sample from day 36 is
        // summed, day 20 is only kept, and day 3 is gone.
        if (*at >= windowStart) sum += *count;
    }
    store.setState(key, kept.dump());
    return static_cast<double>(sum) / 1000000000.0;
}

}  // namespace kelvo_monitoring
