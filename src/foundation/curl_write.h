#pragma once
// The libcurl write callbacks (plain functions of libcurl's signature: no libcurl header needed):
// the received bytes appended to a text, in full or up to a cap.
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

// Appends size * count bytes to the std::string at `target` and takes them all.
std::size_t curlAppendToString(char* data, std::size_t size, std::size_t count, void* target);

// A reply collected up to `limit` bytes.
struct CappedText {
    std::string text;
    std::size_t limit = 0;
    bool too_large = false;  // more than `limit` bytes arrived: the transfer was aborted
};

// Appends to the CappedText at `target` while it stays within its limit; past it, sets too_large
// and takes nothing, which makes libcurl abort the transfer (CURLE_WRITE_ERROR).
std::size_t curlAppendCapped(char* data, std::size_t size, std::size_t count, void* target);

}  // namespace kelvo_monitoring
