/*
 * Builds the JSON for reading or writing one block, passes it to the client's request call and
 * turns the reply into a typed result. The authentication members, the payload decoder and the
 * number reader are also used by the batch operations. Replies are read leniently: a missing block
 * id falls back to the requested one, and the payload may use either base64 form.
 */
#include "sdk/block_io.h"

#include <limits>

#include "sdk/kelvo_error.h"
#include "sdk/storage_client.h"

namespace kelvo {
namespace {

// "signature" and "billing" are set even when empty or null, so reads and writes share the same
// basic members; only those added by buildBlockAuth depend on the signature.
nlohmann::json blockRequest(const char* action, const BlockId& blockId, const NonceId& nonceId,
                            const Base64Url& signature, const nlohmann::json& billing) {
    nlohmann::json request = {
        {"action", action},
        {"protocol", "v3"},
        {"crypto_profile", "kvl-pq-v1"},
        {"block_id", blockId.value()},
        {"block_file", blockId.value()},
        {"nonce_id", nonceId.value()},
        {"signature", signature.value()},
        {"billing", billing},
    };
    return request;
}

}  // namespace

// Works on a whole request as well as on one entry of a write batch, and leaves the object
// untouched when there is no signature.
void buildBlockAuth(nlohmann::json& request, const Base64Url& signature) {
    if (signature.value().empty()) return;
    request["auth_kind"] = "block_sig";
    request["auth"] = {{"kind", "block_sig"}};
    request["signature_algorithm"] = "ML-DSA-65";
}

nlohmann::json buildReadRequest(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                const nlohmann::json& billing) {
    nlohmann::json request = blockRequest("read", blockId, nonceId, signature, billing);
    buildBlockAuth(request, signature);
    return request;
}

nlohmann::json buildWriteRequest(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                 ByteView data, const nlohmann::json& billing) {
    nlohmann::json request = blockRequest("write", blockId, nonceId, signature, billing);
    // The data travels inside the message, where every 3 bytes take 4 characters.
    request["data_b64"] = encodeBase64(data);
    buildBlockAuth(request, signature);
    return request;
}

Bytes decodeBlockPayload(const nlohmann::json& reply) {
    // Read before "data_b64" is looked at, so a "data" member has to be a string even when it is
    // not used.
    const std::string fallback = reply.value("data", std::string());
    const std::string text = reply.value("data_b64", fallback);
    // A missing payload and an empty one both give an empty block, not an error.
    if (text.empty()) return {};
    // Text with "-" or "_", or without its padding, fails the first decoder and gets a second try:
    // "QUI" has a length of 3, so only the base64url decoder accepts it, giving the bytes 0x41
    // 0x42. If that fails too, its error reaches the caller.
    try {
        return decodeBase64(text);
    } catch (const KelvoError&) {
        return decodeBase64Url(text);
    }
}

BlockId replyBlockId(const nlohmann::json& reply, const BlockId& requested) {
    const std::string file = reply.value("block_file", requested.value());
    return parseBlockId(reply.value("block_id", file));
}

std::uint64_t jsonUnsigned(const nlohmann::json& value) {
    if (value.is_number_float()) {
        // Converting a double the target cannot hold is undefined, so the range is checked first.
        const double number = value.get<double>();
        // The bound is 2^64, the first double that no longer fits; 1e20 therefore gives the
        // maximum.
        if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        if (number >= 0) return static_cast<std::uint64_t>(number);
        // Goes through the signed type because converting a negative double straight to unsigned
        // is undefined; -1.5 becomes -1 and then 18446744073709551615.
        if (number > -9223372036854775808.0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
        // Reached by -2^63 and anything lower; 2^63 is the bit pattern of the lowest signed value.
        return std::uint64_t{1} << 63;
    }
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    // The library itself would turn a boolean into a number: refuse it with its own type error.
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

BlockReadResult StorageClient::readBlock(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                         const nlohmann::json& billing) {
    const nlohmann::json reply = request(buildReadRequest(blockId, nonceId, signature, billing), config().storage_timeout_ms);
    BlockId answered = replyBlockId(reply, blockId);
    Bytes data = decodeBlockPayload(reply);
    // Taken before data is moved: the initializers below run left to right, so asking for the size
    // there would come too late.
    const std::uint64_t size = data.size();
    return BlockReadResult{std::move(answered), std::move(data), size, reply.dump()};
}

BlockWriteResult StorageClient::writeBlock(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                           const nlohmann::json& billing, ByteView data) {
    const nlohmann::json reply =
        request(buildWriteRequest(blockId, nonceId, signature, data, billing), config().storage_timeout_ms);
    BlockId answered = replyBlockId(reply, blockId);
    // The count in the reply wins over the size sent.
    const std::uint64_t bytes = reply.contains("bytes") ? jsonUnsigned(reply.at("bytes")) : data.size();
    return BlockWriteResult{std::move(answered), bytes, reply.dump()};
}

}  // namespace kelvo
