#pragma once
// The questions endpoint discovery asks relays over HTTP: the network registry, peer lists, pings
// and storage host lists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/kelvo_config.h"
#include "sdk/registry_snapshot.h"

namespace kelvo {

struct RelayProbe {
    std::string url;  // normalised relay base URL
    std::string wallet_id;
    std::string pub_key;
    std::int64_t rtt_ms = 0;
    bool compatible = false;  // protocol 3 and crypto profile "kvl-pq-v1"
};

struct StorageHost {
    std::string url;  // normalised storage WebSocket URL
    std::string wallet_id;
};

// The registry of one bootstrap relay; nothing when the relay is down, misbehaves or declares another
// protocol. Throws the registry's KelvoError, "Network Registry payload is invalid: ..." and, for a
// built-in relay presenting another identity, "Bootstrap Relay identity mismatch" (all kind protocol).
std::optional<NetworkRegistrySnapshot> fetchRegistryFromBootstrap(const std::string& relayUrl, std::int64_t timeoutMs);

// The peer relays one relay lists (normalised, de-duplicated; only https or loopback http); never throws.
std::vector<std::string> fetchRelayPeers(const std::string& relayUrl, std::int64_t timeoutMs);

// One timed ping; a relay that cannot be asked or misbehaves is simply not compatible. Never throws.
RelayProbe probeRelay(const std::string& relayUrl, std::int64_t timeoutMs);

// The storage hosts of the selection's relay, followed by the configured storage nodes, one per URL.
std::vector<StorageHost> fetchStorageHosts(const KelvoConfig& config, const EndpointSelection& selection);

// storage_ws_url then bootstrap_storage_urls, normalised, one per URL, with empty wallet ids.
std::vector<StorageHost> configuredStorageNodes(const KelvoConfig& config);

}  // namespace kelvo
