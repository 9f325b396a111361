// The storage WebSocket receiver fed with any bytes from the peer's side of a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "sdk/websocket_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // the peer's bytes, then the end of the stream
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    kelvo::StorageClientState state;
    state.fd = fds[0];
    state.connected = true;
    for (int i = 0; i < 4 && state.connected; ++i) {
        try {
            (void)kelvo::wsReceiveMessage(state, 20);
        } catch (const std::exception&) {
            break;
        }
    }
    kelvo::closeStorageConnection(state);
    ::close(fds[1]);
    return 0;
}
