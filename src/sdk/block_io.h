#pragma once
// Single-block requests of the storage protocol and the helpers the batch operations share with them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "sdk/identifiers.h"

namespace kelvo {

struct BlockReadResult {
    BlockId block_id;  // as the node answered ("block_id", else "block_file", else the requested one)
    Bytes data;
    std::uint64_t bytes = 0;    // size of data
    std::string response_json;  // the whole reply, compact
};

struct BlockWriteResult {
    BlockId block_id;
    std::uint64_t bytes = 0;  // the reply's "bytes", else the size sent
    std::string response_json;
};

// Adds "auth", "auth_kind" and "signature_algorithm" when the signature is not empty.
void buildBlockAuth(nlohmann::json& request, const Base64Url& signature);
// The "read" request; "billing" is always present (null when the caller has none).
nlohmann::json buildReadRequest(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                const nlohmann::json& billing);
// The "write" request: the read request's members with action "write" and the data as "data_b64".
nlohmann::json buildWriteRequest(const BlockId& blockId, const NonceId& nonceId, const Base64Url& signature,
                                 ByteView data, const nlohmann::json& billing);
// The block bytes of a reply: "data_b64", else "data", as padded base64 or else as base64url.
// Throws KelvoError (validation) for undecodable text and the JSON library's type errors.
Bytes decodeBlockPayload(const nlohmann::json& reply);

// The block id a reply names: "block_id", else "block_file", else `requested`; checked by parseBlockId.
BlockId replyBlockId(const nlohmann::json& reply, const BlockId& requested);
// A member read as an unsigned 64-bit number (two's complement for negatives, floats truncated, a
// float beyond the 64-bit range held at that range's end); anything but a number is the JSON
// library's type error.
std::uint64_t jsonUnsigned(const nlohmann::json& value);

}  // namespace kelvo
