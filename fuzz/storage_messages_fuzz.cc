// The entry-signature container read from a storage node's binary message at any offset.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "sdk/storage_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t offset = data[0] % 8;
    const kelvo::Bytes buffer(data + 1, data + size);
    try {
        const kelvo::EntrySignatureContainer container = kelvo::decodeEntrySignature(buffer, offset);
        if (container.next_offset > buffer.size()) __builtin_trap();
        // a container read back must encode to the same bytes
        const kelvo::Bytes again = kelvo::encodeEntrySignature(container.kind, container.signature);
        if (again.size() != container.next_offset - offset) __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
