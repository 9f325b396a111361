// The storage WebSocket transport against a real WebSocket server on 127.0.0.1, plain and TLS.
#include "sdk/websocket_transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "expect_kelvo_error.h"
#include "sdk/codec.h"
#include "support/openssl_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/websocket_stand_in.h"

namespace kelvo {
namespace {

using kelvo_test::WebSocketStandIn;
using kelvo_test::WsFrame;
using kelvo_test::WsPeer;
using Kind = KelvoError::Kind;

// A connection state that is closed when the test ends.
struct Connection {
    // Only the configuration is filled in; no socket is opened here. The first wsConnect,
    // wsSendFrame or wsReceiveMessage on the state connects, so a test can build a Connection to a
    // bad URL and still choose where the error is caught.
    explicit Connection(const std::string& url, std::int64_t timeoutMs = 3000) {
        state.config.storage_ws_url = url;
        state.config.discovery_enabled = false;
        state.config.storage_timeout_ms = timeoutMs;
    }
    // Also runs when an assertion leaves the test early, and after tests that closed the state
    // themselves, so closing twice has to work. Tests declare the node before the Connection, so
    // this close comes first and ends a handler that is still in waitForEnd.
    ~Connection() { closeStorageConnection(state); }
    void sendText(const std::string& text) {
        wsSendFrame(state, 1, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    StorageClientState state;
};

// The path is cut off at the first "/" before the port is looked for, so the colon in "?token=a:b"
// is not taken for a port separator. In "[::1]" without a port, the last colon leaves "[:" as host
// and "1]" as port. A missing port becomes 443 or 80 by scheme, a missing path "/".
TEST(StorageWsUrl, SplitsSchemeHostPortAndPath) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, path;
    } cases[] = {
        {"wss://node.example", true, "node.example", "443", "/"},
        {"ws://node.example", false, "node.example", "80", "/"},
        {"ws://10.0.0.5:9000/ws/?token=a:b", false, "10.0.0.5", "9000", "/ws/?token=a:b"},
        {"wss://[::1]:8443/ws/", true, "[::1]", "8443", "/ws/"},
        {"wss://[::1]/", true, "[:", "1]", "/"},  // brackets are not special: the last ":" splits
    };
    for (const Case& c : cases) {
        StorageWsTarget target = parseStorageWsUrl(c.url);
        EXPECT_EQ(target.tls, c.tls) << c.url;
        EXPECT_EQ(target.host, c.host) << c.url;
        EXPECT_EQ(target.port, c.port) << c.url;
        EXPECT_EQ(target.path, c.path) << c.url;
    }
}

// The messages show the order of the checks: first the "://" separator, then the scheme, compared
// case-sensitively, then the host. "ws:/node/ws/" therefore fails on the separator although its
// scheme is right.
TEST(StorageWsUrl, RefusesMalformedUrls) {
    struct Case {
        std::string url, message;
    } cases[] = {
        {"ws", "Storage WebSocket URL must include ws:// or wss://"},
        {"ws:/node/ws/", "Storage WebSocket URL must include ws:// or wss://"},
        {"WS://node/ws/", "Storage WebSocket URL must use ws:// or wss://"},
        {"https://node/ws/", "Storage WebSocket URL must use ws:// or wss://"},
        {"ws://:9000/ws/", "Storage WebSocket URL host is empty"},
    };
    for (const Case& c : cases) {
        expectKelvoError([&] { parseStorageWsUrl(c.url); }, Kind::invalid_argument, c.message, c.url);
        Connection connection(c.url);
        // The same error must come out of wsConnect unchanged: a malformed URL is an invalid
        // argument to the caller, not a network failure.
        expectKelvoError([&] { wsConnect(connection.state); }, Kind::invalid_argument, c.message, c.url);
    }
}

TEST(WebSocketHandshake, AcceptValueIsTheOneOfTheProtocolExample) {
    EXPECT_EQ(webSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(kelvo_test::webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, SendsTheExactUpgradeRequestWithAFreshKeyEachTime) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        peer.readText();
    });
    for (int round = 0; round < 2; ++round) {
        // A new state in each round, closed at the end of the round, so the second one has to
        // shake hands again and the node records two requests.
        Connection connection(node.url("/ws/?node=a"));
        connection.sendText("hello");
        EXPECT_TRUE(connection.state.connected);
    }
    ASSERT_TRUE(node.waitIdle());
    const std::vector<std::string> requests = node.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> keys;
    for (const std::string& request : requests) {
        const std::string marker = "Sec-WebSocket-Key: ";
        const std::size_t at = request.find(marker);
        ASSERT_NE(at, std::string::npos) << request;
        // Base64 turns 16 bytes into 24 characters, padding included, so a fixed length cuts out
        // exactly the key.
        const std::string key = request.substr(at + marker.size(), 24);
        EXPECT_EQ(decodeBase64(key).size(), 16u);
        keys.push_back(key);
        // The whole request is compared, which fixes the header order, the line ends and the
        // absence of extra headers. Only the key is taken from the request itself, because it
        // differs each time.
        EXPECT_EQ(request, "GET /ws/?node=a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST(WebSocketHandshake, AcceptsOnlyASwitchAnsweringOurKey) {
    // Each answer is built from the key of the request.
    struct Case {
        std::string label;
        std::function<std::string(const std::string& accept)> answer;
        bool accepted;
        std::string error;  // for refusals other than "did not accept"
    } cases[] = {
        {"switching protocols",
         [](const std::string& a) { return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n"; },
         true, ""},
        {"no reason phrase, header name in lower case",
         [](const std::string& a) { return "HTTP/1.1 101\r\nUpgrade: websocket\r\nsec-websocket-accept:  " + a + "\r\n\r\n"; },
         true, ""},
        {"status 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"); },
         false, ""},
        {"error page of length 101",
         [](const std::string& a) {
             // The accept value is right and "101" occurs in the head, so a client that searched
             // the text for 101 instead of reading the status would wrongly accept this.
             return "HTTP/1.1 404 Not Found\r\nContent-Length: 101\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
         },
         false, ""},
        {"wrong accept value",
         [](const std::string&) {
             // A well-formed accept value, but for the key of the protocol example and not for the
             // random key of this request.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         false, ""},
        {"no accept header", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
         false, ""},
        {"older protocol version",
         [](const std::string& a) { return "HTTP/1.0 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n"; },
         false, ""},
        {"blank line ends at byte 8192",
         [](const std::string& a) {
             // Pads the head to the largest accepted size: what is there, plus the padding, plus
             // the 4 bytes of the blank line, makes 8192. The next case goes one byte over:
             // "HTTP/1.1 101 " has 13 characters, and 13 + 8180 = 8193.
             std::string head = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\nX-Pad: ";
             return head + std::string(8192 - head.size() - 4, 'p') + "\r\n\r\n";
         },
         true, ""},
        {"8193 bytes without a blank line", [](const std::string&) { return "HTTP/1.1 101 " + std::string(8180, 'x'); },
         false, "WebSocket handshake response is too large"},
    };
    for (const Case& c : cases) {
        // Filled by the node's handler and read by the test for the expected message. The handler
        // stores it before sending, so it is complete by the time the client can have refused it.
        // It is declared before the node because the handler holds a reference to it.
        std::string answer;
        WebSocketStandIn node([&](WsPeer& peer) {
            peer.readRequest();
            answer = c.answer(kelvo_test::webSocketAcceptValue(peer.requestHeader("Sec-WebSocket-Key")));
            peer.sendRaw(answer);
            // Keeps the node's side open, so that a refusal can only come from the answer and not
            // from a closed connection.
            peer.waitForEnd();
        });
        Connection connection(node.url());
        if (c.accepted) {
            EXPECT_NO_THROW(wsConnect(connection.state)) << c.label;
            EXPECT_TRUE(connection.state.connected) << c.label;
        } else {
            try {
                wsConnect(connection.state);
                ADD_FAILURE() << c.label << ": accepted";
            } catch (const KelvoError& error) {
                EXPECT_EQ(error.kind(), Kind::protocol) << c.label;
                // The refusal quotes the node's complete answer, line ends included.
                EXPECT_EQ(error.what(), c.error.empty() ? "Storage did not accept WebSocket upgrade: " + answer : c.error)
                    << c.label;
            }
            EXPECT_FALSE(connection.state.connected) << c.label;
        }
        // The handler is waiting for the client to go, so without this close waitIdle would have
        // nothing to wait for but its own limit.
        closeStorageConnection(connection.state);
        ASSERT_TRUE(node.waitIdle());
    }
}

TEST(WebSocketFrames, SendsMaskedFramesInTheThreeLengthForms) {
    // The edges of the three forms: up to 125 the length fits the second header byte, 126 to 65535
    // takes 2 extra bytes, and 65536 is the first to take 8. The list expectedLengthBytes below
    // follows the same order.
    const std::vector<std::size_t> lengths = {0, 125, 126, 65535, 65536};
    WebSocketStandIn node([&](WsPeer& peer) {
        peer.acceptUpgrade();
        // The "<=" is deliberate: it reads one frame more than there are lengths, for the binary
        // frame sent last.
        for (std::size_t i = 0; i <= lengths.size(); ++i) peer.readFrame();
    });
    Connection connection(node.url());
    // The fill letter depends on the length, so mixed-up payloads would show: 125 gives 'v', 126
    // gives 'w', 65535 gives 'p' and 65536 gives 'q'.
    for (std::size_t length : lengths) connection.sendText(std::string(length, static_cast<char>('a' + length % 26)));
    const Bytes binary = {0x00, 0xFF, 0x10};
    wsSendFrame(connection.state, 2, binary);
    ASSERT_TRUE(node.waitIdle());

    const std::vector<WsFrame> frames = node.frames();
    ASSERT_EQ(frames.size(), lengths.size() + 1);
    const int expectedLengthBytes[] = {0, 0, 2, 2, 8};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_TRUE(frames[i].fin);
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].opcode, 1);
        EXPECT_EQ(frames[i].lengthBytes, expectedLengthBytes[i]) << lengths[i];
        EXPECT_EQ(frames[i].text(), std::string(lengths[i], static_cast<char>('a' + lengths[i] % 26)));
    }
    EXPECT_EQ(frames.back().opcode, 2);
    EXPECT_TRUE(frames.back().masked);
    EXPECT_EQ(Bytes(frames.back().payload.begin(), frames.back().payload.end()), binary);
}

// The last two cases use a longer length form than needed, 5 in 8 bytes and 3 in 2 bytes, and the
// client has to take them. All six messages may already be waiting when the first is read, so each
// call must consume its own frame and no more.
TEST(WebSocketFrames, ReceivesEveryLengthFormMaskedOrNot) {
    struct Case {
        std::size_t length;
        bool masked;
        int lengthBytes;
    } cases[] = {{125, false, -1}, {126, true, -1}, {65535, false, -1}, {65536, true, -1}, {5, false, 8}, {3, true, 2}};
    WebSocketStandIn node([&](WsPeer& peer) {
        peer.acceptUpgrade();
        for (const Case& c : cases) peer.sendFrame(1, std::string(c.length, 'x'), true, c.masked, c.lengthBytes);
        peer.waitForEnd();
    });
    Connection connection(node.url());
    for (const Case& c : cases) EXPECT_EQ(wsReceiveMessage(connection.state, 3000), std::string(c.length, 'x'));
}

TEST(WebSocketFrames, ReassemblesFragmentsAndAnswersPings) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        peer.sendFrame(0, "stray", true);        // continuation without a message: dropped
        peer.sendFrame(2, "binary", true);       // complete binary message: discarded
        peer.sendFrame(1, "lost", false);        // replaced by the next message start
        peer.sendFrame(1, "He", false);
        peer.sendFrame(9, "ping-1", true, true); // answered in between the fragments
        peer.sendFrame(10, "pong", true);        // dropped
        peer.sendFrame(0, "llo", true);
        peer.readFrame();
    });
    Connection connection(node.url());
    // One call works through all seven frames. It joins "He" and "llo", and sends the pong on the
    // way without losing the fragment it already holds.
    EXPECT_EQ(wsReceiveMessage(connection.state, 3000), "Hello");
    ASSERT_TRUE(node.waitIdle());
    const std::vector<WsFrame> frames = node.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].text(), "ping-1");
}

