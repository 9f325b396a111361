// StorageClient messaging (JSON sends, matching waits, requests) against a WebSocket stand-in.
#include "sdk/storage_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expect_kelvo_error.h"
#include "storage_test_support.h"
#include "support/websocket_stand_in.h"

namespace kelvo {
namespace {

using kelvo_test::WebSocketStandIn;
using kelvo_test::WsPeer;
using Kind = KelvoError::Kind;
using nlohmann::json;

// A node that upgrades and then sends `messages`, one text message each.
WebSocketStandIn talkingNode(const std::vector<std::string>& messages) {
    // The messages are captured by value because the handler runs after this function has
    // returned. Waiting for the end keeps the connection open, so a client with nothing left to
    // read sees silence and not a closed socket; the time-out rows depend on that.
    return WebSocketStandIn([messages](WsPeer& peer) {
        peer.acceptUpgrade();
        for (const std::string& message : messages) peer.sendText(message);
        peer.waitForEnd();
    });
}

// Takes the parse error text from the JSON library at run time, so the expected messages do not
// fix the library's wording. The text passed in has to be invalid, since for valid text the dump
// comes back instead.
std::string parserMessage(const std::string& text) {
    try {
        json parsed = json::parse(text);
        return parsed.dump();
    } catch (const json::parse_error& error) {
        return error.what();
    }
    return "";
}

TEST(StorageClientWait, MatchesByActionAndId) {
    struct Case {
        std::string label;
        // Message boundaries mean nothing to the client: it joins texts until they parse. The
        // three pieces `{"k":`, two blanks and `7}` give the one document {"k":7}.
        std::vector<std::string> messages;
        // An empty action or id switches that filter off. With an id alone, batch_id must be equal
        // but request_id need only start with it, so rb_1_0 accepts the request id rb_1_0x and
        // passes over rb_1. With an action as well, a document without batch_id matches on the
        // action alone, and one whose batch_id is "other" is dropped.
        std::string action, id;
        json expected;
    } cases[] = {
        {"a document split inside a string", {R"({"action":"x","v":"ab)", R"(c"})"}, "", "",
         json{{"action", "x"}, {"v", "abc"}}},
        {"a document split after a key", {R"({"k":)", "  ", "7}"}, "", "", json{{"k", 7}}},
        {"any document without action or id", {"[1,2]"}, "", "", json::array({1, 2})},
        {"action filter drops others", {R"({"action":"pong"})", R"({"action":"ready","n":2})"}, "ready", "",
         json{{"action", "ready"}, {"n", 2}}},
        {"request id prefix without batch id",
         {R"({"request_id":"rb_1"})", R"({"request_id":"rb_1_0x"})"}, "", "rb_1_0", json{{"request_id", "rb_1_0x"}}},
        {"batch id must be equal", {R"({"batch_id":"rb_1_0x"})", R"({"batch_id":"rb_1_0"})"}, "", "rb_1_0",
         json{{"batch_id", "rb_1_0"}}},
        {"action and id: no batch id matches whatever the request id",
         {R"({"action":"ready","batch_id":"other"})", R"({"action":"ready","request_id":"zzz"})"}, "ready", "wb_1",
         json{{"action", "ready"}, {"request_id", "zzz"}}},
    };
    for (const Case& c : cases) {
        WebSocketStandIn node = talkingNode(c.messages);
        StorageClient client(nodeConfig(node.url()));
        EXPECT_EQ(client.waitForAction(c.action, 3000, c.id), c.expected) << c.label;
    }
}

TEST(StorageClientWait, ReportsTimeOutsAndBadJson) {
    struct Case {
        std::string label;
        // A text that can never become one valid document fails at once instead of waiting for
        // more: two 7-byte objects in one message give bytes=14. The unclosed brackets look like
        // an unfinished document, but the depth limit has to stop them before that is considered.
        std::vector<std::string> messages;
        std::string action, id;
        // With 100 ms the wait reaches a receive, whose own time-out text is appended after the
        // colon. With 0 the deadline has passed before any receive, so the message ends after the
        // action and batch id.
        std::int64_t timeoutMs;
        Kind kind;
        std::string message;
    } cases[] = {
        {"two documents in one message", {R"({"a":1}{"b":2})"}, "", "", 3000, Kind::protocol,
         "Storage WebSocket invalid JSON message bytes=14: " + parserMessage(R"({"a":1}{"b":2})")},
        {"not JSON at all", {"hello"}, "", "", 3000, Kind::protocol,
         "Storage WebSocket invalid JSON message bytes=5: " + parserMessage("hello")},
        {"100 000 levels", {std::string(100000, '[') + std::string(100000, ']')}, "", "", 3000, Kind::protocol,
         "reply too deeply nested"},
        {"100 000 levels, never closed", {std::string(100000, '[')}, "", "", 3000, Kind::protocol,
         "reply too deeply nested"},
        {"nothing within the wait", {}, "", "", 100, Kind::timeout,
         "Storage waitForAction timeout action=*: Storage WebSocket read timeout"},
        {"nothing for an action of a batch", {}, "write_batch_ready", "wb_0123", 100, Kind::timeout,
         "Storage waitForAction timeout action=write_batch_ready batch_id=wb_0123: Storage WebSocket read timeout"},
        {"deadline already passed", {}, "read", "rb_9", 0, Kind::timeout,
         "Storage waitForAction timeout action=read batch_id=rb_9"},
    };
    for (const Case& c : cases) {
        WebSocketStandIn node = talkingNode(c.messages);
        StorageClient client(nodeConfig(node.url()));
        expectKelvoError([&] { client.waitForAction(c.action, c.timeoutMs, c.id); }, c.kind, c.message, c.label);
    }
}

TEST(StorageClientWait, APartialDocumentAtTheDeadlineIsIncomplete) {
    // A long unfinished array, then more of it: every parse waits for the rest until the deadline passes.
    // The node sends far more pieces than can be parsed before the deadline, so a piece is always
    // waiting in the socket and the deadline passes after a parse, never inside a receive.
    std::vector<std::string> messages{"["};
    for (int i = 0; i < 200000; ++i) messages.front() += "1,";
    for (int i = 0; i < 20000; ++i) messages.push_back("1,");
    WebSocketStandIn node = talkingNode(messages);
    StorageClient client(nodeConfig(node.url()));
    // The byte count in the message depends on how many pieces were joined before the deadline, so
    // the text cannot be compared whole. The prefix is checked first and the number behind it is
    // then read.
    try {
        client.waitForAction("", 1000);
        ADD_FAILURE() << "no error";
    } catch (const KelvoError& error) {
        // Running out of time with part of a document in hand is a protocol error; the time-out
        // kind is for a wait that received nothing.
        EXPECT_EQ(error.kind(), Kind::protocol);
        const std::string text = error.what();
        const std::string head = "Storage WebSocket incomplete JSON message action=* bytes=";
        ASSERT_EQ(text.substr(0, head.size()), head) << text;
        // The first message alone has 1 + 200000 * 2 = 400001 bytes, and later pieces can only add
        // to that.
        EXPECT_GE(std::stoull(text.substr(head.size())), 400001u);
    }
    client.close();
}

TEST(StorageClientRequest, SkipsKeepAlivesAndSendsCompactSortedJson) {
    std::optional<std::string> received;
    WebSocketStandIn node([&](WsPeer& peer) {
        peer.acceptUpgrade();
        received = peer.readText();
        // Four gaps of 150 ms: longer in all than the request's 500 ms, which each document restarts.
        for (const char* text : {R"({"action":"pong"})", R"({"action":"heartbeat_ack"})", R"({"action":"pong"})",
                                 R"({"ok":true,"wallet":"ß"})"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            peer.sendText(text);
        }
        peer.waitForEnd();
    });
    StorageClient client(nodeConfig(node.url()));
    const auto start = std::chrono::steady_clock::now();
    const json reply = client.request(json{{"zeta", 1}, {"action", "get"}, {"name", "ü b"}}, 500);
    EXPECT_EQ(reply, json({{"ok", true}, {"wallet", "ß"}}));
    // The reply cannot come before four gaps of 150 ms, 600 ms together. Getting it with a limit
    // of 500 ms proves that the skipped keep-alives restarted the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_TRUE(client.connected());
    client.close();
    ASSERT_TRUE(node.waitIdle());
    // The JSON library keeps object keys sorted, which moves zeta to the end although it was given
    // first. The dump has no blanks between tokens and sends ü as UTF-8, not as an escape.
    EXPECT_EQ(received, std::optional<std::string>(R"({"action":"get","name":"ü b","zeta":1})"));
}

TEST(StorageClientRequest, AnErrorReplyBecomesAStorageError) {
    struct Case {
        // Either "ok" being false or "status" being "error" marks a failure. The message holds the
        // whole reply dumped again, so its keys appear sorted and not in the order received.
        std::string reply, message;
    } cases[] = {
        {R"({"ok":false,"b":1})", R"(Storage error: {"b":1,"ok":false})"},
        {R"({"z":1,"status":"error","a":[2]})", R"(Storage error: {"a":[2],"status":"error","z":1})"},
    };
    for (const Case& c : cases) {
        WebSocketStandIn node([&](WsPeer& peer) {
            peer.acceptUpgrade();
            peer.readText();
            peer.sendText(c.reply);
            peer.waitForEnd();
        });
        StorageClient client(nodeConfig(node.url()));
        expectKelvoError([&] { client.request(json{{"action", "x"}}, 3000); }, Kind::protocol, c.message, c.reply);
    }
}

TEST(StorageClientRequest, TextThatIsNotUtf8IsNotSent) {
    WebSocketStandIn node([](WsPeer& peer) { peer.acceptUpgrade(); });
    StorageClient client(nodeConfig(node.url()));
    // The bytes ff and fe cannot occur in UTF-8, so the JSON library refuses to dump the string.
    // Its own exception type comes through unchanged, and a caller that catches only KelvoError
    // will not catch it.
    EXPECT_THROW(client.sendJson(json{{"bad", std::string("\xff\xfe")}}), json::type_error);
    // No connection was made, so the text is built before the client connects. A value that cannot
    // be encoded therefore costs no network traffic.
    EXPECT_EQ(node.connections(), 0);
}

TEST(StorageClientIds, RequestIdsAndActionDescriptions) {
    const std::string first = randomRequestId("wb_");
    const std::string second = randomRequestId("wb_");
    for (const std::string& id : {first, second}) {
        // Three characters of prefix and 16 lower-case hex digits make 19.
        ASSERT_EQ(id.size(), 19u);
        EXPECT_EQ(id.substr(0, 3), "wb_");
        EXPECT_EQ(id.substr(3).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(first, second);
    // An empty action is written as a star, and batch_id appears only when the id is not empty.
    EXPECT_EQ(describeStorageAction(""), "action=*");
    EXPECT_EQ(describeStorageAction("read", ""), "action=read");
    EXPECT_EQ(describeStorageAction("", "rb_1_0"), "action=* batch_id=rb_1_0");
}

TEST(StorageClientLifecycle, ConnectsLazilyMovesAndClosesWithoutACloseFrame) {
    bool ended = false;
    WebSocketStandIn node([&](WsPeer& peer) {
        peer.acceptUpgrade();
        peer.readText();
        ended = peer.waitForEnd();
    });
    StorageClient client(nodeConfig(node.url()));
    EXPECT_FALSE(client.connected());
    // Constructing a client opens nothing; the first send below makes the connection.
    EXPECT_EQ(node.connections(), 0);
    client.sendJson(json{{"action", "hello"}});
    // The open connection goes with the object. The source must give it up, or its destructor
    // would end a connection that the new owner still uses.
    StorageClient moved(std::move(client));
    EXPECT_TRUE(moved.connected());
    EXPECT_FALSE(client.connected());  // NOLINT(bugprone-use-after-move): a moved-from client holds nothing
    // This target has its own configuration, for an address where nothing is expected to listen,
    // and has never connected. After the assignment it must report the connection it took over.
    StorageClient assigned(nodeConfig("ws://127.0.0.1:1/"));
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.connected());
    { StorageClient gone(std::move(assigned)); }
    // The inner scope has destroyed the last owner, and that alone must end the connection.
    // Waiting for the handler comes first because it sets `ended` just before it returns.
    ASSERT_TRUE(node.waitIdle());
    EXPECT_TRUE(ended);
    EXPECT_EQ(node.frames().size(), 1u);  // the hello, and no close frame
}

}  // namespace
}  // namespace kelvo
