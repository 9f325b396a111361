/*
 * Runs a WebSocket server on a loopback port and hands each accepted connection to the test's
 * script on a thread of its own. The accept loop registers a connection and starts its worker; the
 * worker does the TLS handshake if a context was loaded, runs the script on a WsPeer, then closes
 * the socket and wakes waitIdle. Requests and frames read by the peers, the counters and the list
 * of open sockets are shared under one mutex, so a test can take copies while scripts still run.
 * The destructor shuts the sockets down before it joins the threads, since a script may be blocked
 * in a read.
 */
#include "support/websocket_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace kelvo_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Base64 of the SHA-1 over the key text followed by the fixed GUID of RFC 6455. The key is hashed
// as it was sent, without decoding it first.
std::string webSocketAcceptValue(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // The 20-byte digest encodes to 28 characters and EVP_EncodeBlock adds a terminating zero, so
    // 29 bytes are used; the returned length leaves the zero out.
    unsigned char encoded[64] = {};
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// Fills all of `count` or returns false; bytes taken before a failure are gone for the next
// reader. One deadline covers the whole call. A count of 0 succeeds without touching the socket,
// which is how a frame with an empty payload gets through.
bool WsPeer::readExact(std::uint8_t* out, std::size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t have = 0;
    while (have < count) {
        // Poll sees only the socket. Bytes OpenSSL has already decrypted and holds would not wake
        // it, so they are read without waiting.
        if (tls_ == nullptr || SSL_pending(tls_) <= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        }
        const std::size_t want = count - have;
        long got;
        if (tls_ != nullptr) {
            got = SSL_read(tls_, out + have, static_cast<int>(std::min<std::size_t>(want, 1 << 30)));
            // With auto-retry off, SSL_read returns this after a record that carried no
            // application data, or when the socket's receive time-out ran out. The loop then goes
            // back to the deadline check instead of taking it for the end of the stream.
            if (got <= 0 && SSL_get_error(tls_, static_cast<int>(got)) == SSL_ERROR_WANT_READ) continue;
        } else {
            got = recv(fd_, out + have, want, 0);
        }
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads byte by byte so that nothing behind the empty line is consumed: a frame the client sends
// right after its request stays there for readFrame. The time-out starts anew for each byte. A
// request whose empty line does not come within 65536 bytes gives an empty text and is not
// recorded.
std::string WsPeer::readRequest(int timeoutMs) {
    std::string text;
    std::uint8_t byte = 0;
    while (text.size() < 65536 && readExact(&byte, 1, timeoutMs)) {
        text.push_back(static_cast<char>(byte));
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
            request_ = text;
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->requests_.push_back(text);
            return text;
        }
    }
    return "";
}

std::string WsPeer::requestHeader(const std::string& name) const {
    std::size_t pos = 0;
    // The search starts at the first line end, so the request line is never taken for a header.
    // The first header that matches wins, and the empty line ends the search.
    while ((pos = request_.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const std::size_t end = request_.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        const std::string line = request_.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == lower(name))
            return trim(line.substr(colon + 1));
    }
    return "";
}

bool WsPeer::acceptUpgrade(int timeoutMs) {
    if (readRequest(timeoutMs).empty()) return false;
    return sendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   webSocketAcceptValue(requestHeader("Sec-WebSocket-Key")) + "\r\n\r\n");
}

bool WsPeer::sendRaw(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed plain connection from raising SIGPIPE. SSL_write has no such
        // flag, which is why serve blocks the signal on its thread.
        long n = tls_ != nullptr ? SSL_write(tls_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                 : send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool WsPeer::sendRaw(const std::vector<std::uint8_t>& bytes) {
    return sendRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Puts the frame together as asked, without checking it against the protocol, so a script can send
// an unknown opcode, a masked server frame or a length form longer than needed.
bool WsPeer::sendFrame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked, int lengthBytes) {
    const std::uint64_t length = payload.size();
    // The shortest form: 125 bytes fit in the second header byte, 126 take two extra bytes, 65536
    // take eight.
    if (lengthBytes < 0) lengthBytes = length < 126 ? 0 : length <= 65535 ? 2 : 8;
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (lengthBytes == 0) {
        frame.push_back(static_cast<char>(maskBit | static_cast<char>(length)));
    } else if (lengthBytes == 2) {
        // The value 126 announces a 16-bit length, high byte first: a payload of 300 bytes gives
        // 126, 1, 44. In the same way 127 below announces 64 bits.
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>((length >> 8) & 0xFF));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    const char key[4] = {1, 2, 3, 4};
    if (masked) frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return sendRaw(frame);
}

// A frame is recorded only once it has been read whole, with its payload already unmasked. The
// header, extended length, key and payload each get the full time-out.
std::optional<WsFrame> WsPeer::readFrame(int timeoutMs) {
    std::uint8_t header[2];
    if (!readExact(header, 2, timeoutMs)) return std::nullopt;
    WsFrame frame;
    frame.fin = (header[0] & 0x80) != 0;
    frame.opcode = header[0] & 0x0F;
    frame.masked = (header[1] & 0x80) != 0;
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
        frame.lengthBytes = length == 126 ? 2 : 8;
        std::uint8_t extended[8];
        if (!readExact(extended, static_cast<std::size_t>(frame.lengthBytes), timeoutMs)) return std::nullopt;
        length = 0;
        // Big-endian: the bytes 1 and 44 give 1 * 256 + 44 = 300.
        for (int i = 0; i < frame.lengthBytes; ++i) length = (length << 8) | extended[i];
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (frame.masked && !readExact(key, 4, timeoutMs)) return std::nullopt;
    frame.payload.resize(length);
    if (!readExact(frame.payload.data(), frame.payload.size(), timeoutMs)) return std::nullopt;
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->frames_.push_back(frame);
    return frame;
}

// Each skipped frame starts a new time-out. Fragments are not joined: a text frame without FIN is
// returned as it is, and its continuations, with opcode 0, are skipped by the next call.
std::optional<std::string> WsPeer::readText(int timeoutMs) {
    while (std::optional<WsFrame> frame = readFrame(timeoutMs)) {
        if (frame->opcode == 1) return frame->text();
    }
    return std::nullopt;
}

// Bytes that still arrive are read and dropped, so the frames among them do not reach the recorded
// list. A reset connection counts as ended too.
bool WsPeer::waitForEnd(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t byte = 0;
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At least 1 ms: the deadline may pass between the loop check and this line, and poll
        // takes a negative time-out as waiting without end.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
        long got = tls_ != nullptr ? SSL_read(tls_, &byte, 1) : recv(fd_, &byte, 1, 0);
        if (got <= 0) {
            if (tls_ != nullptr && SSL_get_error(tls_, static_cast<int>(got)) == SSL_ERROR_WANT_READ) continue;
            return true;
        }
    }
    return false;
}

WebSocketStandIn::WebSocketStandIn(Script script) : script_(std::move(script)) { start(); }

WebSocketStandIn::WebSocketStandIn(Script script, const SelfSignedCertificate& certificate)
    : script_(std::move(script)) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_file(tls_, certificate.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        if (tls_ != nullptr) SSL_CTX_free(tls_);
        throw std::runtime_error("WebSocket stand-in: cannot load the certificate");
    }
    // Otherwise SSL_read could go on waiting inside OpenSSL after a record without application
    // data, past the deadlines kept by readExact and waitForEnd.
    SSL_CTX_clear_mode(tls_, SSL_MODE_AUTO_RETRY);
    start();
}

// The port is left at 0, so the system picks a free one and getsockname tells which. The accept
// thread starts last, because it uses the listening socket at once.
void WebSocketStandIn::start() {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("WebSocket stand-in: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

WebSocketStandIn::~WebSocketStandIn() {
    {
        // acceptLoop checks `stopping_` under the same mutex. A connection accepted around this
        // moment is therefore either in the list and shut down here, or closed by the loop without
        // a worker.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    // Wakes the blocked accept; joining first would hang. The accept thread must be gone before
    // the workers are joined, since it is the one that appends to `workers_`. The TLS context goes
    // last because the workers use it.
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    for (std::thread& worker : workers_) worker.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void WebSocketStandIn::acceptLoop() {
    while (true) {
        const int fd = accept(listenFd_, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) close(fd);
            return;
        }
        // Counted and listed before the worker starts, so waitIdle and the destructor know the
        // connection from its first moment. The worker needs this mutex to sign off, so it cannot
        // do so before it is registered.
        ++connections_;
        ++active_;
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void WebSocketStandIn::serve(int fd) {
    // A client that has gone must not kill the test with SIGPIPE: hold it back on this thread only.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    WsPeer peer;
    peer.fd_ = fd;
    peer.owner_ = this;
    bool ready = true;
    if (tls_ != nullptr) {
        // Bounds each blocking receive at 5 seconds, so a client that connects and stays silent
        // cannot hold SSL_accept for good.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        peer.tls_ = SSL_new(tls_);
        SSL_set_fd(peer.tls_, fd);
        ready = SSL_accept(peer.tls_) == 1;
        // After a failed handshake the script does not run; the connection still counts in
        // connections().
        if (!ready) {
            ERR_clear_error();
            std::lock_guard<std::mutex> lock(mutex_);
            ++tlsFailures_;
        }
    }
    if (ready) {
        try {
            script_(peer);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "WebSocket stand-in script failed: " << error.what();
        }
    }
    if (peer.tls_ != nullptr) {
        // The close notice may only be sent on a session whose handshake completed.
        if (ready) SSL_shutdown(peer.tls_);
        SSL_free(peer.tls_);
        ERR_clear_error();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken off the list and closed under one lock. Otherwise the destructor could shut down a
    // descriptor number the system has already given to something else.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    close(fd);
    --active_;
    idle_.notify_all();
}

std::string WebSocketStandIn::url(const std::string& path) const {
    return (tls_ != nullptr ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

// Also true when no connection has been accepted yet, so a test has to know that its client got
// through before it relies on the answer.
bool WebSocketStandIn::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return active_ == 0; });
}

int WebSocketStandIn::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<std::string> WebSocketStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<WsFrame> WebSocketStandIn::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

int WebSocketStandIn::tlsFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsFailures_;
}

}  // namespace kelvo_test