// The handler runs once for each connection. The first receives "first" and answers with a close
// frame; the second receives "second" and just waits, so the count of 2 shows that the client
// really connected anew.
TEST(WebSocketFrames, CloseFrameClosesAndTheNextSendConnectsAgain) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        if (peer.readText() == "first") peer.sendFrame(8, "");
        peer.waitForEnd();
    });
    Connection connection(node.url());
    connection.sendText("first");
    expectKelvoError([&] { wsReceiveMessage(connection.state, 3000); }, Kind::network, "Storage WebSocket closed");
    EXPECT_FALSE(connection.state.connected);
    EXPECT_EQ(connection.state.fd, -1);
    connection.sendText("second");
    EXPECT_TRUE(connection.state.connected);
    EXPECT_EQ(node.connections(), 2);
}

TEST(WebSocketFrames, RefusesOversizedFramesAndDropsTheConnection) {
    struct Case {
        std::string label;
        // 0x81 is a final text frame and 127 announces a 64-bit length. The first length is
        // 0x04000001, or 67108865, which is 64 MiB plus one. No payload follows, so the refusal
        // must come from the header alone.
        std::vector<std::uint8_t> header;
        bool lengthError;
    } cases[] = {
        {"one byte above 64 MiB", {0x81, 127, 0, 0, 0, 0, 0x04, 0, 0, 0x01}, false},
        {"top bit of the 64-bit length", {0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 0x05}, true},
    };
    for (const Case& c : cases) {
        WebSocketStandIn node([&](WsPeer& peer) {
            peer.acceptUpgrade();
            peer.sendRaw(c.header);
            peer.waitForEnd();
        });
        Connection connection(node.url());
        if (c.lengthError) {
            // A length with the top bit set surfaces as std::length_error and not as a KelvoError,
            // yet the state must be closed just the same.
            EXPECT_THROW(wsReceiveMessage(connection.state, 3000), std::length_error) << c.label;
        } else {
            expectKelvoError([&] { wsReceiveMessage(connection.state, 3000); }, Kind::protocol,
                             "Storage WebSocket message is too large", c.label);
        }
        EXPECT_FALSE(connection.state.connected) << c.label;
        EXPECT_EQ(connection.state.fd, -1) << c.label;
    }
}

