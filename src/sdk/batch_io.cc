/*
 * Turns batch reads and writes into JSON messages and drives the exchange through StorageClient. A
 * read sends one request, then gathers item messages until the completion message or a single
 * deadline ends the loop. A write announces its items, waits for the ready message, sends the data
 * in binary chunks, sends a finish message and waits for completion, in that order. The batch id
 * ties the messages of one exchange together, and the item id ties each chunk to its announced
 * entry.
 */
#include "sdk/batch_io.h"

#include <chrono>

#include "sdk/kelvo_error.h"
#include "sdk/storage_client.h"
#include "sdk/storage_messages.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = KelvoError::Kind;

// Counts the text before the dots are added: 800 bytes pass unchanged, while 801 bytes become 803.
constexpr std::size_t kMaxErrorTextBytes = 800;

std::string cutErrorText(std::string text) {
    if (text.size() > kMaxErrorTextBytes) {
        text.resize(kMaxErrorTextBytes);
        text += "...";
    }
    return text;
}

// Used both for the announced "request_id" and for the chunks, so the two must keep coming from
// here. Items that repeat a block id are told apart only if the caller gives them item ids. The
// result is a reference, so use it only while the item lives.
const std::string& effectiveItemId(const WriteBatchItem& item) {
    return item.item_id.empty() ? item.block_id.value() : item.item_id;
}

nlohmann::json batchEnvelope(const char* action, const std::string& batchId) {
    return {{"action", action}, {"batch_id", batchId}, {"crypto_profile", "kvl-pq-v1"}, {"protocol", "v3"}};
}

}  // namespace

// Each position gets its own request id, so a repeated block still has distinct entries: batch
// "rb_x" with two blocks gives "rb_x_0" and "rb_x_1".
nlohmann::json buildReadBatchRequest(const ReadBatchRequest& request) {
    // A generated id exists only in the message, which is why readBatch reads it back from there.
    const std::string batchId = request.batch_id.empty() ? randomRequestId("rb_") : request.batch_id;
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < request.block_ids.size(); ++i) {
        const std::string& block = request.block_ids[i].value();
        entries.push_back({{"block_file", block}, {"block_id", block}, {"request_id", batchId + "_" + std::to_string(i)}});
    }
    nlohmann::json message = batchEnvelope("read_batch", batchId);
    message["nonce_id"] = request.nonce_id.value();
    message["requests"] = std::move(entries);
    return message;
}

nlohmann::json buildWriteBatchRequest(const std::string& batchId, const WriteBatchRequest& request, bool binaryChunks) {
    nlohmann::json entries = nlohmann::json::array();
    for (const WriteBatchItem& item : request.items) {
        nlohmann::json entry = {
            {"request_id", effectiveItemId(item)},
            {"block_id", item.block_id.value()},
            {"block_file", item.block_id.value()},
            {"nonce_id", item.nonce_id.value()},
            {"signature", item.signature.value()},
        };
        // With binary chunks only the length is announced; writeBatch sends the bytes later under
        // the same item id.
        if (binaryChunks)
            entry["bytes"] = static_cast<std::uint64_t>(item.data.size());
        else
            entry["data_b64"] = encodeBase64(item.data);
        // A null billing is left out here, whereas the single-block requests send it as null.
        if (!item.billing.is_null()) entry["billing"] = item.billing;
        buildBlockAuth(entry, item.signature);
        entries.push_back(std::move(entry));
    }
    nlohmann::json message = batchEnvelope("write_batch", batchId);
    message["requests"] = std::move(entries);
    message["transfer"] = binaryChunks ? "binary_chunks" : "json_b64";
    return message;
}

