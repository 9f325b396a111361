// Batch read and batch write: messages, chunked binary uploads and the completion report.
#include "sdk/batch_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expect_kelvo_error.h"
#include "sdk/storage_client.h"
#include "storage_test_support.h"
#include "support/websocket_stand_in.h"

namespace kelvo {
namespace {

using kelvo_test::WebSocketStandIn;
using kelvo_test::WsFrame;
using kelvo_test::WsPeer;
using Kind = KelvoError::Kind;
using nlohmann::json;

const std::string kBlockA = "00000000000000aa";
const std::string kBlockB = "00000000000000bb";

// A generated id is a three-character prefix such as "rb_" plus 16 lower-case hex digits, 19 in
// all. The size is tested first, which keeps substr(3) within range.
bool isBatchId(const std::string& id, const std::string& prefix) {
    return id.size() == 19 && id.rfind(prefix, 0) == 0 &&
           id.substr(3).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The nonce comes from the block's last two digits, so block 00000000000000aa gets "n-aa". An
// empty signature text stands for an unsigned item, and an empty item id is passed on for the code
// under test to fill in.
WriteBatchItem item(const std::string& block, Bytes data, const std::string& itemId = "",
                    const std::string& signature = "", json billing = json()) {
    return WriteBatchItem{parseBlockId(block), parseNonceId("n-" + block.substr(14)),
                          signature.empty() ? emptySignature() : makeBase64Url(signature), std::move(data), itemId,
                          std::move(billing)};
}

// With i * 7 alone the bytes would repeat every 256 positions, and chunks starting at multiples of
// 65536 would look the same. The i / 251 term breaks that up: byte 0 is 0, while byte 65536 is 261
// modulo 256, which is 5.
Bytes pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return data;
}

TEST(BatchMessages, ReadBatchRequestNamesEveryBlock) {
    // Block A is listed twice on purpose. The request ids are the batch id plus the position, so
    // the two entries stay apart as rb_given_0 and rb_given_2.
    const ReadBatchRequest given{{parseBlockId(kBlockA), parseBlockId(kBlockB), parseBlockId(kBlockA)},
                                 parseNonceId("nonce"), "rb_given"};
    // nlohmann's default json type keeps object keys sorted, so comparing the dumped text does not
    // depend on the order in which members were set.
    EXPECT_EQ(buildReadBatchRequest(given).dump(),
              R"({"action":"read_batch","batch_id":"rb_given","crypto_profile":"kvl-pq-v1","nonce_id":"nonce",)"
              R"("protocol":"v3","requests":[)"
              R"({"block_file":"00000000000000aa","block_id":"00000000000000aa","request_id":"rb_given_0"},)"
              R"({"block_file":"00000000000000bb","block_id":"00000000000000bb","request_id":"rb_given_1"},)"
              R"({"block_file":"00000000000000aa","block_id":"00000000000000aa","request_id":"rb_given_2"}]})");

    // An empty batch id asks the builder to make one, and the request ids have to be built from
    // that same new id.
    const ReadBatchRequest fresh{{parseBlockId(kBlockB)}, parseNonceId("nonce"), ""};
    const json message = buildReadBatchRequest(fresh);
    const std::string id = message.at("batch_id");
    EXPECT_TRUE(isBatchId(id, "rb_")) << id;
    EXPECT_EQ(message.at("requests").at(0).at("request_id"), id + "_0");

    // An empty list must still appear as [], not as null or a missing member.
    const ReadBatchRequest none{{}, parseNonceId("nonce"), "b"};
    EXPECT_EQ(buildReadBatchRequest(none).at("requests"), json::array());
}

TEST(BatchMessages, WriteBatchRequestListsSizesOrData) {
    // The first item has a signature, billing and an id of its own. The second has none of these:
    // its auth and billing members are left out, its signature is an empty string and its block id
    // serves as request id.
    const WriteBatchRequest request{{item(kBlockA, Bytes{'h', 'i'}, "first", "c2ln", json{{"plan", 1}}),
                                     item(kBlockB, {}, "")}};
    // With true the message announces sizes ("bytes":2 for "hi") and the contents follow as binary
    // chunks.
    EXPECT_EQ(buildWriteBatchRequest("wb_x", request, true).dump(),
              R"({"action":"write_batch","batch_id":"wb_x","crypto_profile":"kvl-pq-v1","protocol":"v3","requests":[)"
              R"({"auth":{"kind":"block_sig"},"auth_kind":"block_sig","billing":{"plan":1},)"
              R"("block_file":"00000000000000aa","block_id":"00000000000000aa","bytes":2,"nonce_id":"n-aa",)"
              R"("request_id":"first","signature":"c2ln","signature_algorithm":"ML-DSA-65"},)"
              R"({"block_file":"00000000000000bb","block_id":"00000000000000bb","bytes":0,"nonce_id":"n-bb",)"
              R"("request_id":"00000000000000bb","signature":""}],"transfer":"binary_chunks"})");
    // With false the contents travel inside the message as base64, "hi" becoming "aGk=", and the
    // size member is dropped.
    const json inline64 = buildWriteBatchRequest("wb_x", request, false);
    EXPECT_EQ(inline64.at("transfer"), "json_b64");
    EXPECT_EQ(inline64.at("requests").at(0).at("data_b64"), "aGk=");
    EXPECT_FALSE(inline64.at("requests").at(0).contains("bytes"));
}

TEST(BatchReport, TextsOfFailedItems) {
    // Members that are present are joined as name=value: a null error gives an empty value, text
    // details are quoted and object details are dumped as JSON. An entry with none of the known
    // members, or one that is no object, is dumped whole. Long texts are cut at 800 characters
    // before the dots: "error=" takes 6, which leaves 794 of the 900 letters.
    struct Case {
        json entry;
        std::string text;
    } cases[] = {
        {{{"item_id", 7}, {"error", nullptr}}, "item_id=7 error="},
        {{{"block_id", "b"}, {"error_details", "why"}, {"item_id", "A"}}, R"(item_id=A block_id=b details="why")"},
        {{{"error_details", {{"retryable", true}}}}, R"(details={"retryable":true})"},
        {{{"other", 1}}, R"({"other":1})"},
        {json::array({1}), "[1]"},
        {{{"error", std::string(900, 'e')}}, "error=" + std::string(794, 'e') + "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(formatBatchItemError(c.entry), c.text) << c.entry.dump();
    // A string comes back without quotes and null as empty text; other values come back as their
    // JSON.
    EXPECT_EQ(jsonTextOrDump("text"), "text");
    EXPECT_EQ(jsonTextOrDump(nullptr), "");
    EXPECT_EQ(jsonTextOrDump(7), "7");
    EXPECT_EQ(jsonTextOrDump(json{{"a", 1}}), R"({"a":1})");
}

TEST(BatchReport, CountsRetryHintAndFirstError) {
    // Where a results list exists, it overrides the counts: the 9 and 9 of the third case become 1
    // and 1. Its second entry counts as failed although "ok" is true, because "success" is looked
    // at first. Entries with neither member, as in the last two cases, also count as failed.
    struct Case {
        std::string label;
        json complete;
        std::uint64_t ok, errors;
        // With a results list, the hint holds if the failed entries all carry retryable true in
        // their details; one failure without details turns it off. Without a list, it is the
        // completion's own "retryable" member.
        bool retryable;
        // The text of the first failed entry. With errors counted but no results list to look in,
        // the whole completion message is used instead.
        std::string firstError;
        std::vector<std::string> failed;
    } cases[] = {
        {"no counts", {{"errors", 0}}, 3, 0, false, "", {}},
        {"counts without results", {{"ok", 1}, {"errors", 2}, {"retryable", true}}, 1, 2, true,
         R"({"errors":2,"ok":1,"retryable":true})", {}},
        {"results decide",
         {{"ok", 9}, {"errors", 9},
          {"results", {{{"ok", true}}, {{"success", false}, {"ok", true}, {"item_id", "A"}, {"error", "E"}}}}},
         1, 1, false, "item_id=A error=E", {"A"}},
        {"all failures retryable",
         {{"results",
           {{{"item_id", "A"}, {"error_details", {{"retryable", true}}}},
            {{"item_id", 2}, {"error_details", {{"retryable", true}}}}}}},
         0, 2, true, R"(item_id=A details={"retryable":true})", {"A", "2"}},
        {"one failure without details",
         {{"results", {{{"item_id", "A"}, {"error_details", {{"retryable", true}}}}, {{"item_id", "B"}}}}}, 0, 2, false,
         R"(item_id=A details={"retryable":true})", {"A", "B"}},
    };
    for (const Case& c : cases) {
        // The 3 is the number of items sent. It becomes the ok count when the completion has no
        // "ok" member, as in the first case.
        const WriteBatchResult result = writeBatchReport("wb_1", c.complete, 3);
        EXPECT_EQ(result.batch_id, "wb_1") << c.label;
        EXPECT_EQ(result.ok_count, c.ok) << c.label;
        EXPECT_EQ(result.error_count, c.errors) << c.label;
        EXPECT_EQ(result.retryable, c.retryable) << c.label;
        EXPECT_EQ(result.first_error, c.firstError) << c.label;
        EXPECT_EQ(result.failed_item_ids, c.failed) << c.label;
        EXPECT_EQ(result.response_json, c.complete.dump()) << c.label;
    }
    // A boolean is not taken as the number 1; the JSON library's type error passes through to the
    // caller.
    try {
        writeBatchReport("wb_1", json{{"ok", true}}, 1);
        ADD_FAILURE() << "no error";
    } catch (const json::type_error& error) {
        // Searches for a part of the text, since the library puts its own prefix in front of the
        // message.
        EXPECT_NE(std::string(error.what()).find("type must be number, but is boolean"), std::string::npos);
    }
}

TEST(BatchRead, CollectsTheItemsOfItsBatch) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        // The client makes the batch id itself here, so the node has to take it from the request
        // before it can answer.
        const json request = json::parse(peer.readText().value_or("null"));
        const std::string id = request.at("batch_id");
        // With a "block_id" the "block_file" is not read at all, whatever it holds.
        peer.sendText(json{{"action", "read_batch_item"}, {"batch_id", id}, {"block_id", kBlockA}, {"block_file", 5},
                           {"data_b64", "aGk="}}.dump());
        // An item of another batch on the same connection must not end up in the result, although
        // its block was asked for.
        peer.sendText(json{{"action", "read_batch_item"}, {"batch_id", "rb_other"}, {"block_id", kBlockA}}.dump());
        // Carries no batch id and is matched through its request id, which begins with the batch
        // id. The block comes from "block_file", and the URL-safe "-_8" decodes to the bytes FB
        // FF.
        peer.sendText(json{{"action", "read_batch_item"}, {"request_id", id + "_1"}, {"block_file", kBlockB},
                           {"data", "-_8"}}.dump());
        // An action that is neither an item nor the completion is passed over without ending the
        // wait.
        peer.sendText(json{{"action", "progress"}, {"batch_id", id}}.dump());
        peer.sendText(json{{"action", "read_batch_complete"}, {"batch_id", id}, {"n", 2}}.dump());
        peer.waitForEnd();
    });
    StorageClient client(nodeConfig(node.url()));
    const ReadBatchResult result =
        client.readBatch(ReadBatchRequest{{parseBlockId(kBlockA), parseBlockId(kBlockB)}, parseNonceId("n"), ""});
    EXPECT_TRUE(isBatchId(result.batch_id, "rb_")) << result.batch_id;
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].block_id.value(), kBlockA);
    EXPECT_EQ(result.items[0].data, (Bytes{'h', 'i'}));
    EXPECT_EQ(result.items[0].bytes, 2u);
    EXPECT_EQ(result.items[1].block_id.value(), kBlockB);
    EXPECT_EQ(result.items[1].data, (Bytes{0xFB, 0xFF}));
    // The completion is kept as JSON text, with the keys in sorted order.
    EXPECT_EQ(result.response_json, json({{"action", "read_batch_complete"}, {"batch_id", result.batch_id}, {"n", 2}}).dump());
}

