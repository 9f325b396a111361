// Payment relay discovery against relays and a storage node on 127.0.0.1. In this program the
// built-in relays are http://127.0.0.1:1/ and http://127.0.0.1:2/, where nothing listens.
#include "telegram/payment_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/kelvo_error.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/websocket_stand_in.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::RelayStandIn;
using kelvo_test::TempDir;
using kelvo_test::WebSocketStandIn;
using kelvo_test::WsPeer;
using nlohmann::json;

const std::string kBuiltin1 = "http://127.0.0.1:1/";
const std::string kHash = std::string(64, 'd');

// The relay of the service key comes first, then the configured one, then the first built-in one.
// Only an empty text counts as unset, which is why a single space still wins.
TEST(PaymentDiscoveryConfig, FirstRelayStorageAndCachePath) {
    AgentConfig config;
    ServiceKey key;
    struct Case {
        std::string keyRelay, kvlRelay, expected;
    } cases[] = {
        {"https://key.example/", "https://kvl.example/", "https://key.example/"},
        {"", "https://kvl.example/", "https://kvl.example/"},
        {"", "", kBuiltin1},
        {" ", "https://kvl.example/", " "},  // a set value is taken as it is; discovery trims it
    };
    for (const Case& c : cases) {
        key.relay_url = c.keyRelay;
        config.kvl.relay_url = c.kvlRelay;
        EXPECT_EQ(paymentDiscoveryConfig(config, key).relay_url, c.expected) << c.keyRelay << "|" << c.kvlRelay;
    }

    config.kvl.storage_ws_url = "wss://storage.example/ws/";
    kelvo::KelvoConfig sdk = paymentDiscoveryConfig(config, key);
    EXPECT_EQ(sdk.storage_ws_url, "wss://storage.example/ws/");
    // `local_db` still has its default here, and the cache directory is placed beside that
    // database.
    EXPECT_EQ(sdk.registry_cache_path, "/var/lib/kelvo/monitoring-agent/network-cache/registry-v3.json");
    EXPECT_EQ(sdk.bootstrap_relay_urls, (std::vector<std::string>{kBuiltin1, "http://127.0.0.1:2/"}));
    EXPECT_TRUE(sdk.preferred_relay_url.empty());
    EXPECT_EQ(sdk.network_id, "morvane");
    EXPECT_EQ(sdk.protocol_version, 3u);
    EXPECT_TRUE(sdk.discovery_enabled);
    EXPECT_EQ(sdk.discovery_timeout_ms, 2000);
    // 48 hours: 2 * 24 * 3600 * 1000 ms.
    EXPECT_EQ(sdk.registry_cache_max_age_ms, 172800000);
    EXPECT_FALSE(sdk.sdk_update_enabled);

    config.storage.local_db = "agent.db";
    // A bare file name has no directory to put the cache in, so the path stays empty.
    EXPECT_EQ(paymentDiscoveryConfig(config, key).registry_cache_path, "");
    config.storage.local_db = "/srv/kelvo/db/agent.db";
    EXPECT_EQ(paymentDiscoveryConfig(config, key).registry_cache_path, "/srv/kelvo/db/network-cache/registry-v3.json");
}

// A storage node that names its wallet, so that discovery can complete.
WebSocketStandIn::Script storageNode() {
    // The order is that of the exchange: the upgrade, one request from the client, then the
    // answer. Waiting for the end keeps the script from closing the connection first.
    return [](WsPeer& peer) {
        peer.acceptUpgrade();
        peer.readText();
        peer.sendText(json{{"wallet_id", "StorageWa11et0000000000000000001"}}.dump());
        peer.waitForEnd();
    };
}

class PaymentRelayDiscovery : public ::testing::Test {
protected:
    PaymentRelayDiscovery() : storage(storageNode()) {
        // The registry cache follows the database path, so each test gets an empty cache in its
        // own temporary directory.
        config.storage.local_db = dir.file("state/agent.db");
        bootstrap.setCompatiblePing("RelayWa11et000000000000000000001", "");
        // Discovery starts at this relay, so a test decides what is found by publishing a registry
        // here before it resolves.
        key.relay_url = bootstrap.baseUrl();
    }
    // Lists the given relays together with the fixture's storage node, whose answer discovery
    // needs to complete.
    void publish(const std::vector<std::string>& relays) {
        bootstrap.setRegistry(kelvo_test::registryPayload(5, kHash, relays, {storage.url("/ws/")}));
    }
    TempDir dir;
    WebSocketStandIn storage;
    RelayStandIn bootstrap;
    AgentConfig config;
    ServiceKey key;
};

