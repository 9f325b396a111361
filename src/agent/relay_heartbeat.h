#pragma once
// The relay loops' shared retry schedule and the lenient readers of the numbers and timestamps
// they keep in the key/value state.
#include <chrono>
#include <cstdint>
#include <string>

#include "store/state_store.h"

namespace kelvo_monitoring {

// Writes prefix + ".next_attempt_at" = now + 0 / 10 / 30 / 60 / 300 s (for 0 or less, 1, 2, 3,
// 4 or more failures) in microseconds, and prefix + ".failures" = failures. Store errors propagate.
void retryBackoff(StateStore& store, const std::string& prefix, std::int32_t failures);

// The stored decimal number under the key as strtoull / strtoll read it (leading white space and a
// sign accepted, trailing text ignored; a leading "-" negates modulo 2^64 for the unsigned
// reader). No digit, a value out of range or a store failure gives 0. Never throw.
std::uint64_t readStateUInt64(StateStore& store, const std::string& key);
std::int64_t readStateInt64(StateStore& store, const std::string& key);
// As readStateInt64, and 0 for a value outside the 32-bit range.
std::int32_t readStateInt(StateStore& store, const std::string& key);

// The instant of a UTC "%Y-%m-%dT%H:%M:%SZ" text (anything after the "Z" ignored), or now when it
// does not match. Never throws.
std::chrono::system_clock::time_point isoTimeOrNow(const std::string& text);

}  // namespace kelvo_monitoring
