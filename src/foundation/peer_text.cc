#include "foundation/peer_text.h"

#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

std::string peerText(const std::string& text) {
    // Only the head is kept: the repair need not run over a body of megabytes.
    std::string head = replaceControlCharacters(validUtf8(text.substr(0, kPeerTextLimitBytes + 4)));
    head.resize(utf8CutLength(head, kPeerTextLimitBytes));
    return head;
}

}  // namespace kelvo_monitoring
