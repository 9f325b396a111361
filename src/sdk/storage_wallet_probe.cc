/*
 * Asks one storage node for its wallet id and times the answer. It opens a short-lived
 * StorageClient on a private copy of the configuration, sends one request and reads replies until
 * one names a wallet, a "pong" arrives or the time is up. Failures along the way end in the same
 * unreachable result, carrying the announced wallet id.
 */
#include "sdk/storage_wallet_probe.h"

#include <chrono>

#include "sdk/endpoint_url.h"
#include "sdk/identifiers.h"
#include "sdk/storage_client.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

StorageWalletProbe queryNodeWalletId(const KelvoConfig& config, const std::string& nodeUrl,
                                     const std::string& announcedWalletId) {
    StorageWalletProbe probe;
    probe.ws_url = normalizeStorageWsUrl(nodeUrl);
    probe.wallet_id = announcedWalletId;
    // Any other scheme returns without a connection attempt, as unreachable with the announced id.
    if (probe.ws_url.size() < 5 || !(probe.ws_url.starts_with("ws://") || probe.ws_url.starts_with("wss://")))
        return probe;
    try {
        KelvoConfig copy = config;
        copy.storage_ws_url = probe.ws_url;
        // Keeps the client on this URL: with discovery on, connecting would first run an endpoint
        // selection that can replace it.
        copy.discovery_enabled = false;
        copy.storage_timeout_ms = config.discovery_timeout_ms;
        // The client connects lazily inside sendJson, so the latency includes name lookup,
        // connection, TLS and upgrade.
        const auto start = Clock::now();
        StorageClient client(std::move(copy));
        client.sendJson({{"action", "get_wallet_id"}, {"protocol", "v3"}, {"crypto_profile", "kvl-pq-v1"}});
        const auto deadline = Clock::now() + std::chrono::milliseconds(config.discovery_timeout_ms);
        while (Clock::now() < deadline) {
            const nlohmann::json answer = client.waitForAction("", remainingWaitMs(deadline));
            if (!answer.is_object()) return probe;
            if (answer.contains("wallet_id") && answer.at("wallet_id").is_string()) {
                // A node that names itself with something that is not a wallet id is not one of ours.
                probe.wallet_id = parseWalletId(answer.at("wallet_id").get<std::string>()).value();
                probe.latency_ms = millisecondsSince(start);
                probe.reachable = true;
                return probe;
            }
            // A "pong" shows that the node is alive but names no wallet, so the announced id
            // stands.
            if (answer.value("action", std::string()) == "pong") {
                probe.latency_ms = millisecondsSince(start);
                probe.reachable = true;
                return probe;
            }
        }
    } catch (const std::exception&) {
    }
    // Both an exception and an expired deadline arrive here.
    probe.wallet_id = announcedWalletId;
    probe.latency_ms = 0;
    probe.reachable = false;
    return probe;
}

}  // namespace kelvo
