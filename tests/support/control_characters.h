#pragma once
// The control characters that no chat reply or card may carry as they are, written out apart from
// the agent's code: the C0 controls but tab, line feed and carriage return, DEL, the C1 controls
// U+0080-U+009F and the bidirectional embedding, override and isolate controls U+202A-U+202E and
// U+2066-U+2069. Tool output made of them, and a finder for any left in a text.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_test {

// Each of those characters as its UTF-8 bytes, in code point order.
std::vector<std::string> chatControlCharacters();

// Printable text that must come through unchanged (escaped where HTML asks): Cyrillic, emoji, an
// emoji sequence joined with ZWJ, ZWNJ between letters, a tab, and "&<>".
extern const char* const kPrintableTool;
// kPrintableTool as it reads in a Telegram HTML text ("&amp;&lt;&gt;").
extern const char* const kPrintableToolEscaped;

// Lines of tool output that hold every character of chatControlCharacters around kPrintableTool,
// ANSI colour sequences and a bell among them.
std::string toolOutputWithControlCharacters();

// The code points of the (valid UTF-8) text that are one of those characters, in text order.
std::vector<std::uint32_t> chatControlCharactersIn(const std::string& text);

}  // namespace kelvo_test
