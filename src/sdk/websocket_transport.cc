/*
 * Implements the client side of a WebSocket connection over plain TCP or TLS. Sending and
 * receiving both start at ensureStorageConnection, which refreshes endpoints when discovery is on
 * and lets wsConnect do lookup, connect, TLS and the HTTP upgrade in that order. Frames then pass
 * through a few blocking read and write helpers. The descriptor, TLS objects and connected flag
 * live in one StorageClientState, and closeStorageConnection returns them to the unconnected
 * state. Nothing here locks that state, so calls on the same one must not overlap.
 */
#include "sdk/websocket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "sdk/endpoint_selection.h"
#include "sdk/endpoint_url.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = KelvoError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message) { throw KelvoError(kind, message); }

// Read from the monotonic clock, so changes to the wall clock do not disturb the refresh interval.
std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A zero socket timeout means waiting forever, so timeouts of 0 or less become 1 ms.
std::int64_t atLeastOneMs(std::int64_t ms) { return ms < 1 ? 1 : ms; }

// A poll wait (poll has no descriptor limit, unlike select's fixed-size sets).
int waitMilliseconds(std::int64_t ms) {
    // A negative wait would make poll block without limit, and a value above the int range would
    // not survive the cast.
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

timeval toTimeval(std::int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms becomes 1 second and 500000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Connects `fd` to `address`, waiting at most timeoutMs; the socket blocks afterwards.
bool connectWithTimeout(int fd, const addrinfo& address, std::int64_t timeoutMs) {
    int flags = fcntl(fd, F_GETFL, 0);
    // If the flags cannot be read or changed, the connect is made in blocking mode, without the
    // timeout.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    bool ok = false;
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd writable{fd, POLLOUT, 0};
        if (poll(&writable, 1, waitMilliseconds(atLeastOneMs(timeoutMs))) > 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            // poll also wakes up when the connect has failed, so the socket's own error decides
            // the outcome.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return ok;
}

// Tells startTls whether to match the certificate against an IP address or a host name.
bool isIpLiteral(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Performs the TLS handshake on the already connected descriptor. The context and session are
// stored in the state as soon as they exist, so a later closeStorageConnection frees them after a
// failure here too.
void startTls(StorageClientState& state, const std::string& host) {
    state.tls_context = SSL_CTX_new(TLS_client_method());
    if (state.tls_context == nullptr) fail(Kind::network, "SSL_CTX_new failed");
    // Makes SSL_connect fail when the certificate chain does not verify against the system's
    // default trust paths.
    SSL_CTX_set_verify(state.tls_context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(state.tls_context);
    // Records that carry no application data (session tickets) must not block a read past its wait.
    SSL_CTX_clear_mode(state.tls_context, SSL_MODE_AUTO_RETRY);
    state.tls_session = SSL_new(state.tls_context);
    if (state.tls_session == nullptr) fail(Kind::network, "SSL_connect failed");
    X509_VERIFY_PARAM* param = SSL_get0_param(state.tls_session);
    // The expected name or address must be set before SSL_connect, because it is compared during
    // the handshake. Without it, a valid certificate issued for another host would pass.
    bool hostBound = isIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                       : SSL_set1_host(state.tls_session, host.c_str()) == 1;
    if (!hostBound || SSL_set_fd(state.tls_session, state.fd) != 1 ||
        SSL_set_tlsext_host_name(state.tls_session, host.c_str()) != 1 || SSL_connect(state.tls_session) != 1) {
        ERR_clear_error();
        fail(Kind::network, "SSL_connect failed");
    }
}

std::string lowerText(std::string_view text) {
    std::string out(text);
    // The cast through unsigned char is needed because tolower is undefined for negative char
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "HTTP/1.1 101" status line and a Sec-WebSocket-Accept that answers `key`.
bool upgradeAccepted(const std::string& answer, const std::string& key) {
    std::size_t lineEnd = answer.find("\r\n");
    std::string_view status(answer.data(), lineEnd == std::string::npos ? answer.size() : lineEnd);
    // The trailing space in the 13-character form stops a longer number such as 1010 from passing
    // as 101. The bare form covers a status line without a reason phrase.
    if (status != "HTTP/1.1 101" && status.substr(0, 13) != "HTTP/1.1 101 ") return false;
    std::string expected = webSocketAcceptFor(key);
    // Each pass starts at the line break that ends the previous line. The first
    // Sec-WebSocket-Accept header decides, and an answer without one is refused.
    std::size_t pos = lineEnd;
    while (pos != std::string::npos && pos + 2 < answer.size()) {
        std::size_t start = pos + 2;
        std::size_t end = answer.find("\r\n", start);
        if (end == std::string::npos) end = answer.size();
        std::string_view line(answer.data() + start, end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && lowerText(trimText(line.substr(0, colon))) == "sec-websocket-accept")
            return trimText(line.substr(colon + 1)) == expected;
        pos = end == answer.size() ? std::string::npos : end;
    }
    return false;
}

// Runs `write` with SIGPIPE held back on this thread; a SIGPIPE it raised is swallowed.
template <typename Write>
auto withoutSigpipe(Write write) {
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must be left in place, so
    // only a new one is removed below.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    auto result = write();
    if (!alreadyPending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            // Takes the signal off the queue without waiting. If it were still pending when the
            // old mask returns, it would be delivered then, and its default action ends the
            // process.
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    // Restores the caller's exact mask, which may itself have blocked SIGPIPE.
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return result;
}

// Writes the whole buffer or throws. A failed write may have left part of a frame on the wire, so
// the connection is closed first and the next use starts a fresh one.
void sendBuffer(StorageClientState& state, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        // SSL_write takes an int length, so at most 1 GiB is passed at a time; 2.5 GiB goes out in
        // at least three writes.
        std::size_t chunk = std::min<std::size_t>(size - sent, 1u << 30);
        long result = state.tls_session != nullptr
                          ? withoutSigpipe([&] { return SSL_write(state.tls_session, data + sent, static_cast<int>(chunk)); })
                          : ::send(state.fd, data + sent, chunk, MSG_NOSIGNAL);
        if (result <= 0) {
            closeStorageConnection(state);
            fail(Kind::network, "Storage WebSocket write failed");
        }
        sent += static_cast<std::size_t>(result);
    }
}

void randomBytes(std::uint8_t* out, int count, const char* message) {
    if (RAND_bytes(out, count) != 1) fail(Kind::crypto, message);
}

}  // namespace

// Splits the URL into host, port and path without decoding or normalising. The scheme comparison
// is case-sensitive. After the scheme, `h:9000/x` gives host h, port 9000 and path /x, while a
// bare `h` gives path / and port 443 for wss or 80 for ws.
StorageWsTarget parseStorageWsUrl(const std::string& url) {
    std::size_t schemeEnd = url.find("://");
    if (url.size() < 3 || schemeEnd == std::string::npos)
        fail(Kind::invalid_argument, "Storage WebSocket URL must include ws:// or wss://");
    std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "ws" && scheme != "wss") fail(Kind::invalid_argument, "Storage WebSocket URL must use ws:// or wss://");
    StorageWsTarget target;
    target.tls = scheme == "wss";
    std::string rest = url.substr(schemeEnd + 3);
    std::size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    target.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        target.host = authority;
        target.port = target.tls ? "443" : "80";
    } else {
        target.host = authority.substr(0, colon);
        target.port = authority.substr(colon + 1);
    }
    if (target.host.empty()) fail(Kind::invalid_argument, "Storage WebSocket URL host is empty");
    return target;
}

std::string webSocketAcceptFor(std::string_view key) {
    std::string input(key);
    // RFC 6455 fixes this text. The server appends it to the key and hashes the result, so a
    // matching answer shows that it understood the upgrade request.
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return encodeBase64(ByteView(digest, sizeof(digest)));
}

void refreshStorageEndpoints(StorageClientState& state, bool force) {
    if (!state.config.discovery_enabled) return;
    std::int64_t now = nowNanoseconds();
    // An interval below 1 means 60000 ms. With that, an unforced call 59999 ms after the last
    // refresh returns early and one at 60000 ms selects again.
    std::int64_t interval = state.config.endpoint_refresh_interval_ms < 1 ? 60000 : state.config.endpoint_refresh_interval_ms;
    // Compared in whole milliseconds, so a long interval cannot overflow.
    if (!force && state.last_endpoint_refresh != 0 && (now - state.last_endpoint_refresh) / 1000000 < interval)
        return;
    EndpointSelection selection = selectEndpoints(state.config);
    applyEndpointOverrides(state.config, selection);
    // Recorded only after the selection was applied, so one that throws does not delay the next
    // attempt. A value of 0 stands for no refresh yet.
    state.last_endpoint_refresh = now;
}

// Without discovery there is one attempt at the configured URL. With it, a failed first attempt
// forces a new endpoint selection and a second attempt, whose error reaches the caller.
void ensureStorageConnection(StorageClientState& state) {
    if (state.connected) return;
    if (!state.config.discovery_enabled) {
        wsConnect(state);
        return;
    }
    refreshStorageEndpoints(state, false);
    try {
        wsConnect(state);
        return;
    } catch (const KelvoError&) {
    }
    // Releases what the failed attempt left in the state before new endpoints are chosen.
    closeStorageConnection(state);
    refreshStorageEndpoints(state, true);
    wsConnect(state);
}

// Opens a new connection and sets `connected` only once the upgrade has been accepted. If a later
// step throws, the descriptor and TLS objects remain in the state until the next
// closeStorageConnection, which the call below also ensures on a retry.
void wsConnect(StorageClientState& state) {
    closeStorageConnection(state);
    const StorageWsTarget target = parseStorageWsUrl(state.config.storage_ws_url);
    const std::int64_t timeoutMs = state.config.storage_timeout_ms;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &addresses);
    if (rc != 0) fail(Kind::network, std::string("getaddrinfo failed: ") + gai_strerror(rc));
    // Tries the addresses in resolver order, each with the full timeout. After the loop, state.fd
    // is either the connected socket or -1.
    for (addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        int fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) continue;
        state.fd = fd;
        if (connectWithTimeout(fd, *entry, timeoutMs)) break;
        ::close(fd);
        state.fd = -1;
    }
    freeaddrinfo(addresses);
    if (state.fd < 0) fail(Kind::network, "could not connect to Storage WebSocket");

    // Must precede startTls: the socket is blocking again, and these timeouts are what bound the
    // reads and writes inside SSL_connect.
    timeval tv = toTimeval(atLeastOneMs(timeoutMs));
    setsockopt(state.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(state.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    if (target.tls) startTls(state, target.host);

    std::uint8_t keyBytes[16];
    randomBytes(keyBytes, sizeof(keyBytes), "RAND_bytes failed for WebSocket key");
    const std::string key = encodeBase64(ByteView(keyBytes, sizeof(keyBytes)));
    const std::string request = "GET " + target.path + " HTTP/1.1\r\n" + "Host: " + target.host + ":" + target.port +
                                "\r\n" + "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                                "Sec-WebSocket-Key: " + key + "\r\n" + "Sec-WebSocket-Version: 13\r\n\r\n";
    writeSocketAll(state, ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));

    std::string answer;
    while (true) {
        // Read one byte at a time so that nothing beyond the blank line is taken: the server may
        // send its first frame right behind the answer, and wsReceiveMessage must find it whole.
        std::uint8_t byte = 0;
        readSocketWithTimeout(state, &byte, 1, timeoutMs);
        answer.push_back(static_cast<char>(byte));
        // Bounds the memory used for a peer that never sends the blank line.
        if (answer.size() > 8192) fail(Kind::protocol, "WebSocket handshake response is too large");
        if (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    if (!upgradeAccepted(answer, key)) fail(Kind::protocol, "Storage did not accept WebSocket upgrade: " + answer);
    state.connected = true;
}

// Sends `data` as one unfragmented frame, connecting first if needed.
void wsSendFrame(StorageClientState& state, std::uint8_t opcode, ByteView data) {
    ensureStorageConnection(state);
    const std::uint64_t length = data.size();
    Bytes frame;
    // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(14 + data.size());
    // The high bit marks the final frame of a message.
    frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    // The high bit of the length byte announces the mask, so 5 bytes give 0x85. From 126 bytes on,
    // 0xFE and a 16-bit length follow; from 65536 on, 0xFF and a 64-bit length.
    if (length < 126) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else if (length <= 65535) {
        frame.push_back(0xFE);
        appendUint16Be(frame, static_cast<std::uint16_t>(length));
    } else {
        frame.push_back(0xFF);
        appendUint64Be(frame, length);
    }
    // RFC 6455 requires client frames to be masked with a fresh, unpredictable key.
    std::uint8_t mask[4];
    randomBytes(mask, sizeof(mask), "RAND_bytes failed for WebSocket mask");
    frame.insert(frame.end(), mask, mask + 4);
    for (std::size_t i = 0; i < data.size(); ++i) frame.push_back(static_cast<std::uint8_t>(data[i] ^ mask[i % 4]));
    writeSocketAll(state, frame);
}

// Returns the next complete text message, joining its fragments, answering pings and dropping
// binary messages on the way. timeoutMs applies to each part read from the socket, not to the call
// as a whole.
std::string wsReceiveMessage(StorageClientState& state, std::int64_t timeoutMs) {
    ensureStorageConnection(state);
    std::uint8_t messageOpcode = 0;
    bool inProgress = false;
    Bytes message;
    while (true) {
        // Bytes of the current frame taken off the socket: once there are any, a failure leaves the
        // stream in the middle of a frame and the connection cannot be used again.
        std::uint64_t consumed = 0;
        auto readPart = [&](std::uint8_t* buffer, std::uint64_t count) {
            std::uint64_t filled = 0;
            try {
                readSocketWithTimeout(state, buffer, count, timeoutMs, &filled);
            } catch (const KelvoError& error) {
                // A timeout before the first byte of a frame keeps the connection, so the caller
                // can simply wait again. Any other failure closes it.
                if (error.kind() != Kind::timeout || consumed + filled > 0) closeStorageConnection(state);
                throw;
            }
            consumed += filled;
        };
        // The parameter is generic so that the exception is thrown with its own type; the callers
        // pass both std::length_error and KelvoError. Closing is needed because the rest of the
        // refused frame stays unread.
        auto refuse = [&](const auto& error) {
            closeStorageConnection(state);
            throw error;
        };

        std::uint8_t header[2];
        readPart(header, 2);
        const bool fin = (header[0] & 0x80) != 0;
        const std::uint8_t opcode = header[0] & 0x0F;
        const bool masked = (header[1] & 0x80) != 0;
        // Values up to 125 are the length itself. 126 and 127 announce 2 or 8 further bytes: 126
        // followed by 0x01 0x00 means 256.
        std::uint64_t length = header[1] & 0x7F;
        if (length == 126) {
            std::uint8_t extended[2];
            readPart(extended, 2);
            length = readUint16Be(ByteView(extended, 2), 0);
        } else if (length == 127) {
            std::uint8_t extended[8];
            readPart(extended, 8);
            length = readUint64Be(ByteView(extended, 8), 0);
            if ((length >> 63) != 0) refuse(std::length_error("WebSocket frame length out of range"));
        }
        const bool appends = opcode == 0 && inProgress;
        // Checked before the payload is allocated. The length is compared alone first, so the sum
        // is formed only for a length within the limit.
        if (length > kMaxWebSocketMessageBytes || (appends && message.size() + length > kMaxWebSocketMessageBytes))
            refuse(KelvoError(Kind::protocol, "Storage WebSocket message is too large"));
        std::uint8_t key[4] = {0, 0, 0, 0};
        if (masked) readPart(key, 4);
        Bytes payload(length);
        readPart(payload.data(), length);
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];

        if (opcode == 8) {
            closeStorageConnection(state);
            fail(Kind::network, "Storage WebSocket closed");
        }
        if (opcode == 9) {
            // A pong must repeat the ping's payload. Pings may come between the fragments of a
            // message, so the message collected so far is left untouched.
            wsSendFrame(state, 10, payload);
            continue;
        }
        if (opcode == 10) continue;
        // A non-zero opcode here starts a new message and replaces what was collected before;
        // opcode 0 continues the current one.
        if (opcode != 0) {
            messageOpcode = opcode;
            inProgress = true;
            message = std::move(payload);
        } else if (inProgress) {
            message.insert(message.end(), payload.begin(), payload.end());
        } else {
            // A continuation with no message in progress is ignored.
            continue;
        }
        if (fin) {
            inProgress = false;
            // Only text messages are returned. Others are discarded once complete, and the wait
            // goes on.
            if (messageOpcode == 1) return std::string(message.begin(), message.end());
            message.clear();
        }
    }
}

// Fills exactly `count` bytes or throws, with one deadline for all of them. `filled`, when given,
// is updated after every successful read, so it tells the caller how much was taken even when this
// throws. It does not close the connection itself.
void readSocketWithTimeout(StorageClientState& state, std::uint8_t* buffer, std::uint64_t count,
                           std::int64_t timeoutMs, std::uint64_t* filled) {
    if (count == 0) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint64_t have = 0;
    while (have < count) {
        auto now = Clock::now();
        if (now >= deadline) fail(Kind::timeout, "Storage WebSocket read timeout");
        // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the socket
        // while some are pending could time out with data at hand.
        if (state.tls_session == nullptr || SSL_pending(state.tls_session) <= 0) {
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd readable{state.fd, POLLIN, 0};
            const int ready = poll(&readable, 1, waitMilliseconds(remaining));
            if (ready < 0) fail(Kind::network, "select failed while reading WebSocket");
            if (ready == 0) fail(Kind::timeout, "Storage WebSocket read timeout");
        }
        std::uint64_t want = std::min<std::uint64_t>(count - have, 1u << 30);
        long result;
        if (state.tls_session != nullptr) {
            result = SSL_read(state.tls_session, buffer + have, static_cast<int>(want));
            if (result <= 0 && SSL_get_error(state.tls_session, static_cast<int>(result)) == SSL_ERROR_WANT_READ) {
                // Going back to the top checks the deadline again, so such records cannot prolong
                // the wait.
                continue;  // a record without application data
            }
        } else {
            result = ::recv(state.fd, buffer + have, want, 0);
        }
        if (result <= 0) {
            ERR_clear_error();
            fail(Kind::network, "Storage WebSocket closed while reading");
        }
        have += static_cast<std::uint64_t>(result);
        if (filled != nullptr) *filled = have;
    }
}

void writeSocketAll(StorageClientState& state, ByteView data) {
    if (data.empty()) return;
    sendBuffer(state, data.data(), data.size());
}

// Can be called in any state and repeatedly, since each handle is reset once released. The
// descriptor is closed last because SSL_shutdown still writes its closing alert through it.
void closeStorageConnection(StorageClientState& state) noexcept {
    if (state.tls_session != nullptr) {
        // SSL_shutdown must not be called while a handshake is unfinished, as after a failed
        // SSL_connect.
        if (state.connected || SSL_is_init_finished(state.tls_session)) {
            withoutSigpipe([&] { return SSL_shutdown(state.tls_session); });
        }
        SSL_free(state.tls_session);
        state.tls_session = nullptr;
        // Clears errors left by the shutdown from the thread's OpenSSL queue, where a later
        // SSL_get_error could misread them.
        ERR_clear_error();
    }
    if (state.tls_context != nullptr) {
        SSL_CTX_free(state.tls_context);
        state.tls_context = nullptr;
    }
    if (state.fd != -1) {
        ::close(state.fd);
        state.fd = -1;
    }
    state.connected = false;
}

}  // namespace kelvo
