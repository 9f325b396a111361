/*
 * Replaces malformed UTF-8 and control characters with U+FFFD, and finds where a text can be cut
 * without splitting a character. The functions share no state and leave their input unchanged.
 * Only validUtf8 checks that sequences are well formed; the other two look at byte patterns and
 * count on text that is already valid.
 */
#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts at `at`, or 0.
std::size_t sequenceLength(const std::string& text, std::size_t at) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // checks.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past a sequence cut off at the
    // end of the text.
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(at + i))) return 0;
    }
    return length;
}

}  // namespace

std::string validUtf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) break;
        at += length;
    }
    if (at == text.size()) return text;

    std::string out = text.substr(0, at);
    out.reserve(text.size() + 16);
    while (at < text.size()) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Skips one byte only, so that a good character after a broken one survives: E2 82 41
            // becomes two replacements and "A".
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string replaceControlCharacters(const std::string& text, LineBreaks lineBreaks) {
    const bool keepLineBreaks = lineBreaks == LineBreaks::Keep;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;  // bytes of the control character at i, 0 for none
        if ((lead < 0x20 && lead != '\t' && !(keepLineBreaks && (lead == '\n' || lead == '\r'))) || lead == 0x7F) {
            length = 1;
        } else if (lead == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
            length = 2;  // 0xC2 is only ever a lead byte: followed by 0x80-0x9F it is a C1 character
        } else if (lead == 0xE2 && i + 2 < text.size() &&
                   ((byte(i + 1) == 0x80 && byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE) ||
                    (byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9))) {
            length = 3;  // U+202A-U+202E, U+2066-U+2069
        }
        if (length == 0) {
            out += text[i];
        } else {
            out += kReplacement;
            // The loop's own ++i steps over the last byte of the sequence.
            i += length - 1;
        }
    }
    return out;
}

std::size_t utf8CutLength(const std::string& text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t cut = limit;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For "a" followed by E2 82 AC and a limit of 3, the cut moves from 3 to 1. Three
    // steps suffice, as a character has at most three continuation bytes.
    for (int step = 0; step < 3 && cut > 0 && isContinuation(static_cast<unsigned char>(text[cut])); ++step) {
        --cut;
    }
    return cut;
}

}  // namespace kelvo_monitoring
