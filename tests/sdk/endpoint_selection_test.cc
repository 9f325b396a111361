#include "sdk/endpoint_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/endpoint_url.h"
#include "expect_kelvo_error.h"
#include "sdk/registry_cache.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using nlohmann::json;
using kelvo_test::readText;
using kelvo_test::registryPayload;
using kelvo_test::RelayStandIn;
using kelvo_test::TempDir;

const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');
// Storage nodes on a port where nothing listens: every storage query fails at once.
const std::string kDeadStorage = "ws://127.0.0.1:1/ws/";

// In this program the built-in relays are http://127.0.0.1:1/ and http://127.0.0.1:2/ (they refuse).
const std::string kBuiltin1 = "http://127.0.0.1:1/";
const std::string kBuiltin2 = "http://127.0.0.1:2/";

// The first bootstrap relay doubles as relay_url. An empty list gives an empty relay_url, because
// front() on an empty vector is undefined. The cache path must match the one cacheFile reads.
KelvoConfig configFor(const TempDir& dir, const std::vector<std::string>& bootstrap) {
    KelvoConfig config;
    config.relay_url = bootstrap.empty() ? "" : bootstrap.front();
    config.bootstrap_relay_urls = bootstrap;
    config.registry_cache_path = dir.file("cache/registry.json");
    config.discovery_timeout_ms = 2000;
    return config;
}

void expectError(const KelvoConfig& config, KelvoError::Kind kind, const std::string& message) {
    expectKelvoError([&] { selectEndpoints(config); }, kind, message);
}

// Gives JSON null when there is no text to read, which the tests take as proof that nothing was
// cached. Text that is not JSON makes parse throw and fails the test.
json cacheFile(const TempDir& dir) {
    const std::string text = readText(dir.file("cache/registry.json"));
    return text.empty() ? json() : json::parse(text);
}

// Keeps the order of the file, so comparing the result also checks the merge order. The cache must
// hold registry and nodes, since operator[] on a const json does not create missing keys.
std::vector<std::string> cachedUrls(const json& cache, const std::string& type) {
    std::vector<std::string> urls;
    for (const auto& node : cache["registry"]["nodes"])
        if (node["node_type"] == type) urls.push_back(node["base_url"]);
    return urls;
}

TEST(EndpointSelectionTest, DiscoveryOffOnlyAssemblesTheConfiguration) {
    RelayStandIn relay;
    TempDir dir;
    KelvoConfig config = configFor(dir, {relay.baseUrl()});
    config.discovery_enabled = false;
    config.network_id = "elsewhere";  // not tested without discovery
    config.preferred_relay_url = " " + relay.baseUrl() + "peer/ping ";
    config.relay_url = "https://configured.example/peer";
    config.storage_ws_url = "https://store.example";
    // The second entry equals storage_ws_url once that is normalised, so it is dropped as a
    // duplicate; the first only gains its final slash.
    config.bootstrap_storage_urls = {"wss://second/ws", "wss://store.example/ws/"};
    const EndpointSelection selection = selectEndpoints(config);
    EXPECT_EQ(selection.relay_url, relay.baseUrl());
    // The preferred relay leads, relay_url follows, and the built-in relays are added at the end
    // even though the configuration replaced the bootstrap list.
    EXPECT_EQ(selection.relay_urls,
              (std::vector<std::string>{relay.baseUrl(), "https://configured.example/", kBuiltin1, kBuiltin2}));
    EXPECT_EQ(selection.storage_ws_url, "wss://store.example/ws/");
    EXPECT_EQ(selection.storage_urls, (std::vector<std::string>{"wss://store.example/ws/", "wss://second/ws/"}));
    // No relay was probed, so the wallet id, the round-trip time and the registry revision stay at
    // their defaults.
    EXPECT_TRUE(selection.relay_wallet_id.empty());
    EXPECT_EQ(selection.relay_rtt_ms, 0);
    EXPECT_EQ(selection.registry_revision, 0);
    EXPECT_FALSE(selection.registry_from_cache);
    EXPECT_TRUE(relay.http().requests().empty());

    // A default configuration: relay_url repeats the first built-in relay, which is listed once.
    KelvoConfig defaults;
    defaults.discovery_enabled = false;
    const EndpointSelection builtins = selectEndpoints(defaults);
    EXPECT_EQ(builtins.relay_urls, (std::vector<std::string>{kBuiltin1, kBuiltin2}));
    EXPECT_EQ(builtins.relay_url, kBuiltin1);
    EXPECT_TRUE(builtins.storage_ws_url.empty());
}

