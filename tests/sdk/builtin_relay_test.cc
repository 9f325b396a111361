// The identity check of the built-in bootstrap relays. In this program the built-in relays are
// http://127.0.0.1:<KELVO_TEST_BUILTIN_PORT_1>/ and http://127.0.0.1:<KELVO_TEST_BUILTIN_PORT_2>/peer/ping,
// and the pinned identity is the one below; only this one test case listens on those ports.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/endpoint_selection.h"
#include "expect_kelvo_error.h"
#include "sdk/relay_discovery.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using nlohmann::json;

const std::string kPinnedWallet = "PinnedRelayWa11etId0000000000001";
const std::string kPinnedKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHash = std::string(64, 'c');

// A relay on a fixed port whose ping answer the test changes between cases.
class FixedPortRelay {
public:
    // Handlers are registered before the bind, and the wait at the end holds the constructor until
    // the server runs, so a test can send requests as soon as it returns. If the port is taken, no
    // thread starts, the wait is skipped and bound() reports false.
    explicit FixedPortRelay(int port) {
        server_.Get("/network/nodes", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kelvo_test::registryPayload(1, kHash, {"https://r.example/"}, {"wss://s.example/ws/"}).dump(),
                            "application/json");
        });
        server_.Get("/peer/ping", [this](const httplib::Request&, httplib::Response& res) {
            // This runs on a server thread while the test thread may call setPing, so both sides
            // lock mutex_ around ping_.
            std::lock_guard<std::mutex> lock(mutex_);
            res.set_content(ping_.dump(), "application/json");
        });
        bound_ = server_.bind_to_port("127.0.0.1", port);
        if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (bound_ && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FixedPortRelay() {
        // stop() makes listen_after_bind return; without it join would wait forever. After a
        // failed bind there is no thread to join.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    void setPing(json ping) {
        std::lock_guard<std::mutex> lock(mutex_);
        ping_ = std::move(ping);
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    json ping_;
    bool bound_ = false;
};

json pingWith(json identity) {
    json ping{{"crypto_profile", "kvl-pq-v1"}, {"protocol_version", 3}};
    // The keys of identity are merged into the two shared fields, so the answers differ in
    // identity alone; an empty object leaves a ping with no identity.
    ping.update(identity);
    return ping;
}

TEST(BuiltinRelayTest, BuiltInRelaysMustPresentThePinnedIdentity) {
    FixedPortRelay builtin1(KELVO_TEST_BUILTIN_PORT_1);
    FixedPortRelay builtin2(KELVO_TEST_BUILTIN_PORT_2);
    ASSERT_TRUE(builtin1.bound() && builtin2.bound()) << "fixed test ports are taken";
    const std::string url1 = "http://127.0.0.1:" + std::to_string(KELVO_TEST_BUILTIN_PORT_1) + "/";
    const std::string url2 = "http://127.0.0.1:" + std::to_string(KELVO_TEST_BUILTIN_PORT_2);

    struct Case {
        const char* label;
        json identity;
        bool accepted;
    };
    // Blanks around a value are forgiven, but letter case and key name are not. The altered wallet
    // id swaps just its first character, P for X, which keeps the length and leaves the content as
    // the reason for refusal.
    const Case cases[] = {
        {"pinned identity", {{"wallet_id", kPinnedWallet}, {"pub_key", kPinnedKey}}, true},
        {"pinned identity with blanks", {{"wallet_id", " " + kPinnedWallet + "\n"}, {"pub_key", kPinnedKey + " "}}, true},
        {"wallet id under an alias only", {{"walletId", kPinnedWallet}, {"pub_key", kPinnedKey}}, false},
        {"another wallet id", {{"wallet_id", "X" + kPinnedWallet.substr(1)}, {"pub_key", kPinnedKey}}, false},
        {"another public key", {{"wallet_id", kPinnedWallet}, {"pub_key", std::string(64, 'f')}}, false},
        {"public key in upper case", {{"wallet_id", kPinnedWallet}, {"pub_key", "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"}}, false},
        {"no identity", json::object(), false},
    };
    // A generous limit: the stand-ins are local, and a loaded machine must not turn a slow answer
    // into a failed case.
    const int limitMs = 10000;
    // The second relay is reached by two paths other than its built-in /peer/ping, so matching the
    // exact built-in URL would not be enough. Three URLs with seven cases make 21 fetches.
    for (const std::string& url : {url1, url2 + "/", url2 + "/peer/list"}) {
        for (const Case& c : cases) {
            builtin1.setPing(pingWith(c.identity));
            builtin2.setPing(pingWith(c.identity));
            try {
                // Both directions are checked: a case to be refused that returns normally fails
                // the first expectation, and an accepted case that throws fails the one in the
                // handler.
                const auto snapshot = fetchRegistryFromBootstrap(url, limitMs);
                EXPECT_TRUE(c.accepted) << url << " " << c.label;
                EXPECT_TRUE(snapshot.has_value()) << url << " " << c.label;
            } catch (const KelvoError& error) {
                EXPECT_FALSE(c.accepted) << url << " " << c.label;
                EXPECT_EQ(error.kind(), KelvoError::Kind::protocol);
                EXPECT_STREQ(error.what(), "Bootstrap Relay identity mismatch");
            }
        }
    }

    // Any other relay may present any identity.
    kelvo_test::RelayStandIn configured;
    configured.setRegistry(kelvo_test::registryPayload(1, kHash, {"https://r.example/"}, {}));
    configured.setPing(pingWith({{"wallet_id", "someone"}, {"pub_key", "else"}}));
    EXPECT_TRUE(fetchRegistryFromBootstrap(configured.baseUrl(), limitMs).has_value());

    // A built-in relay with another identity fails the whole discovery, whatever the other relays say.
    builtin1.setPing(pingWith({{"wallet_id", kPinnedWallet}, {"pub_key", kPinnedKey}}));
    // The pinned key already begins with 0, so just the last digit changes, from f to 0. The 1 +
    // 62 + 1 characters keep the length at 64, and a comparison that stops early would miss the
    // difference.
    builtin2.setPing(pingWith({{"wallet_id", kPinnedWallet}, {"pub_key", "0" + kPinnedKey.substr(1, 62) + "0"}}));
    kelvo_test::TempDir dir;
    KelvoConfig config;
    // The cache path lies in the test's own directory, so the last check can tell whether this run
    // stored a registry. Relay 1 is valid, yet nothing may be stored once relay 2 fails.
    config.registry_cache_path = dir.file("registry.json");
    expectKelvoError([&] { selectEndpoints(config); }, KelvoError::Kind::protocol, "Bootstrap Relay identity mismatch");
    EXPECT_TRUE(kelvo_test::readText(dir.file("registry.json")).empty());
}

}  // namespace
}  // namespace kelvo
