/*
 * Pins down the SDK's text and byte conversions with fixed inputs and answers: trimming, character
 * classes, big-endian integers, hex and both base64 alphabets, plus the error type they throw. Bad
 * input sits in tables of lambdas or strings, which expectKelvoError runs to check error kind and
 * message. The message texts are therefore part of the contract, and rewording one breaks these
 * tests. The tests share no state.
 */
#include "sdk/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "expect_kelvo_error.h"

namespace kelvo {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }


TEST(KelvoErrorTest, KindNamesAndMessage) {
    // Codes past the named kinds, tried at the largest 32-bit value, give "unknown" instead of
    // failing.
    const std::vector<std::pair<std::uint32_t, std::string>> names = {
        {0, "invalid_argument"}, {1, "validation"}, {2, "network"}, {3, "timeout"}, {4, "protocol"},
        {5, "crypto"}, {6, "unsupported"}, {7, "server"}, {8, "unknown"},
        {std::numeric_limits<std::uint32_t>::max(), "unknown"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(kindName(code), name) << code;
    EXPECT_STREQ(kindName(KelvoError::Kind::server), "server");

    try {
        throw KelvoError(KelvoError::Kind::protocol, "bad answer");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "bad answer");
        EXPECT_EQ(dynamic_cast<const KelvoError&>(error).kind(), KelvoError::Kind::protocol);
    }
}

TEST(CodecTest, TrimAndCharacterClasses) {
    // Space, tab, CR and LF are trimmed; vertical tab, form feed and NUL stay. The NUL case passes
    // a length because the plain string constructor would stop at the first byte.
    EXPECT_EQ(trimText("\vab "), "\vab");
    EXPECT_EQ(trimText("    "), "");
    EXPECT_EQ(trimText(" \t\r\nab c\n"), "ab c");
    EXPECT_EQ(trimText("\fab\f"), "\fab\f");
    EXPECT_EQ(trimText(std::string("\0a", 2)), std::string("\0a", 2));

    EXPECT_TRUE(isBase62Text("Az09"));
    EXPECT_FALSE(isBase62Text(""));
    EXPECT_FALSE(isBase62Text("a-b"));
    EXPECT_FALSE(isBase62Char(0xC3));
    EXPECT_TRUE(isHexText("09afAF"));
    EXPECT_FALSE(isHexText("0g"));
    EXPECT_FALSE(isHexText(""));

    struct Case { const char* text; bool ok; };
    // A length that leaves 1 after division by 4 is refused, as with 1 or 5 characters: a lone
    // character holds 6 bits, less than a byte.
    const Case cases[] = {
        {"AAAA", true}, {"AA", true}, {"AAA", true}, {"A", false}, {"AAAAA", false}, {"", false},
        {"AA==", false}, {"ab-_", true}, {"ab+/", false}, {"a b c", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isBase64UrlText(c.text), c.ok) << c.text;
}

TEST(CodecTest, BigEndianIntegers) {
    Bytes out;
    appendUint32Be(out, 0x01020304);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
    appendUint16Be(out, 0xA0B0);
    appendUint64Be(out, 0x1122334455667788ULL);
    EXPECT_EQ(out.size(), 14u);
    EXPECT_EQ(readUint16Be(out, 4), 0xA0B0);
    EXPECT_EQ(readUint32Be(out, 0), 0x01020304u);
    EXPECT_EQ(readUint64Be(out, 6), 0x1122334455667788ULL);

    const Bytes three{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(readUint16Be(three, 1), 0xBBCC);
    struct Case { std::function<void()> call; const char* message; };
    // The two huge offsets test the bounds check for overflow. With a 64-bit size_t, max - 3 + 8
    // wraps to 4, which is below 14, and max + 4 wraps to 3, exactly the size of three; a plain
    // comparison of offset + width with the size would let both through.
    const Case cases[] = {
        {[&] { readUint16Be(three, 2); }, "not enough bytes for uint16_be"},
        {[&] { readUint16Be(three, 3); }, "not enough bytes for uint16_be"},
        {[&] { readUint32Be(three, 0); }, "not enough bytes for uint32_be"},
        {[&] { readUint64Be(out, 7); }, "not enough bytes for uint64_be"},
        {[&] { readUint64Be(out, std::numeric_limits<std::size_t>::max() - 3); }, "not enough bytes for uint64_be"},
        {[&] { readUint32Be(three, std::numeric_limits<std::size_t>::max()); }, "not enough bytes for uint32_be"},
    };
    for (const Case& c : cases) expectKelvoError(c.call, KelvoError::Kind::validation, c.message);
}

TEST(CodecTest, Hex) {
    EXPECT_EQ(encodeHex(Bytes{0xAB, 0x01}), "ab01");
    EXPECT_EQ(encodeHex(Bytes{}), "");
    EXPECT_EQ(parseHexText("  ABcd\n"), "abcd");
    EXPECT_EQ(decodeHex(" 0aFf "), (Bytes{0x0A, 0xFF}));

    struct Case { std::function<void()> call; const char* message; };
    // An odd length gets its own message when the characters are valid. encodeHex gives an empty
    // string for no bytes but decodeHex refuses one, so empty data does not survive the round
    // trip.
    const Case cases[] = {
        {[] { decodeHex("abc"); }, "hex length must be even"},
        {[] { decodeHex(""); }, "expected hex string"},
        {[] { decodeHex(" \t "); }, "expected hex string"},
        {[] { decodeHex("0x12"); }, "expected hex string"},
        {[] { parseHexText("ab cd"); }, "expected hex string"},
    };
    for (const Case& c : cases) expectKelvoError(c.call, KelvoError::Kind::validation, c.message);
}

TEST(CodecTest, Base64EncodingKnownAnswers) {
    // RFC 4648 section 10.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encodeBase64(bytesOf(plain)), encoded);
        EXPECT_EQ(decodeBase64(encoded), bytesOf(plain));
        // Stripping the padding is enough to get the URL form here because no vector contains + or
        // /.
        std::string unpadded = encoded;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(encodeBase64Url(bytesOf(plain)), unpadded);
        EXPECT_EQ(decodeBase64Url(unpadded), bytesOf(plain));
    }
    const Bytes high{0xFB, 0xFF, 0xBF};
    // The bits 111110 111111 111110 111111 are the values 62, 63, 62, 63, the two places where the
    // alphabets differ.
    EXPECT_EQ(encodeBase64(high), "+/+/");
    EXPECT_EQ(encodeBase64Url(high), "-_-_");
    EXPECT_EQ(encodeBase64(Bytes{0x7F}), "fw==");
    EXPECT_EQ(encodeBase64Url(Bytes{0x7F}), "fw");
    EXPECT_EQ(encodeBase64Text(high, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,", true), ".,.,");
}

TEST(CodecTest, Base64DecodingRules) {
    EXPECT_EQ(decodeBase64Url(""), Bytes{});
    EXPECT_EQ(decodeBase64Url(" \r\n\t"), Bytes{});
    EXPECT_EQ(decodeBase64(""), Bytes{});
    // The 10 characters become 8 once CR and LF are dropped, so blanks are removed before the
    // length is checked.
    EXPECT_EQ(decodeBase64("Zm9v\r\nYmFy"), bytesOf("foobar"));
    EXPECT_EQ(decodeBase64Url("Zm 9v\nYg"), bytesOf("foob"));
    EXPECT_EQ(decodeBase64("===="), (Bytes{0x00}));
    // Z is 25 and the pad after it counts as 0, so the byte is 25 * 4 = 100, or 0x64; the g is
    // dropped.
    EXPECT_EQ(decodeBase64("Z==g"), (Bytes{0x64}));  // two pads anywhere in a group give one byte

    struct Case { std::function<void()> call; const char* message; };
    // The inputs for the character error have a valid length, such as 8 bytes for the non-ASCII
    // one, so the length check cannot answer first.
    const Case cases[] = {
        {[] { decodeBase64Url("A"); }, "invalid base64url length"},
        {[] { decodeBase64Url("AAAAA"); }, "invalid base64url length"},
        {[] { decodeBase64Url("Zg=="); }, "base64url padding is not allowed"},
        {[] { decodeBase64Url("Z=g"); }, "base64url padding is not allowed"},
        {[] { decodeBase64Url("ab+c"); }, "invalid base64 character"},
        {[] { decodeBase64Url("ab/c"); }, "invalid base64 character"},
        {[] { decodeBase64("Zm9vYm"); }, "invalid base64 length"},
        {[] { decodeBase64("ab-c"); }, "invalid base64 character"},
        {[] { decodeBase64("ab\vc"); }, "invalid base64 character"},
        {[] { decodeBase64("Zm9v\xC3\xA9xx"); }, "invalid base64 character"},
    };
    for (const Case& c : cases) expectKelvoError(c.call, KelvoError::Kind::validation, c.message);
}

TEST(CodecTest, Base64UrlValue) {
    const Base64Url value = makeBase64Url("  abcd \n");
    EXPECT_EQ(value.value(), "abcd");
    EXPECT_EQ(value.view(), "abcd");
    EXPECT_EQ(makeBase64Url("ab_-cd").value(), "ab_-cd");
    // Stricter than decodeBase64Url, which takes empty text and drops blanks inside it; here
    // blanks are tolerated at the ends alone.
    for (const char* bad : {"abcde", "", "   ", "abc=", "ab+c", "ab cd"})
        expectKelvoError([&] { makeBase64Url(bad); }, KelvoError::Kind::validation,
                         "base64url value must be unpadded and use URL-safe alphabet", bad);
}

}  // namespace
}  // namespace kelvo
