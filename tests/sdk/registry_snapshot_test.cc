/*
 * Checks how registry JSON becomes a snapshot of revision, hash, relay URLs and storage URLs. The
 * tests start from a small valid payload and change one thing at a time, so that a result can be
 * traced to a single field. A bad document as a whole is refused with an error, whereas an
 * unsuitable node is dropped and the rest is kept. The last test covers the helpers that pick a
 * text field and read a protocol version.
 */
#include "sdk/registry_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "expect_kelvo_error.h"

namespace kelvo {
namespace {

using nlohmann::json;

// The normal form of the hash, 64 lower-case hex digits, against which the accepted variants are
// compared.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Valid but without a network_id, so a snapshot made from it does not count as declaring its
// network.
json payload(json nodes = json::array()) {
    return json{{"nodes", std::move(nodes)}, {"registry_snapshot_hash", kHash}, {"registry_revision", 5}};
}

json relayNode(const std::string& url) {
    return json{{"node_type", "relay"}, {"status", "active"}, {"base_url", url}};
}

// Puts the address under "url" where relayNode uses "base_url", so the mixed list below goes
// through both keys.
json storageNode(const std::string& url) {
    return json{{"node_type", "storage"}, {"status", "active"}, {"url", url}};
}

// Passes a fixed, non-zero observation time, which the snapshot must return unchanged.
NetworkRegistrySnapshot parse(const json& value) { return parseRegistrySnapshot(value.dump(), 1000); }

TEST(RegistrySnapshotTest, ReadsRevisionHashAndDeclaration) {
    const NetworkRegistrySnapshot empty = parse(payload());
    EXPECT_EQ(empty.registry_revision, 5);
    EXPECT_EQ(empty.registry_snapshot_hash, kHash);
    EXPECT_EQ(empty.observed_at, 1000);
    EXPECT_TRUE(empty.relay_urls.empty());
    EXPECT_TRUE(empty.storage_urls.empty());
    EXPECT_FALSE(empty.network_declared);
    EXPECT_FALSE(empty.from_cache);

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // An observation time of 0 asks for the current clock. The reference was taken just before,
    // hence "at least" and not "equal".
    EXPECT_GE(parseRegistrySnapshot(payload().dump(), 0).observed_at, now);

    struct Accepted {
        const char* label;
        // Top-level keys to replace or add in the standard payload.
        json patch;
        std::int64_t revision;
        bool declared;
    };
    // Upper case with blanks on both sides; the snapshot must still hold kHash, trimmed and in
    // lower case.
    const std::string upperHash = "  0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\t";
    // The mere presence of network_id marks the network as declared, even if it is empty, null or
    // a number. Text that names a network has to be "morvane" after trimming. Revisions may be
    // numbers or decimal text up to 9223372036854775807, the largest signed 64-bit value.
    const Accepted accepted[] = {
        {"upper-case hash with blanks", {{"registry_snapshot_hash", upperHash}}, 5, false},
        {"revision 0", {{"registry_revision", 0}}, 0, false},
        {"revision text with blanks", {{"registry_revision", " 42 "}}, 42, false},
        {"revision with plus sign", {{"registry_revision", "+7"}}, 7, false},
        {"largest revision", {{"registry_revision", "9223372036854775807"}}, INT64_MAX, false},
        {"empty network id", {{"network_id", ""}}, 5, true},
        {"numeric network id", {{"network_id", 12}}, 5, true},
        {"null network id", {{"network_id", nullptr}}, 5, true},
        {"our network", {{"network_id", " morvane "}}, 5, true},
        {"empty registry object", {{"registry", json::object()}}, 5, false},
        {"registry as text", {{"registry", "whatever"}}, 5, false},
        {"accepted verification", {{"registry", {{"verification_status", "signature_required"}}}}, 5, false},
        {"top-level protocol ignored", {{"protocol_version", 99}}, 5, false},
    };
    for (const Accepted& a : accepted) {
        // A fresh payload per case keeps the patches from adding up. update() replaces whole
        // top-level keys and does not merge nested objects.
        json p = payload();
        p.update(a.patch);
        const NetworkRegistrySnapshot s = parse(p);
        EXPECT_EQ(s.registry_revision, a.revision) << a.label;
        EXPECT_EQ(s.registry_snapshot_hash, kHash) << a.label;
        EXPECT_EQ(s.network_declared, a.declared) << a.label;
    }
}

TEST(RegistrySnapshotTest, RejectsMalformedOrForeignRegistries) {
    // The messages also reveal the order of the checks: nodes, then hash, then revision. A
    // document holding just an empty node list lacks both others and is reported for its hash.
    const char* nodes = "Network Registry nodes are missing";
    const char* hash = "Network Registry hash is invalid";
    const char* revision = "Network Registry revision is invalid";
    struct Rejected {
        std::string text;
        const char* message;
    };
    auto patched = [](json patch) {
        json p = payload();
        p.update(patch);
        return p.dump();
    };
    auto without = [](const char* key) {
        json p = payload();
        p.erase(key);
        return p.dump();
    };
    // The hash cases are 63 digits, 65 digits, and 64 characters with one that is not hex.
    // Revisions fail when negative, fractional in type (4.0), boolean, null, empty or followed by
    // other text. 9223372036854775808 is one past the signed 64-bit limit and must be refused both
    // as text and as a number. The network name is case-sensitive, so "Morvane" is foreign.
    const Rejected rejected[] = {
        {patched({{"nodes", json::object()}}), nodes},
        {without("nodes"), nodes},
        {"[1,2]", nodes},
        {"\"text\"", nodes},
        {patched({{"registry_snapshot_hash", kHash.substr(1)}}), hash},
        {patched({{"registry_snapshot_hash", kHash + "0"}}), hash},
        {patched({{"registry_snapshot_hash", "g" + kHash.substr(1)}}), hash},
        {patched({{"registry_snapshot_hash", 12}}), hash},
        {json{{"nodes", json::array()}}.dump(), hash},
        {without("registry_revision"), revision},
        {patched({{"registry_revision", "42abc"}}), revision},
        {patched({{"registry_revision", ""}}), revision},
        {patched({{"registry_revision", "-3"}}), revision},
        {patched({{"registry_revision", -3}}), revision},
        {patched({{"registry_revision", 4.0}}), revision},
        {patched({{"registry_revision", true}}), revision},
        {patched({{"registry_revision", nullptr}}), revision},
        {patched({{"registry_revision", "9223372036854775808"}}), revision},
        {patched({{"registry_revision", 9223372036854775808ULL}}), revision},
        {patched({{"network_id", "Morvane"}}), "Network Registry belongs to another network"},
        {patched({{"network_id", "other"}}), "Network Registry belongs to another network"},
        {patched({{"registry", {{"verification_status", "unsigned"}}}}), "Network Registry verification status is not accepted"},
    };
    for (const Rejected& r : rejected)
        expectKelvoError([&] { parseRegistrySnapshot(r.text, 0); }, KelvoError::Kind::protocol, r.message, r.text);
    // Broken JSON surfaces as the library's own parse_error and not as a KelvoError, so callers
    // have two kinds of exception to handle. Comments inside the JSON count as broken too.
    EXPECT_THROW(parseRegistrySnapshot("{\"nodes\":[]} trailing", 0), json::parse_error);
    EXPECT_THROW(parseRegistrySnapshot("{/*c*/\"nodes\":[]}", 0), json::parse_error);
}

TEST(RegistrySnapshotTest, FiltersNodes) {
    struct NodeCase {
        const char* label;
        json node;
        // Whether the single node given must appear among the relays.
        bool kept;
    };
    // Type and status are compared without regard to case. A missing operational status or
    // protocol version does no harm, but a stated version other than 3 excludes the node. For the
    // address, a base_url that is text settles the matter even when empty, while null lets the
    // search go on to the next key. Plain http is accepted for the loopback address and refused
    // for r1.example.
    const NodeCase cases[] = {
        {"capital type and status", {{"node_type", "RELAY"}, {"status", "ACTIVE"}, {"base_url", "https://r1"}}, true},
        {"degraded", {{"node_type", "RELAY"}, {"status", "ACTIVE"}, {"operational_status", "DEGRADED"}, {"base_url", "https://r1"}}, false},
        {"operational active", {{"node_type", "relay"}, {"status", "active"}, {"operational_status", "active"}, {"base_url", "https://r1"}}, true},
        {"heartbeat stale", {{"node_type", "relay"}, {"status", "active"}, {"operational_status", "heartbeat_stale"}, {"base_url", "https://r1"}}, false},
        {"healthcheck failed", {{"node_type", "relay"}, {"status", "active"}, {"operational_status", " healthcheck_failed "}, {"base_url", "https://r1"}}, false},
        {"draining", {{"node_type", "relay"}, {"status", "active"}, {"operational_status", "draining"}, {"base_url", "https://r1"}}, false},
        {"inactive", {{"node_type", "relay"}, {"status", "paused"}, {"base_url", "https://r1"}}, false},
        {"other type", {{"node_type", "validator"}, {"status", "active"}, {"base_url", "https://r1"}}, false},
        {"protocol 3", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", 3}, {"base_url", "https://r1"}}, true},
        {"protocol text 3", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", "3"}, {"base_url", "https://r1"}}, true},
        {"protocol 2", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", 2}, {"base_url", "https://r1"}}, false},
        {"protocol text 4", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", "4"}, {"base_url", "https://r1"}}, false},
        {"protocol v3 text", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", "v3"}, {"base_url", "https://r1"}}, true},
        {"protocol float", {{"node_type", "relay"}, {"status", "active"}, {"protocol_version", 3.0}, {"base_url", "https://r1"}}, true},
        {"empty base_url wins", {{"node_type", "relay"}, {"status", "active"}, {"base_url", ""}, {"url", "https://r1"}}, false},
        {"null base_url passed over", {{"node_type", "relay"}, {"status", "active"}, {"base_url", nullptr}, {"url", "https://r1"}}, true},
        {"endpoint key", {{"node_type", "relay"}, {"status", "active"}, {"endpoint", "https://r1/peer/ping"}}, true},
        {"ftp relay", {{"node_type", "relay"}, {"status", "active"}, {"base_url", "ftp://r1"}}, false},
        {"plain http relay", {{"node_type", "relay"}, {"status", "active"}, {"base_url", "http://r1.example"}}, false},
        {"plain http loopback relay", {{"node_type", "relay"}, {"status", "active"}, {"base_url", "http://127.0.0.1:5"}}, true},
    };
    for (const NodeCase& c : cases) {
        const NetworkRegistrySnapshot s = parse(payload(json::array({c.node})));
        EXPECT_EQ(s.relay_urls.size(), c.kept ? 1u : 0u) << c.label;
    }

    // Entries that are not objects, here 7 and "text", are skipped without failing the document.
    const NetworkRegistrySnapshot mixed = parse(payload(json::array({
        relayNode("https://r1/peer/ping"), 7, storageNode("https://s1"), relayNode("https://r2"), relayNode("https://r1/"),
        storageNode("ftp://s2"), storageNode("wss://s3/ws"), storageNode("https://s1/ws/"),
        json{{"node_type", "storage"}, {"status", "active"}, {"wss", "ws://s4:9"}}, "text",
    })));
    EXPECT_EQ(mixed.relay_urls, (std::vector<std::string>{"https://r1/", "https://r2/"}));
    EXPECT_EQ(mixed.storage_urls, (std::vector<std::string>{"wss://s1/ws/", "wss://s3/ws/", "ws://s4:9/ws/"}));
}

TEST(RegistrySnapshotTest, JsonHelpers) {
    const json value{{"a", 5}, {"b", "  text "}, {"c", ""}, {"d", "later"}};
    // The number under "a" is passed over, and the text under "b" is returned without its blanks.
    EXPECT_EQ(firstStringField(value, {"a", "b"}), "text");
    // An empty text ends the search, so "d" is not reached. The empty base_url case above relies
    // on the same rule.
    EXPECT_EQ(firstStringField(value, {"c", "d"}), "");
    EXPECT_EQ(firstStringField(value, {"x", "d"}), "later");
    EXPECT_EQ(firstStringField(json::array({"a"}), {"a"}), "");
    // The form with pointer and count must not touch the pointer when the count is 0.
    EXPECT_EQ(firstStringField(value, nullptr, 0), "");

    struct Version {
        json value;
        std::uint32_t expected;
    };
    // 0 means that no usable version is stated, as for a missing field, a boolean, a fraction or
    // text with letters. Blanks and a plus sign around a number are allowed. -1 gives 4294967295,
    // which differs from 0 and from 3, so it still reads as a stated but different version.
    const Version versions[] = {
        {{{"protocol_version", 3}}, 3},   {{{"protocol_version", " 3 "}}, 3}, {{{"protocol_version", "+4"}}, 4},
        {{{"protocol_version", "3a"}}, 0}, {{{"protocol_version", "a3"}}, 0}, {{{"protocol_version", 3.5}}, 0},
        {{{"protocol_version", true}}, 0}, {{{"protocol_version", nullptr}}, 0}, {json::object(), 0},
        {json::array({3}), 0},             {json(3), 0},                      {{{"protocol_version", -1}}, 4294967295u},
        // A number too large for 64 bits is still a number, not an unstated version.
        {{{"protocol_version", "99999999999999999999"}}, 4294967295u},
    };
    for (const Version& v : versions) EXPECT_EQ(parseProtocolVersion(v.value), v.expected) << v.value.dump();
}

}  // namespace
}  // namespace kelvo
