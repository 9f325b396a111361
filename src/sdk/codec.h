#pragma once
// Text trimming, character classes, big-endian integers and the hex / base64 / base64url codecs.
// Every failure is a KelvoError of kind validation; a failing decoder returns nothing partial.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Removes leading and trailing space, tab, line feed and carriage return (nothing else).
std::string trimText(std::string_view text);

bool isBase62Char(unsigned char c);
bool isHexChar(unsigned char c);
bool isBase62Text(std::string_view text);  // false for the empty text
bool isHexText(std::string_view text);     // false for the empty text
// Non-empty, no "=", length % 4 != 1, only A-Z a-z 0-9 - _.
bool isBase64UrlText(std::string_view text);

void appendUint16Be(Bytes& out, std::uint16_t value);
void appendUint32Be(Bytes& out, std::uint32_t value);
void appendUint64Be(Bytes& out, std::uint64_t value);
// Big-endian value at `offset`; throws when fewer than 2/4/8 bytes remain there.
std::uint16_t readUint16Be(ByteView data, std::size_t offset);
std::uint32_t readUint32Be(ByteView data, std::size_t offset);
std::uint64_t readUint64Be(ByteView data, std::size_t offset);

std::string encodeHex(ByteView data);           // lower case
std::string parseHexText(std::string_view text);  // trimmed, checked, lower-cased
Bytes decodeHex(std::string_view text);

// Base64 with the given 64-character alphabet, "=" padded when `pad`.
std::string encodeBase64Text(ByteView data, std::string_view alphabet, bool pad);
std::string encodeBase64(ByteView data);     // standard alphabet, padded
std::string encodeBase64Url(ByteView data);  // URL-safe alphabet, unpadded
// Drops blanks anywhere, then decodes; `url` chooses the URL-safe alphabet and unpadded rules.
Bytes decodeBase64Text(std::string_view text, bool url);
Bytes decodeBase64(std::string_view text);
Bytes decodeBase64Url(std::string_view text);

// Trimmed, unpadded, URL-safe base64 text (signatures travel in this form).
class Base64Url {
public:
    Base64Url() = default;  // the empty value: no signature
    const std::string& value() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }

private:
    explicit Base64Url(std::string text) : text_(std::move(text)) {}
    friend Base64Url makeBase64Url(const std::string& text);
    std::string text_;
};

// Trims and checks with isBase64UrlText.
Base64Url makeBase64Url(const std::string& text);

}  // namespace kelvo
