#pragma once
// The network registry as endpoint discovery sees it: revision, snapshot hash and the URLs of the
// relays and storage nodes that are usable now.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo {

struct NetworkRegistrySnapshot {
    std::int64_t registry_revision = 0;
    std::string registry_snapshot_hash;  // 64 lower-case hex digits
    std::int64_t observed_at = 0;        // seconds since the epoch
    std::vector<std::string> relay_urls;    // normalised relay base URLs
    std::vector<std::string> storage_urls;  // normalised storage WebSocket URLs
    bool network_declared = false;          // the payload had a "network_id" member
    bool from_cache = false;
};

// Checks a registry payload and filters its nodes. `observedAt` of 0 or less means now.
// Throws KelvoError protocol for a malformed or foreign registry (nesting beyond 128 levels: "reply
// too deeply nested"); malformed JSON raises the JSON library's parse error. Relays must use https,
// or http on a loopback address.
NetworkRegistrySnapshot parseRegistrySnapshot(std::string_view text, std::int64_t observedAt);

// The trimmed value of the first key (in order) whose member is a JSON string; empty when none or
// when `value` is not an object.
std::string firstStringField(const nlohmann::json& value, const char* const* keys, std::size_t count);
std::string firstStringField(const nlohmann::json& value, std::initializer_list<const char*> keys);

// The "protocol_version" member (integer or decimal text) as unsigned 32 bits; 0 when absent or unreadable.
std::uint32_t parseProtocolVersion(const nlohmann::json& value);

}  // namespace kelvo
