/*
 * Pins down how tool output is masked for secrets and wrapped for a reply, by comparing exact
 * strings.
 */
#include "commands/tool_output_redaction.h"

#include <gtest/gtest.h>

namespace kelvo_monitoring {
namespace {

TEST(ToolOutputRedaction, MasksSecretsLineByLine) {
    // A key joined to its value by an equals sign costs the whole line, while one followed by a
    // space or colon loses just the next word: abc goes, def stays. One final newline is dropped,
    // and an invalid byte becomes U+FFFD.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a\nb\n", "a\nb"},
        {"a\n\n", "a\n"},
        {"DB_PASSWORD=s3cret\nuser ok", "[redacted secret line]\nuser ok"},
        {"DB_PASSWORD s3cret\nuser ok", "DB_PASSWORD [redacted]\nuser ok"},
        {"curl --token abc def\napi-key: x", "curl --token [redacted] def\napi-key: [redacted]"},
        {"curl --token abc def\n  indented line", "curl --token [redacted] def\n  indented line"},
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactToolText(c.in), c.out) << c.in;
}

TEST(ToolOutputRedaction, BlockIsCutThenEscapedInsidePre) {
    EXPECT_EQ(redactedOutputBlock(3500, ""), "<pre></pre>");
    EXPECT_EQ(redactedOutputBlock(3500, "<a> & \"b\"\n"), "<pre>&lt;a&gt; &amp; &quot;b&quot;</pre>");
    // The limit applies before escaping, so the block grows past it: 5 + 1872 + 20 + 6 = 1903
    // bytes.
    const std::string block = redactedOutputBlock(500, std::string(600, '<'));
    // 468 characters survive the cut, each escaped to four bytes, then the marker.
    EXPECT_EQ(block.size(), 5 + 468 * 4 + 20 + 6);
    EXPECT_EQ(block.substr(block.size() - 26), "\n\n[output truncated]</pre>");
}

}  // namespace
}  // namespace kelvo_monitoring
