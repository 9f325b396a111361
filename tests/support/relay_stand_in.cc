#include "support/relay_stand_in.h"

#include <openssl/evp.h>

#include <exception>

#include "sdk/codec.h"
#include "sdk/crypto_provider.h"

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

// The body goes out unparsed as text/plain, so a test can also send broken JSON this way.
void RelayStandIn::fail(const std::string& path, int status, const std::string& body, int delayMs) {
    StandInResponse response(status, body, "text/plain");
    response.delayMs = delayMs;
    http_.reply(path, response);
}

void RelayStandIn::acceptTransfers(TransferLedger& ledger, int replyDelayMs) {
    // The URL is copied into the handler while the ledger is held by reference, so relays sharing
    // one ledger each stamp bookings with their own address.
    const std::string relay = baseUrl();
    http_.on("/wallet/transfer", [&ledger, relay, replyDelayMs](const RecordedRequest& request) {
        StandInResponse response = ledger.book(request, relay);
        // The delay is set only after book has returned: a payer that gives up waiting has still
        // been booked, and its retry gets the "duplicate" answer.
        response.delayMs = replyDelayMs;
        return response;
    });
}

namespace {

kelvo::Bytes sha3_256(const std::string& text) {
    kelvo::Bytes digest(32);
    unsigned int length = 0;
    // A failed digest is returned empty rather than as 32 zero bytes.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha3_256(), nullptr) != 1) digest.clear();
    return digest;
}

// Rebuilds the signed text from the body, so labels, separators and field order must match the
// signer's byte for byte. The amount is a JSON string used as sent: "1" and "1.0" give different
// digests.
bool signatureVerifies(const nlohmann::json& body) {
    try {
        const std::string text = "KVLv3|op=transfer|sender=" + body.at("sender").get<std::string>() +
                                 "|receiver=" + body.at("receiver").get<std::string>() +
                                 "|amount=" + body.at("amount").get<std::string>() + "|microtimestamputc=" +
                                 std::to_string(body.at("microtimestamputc").get<std::uint64_t>()) +
                                 "|memo=" + body.at("memo").get<std::string>() +
                                 "|delegate_pubkey=" + body.at("delegate_pubkey").get<std::string>();
        const kelvo::Bytes publicKey = kelvo::decodeBase64Url(body.at("delegate_pubkey").get<std::string>());
        return kelvo::NativePqCryptoProvider().verify(
            sha3_256(text), kelvo::makeBase64Url(body.at("sign").get<std::string>()), publicKey);
    } catch (const std::exception&) {
        // A missing or mistyped field makes at or get throw, which counts as a signature that does
        // not verify and keeps the exception out of the request handler.
        return false;
    }
}

}  // namespace

StandInResponse TransferLedger::book(const RecordedRequest& request, const std::string& relay) {
    // Held from the duplicate search to the insertion, so two relays receiving the same transfer
    // at once cannot both book it.
    std::lock_guard<std::mutex> lock(mutex_);
    ++attempts_;
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object test below and ends in a 400.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    auto isA = [&body](const char* key, bool (nlohmann::json::*test)() const noexcept) {
        return body.is_object() && body.contains(key) && (body.at(key).*test)();
    };
    // Only the fields named here lead to a 400. A body without a receiver, for example, passes
    // this test and gets 401 from the signature check.
    if (!isA("sender", &nlohmann::json::is_string) || !isA("memo", &nlohmann::json::is_string) ||
        !isA("microtimestamputc", &nlohmann::json::is_number_unsigned))
        return StandInResponse(400, R"({"error":"not a transfer"})");
    if (!signatureVerifies(body)) return StandInResponse(401, R"({"error":"signature rejected"})");
    // Stored bodies have passed the checks above, so at cannot throw for them here.
    for (const Booking& booking : bookings_) {
        if (booking.body.at("sender") == body.at("sender") && booking.body.at("memo") == body.at("memo"))
            return StandInResponse(200, nlohmann::json{{"status", "duplicate"}, {"tx_hash", booking.tx_hash}}.dump());
    }
    // Bookings are never removed, so the running number keeps hashes distinct: a first transfer
    // with memo "a" gets "tx-1-a", a second with memo "b" gets "tx-2-b".
    const std::string hash = "tx-" + std::to_string(bookings_.size() + 1) + "-" + body.at("memo").get<std::string>();
    bookings_.push_back({body, hash, relay});
    return StandInResponse(200, nlohmann::json{{"status", "booked"}, {"tx_hash", hash}}.dump());
}

std::vector<TransferLedger::Booking> TransferLedger::bookings() const {
    // Returns a copy made under the lock, so a test can inspect it while relays go on booking.
    std::lock_guard<std::mutex> lock(mutex_);
    return bookings_;
}

std::size_t TransferLedger::attempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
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
    // Captured by value below, because the handlers run after this function has returned.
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
    // Started as an explicit array so that two empty lists give "nodes":[] rather than null.
    nlohmann::json nodes = nlohmann::json::array();
    for (const std::string& url : relays)
        nodes.push_back({{"base_url", url}, {"node_type", "relay"}, {"protocol_version", 3}, {"status", "active"}});
    for (const std::string& url : storage)
        nodes.push_back({{"node_type", "storage"}, {"protocol_version", 3}, {"status", "active"}, {"wss", url}});
    nlohmann::json payload{{"nodes", nodes}, {"registry_revision", revision}, {"registry_snapshot_hash", hash}};
    // Without declareNetwork the key is left out altogether, not set to null or an empty string.
    if (declareNetwork) payload["network_id"] = "morvane";
    return payload;
}

}  // namespace kelvo_test