TEST(BatchRead, NoBlocksStillAskAndWaitForTheCompletion) {
    json asked;
    WebSocketStandIn node([&](WsPeer& peer) {
        peer.acceptUpgrade();
        asked = json::parse(peer.readText().value_or("null"));
        // Puts a gap between request and completion, so the call has to wait for the answer even
        // though it expects no items.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.sendText(R"({"action":"read_batch_complete","batch_id":"rb_none"})");
        peer.waitForEnd();
    });
    StorageClient client(nodeConfig(node.url()));
    const ReadBatchResult result = client.readBatch(ReadBatchRequest{{}, parseNonceId("n"), "rb_none"});
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.batch_id, "rb_none");
    EXPECT_EQ(result.response_json, R"({"action":"read_batch_complete","batch_id":"rb_none"})");
    client.close();
    // The handler writes asked without a lock, so the client is closed and the handler has to
    // finish before the value is read.
    ASSERT_TRUE(node.waitIdle());
    EXPECT_EQ(asked.at("requests"), json::array());
}

TEST(BatchRead, FailsOnAnItemWithoutBlockAndOnSilence) {
    WebSocketStandIn node([](WsPeer& peer) {
        peer.acceptUpgrade();
        // Reads one request and sends one item, then stays silent. The two calls below depend on
        // this order of events.
        peer.readText();
        peer.sendText(R"({"action":"read_batch_item","batch_id":"rb_fixed","data":""})");
        peer.waitForEnd();
    });
    StorageClient client(nodeConfig(node.url(), 300));
    const ReadBatchRequest request{{parseBlockId(kBlockA)}, parseNonceId("n"), "rb_fixed"};
    expectKelvoError([&] { client.readBatch(request); }, Kind::validation, "expected hex string");
    // The failed first call leaves the connection open. The second request therefore reaches the
    // same handler, which no longer answers, and the call runs into the timeout.
    expectKelvoError([&] { client.readBatch(request); }, Kind::timeout,
                     "Storage waitForAction timeout action=* batch_id=rb_fixed: Storage WebSocket read timeout");
}

