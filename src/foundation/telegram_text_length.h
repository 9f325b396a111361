#pragma once
// How long Telegram counts a message text written in its HTML parse mode, and the most one
// message may hold: what every cut of a text bound for Telegram measures against.
#include <cstddef>
#include <string_view>

namespace kelvo_monitoring {

// Most characters of one Telegram message text, counted as telegramTextLength counts them.
inline constexpr std::size_t kTelegramTextLimit = 4096;

// The length Telegram gives an HTML message text: UTF-16 code units of the text its HTML stands
// for. A tag ("<" to the next ">") counts nothing; &lt; &gt; &amp; &quot; and a numeric entity
// count the character they stand for; every other byte sequence counts as written (two units for
// a character above U+FFFF, a lone "<" or an unknown entity as its characters). For valid UTF-8.
std::size_t telegramTextLength(std::string_view html);

}  // namespace kelvo_monitoring
