// Single-block read and write: the requests on the wire and the handling of the node's replies.
#include "sdk/block_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "expect_kelvo_error.h"
#include "sdk/storage_client.h"
#include "storage_test_support.h"
#include "support/websocket_stand_in.h"

namespace kelvo {
namespace {

using kelvo_test::WebSocketStandIn;
using kelvo_test::WsPeer;
using Kind = KelvoError::Kind;
using nlohmann::json;

// Checks the request builders and the payload decoder directly, then the client's single-block
// calls against a node with a canned reply. The builder tests pin the exact JSON text; the client
// tests compare the request that arrived with the builder's output, so a change of format shows up
// in one place. AnsweringNode hands out its request after the connection has ended, which is why
// tests close the client before asking for it.
const BlockId kBlock = parseBlockId("00ff00ff00ff00ff");
const NonceId kNonce = parseNonceId("nonce-1");

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A node that answers the first request with `reply` and keeps the request text.
class AnsweringNode {
public:
    // The reply is moved into its member first, and the handler reads it from there.
    explicit AnsweringNode(std::string reply)
        : reply_(std::move(reply)), node_([this](WsPeer& peer) {
              peer.acceptUpgrade();
              request_ = peer.readText();
              // An unrelated message goes out ahead of the reply, so each client call also shows
              // that it passes over a pong and waits for its own answer.
              peer.sendText(R"({"action":"pong"})");
              peer.sendText(reply_);
              peer.waitForEnd();
          }) {}
    std::string url() const { return node_.url(); }
    std::string request() {
        // The handler stays in waitForEnd while the client is connected. Waiting for it to finish
        // means that request_ is no longer being written when it is read.
        node_.waitIdle();
        return request_.value_or("");
    }

private:
    std::string reply_;
    std::optional<std::string> request_;
    WebSocketStandIn node_;
};

TEST(BlockRequests, CarryTheirMembersInKeyOrder) {
    // The unsigned cases below depend on this value really being empty.
    ASSERT_TRUE(emptySignature().value().empty());
    const Base64Url signature = makeBase64Url("c2ln");
    // A signature brings in "auth", "auth_kind" and "signature_algorithm"; without one just an
    // empty "signature" remains. Null billing is written out as null here, whereas batch items
    // leave it out. An empty write still carries "data_b64" as an empty string.
    struct Case {
        std::string label;
        json request;
        std::string expected;
    } cases[] = {
        {"signed read", buildReadRequest(kBlock, kNonce, signature, json()),
         R"({"action":"read","auth":{"kind":"block_sig"},"auth_kind":"block_sig","billing":null,)"
         R"("block_file":"00ff00ff00ff00ff","block_id":"00ff00ff00ff00ff","crypto_profile":"kvl-pq-v1",)"
         R"("nonce_id":"nonce-1","protocol":"v3","signature":"c2ln","signature_algorithm":"ML-DSA-65"})"},
        {"unsigned read with billing", buildReadRequest(kBlock, kNonce, emptySignature(), json{{"plan", "p"}, {"n", 2}}),
         R"({"action":"read","billing":{"n":2,"plan":"p"},"block_file":"00ff00ff00ff00ff",)"
         R"("block_id":"00ff00ff00ff00ff","crypto_profile":"kvl-pq-v1","nonce_id":"nonce-1","protocol":"v3",)"
         R"("signature":""})"},
        {"signed write", buildWriteRequest(kBlock, kNonce, signature, bytes("hello"), json()),
         R"({"action":"write","auth":{"kind":"block_sig"},"auth_kind":"block_sig","billing":null,)"
         R"("block_file":"00ff00ff00ff00ff","block_id":"00ff00ff00ff00ff","crypto_profile":"kvl-pq-v1",)"
         R"("data_b64":"aGVsbG8=","nonce_id":"nonce-1","protocol":"v3","signature":"c2ln",)"
         R"("signature_algorithm":"ML-DSA-65"})"},
        {"empty write", buildWriteRequest(kBlock, kNonce, emptySignature(), {}, json()),
         R"({"action":"write","billing":null,"block_file":"00ff00ff00ff00ff","block_id":"00ff00ff00ff00ff",)"
         R"("crypto_profile":"kvl-pq-v1","data_b64":"","nonce_id":"nonce-1","protocol":"v3","signature":""})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.request.dump(), c.expected) << c.label;

    // The auth members replace what is already there, so "other" is overwritten. The signature
    // itself is not added by this function.
    json existing = {{"auth_kind", "other"}};
    buildBlockAuth(existing, signature);
    EXPECT_EQ(existing.dump(), R"({"auth":{"kind":"block_sig"},"auth_kind":"block_sig","signature_algorithm":"ML-DSA-65"})");
}

TEST(BlockPayload, DecodesPaddedThenUrlSafeBase64) {
    // "data_b64" is chosen by being present, not by having content: an empty one still hides
    // "data". Missing padding is tolerated, "aGk" giving "hi", and "-_8" is read with the URL-safe
    // alphabet as FB FF.
    struct Case {
        std::string label;
        json reply;
        Bytes expected;
    } cases[] = {
        {"data_b64 wins over data", {{"data_b64", "aGVsbG8="}, {"data", "eHh4"}}, bytes("hello")},
        {"data alone", {{"data", "aGk="}}, bytes("hi")},
        {"URL-safe characters", {{"data_b64", "-_8"}}, Bytes{0xFB, 0xFF}},
        {"length that needs padding", {{"data_b64", "aGk"}}, bytes("hi")},
        {"neither member", json::object(), Bytes{}},
        {"empty text", {{"data_b64", ""}, {"data", "aGk="}}, Bytes{}},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeBlockPayload(c.reply), c.expected) << c.label;

    // A text that fails both decoders is reported with the URL-safe one's message. A single
    // character holds 6 bits, too few for a byte.
    struct Bad {
        std::string label;
        json reply;
        std::string message;
    } bad[] = {
        {"single character", {{"data_b64", "a"}}, "invalid base64url length"},
        {"padding of two", {{"data_b64", "aGk=="}}, "base64url padding is not allowed"},
    };
    for (const Bad& b : bad)
        expectKelvoError([&] { decodeBlockPayload(b.reply); }, Kind::validation, b.message, b.label);
    // Both members are read as text even when "data_b64" is the one used, so a number in "data"
    // still fails.
    EXPECT_THROW(decodeBlockPayload(json{{"data", 5}, {"data_b64", "aGk="}}), json::type_error);
    EXPECT_THROW(decodeBlockPayload(json::array()), json::type_error);
}

TEST(BlockRead, ReturnsTheNodesBlock) {
    // The reply's "block_id" is preferred, then its "block_file", then the block that was asked
    // for. The id is trimmed and lower-cased for the result, while the response text keeps it as
    // sent and has its keys sorted.
    struct Case {
        std::string label;
        std::string reply;
        std::string blockId;
        Bytes data;
        std::string responseJson;
    } cases[] = {
        {"block id trimmed and lower-cased", R"({"data_b64":"aGVsbG8=","block_id":" 00AA00AA00AA00AA ","z":1})",
         "00aa00aa00aa00aa", bytes("hello"), R"({"block_id":" 00AA00AA00AA00AA ","data_b64":"aGVsbG8=","z":1})"},
        {"block file only", R"({"block_file":"1111222233334444"})", "1111222233334444", Bytes{},
         R"({"block_file":"1111222233334444"})"},
        {"block id over block file", R"({"block_file":"1111222233334444","block_id":"5555666677778888"})",
         "5555666677778888", Bytes{}, R"({"block_file":"1111222233334444","block_id":"5555666677778888"})"},
        {"neither: the requested block", R"({"ok":true,"data":"aGk="})", "00ff00ff00ff00ff", bytes("hi"),
         R"({"data":"aGk=","ok":true})"},
    };
    for (const Case& c : cases) {
        AnsweringNode node(c.reply);
        StorageClient client(nodeConfig(node.url()));
        const BlockReadResult result = client.readBlock(kBlock, kNonce, makeBase64Url("c2ln"), json());
        EXPECT_EQ(result.block_id.value(), c.blockId) << c.label;
        EXPECT_EQ(result.data, c.data) << c.label;
        EXPECT_EQ(result.bytes, c.data.size()) << c.label;
        EXPECT_EQ(result.response_json, c.responseJson) << c.label;
        // The node's request() waits for the connection to end, so the client has to close first.
        client.close();
        EXPECT_EQ(node.request(), buildReadRequest(kBlock, kNonce, makeBase64Url("c2ln"), json()).dump()) << c.label;
    }
}

TEST(BlockRead, RefusesBadReplies) {
    // The hex check comes before the length check: "not-hex" is also too short but is reported as
    // not hex, while 15 valid digits are reported for their length. A reply with "ok" false
    // becomes a protocol error that quotes the whole reply.
    struct Case {
        std::string reply;
        Kind kind;
        std::string message;
    } cases[] = {
        {R"({"block_id":"00ff00ff00ff00f"})", Kind::validation, "block_id must be exactly 16 hex characters"},
        {R"({"block_id":"not-hex"})", Kind::validation, "expected hex string"},
        {R"({"ok":false,"error":"denied"})", Kind::protocol, R"(Storage error: {"error":"denied","ok":false})"},
    };
    for (const Case& c : cases) {
        AnsweringNode node(c.reply);
        StorageClient client(nodeConfig(node.url()));
        expectKelvoError([&] { client.readBlock(kBlock, kNonce, emptySignature(), json()); }, c.kind, c.message, c.reply);
    }
    // A number as block id is a JSON type error and reaches the caller as such, not as a
    // KelvoError.
    AnsweringNode node(R"({"block_id":7})");
    StorageClient client(nodeConfig(node.url()));
    EXPECT_THROW(client.readBlock(kBlock, kNonce, emptySignature(), json()), json::type_error);
}

TEST(BlockWrite, CountsTheBytesTheNodeReports) {
    // Fractions are cut off, so 12.9 counts as 12. Negative and oversized numbers end up as the
    // largest 64-bit value, 18446744073709551615 for -1. A reply without "bytes" counts the data
    // that was sent, 5 for "hello".
    struct Case {
        std::string reply;
        std::uint64_t bytes;
    } cases[] = {
        {R"({"bytes":12})", 12},
        {R"({"bytes":12.9})", 12},
        {R"({"bytes":-1})", ~std::uint64_t{0}},
        {R"({"bytes":-1.5})", ~std::uint64_t{0}},
        {R"({"bytes":1e30})", ~std::uint64_t{0}},
        {R"({"status":"ok"})", 5},
    };
    for (const Case& c : cases) {
        AnsweringNode node(c.reply);
        StorageClient client(nodeConfig(node.url()));
        const BlockWriteResult result =
            client.writeBlock(kBlock, kNonce, makeBase64Url("c2ln"), json{{"plan", "x"}}, bytes("hello"));
        EXPECT_EQ(result.bytes, c.bytes) << c.reply;
        EXPECT_EQ(result.block_id.value(), "00ff00ff00ff00ff") << c.reply;
        // The reply is parsed and dumped again before comparing, so a number such as 1e30 has the
        // same spelling on both sides.
        EXPECT_EQ(result.response_json, json::parse(c.reply).dump()) << c.reply;
        client.close();
        // writeBlock takes billing before the data, the builder takes the data before billing.
        EXPECT_EQ(json::parse(node.request()),
                  buildWriteRequest(kBlock, kNonce, makeBase64Url("c2ln"), bytes("hello"), json{{"plan", "x"}}))
            << c.reply;
    }
    // A boolean is refused and not counted as 1.
    AnsweringNode node(R"({"bytes":true})");
    StorageClient client(nodeConfig(node.url()));
    try {
        client.writeBlock(kBlock, kNonce, emptySignature(), json(), bytes("hello"));
        ADD_FAILURE() << "no error";
    } catch (const json::type_error& error) {
        EXPECT_NE(std::string(error.what()).find("type must be number, but is boolean"), std::string::npos);
    }
}

TEST(BlockWrite, AnEmptyBlockCountsZero) {
    AnsweringNode node("{}");
    StorageClient client(nodeConfig(node.url()));
    // With no "bytes" in the reply, the count falls back to the size of the data sent, here 0.
    EXPECT_EQ(client.writeBlock(kBlock, kNonce, emptySignature(), json(), {}).bytes, 0u);
    client.close();
    EXPECT_EQ(json::parse(node.request()).at("data_b64"), "");
}

}  // namespace
}  // namespace kelvo
