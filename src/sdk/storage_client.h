#pragma once
// The SDK's handle on one storage node: JSON and binary messages over its WebSocket, waits for
// matching replies, and the block and batch operations. Connects lazily, on the first send or
// receive. Move-only; a moved-from client may only be destroyed or assigned to.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/batch_io.h"
#include "sdk/block_io.h"
#include "sdk/codec.h"
#include "sdk/identifiers.h"
#include "sdk/kelvo_config.h"
#include "sdk/websocket_transport.h"

namespace kelvo {

class StorageClient {
public:
    explicit StorageClient(KelvoConfig config);
    ~StorageClient();
    StorageClient(StorageClient&& other) noexcept;
    StorageClient& operator=(StorageClient&& other) noexcept;
    StorageClient(const StorageClient&) = delete;
    StorageClient& operator=(const StorageClient&) = delete;

    // Endpoint refresh through selectEndpoints (discovery on only; at most once per interval unless forced).
    void refreshEndpoints(bool force);
    // Closes the connection; the next send or receive connects again.
    void close();
    bool connected() const;
    const KelvoConfig& config() const;

    // One text frame of the compact JSON text (a JSON library error for text that is not UTF-8).
    void sendJson(const nlohmann::json& message);
    // One binary frame.
    void sendBinary(ByteView data);
    // The next JSON document whose "action" equals `action` (any when empty) and that belongs to `id`
    // ("batch_id" equal to it, or without "batch_id" a "request_id" beginning with it) when given.
    // Other documents are dropped. Kind timeout when none comes in time.
    nlohmann::json waitForAction(std::string_view action, std::int64_t timeoutMs, std::string_view id = {});
    // Sends `message` and returns the first reply other than "pong" / "heartbeat_ack"; an error reply
    // ("status" "error" or "ok" false) is a KelvoError of kind protocol "Storage error: <reply>".
    nlohmann::json request(const nlohmann::json& message, std::int64_t timeoutMs);

    BlockReadResult readBlock(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                              const nlohmann::json& billing);
    BlockWriteResult writeBlock(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                const nlohmann::json& billing, ByteView data);
    ReadBatchResult readBatch(const ReadBatchRequest& request);
    WriteBatchResult writeBatch(const WriteBatchRequest& request);

private:
    StorageClientState& state();
    std::unique_ptr<StorageClientState> state_;
};

// Whole milliseconds left until `deadline` (monotonic clock), but 1 when fewer than 2 are left.
std::int64_t remainingWaitMs(std::chrono::steady_clock::time_point deadline);

// `prefix` + 16 lower-case hex digits from the cryptographic generator.
std::string randomRequestId(const std::string& prefix);
// "action=<action or *>", then " batch_id=<id>" when the id is not empty.
std::string describeStorageAction(std::string_view action, std::string_view id = {});

}  // namespace kelvo
