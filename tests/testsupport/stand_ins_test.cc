#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/bot_api_stand_in.h"
#include "support/fake_tools.h"
#include "support/http_stand_in.h"
#include "support/temp_dir.h"

namespace {

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit code is dropped, so a caller who needs it has to print it, as the first test does with
// $?.
std::string runShell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(FakeTools, LoginShellsFindFakesFirstAndProfileIsSilent) {
    kelvo_test::FakeTools tools;
    tools.addPrinting("systemctl", "fake systemctl", 3);
    // The single quotes keep $? away from the outer shell that popen starts, so bash fills it in
    // after systemctl has run.
    EXPECT_EQ(runShell("/bin/bash -lc 'systemctl; echo rc=$?' 2>&1"), "fake systemctl\nrc=3\n");
    EXPECT_EQ(runShell("/bin/sh -lc 'systemctl' 2>&1"), "fake systemctl\n");
    EXPECT_EQ(runShell("/bin/sh -c 'systemctl' 2>&1"), "fake systemctl\n");
    // The command itself prints nothing, so any output would come from the login profile and would
    // spoil comparisons in other tests.
    EXPECT_EQ(runShell("/bin/bash -lc 'true' 2>&1"), "");
}

TEST(HttpStandIn, RecordsRequestsAndAnswersFromScript) {
    kelvo_test::HttpStandIn server;
    // Status 201 instead of the usual 200 shows that the answer comes from the script.
    server.reply("/hello", {201, "{\"ok\":true}"});
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/hello?x=1", "body", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    auto missing = client.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // The query is not part of the path: a request for /hello?x=1 is answered and found as /hello,
    // and x is kept in params.
    auto reqs = server.requestsTo("/hello");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "body");
    EXPECT_EQ(reqs[0].params.find("x")->second, "1");
}

TEST(HttpStandIn, SequencesPatternsAndClosedPorts) {
    kelvo_test::HttpStandIn server;
    server.replySequence("/seq", {{200, "first"}, {500, "second"}});
    server.onPattern("/items/[^/]+/reply", [](const kelvo_test::RecordedRequest& r) {
        return kelvo_test::StandInResponse(202, r.path);
    });
    httplib::Client client("127.0.0.1", server.port());
    std::string answers;
    // Three requests meet a script of two answers. The last one is repeated, which gives
    // "first;second;second;".
    for (int i = 0; i < 3; ++i) answers += client.Get("/seq")->body + ";";
    EXPECT_EQ(answers, "first;second;second;");
    // The escaped slash must still count as one path segment. Were it decoded before matching,
    // [^/]+ would not fit, just as it does not for the plain slash below.
    auto item = client.Post("/items/a%2Fb/reply", "", "text/plain");
    EXPECT_EQ(item->status, 202);
    EXPECT_EQ(server.requests().back().target, "/items/a%2Fb/reply");
    EXPECT_EQ(client.Get("/items/a/b/reply")->status, 404);

    const std::string closed = kelvo_test::closedPortUrl();
    httplib::Client nobody(closed);
    // Nobody listens there, so the client has no response at all, which is different from an error
    // status.
    EXPECT_FALSE(nobody.Get("/"));
}

