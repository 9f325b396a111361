/*
 * Builds the storage protocol's binary messages and packs and unpacks entry signatures. Each
 * message is a four-byte tag, one or two short ids with a length byte, fixed-width big-endian
 * numbers, then the data behind its 32-bit length. Sizes are checked before they are narrowed, so
 * a length field cannot disagree with the bytes that follow it. The functions keep no state and
 * return buffers of their own.
 */
#include "sdk/storage_messages.h"

#include <limits>
#include <string>

#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

[[noreturn]] void invalid(const std::string& message) { throw KelvoError(KelvoError::Kind::validation, message); }

// The result is a view, valid only as long as the text it was made from.
ByteView textBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::uint32_t lengthField(ByteView data, const char* message) {
    // 4294967295 bytes is the largest size accepted; one byte more would wrap to 0 in the cast.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) invalid(message);
    return static_cast<std::uint32_t>(data.size());
}

}  // namespace

void appendShortField(Bytes& out, ByteView field, std::string_view name) {
    // Checked before anything is appended, so a refused field leaves `out` unchanged.
    if (field.empty() || field.size() > 255) invalid(std::string(name) + " length must fit uint8");
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

Bytes blockBinaryMessage(std::string_view blockId, std::uint64_t value, ByteView data) {
    // The length is checked first, so oversized data is refused before a buffer is reserved for
    // it.
    const std::uint32_t length = lengthField(data, "data length must fit uint32");
    Bytes out{'K', 'V', 'L', 'A'};
    // 17 is the tag (4), the id's length byte (1), the value (8) and the data length (4). A 2-byte
    // id with 3 bytes of data makes 22 bytes.
    out.reserve(17 + blockId.size() + data.size());
    appendShortField(out, textBytes(blockId), "block_id");
    appendUint64Be(out, value);
    appendUint32Be(out, length);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes readBatchBinaryMessage(std::string_view batchId, std::string_view recordId, std::uint32_t first,
                             std::uint32_t second, ByteView data) {
    const std::uint32_t length = lengthField(data, "data length must fit uint32");
    Bytes out{'K', 'V', 'L', 'R'};
    // 18 is the tag (4), two id length bytes (2) and three 32-bit numbers (12).
    out.reserve(18 + batchId.size() + recordId.size() + data.size());
    appendShortField(out, textBytes(batchId), "batch_id");
    appendShortField(out, textBytes(recordId), "record_id");
    appendUint32Be(out, first);
    appendUint32Be(out, second);
    appendUint32Be(out, length);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes writeBatchChunkMessage(std::string_view batchId, std::string_view itemId, std::uint64_t offset, ByteView chunk) {
    const std::uint32_t length = lengthField(chunk, "chunk length must fit uint32");
    Bytes out{'K', 'V', 'L', 'W'};
    // 18 again: the tag (4), two id length bytes (2), the 64-bit offset (8) and the chunk length
    // (4).
    out.reserve(18 + batchId.size() + itemId.size() + chunk.size());
    appendShortField(out, textBytes(batchId), "batch_id");
    appendShortField(out, textBytes(itemId), "item_id");
    appendUint64Be(out, offset);
    appendUint32Be(out, length);
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

Bytes encodeEntrySignature(std::uint8_t kind, ByteView signature) {
    if (signature.empty() || signature.size() > 65535) invalid("entry signature length must fit uint16");
    Bytes out;
    out.reserve(3 + signature.size());
    out.push_back(kind);
    // A 300-byte signature is written with the length bytes 0x01 0x2C, which decodeEntrySignature
    // reads back as 1 * 256 + 44.
    appendUint16Be(out, static_cast<std::uint16_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// Reads one container starting at `offset`. Passing next_offset back in reads the container after
// it. A length of 0 is accepted here, although encodeEntrySignature refuses to write one.
EntrySignatureContainer decodeEntrySignature(ByteView buffer, std::uint64_t offset) {
    // Compared as "what remains after offset", so no sum can wrap around.
    if (offset > buffer.size() || buffer.size() - offset < 3) invalid("not enough bytes for entry signature container");
    EntrySignatureContainer container;
    container.kind = buffer[offset];
    const std::uint64_t length = static_cast<std::uint64_t>(buffer[offset + 1]) * 256 + buffer[offset + 2];
    // The check above guarantees at least 3 bytes after `offset`, so this subtraction cannot go
    // below zero. With 10 bytes left, a signature may have at most 7.
    if (buffer.size() - offset - 3 < length) invalid("entry signature container exceeds buffer");
    const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(offset + 3);
    container.signature.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    container.next_offset = offset + 3 + length;
    return container;
}

}  // namespace kelvo
