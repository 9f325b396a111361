/*
 * Checks that peerText turns outside text into valid UTF-8 of at most 512 bytes with control
 * characters replaced. Inputs cover invalid bytes, a letter across the cut, very long text and
 * attempts to break a log line.
 */
#include "foundation/peer_text.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/utf8_text.h"

namespace kelvo_monitoring {
namespace {

TEST(PeerText, ValidUtf8AndAtMost512BytesOnACharacterBoundary) {
    EXPECT_EQ(peerText("short \xff text"), "short \xEF\xBF\xBD text");
    // The letter takes bytes 512 and 513, so a cut at 512 would split it; the result ends at 511
    // instead.
    const std::string cyrillic = std::string(511, 'a') + "П" + std::string(1000, 'b');
    EXPECT_EQ(peerText(cyrillic), std::string(511, 'a')) << "the two-byte letter across the cut goes whole";
    const std::string long_text(50 * 1024 * 1024, 'z');
    EXPECT_EQ(peerText(long_text), std::string(512, 'z'));
}

TEST(PeerText, ControlCharactersBecomeTheReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a\nb\r\nc", "a" + r + "b" + r + r + "c"},
        {std::string("nul\0end", 7), "nul" + r + "end"},
        {"\x1b[31mred\x1b[0m", r + "[31mred" + r + "[0m"},
        {"\x01\x1f\x7f", r + r + r},
        {"c1 \xC2\x85 \xC2\x9B \xC2\x80", "c1 " + r + " " + r + " " + r},
        {"kept\tat tab, \xC2\xA0 no-break space, \xC2\xBF, \xC3\x85, \xD0\x9F", "kept\tat tab, \xC2\xA0 no-break space, \xC2\xBF, \xC3\x85, \xD0\x9F"},
        {"a stray \x85 byte", "a stray " + r + " byte"},
        {"ends in \xC2", "ends in " + r},
        {"bidi \u202Egnp.exe\u202C \u2066x\u2069", "bidi " + r + "gnp.exe" + r + " " + r + "x" + r},
    };
    // C1 controls are \xC2 followed by \x80 to \x9F, so \xC2\xA0 and \xC3\x85 stay, as does the
    // tab.
    for (const auto& c : cases) EXPECT_EQ(peerText(c.text), c.expected) << c.text;
    EXPECT_EQ(replaceControlCharacters("\xC2"), "\xC2") << "only a whole C1 character is replaced";

    // A description that tries to start a log line of its own stays one line, cut on a boundary.
    const std::string forged = peerText("Bad Request\n2026-01-01T00:00:00Z ERROR forged" + std::string(600, '\n'));
    EXPECT_EQ(forged.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
    // A newline grows from one byte to three: the opening text takes 47 bytes and 155 replacements
    // add 465, exactly 512.
    EXPECT_EQ(forged.size(), 512u) << "the replacement is counted in the cut";
    EXPECT_EQ(validUtf8(forged), forged);
}

}  // namespace
}  // namespace kelvo_monitoring