// When no byte of a frame has been read, the stream still stands at a frame boundary and can be
// used further. The node speaks only after "go", so the first read is bound to time out, and the
// count of 1 shows that no reconnect hid a closed connection.
TEST(WebSocketFailures, ATimeOutBeforeAFrameKeepsTheConnection) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        if (peer.readText() == "go") peer.sendText("after");
        peer.waitForEnd();
    });
    Connection connection(node.url());
    wsConnect(connection.state);
    expectKelvoError([&] { wsReceiveMessage(connection.state, 100); }, Kind::timeout, "Storage WebSocket read timeout");
    EXPECT_TRUE(connection.state.connected);
    connection.sendText("go");
    EXPECT_EQ(wsReceiveMessage(connection.state, 3000), "after");
    EXPECT_EQ(node.connections(), 1);
}

// Once part of a frame is consumed, a later read would take payload for a header, so the
// connection cannot be kept. The payload case announces 5 bytes and sends 2; the last case
// announces a 2-byte length (0x7e is 126) and sends one byte of it.
TEST(WebSocketFailures, AFailureInsideAFrameOrOfTheStreamClosesTheConnection) {
    struct Case {
        std::string label;
        std::function<void(WsPeer&)> after;  // what the node does once upgraded
        Kind kind;
        std::string message;
    } cases[] = {
        {"time-out after the first header byte", [](WsPeer& p) { p.sendRaw(std::string("\x81", 1)); p.waitForEnd(); },
         Kind::timeout, "Storage WebSocket read timeout"},
        {"time-out inside the payload", [](WsPeer& p) { p.sendRaw(std::string("\x81\x05" "ab", 4)); p.waitForEnd(); },
         Kind::timeout, "Storage WebSocket read timeout"},
        {"node goes away", [](WsPeer&) {}, Kind::network, "Storage WebSocket closed while reading"},
        {"node goes away inside a frame", [](WsPeer& p) { p.sendRaw(std::string("\x81\x7e\x01", 3)); }, Kind::network,
         "Storage WebSocket closed while reading"},
    };
    for (const Case& c : cases) {
        WebSocketStandIn node([&](WsPeer& peer) {
            peer.acceptUpgrade();
            c.after(peer);
        });
        Connection connection(node.url());
        wsConnect(connection.state);
        expectKelvoError([&] { wsReceiveMessage(connection.state, 300); }, c.kind, c.message, c.label);
        EXPECT_FALSE(connection.state.connected) << c.label;
        EXPECT_EQ(connection.state.fd, -1) << c.label;
    }
}

