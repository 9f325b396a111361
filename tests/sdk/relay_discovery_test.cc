#include "sdk/relay_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_kelvo_error.h"
#include "support/relay_stand_in.h"

namespace kelvo {
namespace {

using nlohmann::json;
using kelvo_test::registryPayload;
using kelvo_test::RelayStandIn;

const std::string kHash = "1111111111111111111111111111111111111111111111111111111111111111";

TEST(RelayDiscoveryTest, RegistryFromABootstrapRelay) {
    RelayStandIn relay;
    relay.setRegistry(registryPayload(4, kHash, {"https://r1.example/"}, {"wss://s1.example/ws/"}));
    // The protocol version is the string "3" here and the number 3 in the next test; both must
    // count as compatible. The wallet id plays no part in that decision.
    relay.setPing({{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", "3"}, {"wallet_id", "anything"}});
    // The URL carries the ping path on purpose: it has to be cut back to the relay's root, or the
    // registry request below would not arrive at /network/nodes.
    const auto snapshot = fetchRegistryFromBootstrap(relay.baseUrl() + "peer/ping/", 2000);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->registry_revision, 4);
    EXPECT_EQ(snapshot->relay_urls, (std::vector<std::string>{"https://r1.example/"}));
    EXPECT_EQ(snapshot->storage_urls, (std::vector<std::string>{"wss://s1.example/ws/"}));
    const auto asked = relay.http().requestsTo("/network/nodes");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/network/nodes?status=active&limit=500");
    EXPECT_EQ(relay.requestCount("/peer/ping"), 1u);
}

TEST(RelayDiscoveryTest, RegistryRelaysThatAreSkippedSilently) {
    struct Case {
        const char* label;
        int registryStatus;  // 0: answer the registry
        std::string registryBody;
        json ping;  // null: ping fails
    };
    const json goodPing{{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", 3}};
    const std::string registry = registryPayload(1, kHash, {"https://r1/"}, {}).dump();
    // The first two rows break the registry. The others serve a good one, so there the empty
    // result can come only from the ping: it fails, spells the profile in another case, names
    // protocol 2, or names no protocol.
    const Case cases[] = {
        {"registry HTTP 500", 500, "down", goodPing},
        {"registry not JSON", 200, "<html>", goodPing},
        {"ping fails", 0, registry, nullptr},
        {"upper-case profile", 0, registry, {{"crypto_profile", "KVL-PQ-V1"}, {"protocol_version", 3}}},
        {"protocol 2", 0, registry, {{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", 2}}},
        {"no protocol", 0, registry, {{"crypto_profile", "kvl-pq-v1"}}},
    };
    for (const Case& c : cases) {
        RelayStandIn relay;
        if (c.registryStatus == 0) relay.setRegistry(json::parse(c.registryBody));
        else relay.fail("/network/nodes", c.registryStatus, c.registryBody);
        // A null ping makes the endpoint itself fail, which is a different path from a ping that
        // answers with unsuitable values.
        if (c.ping.is_null()) relay.fail("/peer/ping", 503);
        else relay.setPing(c.ping);
        EXPECT_FALSE(fetchRegistryFromBootstrap(relay.baseUrl(), 2000).has_value()) << c.label;
    }
    // A refused connection must also end in an empty optional and not in an exception, so that a
    // caller can move on to another bootstrap relay.
    EXPECT_FALSE(fetchRegistryFromBootstrap("http://127.0.0.1:1/", 2000).has_value());
}

TEST(RelayDiscoveryTest, MalformedOrForeignRegistryFailsDiscovery) {
    RelayStandIn relay;
    relay.setCompatiblePing();
    json foreign = registryPayload(1, kHash, {"https://r1/"}, {});
    foreign["network_id"] = "elsewhere";
    relay.setRegistry(foreign);
    expectKelvoError([&] { fetchRegistryFromBootstrap(relay.baseUrl(), 2000); }, KelvoError::Kind::protocol,
                     "Network Registry belongs to another network");
    // No ping was sent, which shows that the registry's network is checked before the relay's
    // compatibility. With the order reversed the count would be 1.
    EXPECT_EQ(relay.requestCount("/peer/ping"), 0u);
    relay.setRegistry({{"nodes", json::array()}});
    EXPECT_THROW(fetchRegistryFromBootstrap(relay.baseUrl(), 2000), KelvoError);
}

TEST(RelayDiscoveryTest, PeerLists) {
    RelayStandIn relay;
    relay.setPeers({{"peers",
                     {"https://p1/peer/ping", {{"baseUrl", "https://p2"}}, 42, "https://p1/", {{"url", " https://p3/ "}},
                      {{"server", 7}, {"relay", "https://p4"}}, "http://plain.example/", "http://127.0.0.1:9/",
                      {{"peer_base_url", "https://p2/"}}, nullptr, "", "p5.example"}}});
    EXPECT_EQ(fetchRelayPeers(relay.baseUrl() + "peer/list", 2000),
              (std::vector<std::string>{"https://p1/", "https://p2/", "https://p3/", "https://p4/", "http://127.0.0.1:9/",
                                        "p5.example/"}));

    struct Case {
        const char* label;
        json answer;
    };
    // An answer of the wrong shape gives an empty list and no exception, even when it holds a
    // usable URL in another place.
    const Case empty[] = {
        {"no peers member", {{"relays", {"https://p1"}}}},
        {"peers not an array", {{"peers", "https://p1"}}},
        {"answer is an array", json::array({"https://p1"})},
    };
    for (const Case& c : empty) {
        relay.setPeers(c.answer);
        EXPECT_TRUE(fetchRelayPeers(relay.baseUrl(), 2000).empty()) << c.label;
    }
    relay.fail("/peer/list", 500, "x");
    EXPECT_TRUE(fetchRelayPeers(relay.baseUrl(), 2000).empty());
    EXPECT_TRUE(fetchRelayPeers("http://127.0.0.1:1/", 2000).empty());
}

TEST(RelayDiscoveryTest, Probes) {
    RelayStandIn relay;
    // "walletId" and "public_key" are accepted spellings of the fields, and the blanks around W1
    // must be trimmed. The second argument holds the answer back for 120 ms.
    relay.setPing({{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", "3"}, {"walletId", " W1 "}, {"public_key", "K1"}}, 120);
    const RelayProbe probe = probeRelay(" " + relay.baseUrl() + "peer/ping ", 2000);
    EXPECT_EQ(probe.url, relay.baseUrl());
    EXPECT_TRUE(probe.compatible);
    EXPECT_EQ(probe.wallet_id, "W1");
    EXPECT_EQ(probe.pub_key, "K1");
    // The delay gives the measured round trip a lower bound, and the time-out passed to the probe
    // gives it the upper one.
    EXPECT_GE(probe.rtt_ms, 120);
    EXPECT_LT(probe.rtt_ms, 2000);

    // With both ids present, wallet_id wins over relay_wallet_id. The id is filled in even though
    // the upper-case profile makes the relay incompatible.
    relay.setPing({{"crypto_profile", "KVL-PQ-V1"}, {"protocol_version", 3}, {"wallet_id", "W2"}, {"relay_wallet_id", "W3"}});
    const RelayProbe upper = probeRelay(relay.baseUrl(), 2000);
    EXPECT_FALSE(upper.compatible);
    EXPECT_EQ(upper.wallet_id, "W2");

    relay.fail("/peer/ping", 500, "down");
    const RelayProbe failed = probeRelay(relay.baseUrl(), 2000);
    EXPECT_FALSE(failed.compatible);
    EXPECT_EQ(failed.rtt_ms, 0);

    // The earlier probes are still recorded, so without this reset the check for no requests at
    // the end would fail.
    relay.http().clearRequests();
    const std::string schemeless = "127.0.0.1:" + std::to_string(relay.http().port());
    const RelayProbe noScheme = probeRelay(schemeless, 2000);
    // An address without a scheme still gets its closing slash, but the probe stops there: nothing
    // is sent although a relay listens on that very port.
    EXPECT_EQ(noScheme.url, schemeless + "/");
    EXPECT_FALSE(noScheme.compatible);
    EXPECT_EQ(noScheme.rtt_ms, 0);
    EXPECT_TRUE(relay.http().requests().empty());
}

TEST(RelayDiscoveryTest, StorageHostsOfTheChosenRelay) {
    RelayStandIn relay;
    KelvoConfig config;
    config.storage_ws_url = "wss://configured/ws";
    // The blank entry is skipped, and the last one equals storage_ws_url once both end in a slash,
    // so the configuration adds two hosts and not three.
    config.bootstrap_storage_urls = {"wss://extra", " ", "wss://configured/ws/"};
    EndpointSelection selection;
    selection.relay_url = relay.baseUrl();

    // "wss" is preferred to "url", http turns into ws, and a missing /ws/ path is added. Versions
    // 3, 4 and "3rc" pass, and protocol_version 3 outweighs protocolVersion 2 for host c. The
    // fractional 3.0, version 2, a missing version and an empty URL are dropped. The second entry
    // for host a loses to the first, so WA stays.
    relay.setHosts(json::array({
        {{"wss", "wss://a/ws"}, {"url", "https://ignored"}, {"wallet_id", "WA"}, {"protocol_version", 3}},
        {{"url", "http://b:8/"}, {"protocolVersion", 4}, {"walletId", "WB"}},
        {{"ws", "wss://c"}, {"protocolVersion", 2}, {"protocol_version", 3}},
        {{"server", "wss://d"}, {"protocol_version", "3rc"}, {"storage_wallet_id", "WD"}},
        {{"wss", "wss://e"}, {"protocol_version", 3.0}},
        {{"wss", "wss://f"}, {"protocol_version", 2}},
        {{"wss", "wss://g"}},
        {{"wss", ""}, {"protocol_version", 3}},
        {{"wss", "wss://configured/ws/"}, {"protocol_version", 3}, {"wallet_id", "WC"}},
        {{"wss", "wss://a/ws/"}, {"protocol_version", 3}, {"wallet_id", "second"}},
    }));
    const std::vector<StorageHost> hosts = fetchStorageHosts(config, selection);
    std::vector<std::string> urls;
    for (const StorageHost& h : hosts) urls.push_back(h.url + "=" + h.wallet_id);
    EXPECT_EQ(urls, (std::vector<std::string>{"wss://a/ws/=WA", "ws://b:8/ws/=WB", "wss://c/ws/=", "wss://d/ws/=WD",
                                              "wss://configured/ws/=WC", "wss://extra/ws/="}));

    // A non-object entry ends the list; hosts under "hosts" are read like a bare array.
    relay.setHosts({{"hosts", json::array({{{"wss", "wss://a"}, {"protocol_version", 3}}, "junk",
                                           {{"wss", "wss://z"}, {"protocol_version", 3}}})}});
    urls.clear();
    for (const StorageHost& h : fetchStorageHosts(config, selection)) urls.push_back(h.url);
    // Host z comes after the junk entry and is lost, but the configured hosts are still appended.
    EXPECT_EQ(urls, (std::vector<std::string>{"wss://a/ws/", "wss://configured/ws/", "wss://extra/ws/"}));

    relay.fail("/host/list", 500);
    // When the host list fails, the two configured hosts remain as the fallback.
    EXPECT_EQ(fetchStorageHosts(config, selection).size(), 2u);

    relay.http().clearRequests();
    selection.relay_url = "relay-without-scheme/";
    const std::vector<StorageHost> configuredOnly = fetchStorageHosts(config, selection);
    ASSERT_EQ(configuredOnly.size(), 2u);
    EXPECT_EQ(configuredOnly[0].url, "wss://configured/ws/");
    EXPECT_TRUE(relay.http().requests().empty());
}

TEST(RelayDiscoveryTest, ConfiguredStorageNodes) {
    KelvoConfig config;
    EXPECT_TRUE(configuredStorageNodes(config).empty());
    config.storage_ws_url = " https://s1 ";
    config.bootstrap_storage_urls = {"http://s2/", "wss://s1/ws", ""};
    const std::vector<StorageHost> nodes = configuredStorageNodes(config);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].url, "wss://s1/ws/");
    EXPECT_EQ(nodes[1].url, "ws://s2/ws/");
    EXPECT_TRUE(nodes[0].wallet_id.empty());
}

}  // namespace
}  // namespace kelvo
