#pragma once
// Text that a peer sent (an answer body, a refusal's description), made fit to become an error, a
// journal entry, a history event or a log line: valid UTF-8, one line without control characters,
// and at most 512 bytes.
#include <cstddef>
#include <string>

#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

inline constexpr std::size_t kPeerTextLimitBytes = 512;

// validUtf8(text) with its control characters and line breaks replaced (replaceControlCharacters,
// utf8_text.h), cut to kPeerTextLimitBytes on a character boundary. Mask secrets before the cut, so
// that no piece of one survives it.
std::string peerText(const std::string& text);

}  // namespace kelvo_monitoring
