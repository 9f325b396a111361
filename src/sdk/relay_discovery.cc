/*
 * Asks relays over HTTP for what endpoint discovery needs: the registry, further relays, a
 * compatibility probe and storage hosts. A relay that fails to answer costs no more than its own
 * contribution, so the functions return an empty or partial result. The exception is
 * fetchRegistryFromBootstrap, which throws KelvoError when a relay does answer but with an invalid
 * registry or the wrong identity, so the caller can tell that from silence. The functions share no
 * state and can be called in any order.
 */
#include "sdk/relay_discovery.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>

#include "sdk/discovery_http.h"
#include "sdk/endpoint_url.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

constexpr const char* kCryptoProfile = "kvl-pq-v1";

// Both built-in addresses are normalised for the comparison, so base must already be normalised
// too.
bool isBuiltinBootstrapRelay(const std::string& base) {
    return base == normalizeRelayBaseUrl(kBuiltinBootstrapRelayUrl1) ||
           base == normalizeRelayBaseUrl(kBuiltinBootstrapRelayUrl2);
}

// Protocol value of a host entry: "protocol_version", else "protocolVersion", else 0.
std::int64_t hostProtocol(const nlohmann::json& entry) {
    const nlohmann::json* member = nullptr;
    // The first spelling wins whenever it is present, even if its value turns out to be unusable.
    // The entry must be an object, which the caller checks.
    if (entry.contains("protocol_version")) member = &entry.at("protocol_version");
    else if (entry.contains("protocolVersion")) member = &entry.at("protocolVersion");
    if (member == nullptr) return 0;
    if (member->is_number_unsigned()) return static_cast<std::int32_t>(member->get<std::uint64_t>());
    if (member->is_number_integer()) return static_cast<std::int32_t>(member->get<std::int64_t>());
    // Reads leading digits and ignores the rest, unlike parseProtocolVersion: "3-beta" counts as
    // 3, "v3" as 0.
    if (member->is_string()) return std::strtol(member->get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

std::vector<StorageHost> firstPerUrl(const std::vector<StorageHost>& hosts) {
    std::vector<StorageHost> kept;
    std::set<std::string> seen;
    for (const StorageHost& host : hosts) {
        // insert reports false for a URL already seen, so the earliest host with a URL is kept,
        // together with its wallet id, and the order is preserved.
        if (host.url.empty() || !seen.insert(host.url).second) continue;
        kept.push_back(host);
    }
    return kept;
}

}  // namespace

std::optional<NetworkRegistrySnapshot> fetchRegistryFromBootstrap(const std::string& relayUrl, std::int64_t timeoutMs) {
    const std::string base = normalizeRelayBaseUrl(relayUrl);
    nlohmann::json registry;
    try {
        registry = httpGetJson(joinUrl(base, "/network/nodes?status=active&limit=500"), timeoutMs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    NetworkRegistrySnapshot snapshot;
    try {
        // The parser takes text, so the document is serialised again; 0 makes it stamp the
        // snapshot with the present time.
        snapshot = parseRegistrySnapshot(registry.dump(), 0);
    } catch (const KelvoError&) {
        // KelvoError is itself a std::exception, so without this handler the next one would wrap
        // it in a second message and replace its kind.
        throw;
    } catch (const std::exception& error) {
        throw KelvoError(KelvoError::Kind::protocol, std::string("Network Registry payload is invalid: ") + error.what());
    }

    nlohmann::json ping;
    try {
        ping = httpGetJson(joinUrl(base, "/peer/ping"), timeoutMs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A ping must state version 3. An absent version reads as 0 and is refused here, although
    // parseRegistrySnapshot accepts a node without one.
    if (parseProtocolVersion(ping) != 3 || firstStringField(ping, {"crypto_profile"}) != kCryptoProfile) return std::nullopt;

    if (isBuiltinBootstrapRelay(base)) {
        // The built-in addresses have a pinned wallet id and public key, and both must match
        // exactly. A mismatch is raised, not returned as an empty result, so it is not confused
        // with a relay that is merely unreachable.
        if (firstStringField(ping, {"wallet_id"}) != trimSpace(kPinnedRelayWalletId) ||
            firstStringField(ping, {"pub_key"}) != trimSpace(kPinnedRelayPublicKey))
            throw KelvoError(KelvoError::Kind::protocol, "Bootstrap Relay identity mismatch");
    }
    return snapshot;
}

std::vector<std::string> fetchRelayPeers(const std::string& relayUrl, std::int64_t timeoutMs) {
    // Lives outside the try block so that an exception halfway through the list does not lose the
    // peers already gathered.
    std::vector<std::string> collected;
    try {
        const nlohmann::json answer = httpGetJson(joinUrl(normalizeRelayBaseUrl(relayUrl), "/peer/list"), timeoutMs);
        if (!answer.is_object() || !answer.contains("peers") || !answer["peers"].is_array()) return {};
        for (const nlohmann::json& peer : answer["peers"]) {
            std::string url;
            // A peer may be a bare URL string or an object that holds the URL under one of several
            // names; entries of other types are skipped.
            if (peer.is_string()) {
                url = normalizeRelayBaseUrl(peer.get_ref<const std::string&>());
            } else if (peer.is_object()) {
                url = normalizeRelayBaseUrl(firstStringField(
                    peer, {"server", "url", "relay", "baseUrl", "base_url", "peerBaseUrl", "peer_base_url"}));
            } else {
                continue;
            }
            // A relay learnt from a peer is never reached over plain http, except on loopback.
            if (!url.empty() && !isInsecureRemoteRelayUrl(url)) collected.push_back(std::move(url));
        }
    } catch (const std::exception&) {
        // The URLs collected so far stand.
    }
    return dedupeTrimmed(std::move(collected));
}

RelayProbe probeRelay(const std::string& relayUrl, std::int64_t timeoutMs) {
    RelayProbe probe;
    probe.url = normalizeRelayBaseUrl(relayUrl);
    // An address without an http or https scheme is returned without a request.
    if (!hasHttpScheme(probe.url)) return probe;
    try {
        // A steady clock, so an adjustment of the system time cannot distort the measurement. The
        // span covers the entire httpGetJson call, not just the network round trip.
        const auto start = std::chrono::steady_clock::now();
        const nlohmann::json answer = httpGetJson(joinUrl(probe.url, "/peer/ping"), timeoutMs);
        const auto end = std::chrono::steady_clock::now();
        // Cut down to whole milliseconds: 1999999 ns counts as 1 ms.
        probe.rtt_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000;
        // Filled in before compatibility is decided, so an incompatible relay that answers still
        // reports its identity.
        probe.wallet_id = firstStringField(answer, {"wallet_id", "walletId", "relay_wallet_id"});
        probe.pub_key = firstStringField(answer, {"pub_key", "pubKey", "public_key"});
        probe.compatible =
            parseProtocolVersion(answer) == 3 && firstStringField(answer, {"crypto_profile"}) == kCryptoProfile;
    } catch (const std::exception&) {
        // An unreachable or misbehaving relay stays incompatible.
    }
    return probe;
}

std::vector<StorageHost> fetchStorageHosts(const KelvoConfig& config, const EndpointSelection& selection) {
    std::vector<StorageHost> hosts;
    try {
        if (hasHttpScheme(selection.relay_url)) {
            // A limit of 0 or less would mean no limit at all to libcurl: use the discovery default instead.
            const std::int64_t timeoutMs = config.discovery_timeout_ms > 0 ? config.discovery_timeout_ms : 5000;
            const nlohmann::json answer = httpGetJson(joinUrl(selection.relay_url, "/host/list"), timeoutMs);
            const nlohmann::json* entries = nullptr;
            // The list may be the answer itself or its "hosts" member; with any other shape
            // entries stays null and only configured nodes remain.
            if (answer.is_array()) entries = &answer;
            else if (answer.is_object() && answer.contains("hosts") && answer["hosts"].is_array()) entries = &answer["hosts"];
            if (entries != nullptr) {
                for (const nlohmann::json& entry : *entries) {
                    if (!entry.is_object()) break;  // a malformed entry ends the list
                    // Hosts must state a version of at least 3. One that states none counts as 0
                    // and is skipped, while later versions pass.
                    if (hostProtocol(entry) < 3) continue;
                    std::string url = normalizeStorageWsUrl(firstStringField(entry, {"wss", "ws", "url", "server"}));
                    if (url.empty()) continue;
                    hosts.push_back({std::move(url), firstStringField(entry, {"wallet_id", "walletId", "storage_wallet_id"})});
                }
            }
        }
    } catch (const std::exception&) {
        // The hosts collected so far stand.
    }
    // Outside the try block, so the configured nodes are added even when the relay fails.
    for (StorageHost& host : configuredStorageNodes(config)) hosts.push_back(std::move(host));
    // The relay's hosts come first, so for a URL that is also configured the entry kept is the
    // relay's, which may carry a wallet id.
    return firstPerUrl(hosts);
}

std::vector<StorageHost> configuredStorageNodes(const KelvoConfig& config) {
    std::vector<StorageHost> nodes;
    std::string url = normalizeStorageWsUrl(config.storage_ws_url);
    // The configuration supplies URLs only, so the wallet id stays empty. storage_ws_url goes in
    // first and therefore precedes the bootstrap list in the result.
    if (!url.empty()) nodes.push_back({std::move(url), ""});
    for (const std::string& extra : config.bootstrap_storage_urls) {
        std::string normalised = normalizeStorageWsUrl(extra);
        if (!normalised.empty()) nodes.push_back({std::move(normalised), ""});
    }
    return firstPerUrl(nodes);
}

}  // namespace kelvo
