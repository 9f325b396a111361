#pragma once
// Binary messages of the storage protocol (KVLA, KVLR, KVLW) and the entry-signature container.
// Every failure is a KelvoError of kind validation; nothing partial is returned.
#include <cstdint>
#include <string_view>

#include "sdk/codec.h"

namespace kelvo {

struct EntrySignatureContainer {
    std::uint8_t kind = 0;
    Bytes signature;
    std::uint64_t next_offset = 0;  // just after the container in the buffer read
};

// Appends the length byte and the field; fails with `name` + " length must fit uint8" for 0 or >255 bytes.
void appendShortField(Bytes& out, ByteView field, std::string_view name);

// "KVLA", block id, u64 value, u32 data length, data.
Bytes blockBinaryMessage(std::string_view blockId, std::uint64_t value, ByteView data);
// "KVLR", batch id, record id, two u32 values, u32 data length, data.
Bytes readBatchBinaryMessage(std::string_view batchId, std::string_view recordId, std::uint32_t first,
                             std::uint32_t second, ByteView data);
// "KVLW", batch id, item id, u64 chunk offset, u32 chunk length, chunk: one chunk of a batch write.
Bytes writeBatchChunkMessage(std::string_view batchId, std::string_view itemId, std::uint64_t offset, ByteView chunk);
// Data of 4 GiB or more does not fit the 32-bit length of these messages: "data length must fit uint32"
// (KVLA, KVLR) or "chunk length must fit uint32" (KVLW).

// Kind byte, u16 length, signature; fails with "entry signature length must fit uint16" for 0 or >65535 bytes.
Bytes encodeEntrySignature(std::uint8_t kind, ByteView signature);
EntrySignatureContainer decodeEntrySignature(ByteView buffer, std::uint64_t offset);

}  // namespace kelvo
