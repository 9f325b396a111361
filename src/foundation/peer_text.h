#pragma once
// Text that a peer sent (an answer body, a refusal's description), made fit to become an error, a
// journal entry, a history event or a log line: valid UTF-8 and at most 512 bytes.
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

inline constexpr std::size_t kPeerTextLimitBytes = 512;

// validUtf8(text) cut to kPeerTextLimitBytes on a character boundary. Mask secrets before the cut,
// so that no piece of one survives it.
std::string peerText(const std::string& text);

}  // namespace kelvo_monitoring