TEST(EndpointSelectionTest, IncompatibleConfigurationFailsBeforeAnyRequest) {
    RelayStandIn relay;
    TempDir dir;
    KelvoConfig config = configFor(dir, {relay.baseUrl()});
    // The network name is compared with case: only the capital M differs from the accepted
    // morvane.
    config.network_id = "Morvane";
    expectError(config, KelvoError::Kind::protocol, "Endpoint discovery network or protocol is incompatible");
    // The name is put right again, so version 2 alone causes the second error.
    config.network_id = "morvane";
    config.protocol_version = 2;
    expectError(config, KelvoError::Kind::protocol, "Endpoint discovery network or protocol is incompatible");
    EXPECT_TRUE(relay.http().requests().empty());
}

// Two bootstrap relays with registries of revisions 7 and 9: only the newer one counts, it is cached,
// and the relays it lists are probed.
TEST(EndpointSelectionTest, NewestRegistryWinsAndIsCached) {
    RelayStandIn old;
    RelayStandIn fresh;
    RelayStandIn listed;
    TempDir dir;
    listed.setCompatiblePing("W", "K");
    old.setRegistry(registryPayload(7, kHashA, {"https://stale.example/"}, {kDeadStorage}));
    // The second relay is plain http on a remote host and is filtered out before the cache is
    // written.
    fresh.setRegistry(registryPayload(9, kHashB, {listed.baseUrl(), "http://not-loopback.example/"}, {kDeadStorage}));
    old.setCompatiblePing();
    fresh.setCompatiblePing();
    // Getting to the storage error means that the registry was accepted and a relay passed its
    // probe.
    expectError(configFor(dir, {old.baseUrl(), fresh.baseUrl()}), KelvoError::Kind::network,
                "No reachable compatible Storage from Registry topology");

    // The run failed, yet the registry is on disk: caching does not wait for a working storage.
    const json cache = cacheFile(dir);
    ASSERT_TRUE(cache.is_object());
    EXPECT_EQ(cache["schema"], "kelvo.network.registry.cache.v1");
    EXPECT_EQ(cache["registry"]["registry_revision"], 9);
    EXPECT_EQ(cache["registry"]["registry_snapshot_hash"], kHashB);
    EXPECT_EQ(cachedUrls(cache, "relay"), (std::vector<std::string>{listed.baseUrl()}));
    EXPECT_EQ(cachedUrls(cache, "storage"), (std::vector<std::string>{kDeadStorage}));
    EXPECT_EQ(listed.requestCount("/peer/ping"), 1u);
    // Peer lists are a fallback and are not asked for once a registry has been accepted.
    EXPECT_EQ(old.requestCount("/peer/list"), 0u);
}

TEST(EndpointSelectionTest, SameRevisionRegistriesMustAgree) {
    RelayStandIn first;
    RelayStandIn second;
    RelayStandIn r1;
    RelayStandIn r2;
    TempDir dir;
    for (RelayStandIn* relay : {&first, &second, &r1, &r2}) relay->setCompatiblePing();
    first.setRegistry(registryPayload(9, kHashA, {r1.baseUrl()}, {kDeadStorage}));
    second.setRegistry(registryPayload(9, kHashB, {r2.baseUrl()}, {kDeadStorage}));
    expectError(configFor(dir, {first.baseUrl(), second.baseUrl()}), KelvoError::Kind::protocol,
                "Relay registry snapshots disagree at the same revision");
    EXPECT_TRUE(cacheFile(dir).is_null());

    // With equal hashes the relay lists are merged, the first relay's entries first.
    second.setRegistry(registryPayload(9, kHashA, {r2.baseUrl(), r1.baseUrl()}, {"ws://127.0.0.1:2/ws/"}));
    expectError(configFor(dir, {first.baseUrl(), second.baseUrl()}), KelvoError::Kind::network,
                "No reachable compatible Storage from Registry topology");
    const json cache = cacheFile(dir);
    // r1 from the first registry followed by r2, r1 from the second gives r1, r2: the repeat is
    // dropped.
    EXPECT_EQ(cachedUrls(cache, "relay"), (std::vector<std::string>{r1.baseUrl(), r2.baseUrl()}));
    EXPECT_EQ(cachedUrls(cache, "storage"), (std::vector<std::string>{kDeadStorage, "ws://127.0.0.1:2/ws/"}));
    // A count of 1 after two runs also shows that the disagreement stopped the first run before
    // any listed relay was probed.
    EXPECT_EQ(r1.requestCount("/peer/ping"), 1u);
    EXPECT_EQ(r2.requestCount("/peer/ping"), 1u);
}

