#include "foundation/utf8_text.h"

#include <gtest/gtest.h>

namespace kelvo_monitoring {
namespace {

TEST(Utf8Text, ReplacesEveryMalformedSequenceAndKeepsValidText) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"Привет ✅ 🐳", "Привет ✅ 🐳"},
        {"a\x80z", "a" + replacement + "z"},                          // stray continuation byte
        {"\xD0", replacement},                                         // first byte of "П" alone at the end
        {"\xE2\x9C", replacement + replacement},                       // cut three-byte character
        {"\xC0\xAF", replacement + replacement},                       // overlong "/"
        {"\xED\xA0\x80", replacement + replacement + replacement},     // surrogate U+D800
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"ok\xFFok", "ok" + replacement + "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(Utf8Text, ControlCharactersBecomeTheReplacementCharacterLineBreaksAsAsked) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string text;
        std::string replaced;  // LineBreaks::Replace
        std::string kept;      // LineBreaks::Keep
    } cases[] = {
        {"a\nb\r\nc\td", "a" + r + "b" + r + r + "c\td", "a\nb\r\nc\td"},
        {std::string("nul\0\x07\x1b[1m\x0b\x0c\x1f\x7f", 13), "nul" + r + r + r + "[1m" + r + r + r + r,
         "nul" + r + r + r + "[1m" + r + r + r + r},
        {"c1 \xC2\x80 \xC2\x9B \xC2\x9F", "c1 " + r + " " + r + " " + r, "c1 " + r + " " + r + " " + r},
        // LRE RLE PDF LRO RLO, LRI RLI FSI PDI
        {"\u202A\u202B\u202C\u202D\u202E|\u2066\u2067\u2068\u2069", r + r + r + r + r + "|" + r + r + r + r,
         r + r + r + r + r + "|" + r + r + r + r},
        // Their neighbours, joiners, marks and printable characters stay.
        {"\u2029\u202F\u2065\u206A \u200D\u200C\u200E\u200F \xC2\xA0\xC2\xBF Привет 👨\u200D👩\u200D👧 &<>",
         "\u2029\u202F\u2065\u206A \u200D\u200C\u200E\u200F \xC2\xA0\xC2\xBF Привет 👨\u200D👩\u200D👧 &<>",
         "\u2029\u202F\u2065\u206A \u200D\u200C\u200E\u200F \xC2\xA0\xC2\xBF Привет 👨\u200D👩\u200D👧 &<>"},
        // Only whole characters: a lone lead byte or a cut sequence is left to validUtf8.
        {"\xC2", "\xC2", "\xC2"},
        {"\xE2\x80", "\xE2\x80", "\xE2\x80"},
        {"\xE2\x80\xAE", r, r},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaceControlCharacters(c.text), c.replaced) << c.text;
        EXPECT_EQ(replaceControlCharacters(c.text, LineBreaks::Replace), c.replaced) << c.text;
        EXPECT_EQ(replaceControlCharacters(c.text, LineBreaks::Keep), c.kept) << c.text;
    }
}

TEST(Utf8Text, CutLengthNeverSplitsACharacter) {
    const std::string text = "aП🐳b";  // 1 + 2 + 4 + 1 bytes
    const struct {
        std::size_t limit;
        std::size_t cut;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 7}, {8, 8}, {100, 8}};
    for (const auto& c : cases) EXPECT_EQ(utf8CutLength(text, c.limit), c.cut) << c.limit;
}

}  // namespace
}  // namespace kelvo_monitoring
