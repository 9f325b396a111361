#pragma once
// The checks' plain HTTP GET on libcurl: one URL into a text, with a limit on the whole transfer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/curl_write.h"  // curlAppendToString

namespace kelvo_monitoring {

// Fetches `url` (redirects followed) within `timeout` (a duration text, default 5 s; 0 s means
// no limit), appending the received body to `body` and setting `status` to the final HTTP status
// (0 when none arrived). True exactly when the transfer succeeded with a 2xx status; otherwise
// `error` is libcurl's text for the failure, "unexpected status <n>" or "curl init failed".
// Raises nothing for transfer failures.
bool httpGet(const std::string& url, const std::string& timeout, std::string& body,
             std::int64_t& status, std::string& error);

}  // namespace kelvo_monitoring
