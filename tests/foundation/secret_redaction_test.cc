#include "foundation/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(RedactSecretValues, SharedFormsEmptyUserUrlsSecretKeysAndMysqlPasswords) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        // URL user info with an empty user.
        {"redis://:password@cache:6379", "redis://:[redacted]@cache:6379"},
        {"REDIS_URL=\"redis://:p:w/x@cache/0\" next", "REDIS_URL=\"redis://:[redacted]@cache/0\" next"},
        {"listen http://:8080/metrics", "listen http://:8080/metrics"},
        {"redis://:@cache", "redis://:@cache"},
        {"see ://:x@y", "see ://:x@y"},
        // Keys ending in _KEY, _SECRET or SECRET, in KEY=value form.
        {"SECRET_KEY=value", "SECRET_KEY=[redacted]"},
        {"env AWS_SECRET_ACCESS_KEY=abc APP_SECRET=def CLIENTSECRET=g h", "env AWS_SECRET_ACCESS_KEY=[redacted] APP_SECRET=[redacted] CLIENTSECRET=[redacted] h"},
        {"aws_secret_access_key = wJalr\tnext", "aws_secret_access_key = [redacted]\tnext"},
        {"SECRET_KEY = 'a b' x", "SECRET_KEY = '[redacted]' x"},
        {R"("Env": ["SECRET_KEY=value", "PATH=/bin"])", R"("Env": ["SECRET_KEY=[redacted]", "PATH=/bin"])"},
        {"PUBLIC_KEY_PATH=/etc/k MONKEY=banana KEY=k SECRET_KEYS=x", "PUBLIC_KEY_PATH=/etc/k MONKEY=banana KEY=k SECRET_KEYS=x"},
        {"if [ $A_KEY == b ]; then", "if [ $A_KEY == b ]; then"},
        {"DEPLOY_KEY=\nnext", "DEPLOY_KEY=\nnext"},
        {"DEPLOY_KEY=\"\" next", "DEPLOY_KEY=\"\" next"},
        // -p<value> in the arguments of mysql, mysqldump and mariadb.
        {"mysql -pPassword", "mysql -p[redacted]"},
        {"/usr/bin/mysqldump -u root -pS3cr3t -P3306 app", "/usr/bin/mysqldump -u root -p[redacted] -P3306 app"},
        {"mariadb -h db -p'a b' app", "mariadb -h db -p'[redacted]' app"},
        {"sh -c \"mysql -pX app\"", "sh -c \"mysql -p[redacted] app\""},
        {"mysql -p app", "mysql -p app"},
        {"mysql -P3306 -h db", "mysql -P3306 -h db"},
        {"mysql app; tar -pczf x", "mysql app; tar -pczf x"},
        {"mysql app | gzip -p9\nrsync -pr x", "mysql app | gzip -p9\nrsync -pr x"},
        {"mysqladmin -pX ping", "mysqladmin -pX ping"},
        {"cp -pR a b", "cp -pR a b"},
        // Masked values stay masked when the text is redacted again.
        {"redis://:[redacted]@c SECRET_KEY=[redacted] mysql -p[redacted]",
         "redis://:[redacted]@c SECRET_KEY=[redacted] mysql -p[redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecretValues(c.input), c.output) << c.input;
}

TEST(RedactSecretValues, SharedFormFindersGiveTheValueBytes) {
    const std::string text = "a=1 redis://:pw@h SECRET_KEY=v mysql -pX";
    const auto at = [&](const std::vector<SecretSpan>& spans) {
        std::vector<std::string> values;
        for (const SecretSpan& span : spans) values.push_back(text.substr(span.begin, span.end - span.begin));
        return values;
    };
    EXPECT_EQ(at(emptyUserUrlPasswords(text)), std::vector<std::string>{"pw"});
    EXPECT_EQ(at(secretKeyValues(text)), std::vector<std::string>{"v"});
    EXPECT_EQ(at(mysqlPasswordOptions(text)), std::vector<std::string>{"X"});
    EXPECT_EQ(maskSecretSpans(text, secretKeyValues(text)), "a=1 redis://:pw@h SECRET_KEY=[redacted] mysql -pX");
}

TEST(RedactSecretValues, TextsFullOfOpeningFormsStayLinear) {
    // Each would rescan the rest of the text at every occurrence if the scans were not bounded.
    const std::string texts[] = {
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "token:\"x"; return t; }(),
        std::string(300000, '@'),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "a:b@"; return t; }(),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "-u x "; return t; }(),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "a://:b"; return t; }(),
        [] { std::string t; for (int i = 0; i < 50000; ++i) t += "A_KEY='x B_KEY=\"y "; return t; }(),
        "A_KEY" + std::string(300000, ' ') + std::string(300000, '='),
        [] { std::string t = "mysql"; for (int i = 0; i < 50000; ++i) t += " -p'x"; return t; }(),
    };
    for (const std::string& text : texts) {
        const std::string out = redactSecretValues(text);
        EXPECT_FALSE(out.empty());
    }
}

}  // namespace
}  // namespace kelvo_monitoring
