/*
 * Checks the string rules for relay and storage addresses; nothing here goes over the network.
 * Tables pair an input with the exact result expected and print the input on failure. Relay and
 * storage addresses have separate normal forms, and the later tests cover joining, duplicates,
 * overrides and the limits on plain http.
 */
#include "sdk/endpoint_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

// All six ASCII blanks go at the ends, vertical tab and form feed included, while inner blanks
// stay. The scheme must be lower case and stand at position 0, so text needs trimming before
// hasHttpScheme.
TEST(EndpointUrlTest, TrimSpaceAndScheme) {
    EXPECT_EQ(trimSpace(" \t\v\f\r\nabc d\n\v"), "abc d");
    EXPECT_EQ(trimSpace("\v\f"), "");
    EXPECT_TRUE(hasHttpScheme("http://x"));
    EXPECT_TRUE(hasHttpScheme("https://"));
    EXPECT_FALSE(hasHttpScheme("HTTP://x"));
    EXPECT_FALSE(hasHttpScheme(" http://x"));
    EXPECT_FALSE(hasHttpScheme("ftp://x"));
}

TEST(EndpointUrlTest, NormalizeRelayBaseUrl) {
    // One known ending is cut, once: peer/list/peer loses just the last peer. Slashes are trimmed
    // before and after the cut, which is how api//peer/ping becomes api/. Blank input stays empty
    // and does not turn into a lone slash.
    const Case cases[] = {
        {"   ", ""},
        {"", ""},
        {"https://h", "https://h/"},
        {"https://h///", "https://h/"},
        {" https://h/peer/ping/ ", "https://h/"},
        {"https://h/peer/list", "https://h/"},
        {"https://h/peer", "https://h/"},
        {"https://h/peer/list/peer", "https://h/peer/list/"},
        {"https://h/api//peer/ping", "https://h/api/"},
        {"///", "/"},
        {"/peer", "/"},
        {"h:8080", "h:8080/"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizeRelayBaseUrl(c.input), c.expected) << c.input;
}

TEST(EndpointUrlTest, NormalizeStorageWsUrl) {
    // http turns into ws and https into wss. The /ws ending is added only if the text has no /ws
    // yet: /a becomes /a/ws/, while /wsx just gets its slash.
    const Case cases[] = {
        {"https://h", "wss://h/ws/"},
        {"http://h/", "ws://h/ws/"},
        {"wss://h/ws", "wss://h/ws/"},
        {"wss://h/ws//", "wss://h/ws/"},
        {"wss://h/wsx", "wss://h/wsx/"},
        {"wss://wsnode", "wss://wsnode/"},
        {"/", "/ws/"},
        {"  ", ""},
        {"ws://h:9/a", "ws://h:9/a/ws/"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizeStorageWsUrl(c.input), c.expected) << c.input;
}

TEST(EndpointUrlTest, JoinAndPeerListUrl) {
    EXPECT_EQ(joinUrl("https://h/", "/peer/ping"), "https://h/peer/ping");
    EXPECT_EQ(joinUrl("https://h", "peer/ping"), "https://h/peer/ping");
    EXPECT_EQ(joinUrl("https://h//", ""), "https://h");
    EXPECT_EQ(joinUrl("https://h/", "//x"), "https://h//x");
    EXPECT_EQ(relayPeerListUrl(" https://h/peer/ping "), "https://h/peer/list");
}

TEST(EndpointUrlTest, DedupeTrimmed) {
    // Entries are compared after trimming, and the first of equal ones keeps its place.
    EXPECT_EQ(dedupeTrimmed({"  a  ", "a", "", "b", "a "}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dedupeTrimmed({"b", "\t", "a", "b"}), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(dedupeTrimmed({}).empty());
}

TEST(EndpointUrlTest, ApplyEndpointOverrides) {
    KelvoConfig config;
    config.relay_url = "https://old/";
    config.storage_ws_url = "wss://old/ws/";
    EndpointSelection selection;
    selection.relay_url = "https://new/";
    // An empty field in the selection means no override, so the old storage address survives.
    applyEndpointOverrides(config, selection);
    EXPECT_EQ(config.relay_url, "https://new/");
    EXPECT_EQ(config.storage_ws_url, "wss://old/ws/");
    selection.relay_url.clear();
    selection.storage_ws_url = "wss://new/ws/";
    applyEndpointOverrides(config, selection);
    EXPECT_EQ(config.relay_url, "https://new/");
    EXPECT_EQ(config.storage_ws_url, "wss://new/ws/");
}

// Relays learnt from the network must not use plain http, except on a loopback address.
TEST(EndpointUrlTest, InsecureRemoteRelayUrls) {
    struct Rule {
        const char* url;
        bool kept;
    };
    const Rule rules[] = {
        {"https://relay.example/", true},
        {"http://relay.example/", false},
        {"http://127.0.0.1:8080/", true},
        {"http://127.3.4.5/", true},
        {"http://localhost:1/", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:9/", true},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://evil.example@127.0.0.1/", true},
        {"http://localhost.evil.example/", false},
        {"ftp://127.0.0.1/", true},
        {"relay.example/", true},
        {"HTTP://relay.example/", true},
    };
    // The table says what is kept and the function what is refused, hence the negation. The host
    // is what follows the @, so a loopback address in front of it does not count.
    for (const Rule& r : rules) EXPECT_EQ(!isInsecureRemoteRelayUrl(r.url), r.kept) << r.url;
}

}  // namespace
}  // namespace kelvo
