// The storage node wallet-id query, and endpoint selection and refresh with storage nodes that answer.
#include "sdk/storage_wallet_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/endpoint_selection.h"
#include "sdk/kelvo_error.h"
#include "sdk/storage_client.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/websocket_stand_in.h"

namespace kelvo {
namespace {

using kelvo_test::WebSocketStandIn;
using kelvo_test::WsPeer;
using nlohmann::json;

const std::string kAnnounced = "AnnouncedWa11et00000000000000001";
const std::string kNodeWallet = "NodeWa11et0000000000000000000042";

KelvoConfig probeConfig(std::int64_t discoveryTimeoutMs = 2000) {
    KelvoConfig config;
    config.discovery_timeout_ms = discoveryTimeoutMs;
    config.storage_timeout_ms = 30000;  // the probe uses the discovery time-out instead
    return config;
}

// A storage node that answers the wallet-id query with `answers` (raw texts).
std::function<void(WsPeer&)> answering(std::vector<std::string> answers, std::string* request = nullptr) {
    return [answers, request](WsPeer& peer) {
        peer.acceptUpgrade();
        std::optional<std::string> text = peer.readText();
        if (request != nullptr) *request = text.value_or("");
        for (const std::string& answer : answers) peer.sendText(answer);
        peer.waitForEnd();
    };
}

TEST(StorageWalletProbe, ReportsWhatTheNodeAnswers) {
    ASSERT_EQ(kAnnounced.size(), 32u);
    ASSERT_EQ(kNodeWallet.size(), 32u);
    const std::string walletAnswer = json{{"wallet_id", kNodeWallet}}.dump();
    struct Case {
        std::string label;
        std::vector<std::string> answers;
        // A wallet id or a pong makes the node reachable, but a pong leaves the announced id in
        // place. Objects with neither, or with a numeric wallet_id, are passed over and reading
        // goes on. A string that is not a wallet id, an array or a non-string action ends the
        // probe, even if a good answer follows. The dashes have the same length as a real id, so
        // that row fails on the characters.
        bool reachable;
        std::string wallet;
    } cases[] = {
        {"wallet id after another object", {R"({"action":"hello"})", walletAnswer}, true, kNodeWallet},
        {"wallet id with blanks around it", {json{{"wallet_id", " " + kNodeWallet + " "}}.dump()}, true, kNodeWallet},
        {"pong keeps the announced id", {R"({"action":"pong"})"}, true, kAnnounced},
        {"numeric wallet id is ignored", {R"({"wallet_id":5})", walletAnswer}, true, kNodeWallet},
        {"not a wallet id", {R"({"wallet_id":"short"})"}, false, kAnnounced},
        {"wallet id of the wrong alphabet", {json{{"wallet_id", std::string(32, '-')}}.dump()}, false, kAnnounced},
        {"an array", {"[1]", walletAnswer}, false, kAnnounced},
        {"a non-string action", {R"({"action":7})", walletAnswer}, false, kAnnounced},
        {"silence", {}, false, kAnnounced},
    };
    for (const Case& c : cases) {
        // Declared before the node, so it is still there when the node's handler writes to it.
        std::string request;
        WebSocketStandIn node(answering(c.answers, &request));
        const auto start = std::chrono::steady_clock::now();
        const StorageWalletProbe probe = queryNodeWalletId(probeConfig(300), node.url("/ws/"), kAnnounced);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(probe.ws_url, node.url("/ws/")) << c.label;
        EXPECT_EQ(probe.reachable, c.reachable) << c.label;
        EXPECT_EQ(probe.wallet_id, c.wallet) << c.label;
        if (c.reachable) {
            EXPECT_GE(probe.latency_ms, 0) << c.label;
            // The probe measures inside the span timed here, so its latency cannot be larger.
            EXPECT_LE(probe.latency_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        } else {
            EXPECT_EQ(probe.latency_ms, 0) << c.label;
        }
        // Silence lasts until the 300 ms discovery time-out. This bound lies far below the 30000
        // ms storage time-out, so a probe that used the wrong one would fail here.
        EXPECT_LT(elapsed, std::chrono::milliseconds(2000)) << c.label;
        // The handler must have finished before `request` is compared.
        ASSERT_TRUE(node.waitIdle());
        EXPECT_EQ(request, R"({"action":"get_wallet_id","crypto_profile":"kvl-pq-v1","protocol":"v3"})") << c.label;
    }
}

TEST(StorageWalletProbe, UnreachableWithoutTalking) {
    // Reads the upgrade request before refusing it, so the client gets an answer to what it sent.
    WebSocketStandIn refusing([](WsPeer& peer) {
        peer.readRequest();
        peer.sendRaw("HTTP/1.1 403 Forbidden\r\n\r\n");
    });
    WebSocketStandIn mute([](WsPeer& peer) { peer.waitForEnd(); });  // never answers the upgrade
    struct Case {
        std::string label, url;
        std::int64_t discoveryTimeoutMs;
        std::string expectedUrl;
    } cases[] = {
        {"not a WebSocket URL", "ftp://node.example", 300, "ftp://node.example/ws/"},
        {"nothing listens", "ws://127.0.0.1:1", 300, "ws://127.0.0.1:1/ws/"},
        {"upgrade refused", refusing.url("/ws/"), 300, refusing.url("/ws/")},
        {"no upgrade answer within the discovery time-out", mute.url("/ws/"), 300, mute.url("/ws/")},
        {"no time at all", refusing.url("/ws/"), 0, refusing.url("/ws/")},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const StorageWalletProbe probe = queryNodeWalletId(probeConfig(c.discoveryTimeoutMs), c.url, kAnnounced);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.label;
        EXPECT_EQ(probe.ws_url, c.expectedUrl) << c.label;
        EXPECT_FALSE(probe.reachable) << c.label;
        EXPECT_EQ(probe.wallet_id, kAnnounced) << c.label;
        EXPECT_EQ(probe.latency_ms, 0) << c.label;
    }
}

// Gives each test its own relay and temporary directory. The relay serves as the bootstrap relay
// and is also the one relay its registry lists, so relay selection has a single outcome and the
// tests can vary the storage nodes.
class StorageDiscovery : public ::testing::Test {
protected:
    // Prepares the relay as well as building the configuration, so it has to be called before any
    // endpoint is selected. The storage URLs go into the registry only; the configuration names no
    // storage node.
    KelvoConfig discoveryConfig(const std::vector<std::string>& storage) {
        relay.setCompatiblePing("RelayWa11et000000000000000000001", "");
        relay.setRegistry(kelvo_test::registryPayload(3, std::string(64, 'c'), {relay.baseUrl()}, storage));
        KelvoConfig config;
        config.relay_url = relay.baseUrl();
        config.bootstrap_relay_urls = {relay.baseUrl()};
        // The cache lies in the test's own directory, so a registry saved by another test or run
        // cannot be picked up.
        config.registry_cache_path = dir.file("cache/registry.json");
        config.discovery_timeout_ms = 1000;
        config.storage_timeout_ms = 2000;
        return config;
    }
    kelvo_test::RelayStandIn relay;
    kelvo_test::TempDir dir;
};

TEST_F(StorageDiscovery, SelectionKeepsTheStorageNodeThatNamesItsWallet) {
    WebSocketStandIn foreign(answering({R"({"wallet_id":"not-one-of-ours"})"}));
    WebSocketStandIn good(answering({json{{"wallet_id", kNodeWallet}}.dump()}));
    // One address is expected to refuse, one node answers with something that is not a wallet id,
    // and one answers properly. Only the last can be selected, although it is listed last.
    const KelvoConfig config = discoveryConfig({"ws://127.0.0.1:1/ws/", foreign.url("/ws/"), good.url("/ws/")});
    const EndpointSelection selection = selectEndpoints(config);
    EXPECT_EQ(selection.relay_url, relay.baseUrl());
    EXPECT_EQ(selection.storage_ws_url, good.url("/ws/"));
    EXPECT_EQ(selection.storage_wallet_id, kNodeWallet);
    EXPECT_GE(selection.storage_rtt_ms, 0);
    // One connection to each node shows that selection probes a node once and does not come back
    // to it.
    EXPECT_EQ(good.connections(), 1);
    EXPECT_EQ(foreign.connections(), 1);
}

TEST_F(StorageDiscovery, AClientRefreshesItsEndpointsAndRetriesOnceAfterAFailedConnect) {
    // Connections in order: probe, the client's connect (refused), probe of the forced refresh, connect.
    std::atomic<int> index{0};
    std::optional<std::string> delivered;
    WebSocketStandIn node([&](WsPeer& peer) {
        // Counting starts at 1, and the number alone decides how the node behaves. An extra or
        // missing probe would shift the later connections and break the script.
        const int n = ++index;
        if (n == 2) {
            peer.readRequest();
            peer.sendRaw("HTTP/1.1 503 Busy\r\n\r\n");
            return;
        }
        peer.acceptUpgrade();
        std::optional<std::string> text = peer.readText();
        // The fourth connection carries the client's own message, so it is recorded and gets no
        // wallet answer. The first and third are probes and do get one.
        if (n == 4) {
            delivered = text;
        } else {
            peer.sendText(json{{"wallet_id", kNodeWallet}}.dump());
        }
        peer.waitForEnd();
    });
    KelvoConfig config = discoveryConfig({node.url("/ws/")});
    // With no node configured the client has to find its endpoint through discovery.
    config.storage_ws_url = "";
    StorageClient client(std::move(config));
    // This one call causes the whole sequence: selection, the refused connect, a forced refresh
    // and the second connect. The message goes out only after a connect has succeeded.
    client.sendJson(json{{"action", "hello"}});
    EXPECT_TRUE(client.connected());
    // The node that was found is written into the client's own configuration.
    EXPECT_EQ(client.config().storage_ws_url, node.url("/ws/"));
    client.close();
    ASSERT_TRUE(node.waitIdle());
    EXPECT_EQ(node.connections(), 4);
    EXPECT_EQ(delivered, std::optional<std::string>(R"({"action":"hello"})"));
    // The registry was fetched once for the first selection and once for the forced refresh.
    EXPECT_EQ(relay.requestCount("/network/nodes"), 2u);

    // Within the refresh interval (here the longest one there is) a reconnect asks nobody.
    KelvoConfig longInterval = client.config();
    // Adding a clock reading to the largest 64-bit value would overflow, so this also tests how
    // the interval is compared.
    longInterval.endpoint_refresh_interval_ms = std::numeric_limits<std::int64_t>::max();
    StorageClient again(std::move(longInterval));
    again.refreshEndpoints(false);
    // The first refresh asks the relay even without force, because this client has not refreshed
    // yet; copying the configuration does not copy that state. The second one falls within the
    // interval and the count stays at 3.
    EXPECT_EQ(relay.requestCount("/network/nodes"), 3u);
    again.refreshEndpoints(false);
    EXPECT_EQ(relay.requestCount("/network/nodes"), 3u);
}

TEST_F(StorageDiscovery, WhenTheRetryFailsTooItsErrorIsTheOneReported) {
    // Connections in order: probe, the client's connect, probe of the forced refresh, the last connect.
    std::atomic<int> index{0};
    WebSocketStandIn node([&](WsPeer& peer) {
        const int n = ++index;
        if (n == 2 || n == 4) {
            peer.readRequest();
            // The two refusals differ in their status text, so the error that reaches the caller
            // shows which connect it came from.
            peer.sendRaw(n == 2 ? "HTTP/1.1 503 First\r\n\r\n" : "HTTP/1.1 503 Second\r\n\r\n");
            return;
        }
        peer.acceptUpgrade();
        peer.readText();
        peer.sendText(json{{"wallet_id", kNodeWallet}}.dump());
        peer.waitForEnd();
    });
    KelvoConfig config = discoveryConfig({node.url("/ws/")});
    config.storage_ws_url = "";
    StorageClient client(std::move(config));
    try {
        client.sendJson(json{{"action", "hello"}});
        ADD_FAILURE() << "no error";
    } catch (const KelvoError& error) {
        EXPECT_EQ(error.kind(), KelvoError::Kind::protocol);
        // The error of the first connect is given up in favour of the second. The message includes
        // the node's raw answer with its line ends.
        EXPECT_STREQ(error.what(), "Storage did not accept WebSocket upgrade: HTTP/1.1 503 Second\r\n\r\n");
    }
    EXPECT_FALSE(client.connected());
    client.close();
    ASSERT_TRUE(node.waitIdle());
    // Two probes and two connects: after the second refusal the client does not try a third time,
    // and the registry has been fetched only twice.
    EXPECT_EQ(node.connections(), 4);
    EXPECT_EQ(relay.requestCount("/network/nodes"), 2u);
}

}  // namespace
}  // namespace kelvo