// The misbehaviours on the wire: a body shared by every answer, one that trickles in, one whose
// connection is cut part of the way, and a redirect.
TEST(HttpStandIn, StreamsTricklesCutsAndRedirects) {
    kelvo_test::HttpStandIn server;
    const auto big = std::make_shared<const std::string>(3 << 20, 'x');
    server.reply("/big", kelvo_test::sharedBodyResponse(500, big, "text/plain"));
    server.reply("/slow", kelvo_test::trickledResponse({200, "abcdef"}, 2, 100));
    server.reply("/cut", kelvo_test::cutResponse({200, std::string(100000, 'y')}, 1000));
    server.reply("/moved", kelvo_test::redirectResponse(307, "http://127.0.0.1:1/elsewhere"));
    httplib::Client client("127.0.0.1", server.port());

    // Fetched twice, because the shared body must still be complete after the first answer.
    for (int i = 0; i < 2; ++i) {
        auto res = client.Get("/big");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body.size(), big->size());
    }
    const auto start = std::chrono::steady_clock::now();
    auto slow = client.Get("/slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "abcdef");
    // Two pauses of 100 ms make 200 ms. The limit of 190 leaves a little room for timer
    // inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190)) << "two pauses";
    std::string received;
    // The receiver collects the bytes as they arrive, since a failed request returns no response
    // to read them from. Of the 100000 bytes announced, 1000 get through.
    auto cut = client.Get("/cut", [&received](const char* data, std::size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(cut) << "the connection closes before the announced length";
    EXPECT_EQ(received.size(), 1000u);
    auto moved = client.Get("/moved");
    ASSERT_TRUE(moved);
    // The client does not follow redirects by default, so the 307 itself is seen and the target is
    // not contacted.
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(moved->get_header_value("Location"), "http://127.0.0.1:1/elsewhere");

    // An interceptor answers first where it wants to, for any path.
    server.intercept([](const kelvo_test::RecordedRequest& request) -> std::optional<kelvo_test::StandInResponse> {
        // An empty optional hands the request on to the scripted replies, so /slow still answers
        // as before.
        if (request.path == "/slow") return std::nullopt;
        return kelvo_test::StandInResponse(503, "down", "text/plain");
    });
    EXPECT_EQ(client.Get("/big")->status, 503);
    EXPECT_EQ(client.Get("/nowhere")->status, 503);
    EXPECT_EQ(client.Get("/slow")->body, "abcdef");
    // Removes the interceptor, and an unscripted path gives 404 again.
    server.intercept(nullptr);
    EXPECT_EQ(client.Get("/nowhere")->status, 404);
}

TEST(BotApiStandIn, ServesOnlyItsTokenAndAnswersAsTheBotApi) {
    kelvo_test::BotApiStandIn bot("1:right");
    httplib::Client client("127.0.0.1", bot.http().port());
    auto me = client.Post("/bot1:right/getMe", "", "application/json");
    EXPECT_EQ(nlohmann::json::parse(me->body)["result"]["username"], "kelvo_test_bot");
    auto wrong = client.Post("/bot1:wrong/getMe", "", "application/json");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(nlohmann::json::parse(wrong->body)["description"], "Unauthorized");
    // With the right token an unscripted method gives 404, whereas a wrong token gives 401.
    EXPECT_EQ(client.Post("/bot1:right/deleteWebhook", "", "application/json")->status, 404);
    auto sent = client.Post("/bot1:right/sendMessage", R"({"chat_id":"7","text":"x"})", "application/json");
    EXPECT_EQ(nlohmann::json::parse(sent->body)["result"]["chat"]["id"], "7");
    // A refused edit, then edits succeed again as at the start.
    bot.refuse("editMessageText", 502, "Bad Gateway");
    const std::string edit = R"({"chat_id":"7","message_id":101,"text":"y"})";
    EXPECT_EQ(client.Post("/bot1:right/editMessageText", edit, "application/json")->status, 502);
    // Lifts the refusal set above. Without this call the same edit would not be expected to
    // succeed.
    bot.answerMessageOk("editMessageText");
    auto edited = client.Post("/bot1:right/editMessageText", edit, "application/json");
    EXPECT_EQ(nlohmann::json::parse(edited->body)["result"]["message_id"], 101);
    // One batch with one update: the first getUpdates takes it, and the second finds an empty
    // list.
    bot.queueUpdates({nlohmann::json::array({{{"update_id", 5}}})});
    EXPECT_EQ(nlohmann::json::parse(client.Post("/bot1:right/getUpdates", "{}", "application/json")->body)["result"].size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(client.Post("/bot1:right/getUpdates", "{}", "application/json")->body)["result"].size(), 0u);
    // getMe was posted twice, but the call with the wrong token is not counted.
    EXPECT_EQ(bot.calls("getMe").size(), 1u);
    EXPECT_EQ(bot.calls("getUpdates").size(), 2u);
}

}  // namespace
