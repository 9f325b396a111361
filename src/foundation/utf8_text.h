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

// Which line breaks replaceControlCharacters leaves alone: a one-line text (a log line, an error)
// replaces them too, a chat message keeps its lines.
enum class LineBreaks { Replace, Keep };

// `text` with every control character replaced by U+FFFD: the C0 bytes 0x00-0x1F but tab (and, with
// LineBreaks::Keep, line feed and carriage return), DEL 0x7F, the C1 characters U+0080-U+009F, and
// the bidirectional embedding, override and isolate controls U+202A-U+202E and U+2066-U+2069, which
// would turn how the rest of a line reads. Only whole characters are replaced and nothing else
// changes, so valid UTF-8 stays valid; joiners, marks and every printable character stay.
std::string replaceControlCharacters(const std::string& text, LineBreaks lineBreaks = LineBreaks::Replace);

// The largest length not above `limit` (and not above the text's size) at which the text can be
// cut without splitting a UTF-8 character: the cut moves back over at most three continuation
// bytes.
std::size_t utf8CutLength(const std::string& text, std::size_t limit);

}  // namespace kelvo_monitoring
