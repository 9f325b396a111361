// Binary storage messages and the entry-signature container, byte for byte.
#include "sdk/storage_messages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "expect_kelvo_error.h"

namespace kelvo {
namespace {

using Kind = KelvoError::Kind;

// Copies the characters as they are, without a terminating zero or a length.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the fields of an expected message so that a row can be read field by field. In the braced
// lists `{0x05}` is one byte with the value 5, while `Bytes(8, 0)` is eight zero bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(StorageMessages, EncodesTheThreeLayouts) {
    const std::string batch = "wb_0123456789abcdef";
    const Bytes chunk = bytes("0123456789");
    struct Case {
        std::string label;
        // The layouts share a pattern: a four-byte tag, ids preceded by a one-byte length,
        // big-endian numbers, then a four-byte data length and the data. The 19-character batch id
        // has the length byte 0x13, and the offset 65536 becomes 00 00 00 00 00 01 00 00. The read
        // message has two four-byte numbers where the others have one of eight bytes.
        Bytes actual, expected;
    } cases[] = {
        {"chunk message", writeBatchChunkMessage(batch, "item1", 65536, chunk),
         concat({bytes("KVLW"), {0x13}, bytes(batch), {0x05}, bytes("item1"), {0, 0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0x0A},
                 chunk})},
        {"empty chunk", writeBatchChunkMessage("b", "i", 0, {}),
         concat({bytes("KVLW"), {1}, bytes("b"), {1}, bytes("i"), Bytes(8, 0), {0, 0, 0, 0}})},
        {"block message without data", blockBinaryMessage("00ff00ff00ff00ff", 0x0102030405060708ULL, {}),
         concat({bytes("KVLA"), {16}, bytes("00ff00ff00ff00ff"), {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0}})},
        {"read batch message", readBatchBinaryMessage("rb", "r-1", 7, 0xFFFFFFFFu, bytes("xy")),
         concat({bytes("KVLR"), {2}, bytes("rb"), {3}, bytes("r-1"), {0, 0, 0, 7}, {0xFF, 0xFF, 0xFF, 0xFF},
                 {0, 0, 0, 2}, bytes("xy")})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.label;
    // 4 for the tag, 1 + 19 and 1 + 5 for the ids, 8 for the offset, 4 for the length and 10 for
    // the data make 52.
    EXPECT_EQ(cases[0].actual.size(), 52u);
    // 4 + 1 + 16 + 8 + 4 make 33; a message without data still carries its length field.
    EXPECT_EQ(cases[2].actual.size(), 33u);
}

TEST(StorageMessages, RefusesFieldsThatDoNotFit) {
    // 256 is the first length that one byte cannot hold. An empty id is refused with the same
    // message, so the accepted range is 1 to 255.
    const std::string longId(256, 'i');
    struct Case {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { writeBatchChunkMessage("b", longId, 0, {}); }, "item_id length must fit uint8"},
        {[&] { writeBatchChunkMessage("", "i", 0, {}); }, "batch_id length must fit uint8"},
        {[&] { blockBinaryMessage("", 0, {}); }, "block_id length must fit uint8"},
        {[&] { readBatchBinaryMessage("b", longId, 0, 0, {}); }, "record_id length must fit uint8"},
        {[&] { Bytes out; appendShortField(out, {}, "name"); }, "name length must fit uint8"},
    };
    for (const Case& c : cases) expectKelvoError(c.call, Kind::validation, c.message, c.message);
    Bytes out;
    // The upper end of the range: one length byte and 255 characters make 256 bytes, and the
    // length byte reads 255.
    appendShortField(out, bytes(std::string(255, 'z')), "name");
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 255);
}

TEST(StorageMessages, DataOf4GiBDoesNotWrapItsLengthField) {
    // 4 GiB of address space that is never touched: the length check comes before any byte is read.
    const std::size_t size = std::size_t{1} << 32;
    // The mapping is read-only and reserves no swap, so 4 GiB of addresses can be had without that
    // much memory.
    void* area = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const ByteView huge(static_cast<const std::uint8_t*>(area), size);
    // Cut down to 32 bits, a size of 2^32 is 0, so without the check the message would announce no
    // data at all. The three writers are tried in turn, since each has a data field of its own.
    expectKelvoError([&] { writeBatchChunkMessage("b", "i", 0, huge); }, Kind::validation, "chunk length must fit uint32");
    expectKelvoError([&] { blockBinaryMessage("0011223344556677", 0, huge); }, Kind::validation,
                     "data length must fit uint32");
    expectKelvoError([&] { readBatchBinaryMessage("b", "r", 0, 0, huge); }, Kind::validation,
                     "data length must fit uint32");
    // The view does not own the area, so it may be released only after the last call that uses it.
    munmap(area, size);
}

TEST(EntrySignature, EncodesAndDecodes) {
    const Bytes signature(3309, 0xAB);
    const Bytes container = encodeEntrySignature(1, signature);
    ASSERT_EQ(container.size(), 3312u);
    // The container starts with the kind and then a big-endian 16-bit length: 3309 is 12 * 256 +
    // 237, or 0C ED.
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 3), (Bytes{0x01, 0x0C, 0xED}));

    Bytes buffer = concat({bytes("head"), container, bytes("tail")});
    // Decoding starts behind the four bytes of "head". The next offset counts from the start of
    // the buffer and not of the container, so 4 + 3312 = 3316 is where "tail" begins.
    const EntrySignatureContainer decoded = decodeEntrySignature(buffer, 4);
    EXPECT_EQ(decoded.kind, 1);
    EXPECT_EQ(decoded.signature, signature);
    EXPECT_EQ(decoded.next_offset, 4u + 3312u);

    // The decoder accepts a length of zero although the encoder refuses to write one, as the next
    // test shows. The kind is handed back as read.
    const EntrySignatureContainer empty = decodeEntrySignature(Bytes{7, 0, 0}, 0);
    EXPECT_EQ(empty.kind, 7);
    EXPECT_TRUE(empty.signature.empty());
    EXPECT_EQ(empty.next_offset, 3u);
}

