/*
 * Announces this agent and its commands to the relay and keeps its presence there up to date.
 * Registration carries the capabilities and the manifest in full, while a heartbeat carries only
 * their fingerprints and the command count, so both have to be given the same documents for the
 * hashes to describe what was registered. The calls read the client's configuration, drop the
 * relay's answer body and return true without a request when their feature is turned off.
 */
#include "telegram/relay_agent.h"

#include <cstring>

#include "foundation/default_config.h"
#include "store/history_event.h"  // compactJson
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// Part of every fingerprint: another seed changes the hashes of documents that have not changed.
constexpr std::uint64_t kFingerprintSeed = 0xc70f6907ULL;

}  // namespace

// The well-known 64-bit MurmurHash64A, fit for noticing changes but not a cryptographic digest.
// Multiplications wrap modulo 2^64 by design, which unsigned arithmetic guarantees. Size 0 is
// allowed: no data is read and only the seed goes through the final mixing.
std::uint64_t murmurHash64A(const void* data, std::size_t size, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(size) * m);
    const std::size_t blocks = size / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        // Puts the lowest byte first whatever the machine's byte order, and needs no alignment:
        // the bytes 01 02 followed by six zeros give 0x0201.
        for (int b = 7; b >= 0; --b) k = (k << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = bytes + blocks * 8;
    // The bytes left after the whole blocks: a size of 19 has two blocks and a rest of 3, mixed in
    // at shifts 0, 8 and 16.
    const std::size_t rest = size & 7;
    if (rest != 0) {
        for (std::size_t b = 0; b < rest; ++b) h ^= static_cast<std::uint64_t>(tail[b]) << (8 * b);
        // Only when there was a rest; multiplying without one would give values other than
        // MurmurHash64A's for sizes divisible by 8.
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string documentFingerprint(const nlohmann::json& document) {
    // The hash is taken over the text, so any change in how compactJson writes a document changes
    // the fingerprint even if the content is equal.
    const std::string text = compactJson(document);
    // Sent as decimal text because a JSON number above 2^53 can be rounded by readers that use
    // doubles.
    return std::to_string(murmurHash64A(text.data(), text.size(), kFingerprintSeed));
}

// An array counts its elements and an object its members; a missing or null "commands" gives 0 and
// any other single value 1. A manifest that is not an object makes value() throw type_error.
std::size_t commandsCount(const nlohmann::json& manifest) {
    const nlohmann::json commands = manifest.value("commands", nlohmann::json());
    if (commands.is_array() || commands.is_object()) return commands.size();
    return commands.is_null() ? 0 : 1;
}

bool TelegramClient::registerAgent(const nlohmann::json& capabilities, const nlohmann::json& manifest,
                                   std::string* error) const {
    const AgentConfig& config = *config_;
    // A skipped registration also returns true and leaves `error` untouched, so true does not
    // prove that the relay was reached.
    if (!config.telegram_commands.enabled || isBotTransport(config.telegram)) return true;
    const std::string serverName = commandsServerName(config);
    const nlohmann::json body = {
        {"project_id", config.telegram.project_id},
        {"integration_id", config.telegram.integration_id},
        {"recipient_ref", config.telegram.recipient_ref},
        {"agent_id", commandsAgentId(config)},
        {"agent_type", "monitoring"},
        {"display_name", "Monitoring " + serverName},
        {"version", kRelayAgentVersion},
        {"status", "online"},
        {"executor_key", config.telegram_commands.executor_key},
        {"capabilities", capabilities},
        {"commands_manifest", manifest},
        {"commands_count", commandsCount(manifest)},
        {"metadata", {{"server_name", serverName}}},
        {"platform", "linux"},
    };
    nlohmann::json reply;
    return relayRequest("POST", "/api/v1/agents/register", &body, reply, error);
}

bool TelegramClient::registerCommandsManifest(const nlohmann::json& manifest, std::string* error) const {
    const AgentConfig& config = *config_;
    if (!config.telegram_commands.enabled || !config.telegram_commands.register_manifest) return true;
    nlohmann::json reply;
    // The id is escaped because it becomes one path segment; a "/" inside it would otherwise
    // address another route.
    return relayRequest("POST",
                        "/api/v1/integrations/" + escapePathSegment(config.telegram.integration_id) +
                            "/commands/manifest",
                        &manifest, reply, error);
}

bool TelegramClient::sendHeartbeat(const nlohmann::json& capabilities, const nlohmann::json& manifest,
                                   const std::string& status, std::string* error) const {
    const AgentConfig& config = *config_;
    if (!config.telegram_commands.enabled || isBotTransport(config.telegram)) return true;
    // An empty status is sent as "online". The count travels beside the hashes and is worked out
    // as in registration, so the two agree for the same manifest.
    const nlohmann::json body = {
        {"project_id", config.telegram.project_id},
        {"integration_id", config.telegram.integration_id},
        {"agent_id", commandsAgentId(config)},
        {"status", status.empty() ? "online" : status},
        {"version", kRelayAgentVersion},
        {"capabilities_hash", documentFingerprint(capabilities)},
        {"commands_manifest_hash", documentFingerprint(manifest)},
        {"commands_count", commandsCount(manifest)},
    };
    nlohmann::json reply;
    return relayRequest("POST", "/api/v1/agents/heartbeat", &body, reply, error);
}

}  // namespace kelvo_monitoring
