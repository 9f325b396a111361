/*
 * Generates test text around one predicate that decides which code points count as forbidden
 * controls. The generator encodes each of them as UTF-8 and the finder decodes a text back to code
 * points, both asking that same predicate, so they agree on the set.
 */
#include "support/control_characters.h"

namespace kelvo_test {

namespace {

bool isChatControl(std::uint32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Stops at three bytes, enough for the callers' code points below 0x2070. U+202A becomes E2 80 AA.
std::string utf8Of(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace

const char* const kPrintableTool = "Привет\t🐳 👨\u200D👩\u200D👧 a\u200Cb &<> ёж";
const char* const kPrintableToolEscaped = "Привет\t🐳 👨\u200D👩\u200D👧 a\u200Cb &amp;&lt;&gt; ёж";

std::vector<std::string> chatControlCharacters() {
    std::vector<std::string> out;
    // The bound lies just past the last range, which ends at U+2069. Code point 0 yields a string
    // of one NUL byte, not an empty one.
    for (std::uint32_t cp = 0; cp < 0x2070; ++cp) {
        if (isChatControl(cp)) out.push_back(utf8Of(cp));
    }
    return out;
}

std::string toolOutputWithControlCharacters() {
    std::string out = "\x1b[31mred\x1b[0m \x1b]0;title\x07 ring\x07\r\n";
    for (const std::string& control : chatControlCharacters()) {
        out += "x" + control + "y " + kPrintableTool + " " + control + "end\n";
    }
    return out;
}

std::vector<std::uint32_t> chatControlCharactersIn(const std::string& text) {
    std::vector<std::uint32_t> found;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > text.size()) length = text.size() - at;
        // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. C2 85 thus decodes to 0x85.
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (isChatControl(cp)) found.push_back(cp);
        at += length;
    }
    return found;
}

}  // namespace kelvo_test
