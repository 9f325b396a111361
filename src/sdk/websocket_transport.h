#pragma once
// The client side of a WebSocket to one storage node, over plain TCP ("ws://") or TLS ("wss://"),
// built on POSIX sockets and OpenSSL. Every failure is a KelvoError unless stated.
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "sdk/codec.h"
#include "sdk/kelvo_config.h"

namespace kelvo {

// The connection state one StorageClient owns.
struct StorageClientState {
    KelvoConfig config;  // the client's own copy; an endpoint refresh may overwrite its storage URL
    int fd = -1;
    SSL_CTX* tls_context = nullptr;
    SSL* tls_session = nullptr;
    bool connected = false;                  // only after a completed upgrade handshake
    std::int64_t last_endpoint_refresh = 0;  // monotonic nanoseconds of the last refresh; 0 = never
};

// Largest frame payload and largest reassembled message the receiver accepts (64 MiB).
inline constexpr std::uint64_t kMaxWebSocketMessageBytes = 67108864;

// The parts of a storage WebSocket URL: "ws[s]://host[:port][/path]".
struct StorageWsTarget {
    bool tls = false;
    std::string host;
    std::string port;  // "80" / "443" when the URL has none
    std::string path;  // "/" when the URL has none; the query stays in it
};

// Throws kind invalid_argument for a URL without "://", of another scheme, or with an empty host.
StorageWsTarget parseStorageWsUrl(const std::string& url);

// base64(SHA-1(key + the protocol GUID)): the Sec-WebSocket-Accept a server must answer to `key`.
std::string webSocketAcceptFor(std::string_view key);

// With discovery on: selectEndpoints, then its storage (and relay) URL into the state's config; at most
// once per refresh interval unless `force`. Its failures pass through and leave the refresh time alone.
void refreshStorageEndpoints(StorageClientState& state, bool force);

// Connects when not connected (refreshing the endpoints first, and retrying once after a forced
// refresh when discovery is on).
void ensureStorageConnection(StorageClientState& state);

// Resolves, connects, runs TLS for wss and the upgrade handshake; the state is connected afterwards.
// The upgrade is accepted only for a "HTTP/1.1 101" status line whose Sec-WebSocket-Accept answers
// our key.
void wsConnect(StorageClientState& state);

// Sends one masked, unfragmented frame (connecting first when needed).
void wsSendFrame(StorageClientState& state, std::uint8_t opcode, ByteView data);

// The next complete text message; answers pings, drops pongs, binary messages and stray
// continuations. A close frame closes the state and fails with "Storage WebSocket closed". A time-out
// before the first byte of a frame keeps the connection; any other read failure, and a time-out
// inside a frame, closes it. A frame or message above kMaxWebSocketMessageBytes fails with kind
// protocol and closes it; a 64-bit length with the top bit set throws std::length_error.
std::string wsReceiveMessage(StorageClientState& state, std::int64_t timeoutMs);

// Fills exactly `count` bytes, each wait bounded by the deadline now + timeoutMs. `filled`, when
// given, counts the bytes stored so far (also when it throws).
void readSocketWithTimeout(StorageClientState& state, std::uint8_t* buffer, std::uint64_t count,
                           std::int64_t timeoutMs, std::uint64_t* filled = nullptr);

// Writes every byte; on failure closes the state and throws "Storage WebSocket write failed".
// Never raises SIGPIPE.
void writeSocketAll(StorageClientState& state, ByteView data);

// Sends the TLS close notification, frees the TLS objects, closes the socket; never fails.
void closeStorageConnection(StorageClientState& state) noexcept;

}  // namespace kelvo
