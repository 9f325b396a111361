/*
 * Checks how secrets are masked in tool output before it is shown, comparing the results byte for
 * byte. redactSecretText works on plain text and masks a whole line or just a value, depending on
 * the form it finds. redactSecrets also limits the length of the text, escapes it for HTML and
 * wraps it in pre tags.
 */
#include "commands/secret_redaction.h"

#include <gtest/gtest.h>

namespace kelvo_monitoring {
namespace {

// The key decides how much is lost: token=, password= and secret= cost the whole line, while pwd=
// and API-KEY= cost only the value. A newline counts as white space after a key word, so a value
// on the next line is masked too. One trailing newline is dropped, while inner blank lines stay.
TEST(SecretRedaction, SecretFormsOfToolOutput) {
    // The near-miss rows below fix the smallest shape that is masked: five digits, a colon and 20
    // characters. Four digits or 19 characters are left alone.
    const std::string bot = "123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a\nb\n", "a\nb"},
        {"a\n\nb", "a\n\nb"},
        {"line\r\nnext", "line\r\nnext"},
        // Whole lines, found in a lower-cased copy.
        {"DB_PASSWORD=s3cret\nuser ok", "[redacted secret line]\nuser ok"},
        {"export TOKEN=abc", "[redacted secret line]"},
        {"client_secret=x y", "[redacted secret line]"},
        {"PRIVATE_KEY=-----BEGIN", "[redacted secret line]"},
        {"BOT_TOKEN: 12", "[redacted secret line]"},
        {"loaded /srv/app/.env", "[redacted secret line]"},
        {"reading .ENV file", "[redacted secret line]"},
        // Values after a key word and "=" or white space.
        {"curl --token abc def", "curl --token [redacted] def"},
        {"token   abc", "token   [redacted]"},
        // The shared masking of the agent adds the "key: value" and Bearer forms.
        {"Password:hunter2", "Password:[redacted]"},
        {"password: hunter2", "password: [redacted]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
        {"{\"api_key\": \"k1\"}", "{\"api_key\": \"[redacted]\"}"},
        {"mysql --password=hunter2 db", "[redacted secret line]"},
        {"--pwd=abc --passwd x", "--pwd=[redacted] --passwd [redacted]"},
        {"API-KEY=1 apikey 2 Api_Key\t3", "API-KEY=[redacted] apikey [redacted] Api_Key\t[redacted]"},
        {"private-key abc privatekey=def", "private-key [redacted] privatekey=[redacted]"},
        {"token <b>", "token [redacted]"},
        {"token abc<b>", "token [redacted]"},
        {"token\nabc def", "token\n[redacted] def"},
        {"token=", "[redacted secret line]"},
        {"token", "token"},
        {"token\nabc", "token\n[redacted]"},
        {"tokens abc", "tokens abc"},
        {"secret==x", "[redacted secret line]"},
        {"my secret\tvalue", "my secret\t[redacted]"},
        // The shared forms; mysql's -p<password> before the key-value step, so the word after it stays.
        {"redis://:password@cache:6379\nSECRET_KEY=value", "redis://:[redacted]@cache:6379\nSECRET_KEY=[redacted]"},
        {"mysql -pPassword app", "mysql -p[redacted] app"},
        // Bot-token shaped values anywhere.
        {"sent " + bot + " ok", "sent [redacted] ok"},
        {"url=/bot" + bot + "/getMe", "url=/bot[redacted]/getMe"},
        {"1234:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0", "1234:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0"},
        {"12345:AAHfiqksKZ8WmR2zSji", "12345:AAHfiqksKZ8WmR2zSji"},
        {"12345:AAHfiqksKZ8WmR2zSjiQ", "[redacted]"},
        {"at 10:20:30 12:00", "at 10:20:30 12:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecretText(c.in), c.out) << c.in;
}

// A matcher that recursed once per character would exhaust the stack on values this long.
TEST(SecretRedaction, LongValuesAreMaskedWithoutDeepRecursion) {
    const std::string value(2'000'000, 'v');
    EXPECT_EQ(redactSecretText("key apikey " + value + " end"), "key apikey [redacted] end");
    const std::string digits(1'000'000, '7');
    EXPECT_EQ(redactSecretText(digits + ":" + value), "[redacted]");
}

TEST(SecretRedaction, BlockIsRedactedCutThenEscaped) {
    EXPECT_EQ(redactSecrets(3500, ""), "<pre></pre>");
    EXPECT_EQ(redactSecrets(3500, "a<b> & \"c\" 'd'\ntoken=1\n"),
              "<pre>a&lt;b&gt; &amp; &quot;c&quot; 'd'\n[redacted secret line]</pre>");
    // Cut before escaping: 468 characters survive, each escaped to four bytes, then the marker.
    const std::string block = redactSecrets(500, std::string(600, '<'));
    // 5 and 6 are the pre tags and 20 is the marker with its two newlines. The limit applies
    // before escaping, so the block may be longer than 500 bytes: here it has 1903.
    EXPECT_EQ(block.size(), 5 + 468 * 4 + 20 + 6);
    EXPECT_EQ(block.substr(block.size() - 26), "\n\n[output truncated]</pre>");
    // A cut never splits a character.
    const std::string cyrillic = redactSecrets(500, std::string(467, 'a') + "\xD0\x96" + std::string(40, 'b'));
    // The two-byte character would occupy bytes 468 and 469, but only 468 bytes are kept, so it is
    // dropped whole and 467 remain.
    EXPECT_EQ(cyrillic, "<pre>" + std::string(467, 'a') + "\n\n[output truncated]</pre>");
}

}  // namespace
}  // namespace kelvo_monitoring
