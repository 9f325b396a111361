#include "diagnostics/bundle_redaction.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

const std::string kBotToken = "123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0";
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kGithubToken = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";

TEST(BundleRedactionTest, SecretFormsAreMaskedInStrictMode) {
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        // bare assignments, the key word found inside longer words and in any case
        {"password=hunter2 next", "password=[redacted] next"},
        {"DB_PASSWORD = s3cret\tx", "DB_PASSWORD = [redacted]\tx"},
        {"api-key:k1 apikey=k2 Private_Key=k3 access_key=k4 bot-token=k5 dsn=k6",
         "api-key:[redacted] apikey=[redacted] Private_Key=[redacted] access_key=[redacted] bot-token=[redacted] "
         "dsn=[redacted]"},
        // quoted values: the text between the quotes goes, the quotes stay
        {"password: \"correct horse\"", "password: \"[redacted]\""},
        {"{\"token\":\"abc def\",\"user\":\"root\"}", "{\"token\":\"[redacted]\",\"user\":\"root\"}"},
        {"export PASS='p@ss w0rd'; echo", "export PASS='[redacted]'; echo"},
        {"\"api_key\": \"a\\\"b\" }", "\"api_key\": \"[redacted]\" }"},
        {"password=\"\" empty", "password=\"\" empty"},
        {"secret: \"unterminated value\nnext: 1", "secret: \"[redacted]\nnext: 1"},
        // YAML
        {"db:\n  password: hunter2\n  user: app\n", "db:\n  password: [redacted]\n  user: app\n"},
        // URLs with credentials
        {"url=https://deploy:Tr0ub4dor@git.example.com/repo", "url=https://deploy:[redacted]@git.example.com/repo"},
        {"see https://user@host/x", "see https://user@host/x"},
        {"http://host:8080/path@x", "http://host:[redacted]@x"},
        {"redis://:nopass@x", "redis://:[redacted]@x"},  // an empty user
        {"redis://:@x", "redis://:@x"},
        // the agent's shared forms: keys ending in _KEY, _SECRET or SECRET; mysql's -p<password>
        {"SECRET_KEY=value PUBLIC_KEY_PATH=/k", "SECRET_KEY=[redacted] PUBLIC_KEY_PATH=/k"},
        {"\"Env\": [\"APP_SECRET=x y\"]", "\"Env\": [\"APP_SECRET=[redacted] y\"]"},
        {"mysql -pPassword app -P3306", "mysql -p[redacted] app -P3306"},
        {"mysql -p app", "mysql -p app"},
        // PEM blocks, whatever their middle words
        {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabcd\n-----END RSA PRIVATE KEY-----\nb",
         "a\n[redacted private key]\nb"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----", "[redacted private key]"},
        {"-----BEGIN PRIVATE KEY-----\nno end marker", "-----BEGIN PRIVATE KEY-----\nno end marker"},
        // bearer and basic headers; the scheme stays as written
        {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload", "Authorization: Bearer [redacted]"},
        {"authorization: bearer    abcdefghijklmnop", "authorization: bearer [redacted]"},
        {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [redacted]"},
        {"Bearer shorttoken", "Bearer shorttoken"},
        // tokens and keys
        {"bot " + kBotToken + " end", "bot [redacted telegram bot token] end"},
        {"12345:" + std::string(30, 'a'), "12345:" + std::string(30, 'a')},
        {"id " + kAwsKey + "!", "id [redacted aws access key]!"},
        {"gh " + kGithubToken, "gh [redacted github token]"},
        {"ghp_short", "ghp_short"},
        // a later rule sees the marker an earlier one left
        {"token: " + kBotToken, "token: [redacted] telegram bot token]"},
        {"nothing to see here", "nothing to see here"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactText(c.input, "strict", nullptr), c.output) << c.input;
}

TEST(BundleRedactionTest, ModesChooseRulesAndTheReportCounts) {
    const std::string text = "k=" + kAwsKey + " g=" + kGithubToken + " t " + kBotToken + "\n" +
                             "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\n"
                             "-----BEGIN EC PRIVATE KEY-----\nb\n-----END EC PRIVATE KEY-----\n";
    struct Case {
        std::string mode;
        std::string reportedMode;
        bool strictRules;
    } cases[] = {{"strict", "strict", true}, {"", "strict", true}, {"normal", "normal", false},
                 {"medium", "medium", false}};
    for (const Case& c : cases) {
        nlohmann::json report = {{"mode", "?"}, {"replacements", nlohmann::json::object()}};
        const std::string out = redactText(text, c.mode, &report);
        EXPECT_EQ(report["mode"], c.reportedMode);
        EXPECT_EQ(report["replacements"]["private_key_blocks"], 2) << c.mode;
        EXPECT_EQ(report["replacements"]["telegram_bot_tokens"], 1) << c.mode;
        EXPECT_FALSE(report["replacements"].contains("bearer_tokens")) << c.mode;
        EXPECT_EQ(out.find(kAwsKey) == std::string::npos, c.strictRules) << c.mode;
        EXPECT_EQ(out.find(kGithubToken) == std::string::npos, c.strictRules) << c.mode;
        EXPECT_EQ(report["replacements"].contains("aws_access_keys"), c.strictRules) << c.mode;
    }
    nlohmann::json report = {{"mode", "?"}, {"replacements", nlohmann::json::object()}};
    EXPECT_EQ(redactText(text, "off", &report), text);
    EXPECT_EQ(report["mode"], "off");
    EXPECT_TRUE(report["replacements"].empty());
}

TEST(BundleRedactionTest, SharedFormsCountUnderTheRuleOfTheirKind) {
    const std::string text = "redis://:password@cache:6379 https://u:p@h\nSECRET_KEY=value password=x\n"
                             "mysql -pPassword\n";
    for (const std::string mode : {"strict", "normal"}) {
        nlohmann::json report = {{"mode", "?"}, {"replacements", nlohmann::json::object()}};
        EXPECT_EQ(redactText(text, mode, &report),
                  "redis://:[redacted]@cache:6379 https://u:[redacted]@h\nSECRET_KEY=[redacted] password=[redacted]\n"
                  "mysql -p[redacted]\n");
        EXPECT_EQ(report["replacements"], nlohmann::json({{"urls_with_passwords", 2}, {"secret_assignments", 3}}))
            << mode;
    }
}

TEST(BundleRedactionTest, RedactedFilesAreOwnerOnlyAndCountsAddUp) {
    kelvo_test::TempDir dir;
    AgentConfig config;
    DiagnosticResult result;
    BundleContext context{config, result, DiagnosticRequest{}, dir.path()};
    context.request.redaction = "strict";
    context.redaction_report = {{"mode", "strict"}, {"replacements", nlohmann::json::object()}};
    for (const char* file : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
        writeRedactedFile(context, file, "key " + kBotToken + "\n");
        EXPECT_EQ(kelvo_test::readText((dir.path() / file).string()), "key [redacted telegram bot token]\n");
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(context.redaction_report["replacements"], nlohmann::json({{"telegram_bot_tokens", 3}}));

    addReplacementCount(&context.redaction_report, "github_tokens", 0);
    EXPECT_FALSE(context.redaction_report["replacements"].contains("github_tokens"));
    nlohmann::json bare = {{"mode", "strict"}, {"replacements", "broken"}};
    addReplacementCount(&bare, "bearer_tokens", 2);
    EXPECT_EQ(bare["replacements"], nlohmann::json({{"bearer_tokens", 2}}));
    addReplacementCount(nullptr, "bearer_tokens", 2);  // no report, nothing to do
}

TEST(BundleRedactionTest, PossibleSecretsAreSeenBareAndQuoted) {
    struct Case {
        std::string text;
        bool secret;
    } cases[] = {
        {"plain log line", false},
        {kBotToken, true},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----BEGIN DH PRIVATE KEY-----", false},
        {kAwsKey, true},
        {"ASIA" + std::string(15, 'B'), false},
        {"POSTGRES://app:pw@db/x", true},
        {"mysql://app:[redacted]@db", false},  // masked already
        {"mongodb://app@db", false},
        {"api_key = abcdefghijkl", true},
        {"api_key = abcdefghijk", false},
        {"password=\"abcdefghijkl\"", true},
        {"\"token\" = 'abcdefghijkl'", true},
        {"password=[redacted]", false},
        {"token: [redacted] telegram bot token]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(holdsPossibleSecret(c.text), c.secret) << c.text;
}

// Runs `work` on a thread with a 256 KiB stack and fails when it takes longer than the bound.
void runBounded(const std::function<void()>& work, const std::string& name) {
    struct Job {
        const std::function<void()>* work;
    } job{&work};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      (*static_cast<Job*>(arg)->work)();
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(seconds.count(), 30) << name;  // a quadratic scan of a MiB would take hours
}

TEST(BundleRedactionTest, MegabyteInputsRunInLinearTimeOnASmallStack) {
    const std::size_t mib = 1024 * 1024;
    auto repeat = [&](const std::string& unit) {
        std::string text;
        while (text.size() < mib) text += unit;
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"one long value", "password=" + std::string(mib, 'v')},
        {"digits", std::string(mib, '7')},
        {"short tokens", repeat("1234567:abc ")},
        {"url prefixes", repeat("a://b:")},
        {"database url prefixes", repeat("postgres://a:")},
        {"assignments without values", repeat("password= ")},
        {"key word then blanks", "token" + std::string(mib, ' ')},
        {"unclosed quote", "secret=\"" + std::string(mib, 'q')},
        {"key blocks without end", repeat("-----BEGIN PRIVATE KEY-----")},
        {"end markers", "-----BEGIN PRIVATE KEY-----" + repeat("-----END X")},
        {"bearer words", repeat("Bearer ")},
        {"token prefixes", repeat("ghp_AKIA")},
        {"one line of secrets", repeat("password=\"x\" " + kBotToken + " ")},
    };
    for (const Case& c : cases) {
        std::string out;
        bool secret = false;
        runBounded(
            [&] {
                out = redactText(c.text, "strict", nullptr);
                secret = holdsPossibleSecret(c.text);
            },
            c.name);
        EXPECT_FALSE(out.empty()) << c.name;
        if (c.name == "one line of secrets") {
            EXPECT_TRUE(secret);
        }
        if (c.name == "digits") {
            EXPECT_FALSE(secret);
        }
    }
    const std::string masked = redactText("password=" + std::string(mib, 'v'), "strict", nullptr);
    EXPECT_EQ(masked, "password=[redacted]");
}

}  // namespace
}  // namespace kelvo_monitoring
