#pragma once
// Batch reads and writes of the storage protocol: records, message builders and report texts.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "sdk/identifiers.h"

namespace kelvo {

struct ReadBatchRequest {
    std::vector<BlockId> block_ids;
    NonceId nonce_id;
    std::string batch_id;  // empty: a fresh "rb_" id
};

struct ReadBatchItem {
    BlockId block_id;
    Bytes data;
    std::uint64_t bytes = 0;
};

struct ReadBatchResult {
    std::vector<ReadBatchItem> items;  // in arrival order
    std::string batch_id;
    std::string response_json;  // the "read_batch_complete" message, compact
};

struct WriteBatchItem {
    BlockId block_id;
    NonceId nonce_id;
    Base64Url signature;
    Bytes data;
    std::string item_id;  // empty: the block id text
    nlohmann::json billing;  // null: none
};

struct WriteBatchRequest {
    std::vector<WriteBatchItem> items;
};

struct WriteBatchResult {
    std::string batch_id;
    std::uint64_t ok_count = 0;
    std::uint64_t error_count = 0;
    std::string response_json;  // the "write_batch_complete" message, compact
    std::vector<std::string> failed_item_ids;
    bool retryable = false;
    std::string first_error;
};

// The "read_batch" message (a fresh "rb_" batch id when the request has none).
nlohmann::json buildReadBatchRequest(const ReadBatchRequest& request);
// The "write_batch" message: entries with "bytes" (binary chunks) or "data_b64".
nlohmann::json buildWriteBatchRequest(const std::string& batchId, const WriteBatchRequest& request, bool binaryChunks);
// "item_id=... block_id=... error=... details=..." of a report entry, cut to 800 bytes plus "...".
std::string formatBatchItemError(const nlohmann::json& entry);
// A string's text, null as the empty text, anything else compact JSON.
std::string jsonTextOrDump(const nlohmann::json& value);
// The counts, failed item ids, retry hint and first error of a "write_batch_complete" report.
WriteBatchResult writeBatchReport(const std::string& batchId, const nlohmann::json& complete, std::uint64_t itemCount);

}  // namespace kelvo