TEST(EndpointSelectionTest, RegistryWithoutUsableRelays) {
    RelayStandIn bootstrap;
    TempDir dir;
    bootstrap.setCompatiblePing();
    json filtered = registryPayload(3, kHashA, {}, {kDeadStorage});
    // Status active is not enough: the offline operational_status rules the node out, which leaves
    // the registry without a relay.
    filtered["nodes"].push_back({{"node_type", "relay"}, {"status", "active"}, {"operational_status", "offline"},
                                 {"base_url", "https://r.example/"}});
    bootstrap.setRegistry(filtered);
    const KelvoConfig config = configFor(dir, {bootstrap.baseUrl()});
    // A registry that is accepted but lists no usable relay ends the run; it does not fall back to
    // peers.
    expectError(config, KelvoError::Kind::protocol, "Network Registry contains no active compatible Relay");

    // Without a declared network the registry is set aside: no cache, no peers.
    filtered.erase("network_id");
    bootstrap.setRegistry(filtered);
    bootstrap.setPeers({{"peers", json::array()}});
    expectError(config, KelvoError::Kind::network, "No live Relay registry and no fresh cached topology");
    // The single request belongs to the second run, so the first did not ask for peers.
    EXPECT_EQ(bootstrap.requestCount("/peer/list"), 1u);
}

TEST(EndpointSelectionTest, FreshCacheStandsInForSilentBootstraps) {
    RelayStandIn cachedRelay;
    TempDir dir;
    cachedRelay.setCompatiblePing();
    const KelvoConfig config = configFor(dir, {"http://127.0.0.1:3/"});
    NetworkRegistrySnapshot snapshot;
    snapshot.registry_revision = 12;
    snapshot.registry_snapshot_hash = kHashA;
    snapshot.relay_urls = {cachedRelay.baseUrl()};
    snapshot.storage_urls = {kDeadStorage};
    writeRegistryCache(config, snapshot);
    const std::string before = readText(dir.file("cache/registry.json"));
    ASSERT_FALSE(before.empty());
    // Setting the file time back an hour makes a rewrite visible: even one with identical bytes
    // would move the time away from stamp.
    std::filesystem::last_write_time(dir.file("cache/registry.json"),
                                     std::filesystem::last_write_time(dir.file("cache/registry.json")) - std::chrono::hours(1));
    const auto stamp = std::filesystem::last_write_time(dir.file("cache/registry.json"));

    expectError(config, KelvoError::Kind::network, "No reachable compatible Storage from Registry topology");
    EXPECT_EQ(cachedRelay.requestCount("/peer/ping"), 1u);
    EXPECT_EQ(cachedRelay.requestCount("/network/nodes"), 0u);
    EXPECT_EQ(readText(dir.file("cache/registry.json")), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir.file("cache/registry.json")), stamp);

    // Once stale, the cache is no help and there are no peers either.
    KelvoConfig strict = config;
    // Only the age limit changes, from the default 48 hours to 999 ms, and the same file is no
    // longer accepted.
    strict.registry_cache_max_age_ms = 999;
    expectError(strict, KelvoError::Kind::network, "No live Relay registry and no fresh cached topology");
}