// A node that takes a write batch: answers "write_batch" with `ready`, takes chunks until
// "write_batch_finish" and answers with `complete` (both given the batch id).
struct WriteBatchNode {
    using Answer = std::function<json(const std::string& batchId)>;
    // The handler outlives the constructor's parameters, so it holds its own copies of both
    // answers.
    WriteBatchNode(Answer ready, Answer complete)
        : node([this, ready, complete](WsPeer& peer) {
              peer.acceptUpgrade();
              const json announced = json::parse(peer.readText().value_or("null"));
              const std::string id = announced.at("batch_id");
              {
                  std::lock_guard<std::mutex> lock(mutex);
                  writeBatch = announced;
              }
              peer.sendText(ready(id).dump());
              while (std::optional<WsFrame> frame = peer.readFrame()) {
                  if (frame->opcode != 1) continue;
                  // The lock ends with this pass of the loop, before the completion goes out. A
                  // client that has seen the completion can therefore rely on finish being set.
                  std::lock_guard<std::mutex> lock(mutex);
                  finish = json::parse(frame->text());
                  break;
              }
              peer.sendText(complete(id).dump());
              peer.waitForEnd();
          }) {}

    // The chunk messages received, in order (all are in once the batch call has returned).
    std::vector<Bytes> chunks() {
        std::vector<Bytes> out;
        // Opcode 2 marks binary frames, which leaves out the text messages around the chunks.
        for (const WsFrame& frame : node.frames())
            if (frame.opcode == 2) out.emplace_back(frame.payload.begin(), frame.payload.end());
        return out;
    }

