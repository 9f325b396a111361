#pragma once
// What the relay's directory of agents is told: the registration body, the heartbeat body and the
// fingerprints of the two documents (the capabilities and the commands manifest) that the
// heartbeat sends instead of the documents themselves. The requests are TelegramClient's
// registerAgent, registerCommandsManifest and sendHeartbeat.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/agent_version.h"

namespace kelvo_monitoring {

// The agent's version as the relay is told it.
inline constexpr const char* kRelayAgentVersion = kAgentVersion;

// MurmurHash64A (the 64-bit MurmurHash2) of `size` bytes at `data`, little-endian 8-byte blocks.
std::uint64_t murmurHash64A(const void* data, std::size_t size, std::uint64_t seed);

// Decimal MurmurHash64A, seed 0xc70f6907, of the document's compact JSON text (keys sorted,
// invalid UTF-8 replaced); never throws.
std::string documentFingerprint(const nlohmann::json& document);

// Size of the manifest's "commands": elements of an array, members of an object, 0 when missing or
// null, 1 otherwise. A manifest that is not an object raises nlohmann::json::type_error.
std::size_t commandsCount(const nlohmann::json& manifest);

}  // namespace kelvo_monitoring
