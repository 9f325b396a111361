/*
 * Sends the agent's periodic heartbeat and provides the state helpers that the command poll and
 * the reminders also use. Number reads go through storedText, which catches store exceptions, and
 * give 0 for anything unusable, so callers take 0 as "nothing stored"; writes let store errors
 * through. The heartbeat is spaced by its last success alone, while retryBackoff keeps a
 * next-attempt time under the caller's prefix.
 */
#include "agent/relay_heartbeat.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "commands/capabilities.h"
#include "commands/commands_manifest.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kHeartbeatLastAtKey = "telegram.agent.heartbeat.last_at";
constexpr const char* kHeartbeatFailuresKey = "telegram.agent.heartbeat.failures";
constexpr std::int64_t kHeartbeatSpacingSeconds = 60;

std::int64_t backoffSeconds(std::int32_t failures) {
    if (failures <= 0) return 0;
    if (failures == 1) return 10;
    if (failures == 2) return 30;
    if (failures == 3) return 60;
    return 300;
}

// nullopt is a failed read and "" a missing key; the number readers turn both into 0.
std::optional<std::string> storedText(StateStore& store, const std::string& key) {
    try {
        return store.getState(key, "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void sendAgentHeartbeat(StateStore& store, const TelegramClient& client, const AgentConfig& config) {
    if (!config.telegram_commands.enabled) return;
    // Whole seconds as 64-bit on both sides, so that the spacing holds past 2038.
    const std::int64_t last = readStateInt64(store, kHeartbeatLastAtKey);
    const std::int64_t now = nowMicros() / 1000000;
    // A stored time ahead of the clock gives a negative difference, which is below 60 as well. 0
    // means no beat so far and sends at once.
    if (last > 0 && now - last < kHeartbeatSpacingSeconds) return;

    const nlohmann::json manifest = buildCommandsManifest(config);
    const nlohmann::json capabilities = buildCapabilities(config);
    std::string error;
    if (client.sendHeartbeat(capabilities, manifest, "online", &error)) {
        store.setState(kHeartbeatLastAtKey, std::to_string(now));
        store.setState(kHeartbeatFailuresKey, "0");
        return;
    }
    const std::int32_t failures = readStateInt(store, kHeartbeatFailuresKey);
    // The last time stays unchanged, so the next call tries again without a wait. Adding in 64
    // bits avoids overflow at 2147483647; the stored 2147483648 then reads back as 0.
    store.setState(kHeartbeatFailuresKey, std::to_string(static_cast<std::int64_t>(failures) + 1));
    logMessage(LogLevel::Warn, "agent heartbeat failed: " + error);
}

void retryBackoff(StateStore& store, const std::string& prefix, std::int32_t failures) {
    const std::int64_t next = nowMicros() + backoffSeconds(failures) * 1000000;
    store.setState(prefix + ".next_attempt_at", std::to_string(static_cast<std::uint64_t>(next)));
    store.setState(prefix + ".failures", std::to_string(failures));
}

std::uint64_t readStateUInt64(StateStore& store, const std::string& key) {
    const std::optional<std::string> text = storedText(store, key);
    if (!text || text->empty()) return 0;
    const char* begin = text->c_str();
    char* end = nullptr;
    // strtoull sets errno only on an error, so an ERANGE left by an earlier call would otherwise
    // reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return 0;
    return value;
}

std::int64_t readStateInt64(StateStore& store, const std::string& key) {
    const std::optional<std::string> text = storedText(store, key);
    if (!text || text->empty()) return 0;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return 0;
    return value;
}

std::int32_t readStateInt(StateStore& store, const std::string& key) {
    const std::int64_t value = readStateInt64(store, key);
    // Tested before narrowing, since the cast alone would turn 4294967297 into 1.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

std::chrono::system_clock::time_point isoTimeOrNow(const std::string& text) {
    const std::optional<std::int64_t> seconds = epochSecondsFromIso8601(text);
    // A caller that measures from unreadable text to the present thus gets about 0 rather than
    // decades.
    if (!seconds) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

}  // namespace kelvo_monitoring