TEST(EntrySignature, RefusesWhatDoesNotFit) {
    // From offset 10 only two bytes are left, fewer than the three of the header.
    const Bytes twelve(12, 0);
    // The header announces five bytes but four follow, so the header can be read and the signature
    // cannot.
    const Bytes announcesMore = {2, 0x00, 0x05, 1, 2, 3, 4};
    const Bytes announcesMax = {2, 0xFF, 0xFF};
    struct Case {
        // The offset near the top is 2^64 - 2. Adding the three header bytes wraps round to 1,
        // which is less than 12, so the bounds check must not rely on that sum.
        std::function<void()> call;
        std::string message;
        std::string label;
    } cases[] = {
        {[] { encodeEntrySignature(1, {}); }, "entry signature length must fit uint16", "empty"},
        {[] { encodeEntrySignature(1, Bytes(65536, 1)); }, "entry signature length must fit uint16", "65536 bytes"},
        {[&] { decodeEntrySignature(twelve, 10); }, "not enough bytes for entry signature container", "offset 10 of 12"},
        {[&] { decodeEntrySignature(twelve, 13); }, "not enough bytes for entry signature container", "offset past end"},
        {[&] { decodeEntrySignature(twelve, ~std::uint64_t{0} - 1); }, "not enough bytes for entry signature container",
         "offset near the top"},
        {[&] { decodeEntrySignature(announcesMore, 0); }, "entry signature container exceeds buffer", "too long"},
        {[&] { decodeEntrySignature(announcesMax, 0); }, "entry signature container exceeds buffer", "65535 announced"},
    };
    for (const Case& c : cases) expectKelvoError(c.call, Kind::validation, c.message, c.label);
    // The largest signature the length field can express is accepted: 3 + 65535 = 65538 bytes.
    EXPECT_EQ(encodeEntrySignature(9, Bytes(65535, 1)).size(), 65538u);
}

}  // namespace
}  // namespace kelvo