// Writes to a node that has gone fail, close the state, and raise no SIGPIPE (which would end the test).
void expectWriteFailureCloses(WebSocketStandIn& node, const std::string& url) {
    Connection connection(url);
    wsConnect(connection.state);
    // Within this void helper a failed ASSERT returns only from the helper, not from the calling
    // test.
    ASSERT_TRUE(node.waitIdle());  // the node has closed its side
    // The first writes can still succeed, because the kernel buffers them until the peer's reset
    // arrives. Up to 64 blocks of 256 KiB, 16 MiB in all, give the failure time to show.
    const Bytes block(256 * 1024, 0x41);
    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i) {
        try {
            wsSendFrame(connection.state, 2, block);
        } catch (const KelvoError& error) {
            // Ends the loop at the first failure. Another send would find the state closed and
            // connect again, which would spoil the checks after the loop.
            failed = true;
            EXPECT_EQ(error.kind(), Kind::network);
            EXPECT_STREQ(error.what(), "Storage WebSocket write failed");
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(connection.state.connected);
    EXPECT_EQ(connection.state.fd, -1);
}

TEST(WebSocketFailures, AFailedWriteClosesTheConnection) {
    WebSocketStandIn node([](WsPeer& peer) { peer.acceptUpgrade(); });
    expectWriteFailureCloses(node, node.url());
}

TEST(WebSocketFailures, AZeroStorageTimeoutWaitsOneMillisecond) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.readRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.sendRaw("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    });
    Connection connection(node.url(), 0);
    const auto start = std::chrono::steady_clock::now();
    // Zero must not mean waiting without end. The node answers only after 300 ms, so the bound of
    // 250 ms proves that the client gave up by itself. Had it waited, the answer without an accept
    // header would have given a protocol error instead.
    expectKelvoError([&] { wsConnect(connection.state); }, Kind::timeout, "Storage WebSocket read timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(WebSocketFailures, ARefusedPortCannotConnect) {
    // Relies on nothing listening on port 1 of the loopback address.
    Connection connection("ws://127.0.0.1:1/ws/");
    expectKelvoError([&] { wsConnect(connection.state); }, Kind::network, "could not connect to Storage WebSocket");
}

// A select() set holds descriptors below 1024 only, so a wait built on it would break here. The
// test fills the low numbers to force the sockets above that.
TEST(WebSocketFailures, ADescriptorAbove1024WaitsLikeAnyOther) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = limit;
    // Raises only the soft limit, and never lowers it. With the fillers ending at about 1100, some
    // 200 descriptors remain for the node and the client.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1300);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // dup hands out the lowest free number, so once one reaches 1100 every lower number is taken
    // and new sockets land above it.
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100) fillers.push_back(dup(0));
    {
        // The inner scope closes the client and the node before the fillers are released and the
        // limit goes back.
        WebSocketStandIn node([](WsPeer& peer) {
            peer.acceptUpgrade();
            peer.sendText("high");
            peer.waitForEnd();
        });
        Connection connection(node.url());
        EXPECT_EQ(wsReceiveMessage(connection.state, 3000), "high");
        EXPECT_GT(connection.state.fd, 1024);
        // The message above covers a descriptor that becomes ready; this covers one that stays
        // silent until the time-out.
        expectKelvoError([&] { wsReceiveMessage(connection.state, 50); }, Kind::timeout, "Storage WebSocket read timeout");
    }
    for (int fd : fillers) close(fd);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

class WebSocketTls : public ::testing::Test {
protected:
    // Declared before the certificates because they are written into it; members are built in this
    // order and destroyed in reverse.
    kelvo_test::TempDir dir;
    kelvo_test::SelfSignedCertificate local = kelvo_test::makeSelfSignedCertificate(dir, "local", 30, "localhost");
    kelvo_test::SelfSignedCertificate other = kelvo_test::makeSelfSignedCertificate(dir, "other", 30, "other.example");
};

TEST_F(WebSocketTls, TalksOverAVerifiedTlsSession) {
    // OpenSSL takes its default trust file from this variable. A self-signed certificate is its
    // own issuer, so naming it here is enough to trust it. It must be set before the client
    // connects.
    kelvo_test::ScopedEnv trust("SSL_CERT_FILE", local.certFile);
    WebSocketStandIn node(
        [](WsPeer& peer) {
            peer.acceptUpgrade();
            if (std::optional<std::string> text = peer.readText()) peer.sendText("echo:" + *text);
            peer.waitForEnd();
        },
        local);
    Connection connection(node.url());
    connection.sendText("over tls");
    EXPECT_EQ(wsReceiveMessage(connection.state, 3000), "echo:over tls");
    EXPECT_NE(connection.state.tls_session, nullptr);
    ASSERT_EQ(node.requests().size(), 1u);
    // The Host header carries the name that the certificate is checked against, with the port, and
    // not the numeric address.
    EXPECT_NE(node.requests()[0].find("\r\nHost: localhost:" + std::to_string(node.port()) + "\r\n"), std::string::npos);
}

TEST_F(WebSocketTls, RefusesAnUntrustedOrMismatchedCertificate) {
    struct Case {
        std::string label;
        const kelvo_test::SelfSignedCertificate& served;
        const kelvo_test::SelfSignedCertificate& trusted;
    } cases[] = {{"not trusted", local, other}, {"other host name", other, other}};
    for (const Case& c : cases) {
        kelvo_test::ScopedEnv trust("SSL_CERT_FILE", c.trusted.certFile);
        WebSocketStandIn node([](WsPeer& peer) { peer.acceptUpgrade(); }, c.served);
        Connection connection(node.url());
        expectKelvoError([&] { wsConnect(connection.state); }, Kind::network, "SSL_connect failed", c.label);
        EXPECT_FALSE(connection.state.connected);
        closeStorageConnection(connection.state);
        ASSERT_TRUE(node.waitIdle());
        // The node must see the handshake fail as well, so the client gave up before any upgrade
        // request was sent.
        EXPECT_EQ(node.tlsFailures(), 1) << c.label;
    }
}

TEST_F(WebSocketTls, AFailedTlsWriteClosesTheConnectionWithoutSigpipe) {
    kelvo_test::ScopedEnv trust("SSL_CERT_FILE", local.certFile);
    WebSocketStandIn node([](WsPeer& peer) { peer.acceptUpgrade(); }, local);
    // TLS writes reach the socket through OpenSSL and not by the plain send path, so the SIGPIPE
    // check has to be repeated here.
    expectWriteFailureCloses(node, node.url());
}

}  // namespace
}  // namespace kelvo