    std::mutex mutex;
    json writeBatch, finish;
    WebSocketStandIn node;
};

// A null chunk size leaves the member out, as from a node that does not announce one.
json okReady(const std::string& id, json chunkSize = json()) {
    json ready = {{"action", "write_batch_ready"}, {"batch_id", id}, {"status", "ok"}};
    if (!chunkSize.is_null()) ready["chunk_size"] = chunkSize;
    return ready;
}

// Carries no counts, so the report falls back to the number of items sent.
json okComplete(const std::string& id) { return {{"action", "write_batch_complete"}, {"batch_id", id}, {"status", "ok"}}; }

struct Chunk {
    std::string batchId, itemId;
    std::uint64_t offset;
    Bytes data;
};

// Takes a chunk message apart, checking its layout.
Chunk parseChunk(const Bytes& message) {
    Chunk chunk;
    // The layout is the four-byte tag, the batch id and the item id with a one-byte length before
    // each, an 8-byte offset, a 4-byte data length and the data, numbers being big-endian. For a
    // 19-character batch id and the item "big", the data starts at byte 4 + 20 + 4 + 12 = 40.
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "KVLW");
    std::size_t at = 4;
    // Reads one length-prefixed text and moves at past it, so the calls must follow the order of
    // the fields. at() throws if the length byte is beyond the end.
    auto field = [&] {
        const std::size_t n = message.at(at);
        std::string text(message.begin() + static_cast<std::ptrdiff_t>(at + 1),
                         message.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
        at += 1 + n;
        return text;
    };
    chunk.batchId = field();
    chunk.itemId = field();
    chunk.offset = readUint64Be(message, at);
    const std::uint32_t length = readUint32Be(message, at + 8);
    at += 12;
    // The announced length must cover exactly what is left, with nothing after it.
    EXPECT_EQ(message.size(), at + length);
    chunk.data.assign(message.begin() + static_cast<std::ptrdiff_t>(at), message.end());
    return chunk;
}

