#pragma once
// The relay heartbeat (at most once a minute while relay commands are on, with the fingerprints of
// the capabilities document and the commands manifest), the relay loops' shared retry schedule,
// and the lenient readers of the numbers and timestamps they keep in the key/value state.
//
// State: "telegram.agent.heartbeat.last_at" (whole seconds of the last successful beat) and
// "telegram.agent.heartbeat.failures" (failures since then); a caller's prefix + ".next_attempt_at"
// (microseconds) and + ".failures" for the retry schedule.
#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// Nothing while telegram_commands.enabled is off or the last successful beat is less than 60
// seconds old (or lies in the future). Otherwise builds both documents and sends the beat with
// the status "online": a success stores the time and resets the failure count, a failure adds
// one and logs "agent heartbeat failed: <error>" at WARN. Store and document errors propagate.
void sendAgentHeartbeat(StateStore& store, const TelegramClient& client, const AgentConfig& config);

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
