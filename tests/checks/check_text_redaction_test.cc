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
        {"password: hunter2", "password: [redacted]"},
        {"mysecret=v", "mysecret=[redacted]"},
        {"tokens=v", "tokens=v"},
        {"api_key=1 apikey=2 private-key=3 privatekey=4", "api_key=[redacted] apikey=[redacted] private-key=[redacted] privatekey=[redacted]"},
        {"Passwd=x --Token y", "Passwd=[redacted] --Token [redacted]"},
        {"line one\nline two\r\nline three", "line one line two  line three"},
        {"user token\nvalue next", "user token [redacted] next"},
        {"redis://:password@cache:6379 SECRET_KEY=value\nmysql -pPassword app",
         "redis://:[redacted]@cache:6379 SECRET_KEY=[redacted] mysql -p[redacted] app"},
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

TEST(CheckTextRedactionTest, LongValuesAndRunsOfWhiteSpace) {
    // A page body or command line with a long run and no blank: redacted, shortened, no crash.
    const std::string value(200000, 'v');
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        {"token=" + value + " tail", "token=[redacted] tail"},
        {"x --secret " + std::string(100000, '\n') + value,
         "x --secret " + std::string(100000, ' ') + "[redacted]"},
        {value, value},
    };
    for (const Case& c : cases) {
        const std::string expected =
            c.output.size() > 200 ? c.output.substr(0, 197) + "..." : c.output;
        EXPECT_EQ(redactCheckText(c.input, 200), expected) << c.input.substr(0, 12);
    }
}

}  // namespace
}  // namespace kelvo_monitoring
