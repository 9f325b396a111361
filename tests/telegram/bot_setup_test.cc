#include "telegram/bot_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// Whole Unix seconds from the wall clock, the unit Telegram uses for a message's `date`.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The chat id is passed as JSON so that a test can give a number such as -42 or a text such as
// "@ops".
json messageUpdate(std::int64_t updateId, const json& chatId, const std::string& text, std::int64_t date) {
    return {{"update_id", updateId},
            {"message", {{"chat", {{"id", chatId}, {"type", "private"}}}, {"date", date}, {"text", text}}}};
}

class BotSetupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    // Leaves out getMe, so the size of the result is the number of polls and each body shows the
    // offset sent.
    std::vector<std::string> updateBodies() const {
        std::vector<std::string> out;
        for (const auto& request : bot.calls("getUpdates")) out.push_back(request.body);
        return out;
    }
    kelvo_test::BotApiStandIn bot;
    // GoogleTest builds a new fixture for each test, so each test has its own code.
    const std::string code = newBotStartCode();
};

TEST_F(BotSetupTest, StartCodesAreFreshHexadecimalTexts) {
    std::set<std::string> codes;
    for (int i = 0; i < 20; ++i) {
        const std::string next = newBotStartCode();
        EXPECT_EQ(next.size(), 32u);
        EXPECT_EQ(next.find_first_not_of("0123456789abcdef"), std::string::npos) << next;
        codes.insert(next);
    }
    // A set drops duplicates, so 20 entries mean that all 20 codes differed.
    EXPECT_EQ(codes.size(), 20u);
}

TEST_F(BotSetupTest, GetMeReadsTheUserNameOrTheRefusal) {
    struct Case {
        const char* name;
        StandInResponse answer;
        bool ok;
        std::string username;
        std::string error;
    };
    // A 200 answer without a true `ok` comes back as its JSON written anew with sorted keys, so
    // "description" precedes "ok". A refusal by HTTP status keeps the body as received, behind
    // "HTTP 401: ".
    const std::vector<Case> cases = {
        {"named", {200, R"({"ok":true,"result":{"id":1,"username":"demo_bot"}})"}, true, "demo_bot", ""},
        {"no user name", {200, R"({"ok":true,"result":{"id":1}})"}, true, "", ""},
        {"no result", {200, R"({"ok":true})"}, true, "", ""},
        {"not ok", {200, R"({"ok":false,"description":"nope"})"}, false, "", R"({"description":"nope","ok":false})"},
        {"ok as text", {200, R"({"ok":"yes"})"}, false, "", R"({"ok":"yes"})"},
        {"not an object", {200, "[]"}, false, "", "[]"},
        {"no ok", {200, R"({"result":{}})"}, false, "", R"({"result":{}})"},
        {"refused", {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}, false, "",
         R"(HTTP 401: {"ok":false,"error_code":401,"description":"Unauthorized"})"},
        {"html", {200, "<html></html>", "text/html"}, false, "", "invalid JSON response: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bot.answer("getMe", c.answer);
        const BotSetupResult result = botGetMe(bot.token(), bot.baseUrl());
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.bot_username, c.username);
        // `rfind(text, 0)` can match only at the start, so the table holds prefixes. The parser's
        // own wording after "invalid JSON response: " stays out of the test.
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        EXPECT_TRUE(result.chat_id.empty());
    }
    EXPECT_EQ(bot.calls("getMe").back().body, "") << "getMe carries no body";
    // A well-formed answer whose members have the wrong type throws out of botGetMe instead of
    // filling `error`, so callers have to expect both.
    for (const char* shape : {R"({"ok":true,"result":[]})", R"({"ok":true,"result":{"username":5}})"}) {
        bot.answer("getMe", {200, shape});
        EXPECT_THROW(botGetMe(bot.token(), bot.baseUrl()), json::type_error) << shape;
    }
    const BotSetupResult insecure = botGetMe(bot.token(), "http://api.telegram.example");
    EXPECT_EQ(insecure.error, "telegram.bot_api_base must use https://");
}

