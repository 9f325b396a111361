#include "foundation/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(RedactSecretValues, ReplacesValuesAndKeepsTheRest) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"", ""},
        // A value runs to the next blank or tab, across line breaks.
        {"  password=hunter2\n", "  password=[redacted]"},
        {"--token abc\r\nnext line", "--token [redacted] line"},
        {"line one\npwd=x\tline two\n", "line one\npwd=[redacted]\tline two\n"},
        {"SECRET\tv1 api-key=v2", "SECRET\t[redacted] api-key=[redacted]"},
        {"nothing to hide", "nothing to hide"},
        {"token=" + std::string(300000, 'v') + " tail", "token=[redacted] tail"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecretValues(c.input), c.output) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace kelvo_monitoring
