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

void RelayStandIn::serveRestApi() {
    const std::string empty = "{}";
    for (const char* path : {"/api/v1/agents/register", "/api/v1/agents/heartbeat", "/api/v1/commands/ack",
                             "/api/v1/alerts/actions/ack"})
        http_.reply(path, StandInResponse(200, empty));
    http_.reply("/api/v1/commands/poll", StandInResponse(200, R"({"commands":[]})"));
    http_.reply("/api/v1/alerts/actions/poll", StandInResponse(200, R"({"actions":[],"next_cursor":""})"));
    http_.reply("/api/v1/alerts/upsert", StandInResponse(200, R"({"mode":"created","send_id":"send_1"})"));
    http_.reply("/api/v1/send", StandInResponse(200, R"({"id":"msg_1","status":"sent"})"));
    http_.reply("/api/v1/wallet", StandInResponse(200, R"({"wallet_id":"relay_wallet"})"));
    http_.reply("/api/v1/settings", StandInResponse(200, R"({"prices_kvl":{}})"));
    http_.reply("/wallet/transfer", StandInResponse(200, R"({"tx_hash":"tx_1"})"));
    const StandInResponse ok(200, empty);
    http_.onPattern("/api/v1/integrations/[^/]+/commands/manifest", [ok](const RecordedRequest&) { return ok; });
    http_.onPattern("/api/v1/commands/[^/]+/(progress|reply)", [ok](const RecordedRequest&) { return ok; });
    http_.onPattern("/api/v1/alerts/[^/]+/reply",
                    [](const RecordedRequest&) { return StandInResponse(200, R"({"status":"sent"})"); });
}

void RelayStandIn::setRoute(const std::string& path, StandInResponse response) { http_.reply(path, std::move(response)); }

void RelayStandIn::setRouteSequence(const std::string& path, std::vector<StandInResponse> responses) {
    http_.replySequence(path, std::move(responses));
}

std::string RelayStandIn::apiBase() const { return http_.url(); }

std::vector<RecordedRequest> RelayStandIn::requestsTo(const std::string& path) const { return http_.requestsTo(path); }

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
