#pragma once
// UTF-8 safety for texts that come from outside (tool output, files, peers) on their way into a
// reply or a stored JSON document: repair of invalid byte sequences and cuts that never split a
// character.
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

// The text with every byte that does not belong to a well-formed UTF-8 sequence (stray
// continuation bytes, truncated sequences, overlong forms, surrogates, values above U+10FFFF)
// replaced by U+FFFD; valid text is returned unchanged.
std::string validUtf8(const std::string& text);

// The largest length not above `limit` (and not above the text's size) at which the text can be
// cut without splitting a UTF-8 character: the cut moves back over at most three continuation
// bytes.
std::size_t utf8CutLength(const std::string& text, std::size_t limit);

}  // namespace kelvo_monitoring