std::string jsonTextOrDump(const nlohmann::json& value) {
    // dump() would add quotes and escapes, and failed item ids must come out as the plain id.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// Members that are absent are skipped: {"item_id":"a","error":"full"} becomes "item_id=a
// error=full". The details are dumped as JSON even when they are a string, so they keep their
// quotes.
std::string formatBatchItemError(const nlohmann::json& entry) {
    std::string text;
    if (entry.is_object()) {
        auto part = [&](const char* key, const std::string& shown) {
            if (!text.empty()) text += ' ';
            text += key;
            text += shown;
        };
        if (entry.contains("item_id")) part("item_id=", jsonTextOrDump(entry.at("item_id")));
        if (entry.contains("block_id")) part("block_id=", jsonTextOrDump(entry.at("block_id")));
        if (entry.contains("error")) part("error=", jsonTextOrDump(entry.at("error")));
        if (entry.contains("error_details")) part("details=", entry.at("error_details").dump());
    }
    // An entry with none of the known members is shown whole. The text is therefore never empty,
    // which lets writeBatchReport use an empty first_error to mean that no failure has been seen.
    if (text.empty()) text = entry.dump();
    return cutErrorText(std::move(text));
}

WriteBatchResult writeBatchReport(const std::string& batchId, const nlohmann::json& complete, std::uint64_t itemCount) {
    WriteBatchResult result;
    result.batch_id = batchId;
    result.response_json = complete.dump();
    // A message without an "ok" count is taken to mean that all items were written.
    result.ok_count = complete.contains("ok") ? jsonUnsigned(complete.at("ok")) : itemCount;
    result.error_count = complete.contains("errors") ? jsonUnsigned(complete.at("errors")) : 0;
    // Per-item entries outrank the totals, so counting restarts at zero. Two successes and one
    // failure marked retryable give ok_count 2, error_count 1 and retryable true.
    if (complete.contains("results") && complete.at("results").is_array()) {
        result.ok_count = 0;
        result.error_count = 0;
        bool allRetryable = true;
        for (const nlohmann::json& entry : complete.at("results")) {
            // "success" wins when both flags are present, and an entry with neither counts as
            // failed.
            bool ok = entry.value("ok", false);
            if (entry.contains("success")) ok = entry.at("success").get<bool>();
            if (ok) {
                ++result.ok_count;
                continue;
            }
            ++result.error_count;
            if (entry.contains("item_id")) result.failed_item_ids.push_back(jsonTextOrDump(entry.at("item_id")));
            if (result.first_error.empty()) result.first_error = formatBatchItemError(entry);
            // A failure without an "error_details" object counts as not retryable, and one such
            // entry clears the hint for the whole batch.
            const bool entryRetryable = entry.contains("error_details") && entry.at("error_details").is_object() &&
                                        entry.at("error_details").value("retryable", false);
            allRetryable = allRetryable && entryRetryable;
        }
        // allRetryable stays true when nothing failed, so the error count has to be tested as
        // well.
        result.retryable = result.error_count > 0 && allRetryable;
    } else if (result.error_count > 0) {
        // With no per-item entries, the retry flag and the error text come from the message as a
        // whole, and failed_item_ids stays empty.
        result.retryable = complete.value("retryable", false);
        result.first_error = cutErrorText(complete.dump());
    }
    return result;
}

ReadBatchResult StorageClient::readBatch(const ReadBatchRequest& request) {
    const nlohmann::json message = buildReadBatchRequest(request);
    sendJson(message);
    ReadBatchResult result;
    result.batch_id = message.at("batch_id").get<std::string>();
    // One deadline covers the whole batch: each wait gets only the time that is left, so a slow
    // stream of items cannot extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(config().storage_timeout_ms);
    while (Clock::now() < deadline) {
        // No single action is named because item and completion messages both matter; the checks
        // below sort them, and other actions are passed over.
        const nlohmann::json m = waitForAction("", remainingWaitMs(deadline), result.batch_id);
        const std::string action = m.value("action", std::string());
        if (action == "read_batch_complete") {
            result.response_json = m.dump();
            return result;
        }
        if (action != "read_batch_item") continue;
        // "block_file" is only looked at when there is no "block_id".
        BlockId block = parseBlockId(m.contains("block_id") ? m.at("block_id").get<std::string>()
                                                            : m.value("block_file", std::string()));
        Bytes data = decodeBlockPayload(m);
        // Taken before the move below, which leaves the vector without its contents.
        const std::uint64_t size = data.size();
        result.items.push_back(ReadBatchItem{std::move(block), std::move(data), size});
    }
    // Items already received are dropped with the local result; the caller gets either the
    // completed batch or this error.
    throw KelvoError(Kind::timeout, "read_batch_complete timeout");
}

WriteBatchResult StorageClient::writeBatch(const WriteBatchRequest& request) {
    // Nothing is sent for an empty batch, and the result has an empty batch id and zero counts.
    if (request.items.empty()) return WriteBatchResult{};
    const std::string batchId = randomRequestId("wb_");
    const std::int64_t timeoutMs = config().storage_timeout_ms;
    sendJson(buildWriteBatchRequest(batchId, request, true));

    // Chunks must wait for this message, since it can refuse the batch and can set the chunk size.
    // Both waits of a write are given the full timeout, unlike the shared deadline of readBatch.
    const nlohmann::json ready = waitForAction("write_batch_ready", timeoutMs, batchId);
    if (ready.contains("status") && ready.at("status") != "ok")
        throw KelvoError(Kind::protocol, "write_batch rejected: " + ready.dump());
    std::uint64_t chunkSize = ready.contains("chunk_size") ? jsonUnsigned(ready.at("chunk_size"))
                                                            : config().write_batch_chunk_size;
    // A step of zero would never move the offset forward.
    if (chunkSize == 0) chunkSize = 1;

    for (const WriteBatchItem& item : request.items) {
        const std::string& itemId = effectiveItemId(item);
        // Ten bytes with a chunk size of 4 go out at offsets 0, 4 and 8 with lengths 4, 4 and 2.
        // An item without data sends no chunk and is known only from its announced size of 0.
        for (std::uint64_t offset = 0; offset < item.data.size(); offset += chunkSize) {
            const std::uint64_t length = std::min<std::uint64_t>(chunkSize, item.data.size() - offset);
            ByteView chunk(item.data.data() + offset, static_cast<std::size_t>(length));
            sendBinary(writeBatchChunkMessage(batchId, itemId, offset, chunk));
            if (length < chunkSize) break;  // the last chunk; also keeps the offset from wrapping
        }
    }
    sendJson(batchEnvelope("write_batch_finish", batchId));

    const nlohmann::json complete = waitForAction("write_batch_complete", timeoutMs, batchId);
    // A refused batch throws, while failures of single items under an "ok" status are returned in
    // the report.
    if (complete.contains("status") && complete.at("status") != "ok")
        throw KelvoError(Kind::protocol, "write_batch failed: " + complete.dump());
    return writeBatchReport(batchId, complete, request.items.size());
}

}  // namespace kelvo
