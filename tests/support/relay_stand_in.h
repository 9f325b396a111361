#pragma once
// A scripted relay of the network on 127.0.0.1 (over HttpStandIn): it answers the discovery paths
// "/network/nodes", "/peer/ping", "/peer/list" and "/host/list" with JSON bodies set by the test,
// each with an optional delay or HTTP failure. Start several to build a small network.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/http_stand_in.h"

namespace kelvo_test {

class RelayStandIn {
public:
    RelayStandIn();

    // "http://127.0.0.1:<port>/"
    std::string baseUrl() const;

    void setRegistry(const nlohmann::json& payload, int delayMs = 0);
    void setPing(const nlohmann::json& answer, int delayMs = 0);
    // A ping of protocol 3 and crypto profile "kvl-pq-v1" with the given identity.
    void setCompatiblePing(const std::string& walletId = "", const std::string& pubKey = "", int delayMs = 0);
    void setPeers(const nlohmann::json& answer, int delayMs = 0);
    void setHosts(const nlohmann::json& answer, int delayMs = 0);
    // Answers `path` with `status` and a raw body.
    void fail(const std::string& path, int status, const std::string& body = "", int delayMs = 0);

    // Number of requests received for `path` ("/network/nodes", "/peer/ping", ...).
    std::size_t requestCount(const std::string& path) const;
    HttpStandIn& http() { return http_; }

private:
    void answer(const std::string& path, const nlohmann::json& body, int delayMs);
    HttpStandIn http_;
};

// A registry payload of our network: the relays and storage nodes given, all active, protocol 3.
nlohmann::json registryPayload(long long revision, const std::string& hash, const std::vector<std::string>& relays,
                               const std::vector<std::string>& storage, bool declareNetwork = true);

}  // namespace kelvo_test