TEST_F(BotSetupTest, OnlyTheFreshStartCodeBindsTheChat) {
    const std::int64_t now = nowSeconds();
    // The first batch holds only near misses: an edited message, no code, another text, a foreign
    // code, an hour-old message, a button press, an update without a chat id and a non-object. In
    // the second batch both messages match, and the earlier one, 46, wins despite the white space
    // around its text.
    bot.queueUpdates({
        json::array({
            {{"update_id", 40}, {"edited_message", {{"chat", {{"id", 5}}}, {"date", now}, {"text", "/start " + code}}}},
            messageUpdate(41, 66, "/start", now),
            messageUpdate(42, 66, "hello", now),
            messageUpdate(43, 66, "/start " + newBotStartCode(), now),
            messageUpdate(44, 66, "/start " + code, now - 3600),
            {{"update_id", 45}, {"callback_query", {{"id", "q"}, {"data", "x:y"}, {"message", {{"chat", {{"id", 77}}}}}}}},
            {{"update_id", "99"}, {"message", {{"chat", json::object()}, {"date", now}, {"text", "/start " + code}}}},
            "junk",
        }),
        json::array({messageUpdate(46, -42, " /start " + code + "\n", now), messageUpdate(47, 88, "/start " + code, now)}),
    });
    const BotSetupResult result = waitForBotChat(bot.token(), bot.baseUrl(), 30, code);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.chat_id, "-42");
    EXPECT_EQ(result.bot_username, "kelvo_test_bot");
    EXPECT_EQ(result.error, "");
    // The first poll has no offset. The highest numeric id read is 45, so the next one asks from
    // 46; the id "99" given as text does not count, or the offset would be 100.
    EXPECT_EQ(updateBodies(), (std::vector<std::string>{R"({"timeout":5})", R"({"offset":46,"timeout":5})"}));

    // The group form names the bot; a chat id given as text is kept as it is.
    bot.queueUpdates({json::array({messageUpdate(7, "@ops", "/start@kelvo_test_bot " + code, now)})});
    const BotSetupResult group = waitForBotChat(bot.token(), bot.baseUrl(), 30, code);
    EXPECT_TRUE(group.ok) << group.error;
    EXPECT_EQ(group.chat_id, "@ops");
}

TEST_F(BotSetupTest, WaitEndsOnRefusalFailureOrDeadline) {
    // An empty code is refused before anything is sent, even getMe.
    BotSetupResult empty = waitForBotChat(bot.token(), bot.baseUrl(), 5, "");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "bot start code is empty");
    EXPECT_TRUE(bot.requests().empty());

    const BotSetupResult wrongToken = waitForBotChat("1:wrong", bot.baseUrl(), 5, code);
    EXPECT_FALSE(wrongToken.ok);
    EXPECT_EQ(wrongToken.error, R"(HTTP 401: {"description":"Unauthorized","error_code":401,"ok":false})");
    EXPECT_TRUE(updateBodies().empty()) << "no getUpdates after a refused token";

    const std::int64_t now = nowSeconds();
    // Chatter and an empty batch both keep the wait going, while the 502 ends it long before the
    // 60 seconds are over. That makes exactly three polls.
    bot.answerSequence("getUpdates", {{200, kelvo_test::BotApiStandIn::okBody(json::array({messageUpdate(3, 1, "hi", now)}))},
                                      {200, kelvo_test::BotApiStandIn::okBody(json::array())},
                                      {502, "<h1>Bad gateway</h1>", "text/html"}});
    const BotSetupResult failed = waitForBotChat(bot.token(), bot.baseUrl(), 60, code);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "HTTP 502: <h1>Bad gateway</h1>");
    // The name learned from getMe is kept in the result even when the polling fails later.
    EXPECT_EQ(failed.bot_username, "kelvo_test_bot");
    EXPECT_EQ(updateBodies().size(), 3u);

    bot.answer("getUpdates", {200, R"({"ok":false,"description":"Conflict"})"});
    const BotSetupResult notOk = waitForBotChat(bot.token(), bot.baseUrl(), 60, code);
    EXPECT_EQ(notOk.error, R"({"description":"Conflict","ok":false})");

    // Each poll now succeeds with nothing in it, so only the deadline can end the wait.
    bot.answerOk("getUpdates", json::array());
    // Forgets the polls of the earlier steps, so that the last check counts this wait alone.
    bot.http().clearRequests();
    const auto started = std::chrono::steady_clock::now();
    const BotSetupResult late = waitForBotChat(bot.token(), bot.baseUrl(), 1, code);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "не дождались сообщения боту");
    EXPECT_EQ(late.bot_username, "kelvo_test_bot");
    EXPECT_TRUE(late.chat_id.empty());
    // How many polls fit into one second depends on timing, so only a lower bound is checked.
    EXPECT_GE(updateBodies().size(), 1u);
}

}  // namespace
}  // namespace kelvo_monitoring
