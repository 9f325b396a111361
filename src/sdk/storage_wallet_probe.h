#pragma once
// One storage node's wallet id, asked over its storage WebSocket and timed; used by endpoint selection.
#include <cstdint>
#include <string>

#include "sdk/kelvo_config.h"

namespace kelvo {

struct StorageWalletProbe {
    std::string ws_url;     // normalised storage WebSocket URL as probed
    std::string wallet_id;  // announced by the node, else the one passed in
    std::int64_t latency_ms = 0;
    bool reachable = false;
};

// Never throws for a node that is down, slow, foreign or misbehaving: it is reported unreachable.
StorageWalletProbe queryNodeWalletId(const KelvoConfig& config, const std::string& nodeUrl,
                                     const std::string& announcedWalletId);

}  // namespace kelvo
