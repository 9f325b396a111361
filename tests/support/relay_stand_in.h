#pragma once
// A scripted relay of the network on 127.0.0.1 (over HttpStandIn): it answers the discovery paths
// "/network/nodes", "/peer/ping", "/peer/list" and "/host/list" with JSON bodies set by the test,
// each with an optional delay or HTTP failure. Start several to build a small network. With
// serveRestApi it also plays the relay's REST API that the agent's Telegram client calls.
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

    // --- The REST API ("/api/v1/...", "/wallet/transfer")
    // Answers every REST route with a plain success: the command poll {"commands":[]}, the action
    // poll {"actions":[],"next_cursor":""}, the alert upsert {"mode":"created","send_id":"send_1"},
    // the send {"id":"msg_1","status":"sent"}, an alert reply {"status":"sent"}, the wallet
    // {"wallet_id":"relay_wallet"}, the settings {"prices_kvl":{}}, the transfer {"tx_hash":"tx_1"}
    // and {} for every other post. Set single routes afterwards with setRoute (exact path) or
    // http().onPattern.
    void serveRestApi();
    // Answers the REST route `path` with `response` (or `responses` in turn, the last repeated).
    void setRoute(const std::string& path, StandInResponse response);
    void setRouteSequence(const std::string& path, std::vector<StandInResponse> responses);
    // "http://127.0.0.1:<port>": the REST base URL, without a trailing "/".
    std::string apiBase() const;
    // The requests received for `path`, in order.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    HttpStandIn& http() { return http_; }

private:
    void answer(const std::string& path, const nlohmann::json& body, int delayMs);
    HttpStandIn http_;
};

// A registry payload of our network: the relays and storage nodes given, all active, protocol 3.
nlohmann::json registryPayload(long long revision, const std::string& hash, const std::vector<std::string>& relays,
                               const std::vector<std::string>& storage, bool declareNetwork = true);

}  // namespace kelvo_test
