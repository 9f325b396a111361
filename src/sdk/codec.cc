/*
 * Converts bytes to and from hex, base64 and base64url text, and packs integers in big-endian
 * order. The two base64 forms share one encoder and one decoder, which take the alphabet and the
 * padding rule as choices. Hex is checked completely before a digit is converted, while base64
 * characters are checked as they are decoded. No state is kept between calls.
 */
#include "sdk/codec.h"

#include <array>
#include <utility>

#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A fixed set that does not depend on the locale; vertical tab and form feed are not in it.
bool isTrimmedBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void fail(const char* message) { throw KelvoError(KelvoError::Kind::validation, message); }

// True when `width` bytes lie between `offset` and the end, computed without wrap-around.
bool fits(ByteView data, std::size_t offset, std::size_t width) {
    // The first test guards the subtraction: offset 5 in 4 bytes would otherwise wrap to a huge
    // remainder.
    return offset <= data.size() && data.size() - offset >= width;
}

// Does no bounds check, so callers must ask fits first. The bytes 01 02 give 1 * 256 + 2 = 258.
std::uint64_t readBe(ByteView data, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[offset + i];
    return value;
}

void appendBe(Bytes& out, std::uint64_t value, int width) {
    // shift must stay signed, because the loop ends when it drops to -8. For 258 in two bytes,
    // shift 8 gives 01 and shift 0 gives 02.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Expects a hex digit and gives a meaningless number for anything else; decodeHex makes sure of
// this through parseHexText.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

// Text made only of blanks ends with begin equal to end and gives the empty string.
std::string trimText(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmedBlank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isTrimmedBlank(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

bool isBase62Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBase62Text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isBase62Char(static_cast<unsigned char>(c))) return false;
    return true;
}

bool isHexText(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isHexChar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool isBase64UrlText(std::string_view text) {
    // One leftover character carries 6 bits, too few for a byte, so such a length cannot come from
    // an encoder.
    if (text.empty() || text.size() % 4 == 1) return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (!isBase62Char(b) && b != '-' && b != '_') return false;  // "=" included
    }
    return true;
}

void appendUint16Be(Bytes& out, std::uint16_t value) { appendBe(out, value, 2); }
void appendUint32Be(Bytes& out, std::uint32_t value) { appendBe(out, value, 4); }
void appendUint64Be(Bytes& out, std::uint64_t value) { appendBe(out, value, 8); }

std::uint16_t readUint16Be(ByteView data, std::size_t offset) {
    if (!fits(data, offset, 2)) fail("not enough bytes for uint16_be");
    return static_cast<std::uint16_t>(readBe(data, offset, 2));
}

std::uint32_t readUint32Be(ByteView data, std::size_t offset) {
    if (!fits(data, offset, 4)) fail("not enough bytes for uint32_be");
    return static_cast<std::uint32_t>(readBe(data, offset, 4));
}

std::uint64_t readUint64Be(ByteView data, std::size_t offset) {
    if (!fits(data, offset, 8)) fail("not enough bytes for uint64_be");
    return readBe(data, offset, 8);
}

std::string encodeHex(ByteView data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // The high half goes first: 0xAF becomes "af".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// Blanks inside the text are refused, since only the ends are trimmed. An odd number of digits
// passes here; decodeHex is the one that refuses it.
std::string parseHexText(std::string_view text) {
    std::string trimmed = trimText(text);
    if (!isHexText(trimmed)) fail("expected hex string");
    for (char& c : trimmed)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return trimmed;
}

Bytes decodeHex(std::string_view text) {
    const std::string hex = parseHexText(text);
    // Must come before the loop, which takes two digits at a time.
    if (hex.size() % 2 != 0) fail("hex length must be even");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>((hexValue(hex[i]) << 4) | hexValue(hex[i + 1])));
    return out;
}

std::string encodeBase64Text(ByteView data, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 characters: exact with padding, slightly
    // more than needed without.
    out.reserve(4 * ((data.size() + 2) / 3));
    std::size_t i = 0;
    // Three bytes form 24 bits, which are cut into four 6-bit digits: "Man" becomes "TWFu". Adding
    // to i, not subtracting from the size, keeps the test right for inputs shorter than 3 bytes.
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One leftover byte fills two digits, the second completed with zero bits: "M" gives "TQ", or
    // "TQ==" when padded. Two leftover bytes fill three digits: "Ma" gives "TWE" or "TWE=".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

std::string encodeBase64(ByteView data) { return encodeBase64Text(data, kStandardAlphabet, true); }

std::string encodeBase64Url(ByteView data) { return encodeBase64Text(data, kUrlAlphabet, false); }

Bytes decodeBase64Text(std::string_view text, bool url) {
    std::array<int, 256> reverse;
    // -1 marks every byte outside the alphabet. The table covers all 256 values, so any input byte
    // can index it.
    reverse.fill(-1);
    const std::string_view alphabet = url ? kUrlAlphabet : kStandardAlphabet;
    for (std::size_t i = 0; i < alphabet.size(); ++i) reverse[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

    // Blanks go first so that line-wrapped text decodes and the length rules below see only real
    // characters.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!isTrimmedBlank(static_cast<unsigned char>(c))) clean.push_back(c);

    // Padding in the input is refused and then added here, so that both forms reach the loop in
    // whole groups of four: "TQ" becomes "TQ==".
    if (url) {
        if (clean.empty()) return {};
        if (clean.find('=') != std::string::npos) fail("base64url padding is not allowed");
        const std::size_t rest = clean.size() % 4;
        if (rest == 1) fail("invalid base64url length");
        if (rest == 2) clean.append("==");
        if (rest == 3) clean.append("=");
    } else {
        if (clean.size() % 4 != 0) fail("invalid base64 length");
        if (clean.empty()) return {};
    }

    Bytes out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        std::uint32_t v = 0;
        int pads = 0;
        // A pad adds six zero bits, and the number of pads decides how many bytes are kept. "TQ=="
        // gives v = 0x4D0000 with two pads, so only 0x4D is written.
        for (std::size_t j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(clean[i + j]);
            int digit = 0;
            if (c == '=') {
                ++pads;
            } else {
                digit = reverse[c];
                if (digit < 0) fail("invalid base64 character");
            }
            v = (v << 6) | static_cast<std::uint32_t>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pads == 0) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes decodeBase64(std::string_view text) { return decodeBase64Text(text, false); }

Bytes decodeBase64Url(std::string_view text) { return decodeBase64Text(text, true); }

// The constructor is private, so this is how a Base64Url gets its text. Empty text is refused; a
// caller without a signature uses the default-constructed value. The text is checked for length
// and alphabet but not decoded.
Base64Url makeBase64Url(const std::string& text) {
    std::string trimmed = trimText(text);
    if (!isBase64UrlText(trimmed)) fail("base64url value must be unpadded and use URL-safe alphabet");
    return Base64Url(std::move(trimmed));
}

}  // namespace kelvo
