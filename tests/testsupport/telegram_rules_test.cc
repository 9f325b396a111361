#include "support/telegram_rules.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/bot_api_stand_in.h"

namespace kelvo_test {
namespace {

// Each row pairs a text with the expected verdict, and one loop runs them all. EXPECT_EQ lets the
// loop go on after a mismatch, and the streamed html names the row that failed.
TEST(TelegramRules, HtmlTextsAsTelegramTakesOrRefusesThem) {
    const struct {
        std::string html;
        bool accepted;
    } cases[] = {
        {"<b>Kelvo</b> &lt;ok&gt; &amp; &quot;x&quot; &#128994; &#x1F7E2;", true},
        {"<pre><code class=\"language-bash\">ls -l</code></pre>", true},
        {"<a href=\"https://example.com/?a=1&amp;b=2\">link</a>", true},
        {"<span class=\"tg-spoiler\">s</span> <tg-spoiler>t</tg-spoiler> <blockquote expandable>q</blockquote>", true},
        {"<b>bold <i>both</i></b>", true},
        {"a -> b", false},              // bare ">"
        {"a < b", false},               // bare "<"
        {"Tom & Jerry", false},         // bare "&"
        {"&nbsp;", false},              // named entity Telegram does not know
        {"<b>open", false},             // never closed
        {"<b><i>x</b></i>", false},     // crossed
        {"</b>", false},                // closed, never opened
        {"<div>x</div>", false},        // unsupported tag
        {"<span>x</span>", false},      // span without the spoiler class
        {"<a>x</a>", false},            // link without href
        {"<code><b>x</b></code>", false},
        {"<blockquote><blockquote>x</blockquote></blockquote>", false},
        {"details:a<b", false},
        {"  \n", false},                // empty after trimming
        {"\xD0", false},                // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(telegramHtmlProblems(c.html).empty(), c.accepted) << c.html;
    }
}

// The limit is 4096 UTF-16 units of visible text, so tags count nothing and an entity counts as
// what it decodes to: "<b>ab</b>&amp;" leaves "ab&", which is 3.
TEST(TelegramRules, LengthCountsUtf16UnitsAfterEntityParsing) {
    EXPECT_EQ(telegramHtmlLength("<b>ab</b>&amp;"), 3u);
    EXPECT_EQ(telegramHtmlLength("Привет"), 6u);       // two bytes each, one unit each
    EXPECT_EQ(telegramHtmlLength("🟢&#128994;"), 4u);  // outside the BMP: two units each
    EXPECT_TRUE(telegramHtmlProblems(std::string(4096, 'x')).empty());
    EXPECT_FALSE(telegramHtmlProblems(std::string(4097, 'x')).empty());
    // Fewer than 4096 characters can still be too long, so a checker that counted code points
    // would wrongly accept this text.
    std::string emoji;
    for (int i = 0; i < 2049; ++i) emoji += "🟢";  // 4098 units in 2049 characters
    EXPECT_FALSE(telegramHtmlProblems(emoji).empty());
    std::string entities;
    for (int i = 0; i < 4096; ++i) entities += "&lt;";  // 16384 bytes, 4096 characters
    EXPECT_TRUE(telegramHtmlProblems(entities).empty());
}

TEST(TelegramRules, MessageBodiesWithKeyboards) {
    // The keyboard is an array of rows, each an array of buttons, hence the [0][0] below. Its
    // callback_data has 64 bytes, the longest accepted value.
    const nlohmann::json ok = {{"chat_id", "42"},
                               {"text", "<b>x</b>"},
                               {"parse_mode", "HTML"},
                               {"reply_markup",
                                {{"inline_keyboard",
                                  {{{{"text", "Ack"}, {"callback_data", std::string(64, 'a')}}}}}}}};
    EXPECT_TRUE(telegramMessageProblems(ok).empty());
    // Copying the json value is deep, so each variant changes one field and leaves ok intact.
    // Comparing the whole vector also proves that no second problem is reported.
    nlohmann::json longData = ok;
    longData["reply_markup"]["inline_keyboard"][0][0]["callback_data"] = std::string(65, 'a');
    EXPECT_EQ(telegramMessageProblems(longData), std::vector<std::string>{"BUTTON_DATA_INVALID"});
    nlohmann::json emptyData = ok;
    emptyData["reply_markup"]["inline_keyboard"][0][0]["callback_data"] = "";
    EXPECT_EQ(telegramMessageProblems(emptyData), std::vector<std::string>{"BUTTON_DATA_INVALID"});
    // The chat_id is a number here and a string above; both forms must pass.
    nlohmann::json plain = {{"chat_id", 42}, {"text", "a < b & c"}};  // no parse mode: taken as is
    EXPECT_TRUE(telegramMessageProblems(plain).empty());
    nlohmann::json noChat = {{"text", "x"}};
    EXPECT_FALSE(telegramMessageProblems(noChat).empty());
}

TEST(TelegramRules, TheBotApiStandInRefusesWhatTelegramRefusesOnceAsked) {
    BotApiStandIn bot;
    httplib::Client client("127.0.0.1", bot.http().port());
    const std::string path = "/bot" + bot.token() + "/sendMessage";
    const nlohmann::json bad = {{"chat_id", "42"}, {"text", "a -> b"}, {"parse_mode", "HTML"}};
    const nlohmann::json good = {{"chat_id", "42"}, {"text", "a -&gt; b"}, {"parse_mode", "HTML"}};
    // One running server serves both passes, so the switch must take effect between requests. The
    // bad text gets 200 and then 400, while the good one gets 200 both times.
    for (const bool enforce : {false, true}) {
        bot.enforceTelegramLimits(enforce);
        const auto refused = client.Post(path, bad.dump(), "application/json");
        // The result is empty when the connection fails, so this must stop the test before refused
        // is dereferenced.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, enforce ? 400 : 200);
        if (enforce) {
            const nlohmann::json answer = nlohmann::json::parse(refused->body);
            EXPECT_EQ(answer["ok"], false);
            // Offsets count from zero in the raw text: in "a -> b" the ">" follows "a", a space
            // and "-", so it is byte 3.
            EXPECT_EQ(answer["description"], "Bad Request: can't parse entities: bare \">\" at byte offset 3");
        }
        const auto taken = client.Post(path, good.dump(), "application/json");
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->status, 200);
    }
}

}  // namespace
}  // namespace kelvo_test
