#pragma once
// The SDK's one HTTP client: a GET with a JSON answer, used by endpoint discovery.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo {

// Initialises libcurl once per process.
void initCurlOnce();

// GET `url` (connect and whole-transfer limit `timeoutMs`), following redirects; a redirect from an
// https request may only go to https. Throws KelvoError network for a transfer failure, KelvoError
// server "HTTP <code>: <body>" outside 200..299, and the JSON library's parse error for a body that is
// not JSON. An empty body is the empty object.
nlohmann::json httpGetJson(const std::string& url, std::int64_t timeoutMs);

}  // namespace kelvo
