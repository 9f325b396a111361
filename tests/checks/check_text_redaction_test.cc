#include "checks/check_text_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(CheckTextRedactionTest, SecretValuesAreReplaced) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {" \t\n ", ""},
        {"mysql password=hunter2 --verbose", "mysql password=[redacted] --verbose"},
        {"TOKEN   abc123 rest", "TOKEN   [redacted] rest"},
        {"tool --api-key=K1 x", "tool --api-key=[redacted] x"},
        {"cd; pwd /root/dir", "cd; pwd [redacted]"},
        {"secret=a=b=c\tnext", "secret=[redacted]\tnext"},
        {"password: hunter2", "password: hunter2"},
        {"mysecret=v", "mysecret=[redacted]"},
        {"tokens=v", "tokens=v"},
        {"api_key=1 apikey=2 private-key=3 privatekey=4", "api_key=[redacted] apikey=[redacted] private-key=[redacted] privatekey=[redacted]"},
        {"Passwd=x --Token y", "Passwd=[redacted] --Token [redacted]"},
        {"line one\nline two\r\nline three", "line one line two  line three"},
        {"user token\nvalue next", "user token [redacted] next"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactCheckText(c.input, 200), c.output) << c.input;
}

TEST(CheckTextRedactionTest, LongTextsAreShortenedByBytes) {
    const std::string long200(200, 'x');
    const std::string shortened = redactCheckText(long200, 96);
    EXPECT_EQ(shortened.size(), 96u);
    EXPECT_EQ(shortened, std::string(93, 'x') + "...");
    const std::string exact(96, 'y');
    EXPECT_EQ(redactCheckText(exact, 96), exact);
    EXPECT_EQ(redactCheckText("abcdef", 1), "...");
}

}  // namespace
}  // namespace kelvo_monitoring
