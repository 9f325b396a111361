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

TEST(RedactSecretValues, KeyValueJsonUserInfoCurlUserAndBearerForms) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"password: hunter2 next", "password: [redacted] next"},
        {"api_key: x", "api_key: [redacted]"},
        {"token = abc def", "token = [redacted] def"},
        {"db_password:'a b' next", "db_password:'[redacted]' next"},
        {R"({"password":"hunter2","user":"bob"})", R"({"password":"[redacted]","user":"bob"})"},
        {R"({"api_key": "a\"b c", "n": 1})", R"({"api_key": "[redacted]", "n": 1})"},
        {R"({"access_token":12345,"x":1})", R"({"access_token":[redacted],"x":1})"},
        {R"({'secret': 'x y'})", R"({'secret': '[redacted]'})"},
        {R"("token": "")", R"("token": [redacted])"},
        {"curl -u admin:s3cret https://h/", "curl -u admin:[redacted] https://h/"},
        {"curl --user=admin:pw -uroot:pw2 x", "curl --user=admin:[redacted] -uroot:[redacted] x"},
        {"curl --user 'admin:pw'", "curl --user 'admin:[redacted]'"},
        {"ps -u root 12:30", "ps -u root 12:30"},
        {"curl --username bob:x", "curl --username bob:x"},
        {"https://bob:pw@example.org/x", "https://bob:[redacted]@example.org/x"},
        {"mysql://root:toor@db:3306/app", "mysql://root:[redacted]@db:3306/app"},
        {"rsync backup:pw@host:/srv", "rsync backup:[redacted]@host:/srv"},
        {"ssh git@github.com:org/repo.git", "ssh git@github.com:org/repo.git"},
        {"mail bob@example.org at 12:30", "mail bob@example.org at 12:30"},
        {"https://example.org/a:b@c", "https://example.org/a:b@c"},
        {"Authorization: Bearer abc.def ghi", "Authorization: Bearer [redacted] ghi"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecretValues(c.input), c.output) << c.input;
}

TEST(RedactSecretValues, TextsFullOfOpeningFormsStayLinear) {
    // Each would rescan the rest of the text at every occurrence if the scans were not bounded.
    const std::string texts[] = {
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "token:\"x"; return t; }(),
        std::string(300000, '@'),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "a:b@"; return t; }(),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "-u x "; return t; }(),
    };
    for (const std::string& text : texts) {
        const std::string out = redactSecretValues(text);
        EXPECT_FALSE(out.empty());
    }
}

}  // namespace
}  // namespace kelvo_monitoring