TEST(BatchWrite, StreamsEveryItemInChunks) {
    WriteBatchNode node([](const std::string& id) { return okReady(id, 65536); },
                        [](const std::string& id) {
                            json complete = okComplete(id);
                            complete["ok"] = 3;
                            return complete;
                        });
    const Bytes big = pattern(150000);
    const Bytes exact = pattern(65536);
    // 150000 bytes split into two full chunks and one of 18928. The empty item sends no chunk, and
    // the item of exactly 65536 bytes sends one, with no empty chunk after it. The last two items
    // name the same block and have no id, so their block id stands in.
    const WriteBatchRequest request{{item(kBlockA, big, "big"), item(kBlockB, {}), item(kBlockB, exact)}};
    StorageClient client(nodeConfig(node.node.url()));
    const WriteBatchResult result = client.writeBatch(request);
    EXPECT_TRUE(isBatchId(result.batch_id, "wb_")) << result.batch_id;
    EXPECT_EQ(result.ok_count, 3u);
    EXPECT_EQ(result.error_count, 0u);
    EXPECT_FALSE(result.retryable);

    const std::vector<Bytes> messages = node.chunks();
    struct Expected {
        std::string itemId;
        std::uint64_t offset, length;
        const Bytes* source;
    } expected[] = {{"big", 0, 65536, &big},
                    {"big", 65536, 65536, &big},
                    {"big", 131072, 18928, &big},
                    {kBlockB, 0, 65536, &exact}};
    // Stops the test on a different count, because the loop below indexes expected by message
    // number.
    ASSERT_EQ(messages.size(), std::size(expected));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Chunk chunk = parseChunk(messages[i]);
        EXPECT_EQ(chunk.batchId, result.batch_id);
        EXPECT_EQ(chunk.itemId, expected[i].itemId);
        EXPECT_EQ(chunk.offset, expected[i].offset);
        // Compares with the slice of the source at the expected offset, so a chunk with the right
        // header but the wrong bytes fails.
        const auto begin = expected[i].source->begin() + static_cast<std::ptrdiff_t>(expected[i].offset);
        EXPECT_EQ(chunk.data, Bytes(begin, begin + static_cast<std::ptrdiff_t>(expected[i].length))) << i;
    }
    std::lock_guard<std::mutex> lock(node.mutex);
    // Rebuilds the announcement with the id the client chose; the true argument means that sizes
    // were announced, not data.
    EXPECT_EQ(node.writeBatch, buildWriteBatchRequest(result.batch_id, request, true));
    EXPECT_EQ(node.finish, json({{"action", "write_batch_finish"}, {"batch_id", result.batch_id},
                                 {"crypto_profile", "kvl-pq-v1"}, {"protocol", "v3"}}));
}

