#include "foundation/telegram_text_length.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(TelegramTextLength, CountsTheShownTextInUtf16Units) {
    const struct {
        std::string html;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"Привет", 6},                      // two bytes, one unit each
        {"✅", 1},                          // three bytes, one unit
        {"🐳", 2},                          // four bytes: a surrogate pair
        {"<b>bold</b>", 4},                 // tags count nothing
        {"<pre>a\nb</pre>", 3},
        {"<a href=\"https://x/?a=1&amp;b\">x</a>", 1},
        {"a &lt; b &gt; c &amp; &quot;", 13},
        {"&#65;&#x41;&#X41;", 3},
        {"&#128512;&#x1F600;", 4},          // numeric entities above U+FFFF: pairs
        {"&nbsp;", 6},                      // not an entity Telegram reads: as written
        {"&#;&#x;&#12a;", 13},
        {"a & b", 5},                       // a lone "&" as itself
        {"a < b", 5},                       // a lone "<" (no ">") as itself
        {"x&amp", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(telegramTextLength(c.html), c.units) << c.html;

    // A long text is the sum of its parts: 4096 letters of Cyrillic inside one pre block fill a
    // message exactly, one more letter does not fit.
    std::string cyrillic = "<pre>";
    for (int i = 0; i < 4096; ++i) cyrillic += "ж";
    EXPECT_EQ(telegramTextLength(cyrillic + "</pre>"), kTelegramTextLimit);
    EXPECT_EQ(telegramTextLength(cyrillic + "ж</pre>"), kTelegramTextLimit + 1);
}

}  // namespace
}  // namespace kelvo_monitoring
