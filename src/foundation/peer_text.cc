#include "foundation/peer_text.h"

#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

std::string replaceControlCharacters(const std::string& text) {
    constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // 0xC2 is only ever a lead byte: followed by 0x80-0x9F it encodes a C1 character.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F || c1) {
            out += kReplacement;
            if (c1) ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string peerText(const std::string& text) {
    // Only the head is kept: the repair need not run over a body of megabytes.
    std::string head = replaceControlCharacters(validUtf8(text.substr(0, kPeerTextLimitBytes + 4)));
    head.resize(utf8CutLength(head, kPeerTextLimitBytes));
    return head;
}

}  // namespace kelvo_monitoring
