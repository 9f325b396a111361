#pragma once
// A scripted relay of the network on 127.0.0.1 (over HttpStandIn): it answers the discovery paths
// "/network/nodes", "/peer/ping", "/peer/list" and "/host/list" with JSON bodies set by the test,
// each with an optional delay or HTTP failure. Start several to build a small network. With
// serveRestApi it also plays the relay's REST API that the agent's Telegram client calls, and with
// acceptTransfers it books wallet transfers in a ledger that the relays of one test share.
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "support/http_stand_in.h"

namespace kelvo_test {

// The wallet ledger of a test network. A transfer is booked only when its signature verifies: the
// transfer text is rebuilt here from the body, digested with OpenSSL's SHA3-256 and checked with the
// project's ML-DSA-65 against the body's delegate public key. A transfer is booked once per sender
// and memo; its repeat (the same signed body sent again) answers the first booking's hash.
class TransferLedger {
public:
    struct Booking {
        nlohmann::json body;
        std::string tx_hash;
        std::string relay;  // base URL of the relay that booked it
    };
    std::vector<Booking> bookings() const;
    std::size_t attempts() const;  // transfer requests received by every relay, booked or not
    // Books the request received by `relay`: 200 {"tx_hash"}, 400 for a body that is no transfer,
    // 401 for a signature that does not verify.
    StandInResponse book(const RecordedRequest& request, const std::string& relay);

private:
    mutable std::mutex mutex_;
    std::vector<Booking> bookings_;
    std::size_t attempts_ = 0;
};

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
    // Answers "/wallet/transfer" by booking in `ledger` (which must outlive the relay); the answer
    // is sent `replyDelayMs` after the booking (a reply that the payer may give up on).
    void acceptTransfers(TransferLedger& ledger, int replyDelayMs = 0);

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