TEST_F(PaymentRelayDiscovery, SelectedRelayFirstThenTheListOnce) {
    RelayStandIn chosen;
    RelayStandIn other;
    chosen.setCompatiblePing("RelayWa11et000000000000000000002", "");
    other.fail("/peer/ping", 503);  // only `chosen` is compatible, so the choice is certain
    // Differs from the last entry published below only in the case of its path, and paths are
    // case-sensitive, so both must survive.
    const std::string mixedCase = other.baseUrl() + "Relay/";
    // The "peer/ping" entry is reduced to the base of `chosen`, which already leads the list, so
    // it is not repeated. The blank entry is dropped and "relay" gains its final slash, which
    // leaves four of the names.
    publish({other.baseUrl(), chosen.baseUrl() + "peer/ping", " ", mixedCase, other.baseUrl() + "relay"});
    const std::vector<std::string> relays = resolvePaymentRelayUrl(config, key);
    EXPECT_EQ(relays, (std::vector<std::string>{chosen.baseUrl(), other.baseUrl(), mixedCase,
                                                other.baseUrl() + "relay/"}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("state/network-cache/registry-v3.json")));
    EXPECT_EQ(storage.connections(), 1);
}

TEST_F(PaymentRelayDiscovery, TheServiceKeyRelayWinsOverTheConfiguredOne) {
    RelayStandIn configured;
    configured.setCompatiblePing();
    // This relay could serve discovery by itself, so the zero requests below show that it was not
    // asked, rather than that it was tried and failed.
    configured.setRegistry(kelvo_test::registryPayload(9, std::string(64, 'e'), {configured.baseUrl()}, {}));
    config.kvl.relay_url = configured.baseUrl();
    publish({bootstrap.baseUrl()});
    EXPECT_EQ(resolvePaymentRelayUrl(config, key), std::vector<std::string>{bootstrap.baseUrl()});
    EXPECT_EQ(configured.http().requests().size(), 0u);

    // With the key's relay empty, the configured one takes its place and leads to the same
    // registry.
    key.relay_url.clear();
    config.kvl.relay_url = bootstrap.baseUrl();
    EXPECT_EQ(resolvePaymentRelayUrl(config, key), std::vector<std::string>{bootstrap.baseUrl()});
    // One fetch for each call: the registry cached by the first call does not spare the second its
    // live request.
    EXPECT_EQ(bootstrap.requestCount("/network/nodes"), 2u);
}

TEST_F(PaymentRelayDiscovery, DiscoveryFailuresReachTheCaller) {
    RelayStandIn dead;
    dead.fail("/peer/ping", 503);
    // The only relay listed refuses its ping, so the registry loads but offers nothing to choose.
    publish({dead.baseUrl()});
    try {
        resolvePaymentRelayUrl(config, key);
        ADD_FAILURE() << "no error";
    } catch (const kelvo::KelvoError& error) {
        EXPECT_EQ(std::string(error.what()), "No reachable compatible Relay from Registry topology");
    }

    // The steps build on each other: this one needs the cache written by the first attempt, and
    // the next one needs it gone.
    key.relay_url.clear();  // the built-in relays only: nothing answers
    try {
        resolvePaymentRelayUrl(config, key);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        // The registry of the first attempt was cached beside the database and is still fresh.
        EXPECT_EQ(std::string(error.what()), "No reachable compatible Relay from Registry topology");
    }
    // Without the cache there is neither a live nor a stored registry, so the error changes from
    // "no reachable relay" to "no registry".
    std::filesystem::remove_all(dir.file("state/network-cache"));
    try {
        resolvePaymentRelayUrl(config, key);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "No live Relay registry and no fresh cached topology");
    }
}

}  // namespace
}  // namespace kelvo_monitoring
