#pragma once
// Small values shared by the storage client tests.
#include <string>
#include <utility>

#include "sdk/codec.h"
#include "sdk/kelvo_config.h"

namespace kelvo {

// A client configuration for one node, discovery off.
inline KelvoConfig nodeConfig(const std::string& url, std::int64_t timeoutMs = 3000) {
    KelvoConfig config;
    config.storage_ws_url = url;
    config.discovery_enabled = false;
    config.storage_timeout_ms = timeoutMs;
    return config;
}

// The "no signature" value.
inline Base64Url emptySignature() { return Base64Url(); }

}  // namespace kelvo
