#include "sdk/storage_wallet_probe.h"

#include "sdk/endpoint_url.h"

namespace kelvo {

// Provisional until the storage WebSocket client is in: every node is reported unreachable.
StorageWalletProbe queryNodeWalletId(const KelvoConfig& config, const std::string& nodeUrl,
                                     const std::string& announcedWalletId) {
    (void)config;
    StorageWalletProbe probe;
    probe.ws_url = normalizeStorageWsUrl(nodeUrl);
    probe.wallet_id = announcedWalletId;
    return probe;
}

}  // namespace kelvo
