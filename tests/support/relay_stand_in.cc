#include "support/relay_stand_in.h"

namespace kelvo_test {

RelayStandIn::RelayStandIn() = default;

std::string RelayStandIn::baseUrl() const { return http_.url("/"); }

void RelayStandIn::answer(const std::string& path, const nlohmann::json& body, int delayMs) {
    StandInResponse response(200, body.dump());
    response.delayMs = delayMs;
    http_.reply(path, response);
}

void RelayStandIn::setRegistry(const nlohmann::json& payload, int delayMs) { answer("/network/nodes", payload, delayMs); }

void RelayStandIn::setPing(const nlohmann::json& ping, int delayMs) { answer("/peer/ping", ping, delayMs); }

void RelayStandIn::setCompatiblePing(const std::string& walletId, const std::string& pubKey, int delayMs) {
    setPing({{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", 3}, {"pub_key", pubKey}, {"wallet_id", walletId}},
            delayMs);
}

void RelayStandIn::setPeers(const nlohmann::json& peers, int delayMs) { answer("/peer/list", peers, delayMs); }

void RelayStandIn::setHosts(const nlohmann::json& hosts, int delayMs) { answer("/host/list", hosts, delayMs); }

void RelayStandIn::fail(const std::string& path, int status, const std::string& body, int delayMs) {
    StandInResponse response(status, body, "text/plain");
    response.delayMs = delayMs;
    http_.reply(path, response);
}

std::size_t RelayStandIn::requestCount(const std::string& path) const { return http_.requestsTo(path).size(); }

nlohmann::json registryPayload(long long revision, const std::string& hash, const std::vector<std::string>& relays,
                               const std::vector<std::string>& storage, bool declareNetwork) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const std::string& url : relays)
        nodes.push_back({{"base_url", url}, {"node_type", "relay"}, {"protocol_version", 3}, {"status", "active"}});
    for (const std::string& url : storage)
        nodes.push_back({{"node_type", "storage"}, {"protocol_version", 3}, {"status", "active"}, {"wss", url}});
    nlohmann::json payload{{"nodes", nodes}, {"registry_revision", revision}, {"registry_snapshot_hash", hash}};
    if (declareNetwork) payload["network_id"] = "morvane";
    return payload;
}

}  // namespace kelvo_test