TEST(BatchWrite, ChunkSizeComesFromTheNodeOrTheConfiguration) {
    // The node's chunk size goes before the configured one. A size of 0 from either side is raised
    // to 1, so three bytes travel at offsets 0, 1 and 2. A fraction is cut off: 4.7 becomes 4, and
    // nine bytes start chunks at 0, 4 and 8.
    struct Case {
        std::string label;
        json chunkSize;            // null: not announced
        std::uint64_t configured;  // write_batch_chunk_size
        std::size_t dataSize;
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {"node says 0", 0, 65536, 3, {0, 1, 2}},
        {"configuration says 0", json(), 0, 2, {0, 1}},
        {"configuration says 4", json(), 4, 10, {0, 4, 8}},
        {"node says 4.7", 4.7, 65536, 9, {0, 4, 8}},
    };
    for (const Case& c : cases) {
        WriteBatchNode node([&](const std::string& id) { return okReady(id, c.chunkSize); }, okComplete);
        KelvoConfig config = nodeConfig(node.node.url());
        config.write_batch_chunk_size = c.configured;
        StorageClient client(std::move(config));
        client.writeBatch(WriteBatchRequest{{item(kBlockA, pattern(c.dataSize))}});
        std::vector<std::uint64_t> offsets;
        for (const Bytes& message : node.chunks()) offsets.push_back(parseChunk(message).offset);
        EXPECT_EQ(offsets, c.offsets) << c.label;
    }
}

TEST(BatchWrite, RefusedOrFailedBatches) {
    // A ready message without a status is accepted, but a status that is present must be the text
    // "ok": "error" and the number 1 are both refused. The completion's status is checked as well,
    // with a different message head.
    struct Case {
        std::string label;
        WriteBatchNode::Answer ready, complete;
        std::string messageHead;  // followed by the node's message
        bool succeeds;
    } cases[] = {
        {"ready without status",
         [](const std::string& id) { return json{{"action", "write_batch_ready"}, {"batch_id", id}}; }, okComplete, "",
         true},
        {"ready with status error",
         [](const std::string& id) { return json{{"action", "write_batch_ready"}, {"batch_id", id}, {"status", "error"}}; },
         okComplete, "write_batch rejected: ", false},
        {"ready with status 1",
         [](const std::string& id) { return json{{"action", "write_batch_ready"}, {"batch_id", id}, {"status", 1}}; },
         okComplete, "write_batch rejected: ", false},
        {"completion with status failed", [](const std::string& id) { return okReady(id); },
         [](const std::string& id) {
             return json{{"action", "write_batch_complete"}, {"batch_id", id}, {"status", "failed"}};
         },
         "write_batch failed: ", false},
    };
    for (const Case& c : cases) {
        // Declared before the node, so it is still there for as long as the handler may write to
        // it.
        std::string sent;
        WriteBatchNode node(
            [&](const std::string& id) {
                json answer = c.ready(id);
                // Keeps the answer that the error is expected to quote. After a refusal the
                // handler still goes on to build the completion once the client is gone, and that
                // must not replace the text.
                if (c.messageHead == "write_batch rejected: ") sent = answer.dump();
                return answer;
            },
            [&](const std::string& id) {
                json answer = c.complete(id);
                if (c.messageHead == "write_batch failed: ") sent = answer.dump();
                return answer;
            });
        StorageClient client(nodeConfig(node.node.url(), 500));
        const WriteBatchRequest request{{item(kBlockA, pattern(3))}};
        if (c.succeeds) {
            // The completion has no counts, so the single item sent is counted as written.
            EXPECT_EQ(client.writeBatch(request).ok_count, 1u) << c.label;
            continue;
        }
        try {
            client.writeBatch(request);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const KelvoError& error) {
            EXPECT_EQ(error.kind(), Kind::protocol) << c.label;
            EXPECT_EQ(error.what(), c.messageHead + sent) << c.label;
        }
    }
}

TEST(BatchWrite, NoItemsSendNothing) {
    // Nothing is expected to listen at this address. The call can succeed because an empty batch
    // returns before any connection is made, which the last check confirms.
    StorageClient client(nodeConfig("ws://127.0.0.1:1/ws/"));
    const WriteBatchResult result = client.writeBatch(WriteBatchRequest{});
    EXPECT_EQ(result.batch_id, "");
    EXPECT_EQ(result.ok_count, 0u);
    EXPECT_EQ(result.response_json, "");
    EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace kelvo
