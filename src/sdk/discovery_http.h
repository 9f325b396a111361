#pragma once
// The SDK's one HTTP client: a GET with a JSON answer, used by endpoint discovery.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo {

// Initialises libcurl once per process.
void initCurlOnce();

// The most of a discovery answer (registry, ping, peer and host lists) that is read.
inline constexpr std::size_t kDiscoveryReplyLimitBytes = 4 * 1024 * 1024;

// GET `url` (connect and whole-transfer limit `timeoutMs`), following redirects; a redirect from an
// https request may only go to https. Throws KelvoError network for a transfer failure, KelvoError
// server "HTTP <code>: <body>" (the body cut to 512 bytes) outside 200..299, KelvoError protocol
// "reply too large" past `replyLimitBytes` (the transfer aborted) and "reply too deeply nested"
// (kelvo_monitoring::kJsonDepthLimit), and the JSON library's parse error for a body that is not
// JSON. An empty body is the empty object.
nlohmann::json httpGetJson(const std::string& url, std::int64_t timeoutMs,
                           std::size_t replyLimitBytes = kDiscoveryReplyLimitBytes);

}  // namespace kelvo
