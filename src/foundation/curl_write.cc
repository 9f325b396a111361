/*
 * Collects received bytes in an object the caller owns, reached through the untyped `target`
 * pointer that libcurl passes along.
 */
#include "foundation/curl_write.h"

namespace kelvo_monitoring {

std::size_t curlAppendToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t curlAppendCapped(char* data, std::size_t size, std::size_t count, void* target) {
    auto* reply = static_cast<CappedText*>(target);
    const std::size_t bytes = size * count;
    // The first test keeps limit - bytes from wrapping below zero. With limit 10, 8 bytes held and
    // 3 arriving, 8 > 7 refuses the whole chunk.
    if (bytes > reply->limit || reply->text.size() > reply->limit - bytes) {
        reply->too_large = true;
        return 0;
    }
    reply->text.append(data, bytes);
    return bytes;
}

}  // namespace kelvo_monitoring
