#pragma once
// A storage node stand-in for tests: a WebSocket server on 127.0.0.1, plain or TLS (a certificate
// the test made itself), that runs a script per accepted connection. Scripts work down to raw bytes:
// any handshake answer, frames of any opcode, FIN, mask and length form, or bytes that are no frame.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/openssl_server.h"

namespace kelvo_test {

struct WsFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    int lengthBytes = 0;  // extended length bytes on the wire: 0, 2 or 8
    std::vector<std::uint8_t> payload;  // unmasked
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class WebSocketStandIn;

// The server side of one connection, handed to the script.
class WsPeer {
public:
    // The upgrade request up to and including its empty line; empty on end of stream or time-out.
    std::string readRequest(int timeoutMs = 5000);
    // Value of a header of the last request read (name compared without case); empty when absent.
    std::string requestHeader(const std::string& name) const;
    // Reads the request and answers "HTTP/1.1 101 Switching Protocols" with the right accept value.
    bool acceptUpgrade(int timeoutMs = 5000);

    bool sendRaw(std::string_view bytes);
    bool sendRaw(const std::vector<std::uint8_t>& bytes);
    // One frame; lengthBytes -1 picks the shortest form, 0 / 2 / 8 force one. A masked frame gets the key 1 2 3 4.
    bool sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = false,
                   int lengthBytes = -1);
    bool sendText(std::string_view text) { return sendFrame(1, text); }

    // The next frame, recorded in the stand-in's list; nothing on end of stream or time-out.
    std::optional<WsFrame> readFrame(int timeoutMs = 5000);
    // Payload of the next text frame (other frames are recorded and skipped).
    std::optional<std::string> readText(int timeoutMs = 5000);
    // True once the client has closed the connection (end of stream) within the wait.
    bool waitForEnd(int timeoutMs = 5000);

private:
    friend class WebSocketStandIn;
    bool readExact(std::uint8_t* out, std::size_t count, int timeoutMs);
    int fd_ = -1;
    SSL* tls_ = nullptr;
    WebSocketStandIn* owner_ = nullptr;
    std::string request_;
};

class WebSocketStandIn {
public:
    using Script = std::function<void(WsPeer&)>;
    explicit WebSocketStandIn(Script script);
    // TLS with the given certificate and key.
    WebSocketStandIn(Script script, const SelfSignedCertificate& certificate);
    ~WebSocketStandIn();
    WebSocketStandIn(const WebSocketStandIn&) = delete;
    WebSocketStandIn& operator=(const WebSocketStandIn&) = delete;

    int port() const { return port_; }
    // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" with TLS.
    std::string url(const std::string& path = "/ws/") const;

    // Waits until every script started so far has returned (false on time-out).
    bool waitIdle(int timeoutMs = 5000);
    int connections() const;
    std::vector<std::string> requests() const;  // upgrade requests read, in order
    std::vector<WsFrame> frames() const;        // frames read by the scripts, in order
    int tlsFailures() const;                    // TLS handshakes that did not complete

private:
    friend class WsPeer;
    void start();
    void acceptLoop();
    void serve(int fd);

    Script script_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool stopping_ = false;
    int active_ = 0;
    int connections_ = 0;
    int tlsFailures_ = 0;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    std::vector<WsFrame> frames_;
};

// The Sec-WebSocket-Accept value for a key (computed here independently of the SDK).
std::string webSocketAcceptValue(const std::string& key);

}  // namespace kelvo_test
