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
