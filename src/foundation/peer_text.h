#pragma once
// Text that a peer sent (an answer body, a refusal's description), made fit to become an error, a
// journal entry, a history event or a log line: valid UTF-8, one line without control characters,
// and at most 512 bytes.
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

inline constexpr std::size_t kPeerTextLimitBytes = 512;

// `text` with every control character but tab replaced by U+FFFD: the C0 bytes 0x00-0x1F (line
// feed, carriage return, NUL and ESC included), DEL 0x7F and the two-byte C1 characters
// U+0080-U+009F. Nothing else changes, so valid UTF-8 stays valid and tab stays tab.
std::string replaceControlCharacters(const std::string& text);

// validUtf8(text) with its control characters replaced (replaceControlCharacters), cut to
// kPeerTextLimitBytes on a character boundary. Mask secrets before the cut, so that no piece of
// one survives it.
std::string peerText(const std::string& text);

}  // namespace kelvo_monitoring