TEST(EndpointSelectionTest, RelayAndStorageFailuresAfterTheRegistry) {
    RelayStandIn bootstrap;
    RelayStandIn incompatible;
    TempDir dir;
    bootstrap.setCompatiblePing();
    incompatible.setPing({{"crypto_profile", "kvl-pq-v2"}, {"protocol_version", 3}});
    bootstrap.setRegistry(registryPayload(2, kHashA, {incompatible.baseUrl(), "http://127.0.0.1:4/"}, {kDeadStorage}));
    const KelvoConfig config = configFor(dir, {bootstrap.baseUrl()});
    // The bootstrap relay itself is compatible but is not in the registry, so it does not serve as
    // a fallback.
    expectError(config, KelvoError::Kind::network, "No reachable compatible Relay from Registry topology");
    EXPECT_EQ(incompatible.requestCount("/peer/ping"), 1u);

    RelayStandIn compatible;
    compatible.setCompatiblePing();
    bootstrap.setRegistry(registryPayload(2, kHashA, {compatible.baseUrl()}, {}));
    expectError(config, KelvoError::Kind::protocol, "Network Registry contains no active compatible Storage");
    // The relay was probed although the registry has no storage: the storage list is judged after
    // the relay step.
    EXPECT_EQ(compatible.requestCount("/peer/ping"), 1u);
}

// Without any registry, the peer lists give the candidates; the fastest compatible relay is chosen
// and asked for its storage hosts.
TEST(EndpointSelectionTest, ProbeWaveChoosesTheFastestCompatibleRelay) {
    RelayStandIn bootstrap;
    RelayStandIn slow;
    RelayStandIn fastest;
    RelayStandIn medium;
    RelayStandIn quickButIncompatible;
    TempDir dir;
    // A 404 for the registry counts as having none, so the run goes on to the peer list.
    bootstrap.fail("/network/nodes", 404, "no registry here");
    bootstrap.setPeers({{"peers", {slow.baseUrl(), quickButIncompatible.baseUrl(), fastest.baseUrl(), medium.baseUrl(),
                                   "http://public.example/"}}});
    // The last arguments 400, 50 and 200 rank the relays differently from their order in the peer
    // list, so position cannot explain the choice.
    slow.setCompatiblePing("SLOW", "", 400);
    fastest.setCompatiblePing("FAST", "", 50);
    medium.setCompatiblePing("MEDIUM", "", 200);
    quickButIncompatible.setPing({{"protocol_version", 2}, {"crypto_profile", "kvl-pq-v1"}});
    // All offer the same host, so the error is the same whichever is chosen and only the request
    // counts tell them apart.
    for (RelayStandIn* relay : {&slow, &fastest, &medium, &quickButIncompatible})
        relay->setHosts(json::array({{{"wss", kDeadStorage}, {"protocol_version", 3}}}));

    KelvoConfig config = configFor(dir, {bootstrap.baseUrl()});
    config.discovery_timeout_ms = 0;  // the tasks use 5000 ms instead
    expectError(config, KelvoError::Kind::network, "No reachable compatible Storage from Registry topology");
    EXPECT_EQ(fastest.requestCount("/host/list"), 1u);
    for (RelayStandIn* relay : {&slow, &medium, &quickButIncompatible, &bootstrap}) EXPECT_EQ(relay->requestCount("/host/list"), 0u);
    for (RelayStandIn* relay : {&slow, &fastest, &medium, &quickButIncompatible}) EXPECT_EQ(relay->requestCount("/peer/ping"), 1u);
    EXPECT_TRUE(cacheFile(dir).is_null());
}

TEST(EndpointSelectionTest, RegistryErrorsOfABootstrapRelayEscape) {
    RelayStandIn good;
    RelayStandIn foreign;
    TempDir dir;
    good.setCompatiblePing();
    foreign.setCompatiblePing();
    good.setRegistry(registryPayload(1, kHashA, {good.baseUrl()}, {kDeadStorage}));
    json payload = registryPayload(1, kHashA, {good.baseUrl()}, {});
    payload["registry"] = {{"verification_status", "unsigned"}};
    foreign.setRegistry(payload);
    // One usable registry does not hide the bad one: a refused verification status ends the run,
    // unlike a bootstrap relay that has no registry.
    expectError(configFor(dir, {good.baseUrl(), foreign.baseUrl()}), KelvoError::Kind::protocol,
                "Network Registry verification status is not accepted");
    EXPECT_EQ(good.requestCount("/network/nodes"), 1u);
    EXPECT_TRUE(cacheFile(dir).is_null());
}

}  // namespace
}  // namespace kelvo
