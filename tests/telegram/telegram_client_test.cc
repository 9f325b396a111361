/*
 * Checks the HTTP layer under the Telegram client: what callers get back for the ways in which a
 * request can end. Local peers are given an answer, a request goes out through httpJsonRequest,
 * botRequest or relayRequest, and the test compares the parsed reply, the error text, the
 * HttpExchange and what the peer recorded. A failed request leaves the reply as it was, and the
 * exchange tells a refusal from a transfer that gave no answer. The helpers for URLs, lenient JSON
 * reading and token masking need no peer and are checked against tables of values.
 */
#include "telegram/telegram_client.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/discovery_http.h"
#include "support/bot_api_stand_in.h"
#include "support/http_stand_in.h"
#include "support/relay_stand_in.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::HttpStandIn;
using kelvo_test::StandInResponse;
using nlohmann::json;

// 50 MB of filler, shared by every answer that sends it.
std::shared_ptr<const std::string> fiftyMegabytes() {
    // 50u << 20 is 52,428,800 bytes. The static is built on the first call and kept for the rest
    // of the run, so the cases that send it hold a pointer and not a copy each.
    static const auto body = std::make_shared<const std::string>(50u << 20, 'x');
    return body;
}

// Each test gets a new server, so routes and recorded requests start empty. libcurl is initialised
// once, before the first test of the suite makes a request.
class HttpJsonRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    HttpStandIn server;
};

TEST_F(HttpJsonRequestTest, ClassifiesEveryKindOfAnswer) {
    struct Case {
        const char* name;
        StandInResponse response;
        bool ok;
        json reply;             // expected reply on success
        std::string error;      // exact error, or prefix when `errorIsPrefix`
        bool errorIsPrefix;
    };
    // Built apart from the table because it needs a Location header besides status, body and type.
    StandInResponse moved(301, "moved away", "text/plain");
    moved.headers.emplace("Location", "/elsewhere");
    // An empty 2xx body reads as {}, while a body of null stays JSON null, and arrays and plain
    // strings are valid replies too. Any other status fails with "HTTP <status>: " and the body,
    // even when that body is valid JSON, as in the 403 case.
    const std::vector<Case> cases = {
        {"empty 2xx", {204, "", "text/plain"}, true, json::object(), "", false},
        {"empty 200", {200, ""}, true, json::object(), "", false},
        {"null", {200, "null"}, true, json(nullptr), "", false},
        {"array", {200, "[1,\"x\"]"}, true, json::array({1, "x"}), "", false},
        {"string", {201, "\"done\""}, true, json("done"), "", false},
        {"html", {200, "<html><body>hi</body></html>", "text/html"}, false, {}, "invalid JSON response: ", true},
        {"trailing junk", {200, "{} x"}, false, {}, "invalid JSON response: ", true},
        {"redirect", moved, false, {}, "HTTP 301: moved away", false},
        {"refused", {403, "{\"reason\":\"no\"}"}, false, {}, "HTTP 403: {\"reason\":\"no\"}", false},
        {"server error html", {502, "<h1>Bad gateway</h1>", "text/html"}, false, {}, "HTTP 502: <h1>Bad gateway</h1>", false},
    };
    // The redirect's target would answer well, so a client that followed it would report success
    // and leave a request here.
    server.reply("/elsewhere", {200, "{\"followed\":true}"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply("/x", c.response);
        // The reply and the error start with a marker, since each must change on one outcome only:
        // the reply on success, the error on failure.
        json reply = "untouched";
        std::string error = "untouched";
        HttpExchange exchange;
        // Starts as true, so that finding false afterwards proves the request set it and did not
        // just leave the default.
        exchange.transport_failed = true;
        const bool ok = httpJsonRequest("GET", server.url("/x"), nullptr, reply, &error, &exchange, 5000);
        EXPECT_EQ(ok, c.ok);
        EXPECT_FALSE(exchange.transport_failed);
        EXPECT_EQ(exchange.status, c.response.status);
        if (c.ok) {
            EXPECT_EQ(reply, c.reply);
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(reply, "untouched");
            // For invalid JSON only the start of the error is fixed; the details after it may
            // vary.
            if (c.errorIsPrefix)
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            else
                EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_TRUE(server.requestsTo("/elsewhere").empty()) << "redirects are not followed";
}

TEST_F(HttpJsonRequestTest, SendsCompactSortedBodyWithOneJsonHeader) {
    server.reply("/post", {200, "{}"});
    // The keys go in unsorted. nlohmann::json keeps object members in key order, so the body sent
    // begins with alpha and ends with zeta.
    json body;
    body["zeta"] = 1;
    body["alpha"] = {{"b", "ü"}, {"a", nullptr}};
    // The byte \xff is not valid UTF-8, and dump() throws on such text by default. The request
    // must replace it with U+FFFD, the bytes ef bf bd expected below, so that a broken string
    // cannot stop a message.
    body["text"] = std::string("bad \xff byte / \"quoted\"\n");
    json reply;
    ASSERT_TRUE(httpJsonRequest("POST", server.url("/post?q=1"), &body, reply));
    // A lower-case method is a GET, and it carries no body.
    ASSERT_TRUE(httpJsonRequest("post", server.url("/post"), &body, reply));
    // Both requests are found under the bare path, although the first one was sent with ?q=1; its
    // target keeps the query.
    const auto requests = server.requestsTo("/post");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/post?q=1");
    EXPECT_EQ(requests[0].body,
              "{\"alpha\":{\"a\":null,\"b\":\"\xc3\xbc\"},\"text\":\"bad \xef\xbf\xbd byte / \\\"quoted\\\"\\n\","
              "\"zeta\":1}");
    EXPECT_EQ(HttpStandIn::header(requests[0], "Content-Type"), "application/json");
    // libcurl adds a form content type of its own to a POST with a body, so the JSON header must
    // take its place and not join it.
    EXPECT_EQ(requests[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(HttpStandIn::header(requests[1], "Content-Type"), "application/json");
}

TEST_F(HttpJsonRequestTest, NoAnswerIsATransportFailure) {
    StandInResponse slow(200, "{}");
    // Far longer than the 300 ms limit below and also longer than the 1800 ms checked at the end,
    // so a case that waited for this answer would fail.
    slow.delayMs = 2000;
    server.reply("/slow", slow);
    struct Case {
        const char* name;
        std::string url;
        std::int64_t timeoutMs;
        std::string error;
    };
    // To libcurl a limit of 0 means no limit, so 0 and negative values have to be raised to 1 ms
    // or a stalled peer could block the caller. A URL that is refused before sending is reported
    // as a transport failure as well, because no answer came.
    const std::vector<Case> cases = {
        {"closed port", kelvo_test::closedPortUrl() + "/x", 5000, curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {"slow answer", server.url("/slow"), 300, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
        {"limit 0 is 1 ms", server.url("/slow"), 0, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
        {"limit below 0 is 1 ms", server.url("/slow"), -5, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
        {"bare path", "/api/v1/agents/register", 5000, "request refused: the URL must use https://"},
        {"clear text to another host", "http://relay.example.invalid/api", 5000,
         "request refused: the URL must use https://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = "untouched";
        std::string error;
        HttpExchange exchange;
        // A steady clock cannot jump when the system time is set, so the measured time is the real
        // wait.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(httpJsonRequest("POST", c.url, nullptr, reply, &error, &exchange, c.timeoutMs));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(exchange.transport_failed);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(reply, "untouched");
        EXPECT_LT(elapsed, std::chrono::milliseconds(1800)) << "the time limit holds";
    }
}

TEST(TransportUrls, OnlyHttpsOrLoopbackIsSecure) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://relay.example.com/api", true},
        {"HTTPS://relay.example.com", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/", true},
        {"HTTP://LOCALHOST:99", true},
        {"http://localhost", true},
        {"http://[::1]:8080/x", true},
        {"http://user@127.0.0.1/", true},
        {"http://relay.example.com/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.1@relay.example.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://[::2]/", false},
        {"http://localhost.example.com/", false},
        {"http://relay.example.com#@127.0.0.1/", false},
        {"127.0.0.1:8080/x", false},
        {"ftp://127.0.0.1/", false},
        {"", false},
    };
    for (const auto& [url, secure] : cases) EXPECT_EQ(isSecureTransportUrl(url), secure) << url;
}

TEST(TransportUrls, BuildersJoinBaseAndPath) {
    TelegramConfig telegram;
    telegram.bot_token = "42:tok";
    EXPECT_EQ(relayEndpointUrl("https://r.example/", "/api/v1/send"), "https://r.example/api/v1/send");
    EXPECT_EQ(relayEndpointUrl("https://r.example//", "/api/v1/send"), "https://r.example/api/v1/send");
    EXPECT_EQ(relayEndpointUrl(" https://r.example", "/p"), " https://r.example/p");
    EXPECT_EQ(relayEndpointUrl("///", "/p"), "/p");
    EXPECT_EQ(relayEndpointUrl("", "/p"), "/p");
    EXPECT_EQ(telegramBotApiUrl("https://b.example/", "1:x", "getMe"), "https://b.example/bot1:x/getMe");
    // An empty base stands for the public Bot API host. A TelegramConfig whose bot_api_base was
    // not set leads to the same URL, as the next check shows.
    EXPECT_EQ(telegramBotApiUrl("", "1:x", "getMe"), "https://api.telegram.org/bot1:x/getMe");
    EXPECT_EQ(configuredBotApiUrl(telegram, "sendMessage"), "https://api.telegram.org/bot42:tok/sendMessage");
    telegram.bot_api_base = "";
    EXPECT_EQ(configuredBotApiUrl(telegram, "getUpdates"), "https://api.telegram.org/bot42:tok/getUpdates");
    // A configured base replaces the public host, and its trailing slash is dropped as for the
    // relay.
    telegram.bot_api_base = "http://127.0.0.1:81/";
    EXPECT_EQ(configuredBotApiUrl(telegram, "getUpdates"), "http://127.0.0.1:81/bot42:tok/getUpdates");
}

TEST(TransportUrls, EscapingOfQueryValuesAndPathSegments) {
    // escapeQueryValue works with a caller's curl handle, while escapePathSegment needs none. The
    // checks in the loop do not end the test when they fail, so the cleanup below is reached.
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    // Both forms escape byte by byte and differ only for "." and "..". As a whole path segment
    // these would mean a step within the path, so their dots become %2E; in "a..b" the dots are
    // harmless and stay. The input is taken as raw text: "%2F" becomes "%252F", so a value must
    // not be escaped twice.
    const std::vector<std::array<std::string, 3>> cases = {
        // value, query form, path-segment form
        {"p 1", "p%201", "p%201"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"plain-._~Z9", "plain-._~Z9", "plain-._~Z9"},
        {"x&y=z?#", "x%26y%3Dz%3F%23", "x%26y%3Dz%3F%23"},
        {"..", "..", "%2E%2E"},
        {".", ".", "%2E"},
        {"a..b", "a..b", "a..b"},
        {"\xd0\xb6", "%D0%B6", "%D0%B6"},
        {"%2F", "%252F", "%252F"},
        {"", "", ""},
    };
    for (const auto& [value, query, segment] : cases) {
        EXPECT_EQ(escapeQueryValue(handle, value), query) << value;
        EXPECT_EQ(escapePathSegment(value), segment) << value;
    }
    curl_easy_cleanup(handle);
}

TEST(TransportSelection, ReadinessDependsOnTransport) {
    struct Case {
        bool enabled;
        const char* transport;
        const char* apiBase;
        const char* token;
        const char* chat;
        bool bot;
        bool ready;
    };
    // The bot transport needs a token and a chat but no relay base; the relay needs its base and
    // ignores the other two. Only the exact words "bot" and "direct" select the bot, so "Bot" with
    // a base is ready as a relay and "DIRECT" without one is not ready. A base of one space counts
    // as set. The last case shows that the transport is recognised even when the integration is
    // disabled.
    const std::vector<Case> cases = {
        {true, "service", "https://r", "", "", false, true},
        {true, "service", "", "t", "c", false, false},
        {false, "service", "https://r", "", "", false, false},
        {true, "bot", "", "t", "c", true, true},
        {true, "direct", "", "t", "c", true, true},
        {true, "bot", "https://r", "t", "", true, false},
        {true, "bot", "https://r", "", "c", true, false},
        {true, "Bot", "https://r", "t", "c", false, true},
        {true, "DIRECT", "", "t", "c", false, false},
        {true, "service", " ", "", "", false, true},
        {false, "bot", "", "t", "c", true, false},
    };
    for (const Case& c : cases) {
        AgentConfig config;
        config.telegram.enabled = c.enabled;
        config.telegram.transport = c.transport;
        config.telegram.api_base = c.apiBase;
        config.telegram.bot_token = c.token;
        config.telegram.bot_chat_id = c.chat;
        SCOPED_TRACE(std::string(c.transport) + " base=" + c.apiBase + " token=" + c.token + " chat=" + c.chat);
        EXPECT_EQ(isBotTransport(config.telegram), c.bot);
        EXPECT_EQ(TelegramClient(config).isReady(), c.ready);
    }
}

TEST(LenientReaders, TrimAndReadMembers) {
    // All six white-space characters of the C locale are cut at both ends, and the space between a
    // and b stays.
    EXPECT_EQ(trimWhitespace(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(trimWhitespace(" \n \r\n"), "");
    // The byte \xa0 is a no-break space in Latin-1, but it also occurs inside UTF-8 characters,
    // where cutting it would break the text.
    EXPECT_EQ(trimWhitespace("\xa0x\xa0"), "\xa0x\xa0") << "only C-locale white space";

    // One member for each kind of JSON value, plus strings and numbers that look like flags.
    const json object = {{"s", "text"},   {"blank", "  \n"}, {"neg", -3},         {"big", 18446744073709551615ull},
                         {"real", 12.5},  {"yes", true},     {"no", false},       {"zero", 0},
                         {"nul", nullptr}, {"arr", json::array()}, {"obj", json::object()}, {"upper", "ON"},
                         {"y", "yes"},    {"lead", " yes"},  {"one", "1"},        {"num1", 1}};
    struct Case {
        const char* key;
        bool present;
        std::string text;  // with fallback "fb"
        bool flag;
    };
    // The three readers judge a member differently. Null and blank strings count as absent, yet
    // the blank string is still returned as its own text. Strings and integers give text, while
    // 12.5, booleans, arrays and objects give the fallback. A flag is set by true or by a string
    // such as "ON", "yes" or "1"; the number 1 does not set it, nor does " yes", because the
    // string is not trimmed.
    const std::vector<Case> cases = {
        {"s", true, "text", false},       {"blank", false, "  \n", false},
        {"neg", true, "-3", false},       {"big", true, "18446744073709551615", false},
        {"real", true, "fb", false},      {"yes", true, "fb", true},
        {"no", true, "fb", false},        {"zero", true, "0", false},
        {"nul", false, "fb", false},      {"arr", true, "fb", false},
        {"obj", true, "fb", false},       {"upper", true, "ON", true},
        {"y", true, "yes", true},         {"lead", true, " yes", false},
        {"one", true, "1", true},         {"num1", true, "1", false},
        {"missing", false, "fb", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(jsonFieldPresent(object, c.key), c.present);
        EXPECT_EQ(jsonFieldText(object, c.key, "fb"), c.text);
        // No member has the text "fb", so seeing it in the table means that the fallback was used,
        // and here the fallback is the empty string.
        EXPECT_EQ(jsonFieldTextOrEmpty(object, c.key), c.text == "fb" ? "" : c.text);
        EXPECT_EQ(jsonFieldFlag(object, c.key), c.flag);
    }
    // A value that is not an object reads like an object without members. Indexing such a value by
    // key would throw in nlohmann::json, so callers can pass on whatever a peer sent.
    for (const json& notObject : {json::array({1}), json("s"), json(nullptr), json(3)}) {
        EXPECT_FALSE(jsonFieldPresent(notObject, "s"));
        EXPECT_EQ(jsonFieldText(notObject, "s", "fb"), "fb");
        EXPECT_FALSE(jsonFieldFlag(notObject, "s"));
        EXPECT_EQ(messageChatId(notObject), "");
    }
    EXPECT_EQ(object.size(), 16u) << "readers never insert";

    // The id may be an integer, negative ones included, or a string such as a channel name. A
    // fraction, or a chat that is not an object, gives an empty id and no exception.
    const std::vector<std::pair<json, std::string>> chats = {
        {{{"chat", {{"id", -1001234}}}}, "-1001234"},
        {{{"chat", {{"id", "@channel"}}}}, "@channel"},
        {{{"chat", json::object()}}, ""},
        {{{"chat", {{"id", 1.5}}}}, ""},
        {{{"chat", "12"}}, ""},
        {json::object(), ""},
    };
    for (const auto& [message, id] : chats) EXPECT_EQ(messageChatId(message), id) << message.dump();
}

TEST(TokenMask, EveryOccurrenceIsReplaced) {
    // Two tokens side by side give two masks, so the search goes on directly behind each match.
    EXPECT_EQ(maskToken("GET /bot1:ab/x 1:ab1:ab", "1:ab"), "GET /bot<token>/x <token><token>");
    EXPECT_EQ(maskToken("no secret here", "1:ab"), "no secret here");
    // An empty token is found at every position of a text, so it has to be a special case that
    // changes nothing.
    EXPECT_EQ(maskToken("kept", ""), "kept");
    // The token "oke" is itself part of "<token>". A search that started again inside the mask
    // would find it there and never end.
    EXPECT_EQ(maskToken("oke oke", "oke"), "<token> <token>") << "the mask itself is not searched again";
}

TEST(TokenMask, ThePercentEncodedColonIsMaskedToo) {
    // A bot token contains a colon, which URL escaping turns into %3A or %3a. A text that quotes
    // an escaped URL would show the token if only the plain form were replaced.
    const std::string token = "123:AAE-x_y";
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"/bot123%3AAAE-x_y/getMe", "/bot<token>/getMe"},
        {"/bot123%3aAAE-x_y/getMe and 123:AAE-x_y", "/bot<token>/getMe and <token>"},
        {"123%3AAAE-x_y123%3aAAE-x_y", "<token><token>"},
        {"123%3BAAE-x_y 123%3AAAE-x_ 123%3", "123%3BAAE-x_y 123%3AAAE-x_ 123%3"},
    };
    // The fourth case holds near misses: another escape (%3B), a token without its last character
    // and a text that ends after %3. They stay as they are, since only the whole token is masked.
    for (const auto& c : cases) EXPECT_EQ(maskToken(c.text, token), c.masked) << c.text;
    EXPECT_EQ(maskToken("a%3Ab a:b", ":"), "a<token>b a<token>b") << "a colon anywhere in the token";
}

// Only the config is shared; each test starts the peers it needs and points the config at them.
class ClientRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    AgentConfig config;
};

TEST_F(ClientRequestTest, RelayBaseMustBeSetAndSecure) {
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "telegram.api_base is not set"},
        {"http://relay.example.invalid", "telegram.api_base must use https://"},
        {"relay.example.invalid", "telegram.api_base must use https://"},
        {relay.apiBase() + "/", ""},
        {relay.baseUrl() + "/", ""},
    };
    for (const auto& [base, expected] : cases) {
        SCOPED_TRACE(base);
        config.telegram.api_base = base;
        json reply;
        std::string error;
        // A new client for each case, since the base has just changed.
        const bool ok = TelegramClient(config).relayRequest("GET", "/api/v1/wallet", nullptr, reply, &error);
        EXPECT_EQ(ok, expected.empty());
        EXPECT_EQ(error, expected);
        if (ok) {
            EXPECT_EQ(reply, json({{"wallet_id", "relay_wallet"}}));
        }
    }
    // Only the last two cases may reach the relay; the first three are refused before anything is
    // sent.
    EXPECT_EQ(relay.requestsTo("/api/v1/wallet").size(), 2u);
}

// After a transport failure a client does not call that peer again: a stalled peer costs one time
// limit a pass. Answers that came, even refusals, keep the peer open; the other peer is not touched.
TEST_F(ClientRequestTest, APeerThatFailedInTransportIsNotCalledAgainByTheSameClient) {
    kelvo_test::BotApiStandIn bot;
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    bot.configure(config.telegram);
    config.telegram.api_base = relay.apiBase();
    // Two kinds of failure are set up: a complete 502 answer, which must leave the peer open, and
    // below it a 200 whose transfer is cut after 100 of 4096 bytes, which must close it.
    bot.refuse("getUpdates", 502, "Bad Gateway");
    bot.answer("sendMessage", kelvo_test::cutResponse(StandInResponse(200, std::string(4096, ' ')), 100));

    const TelegramClient client(config);
    json reply;
    std::string error;
    EXPECT_FALSE(client.botRequest("getUpdates", nullptr, reply, &error));
    EXPECT_FALSE(client.peerUnreachable()) << "an answer came: " << error;
    HttpExchange seen;
    EXPECT_FALSE(client.botRequest("sendMessage", nullptr, reply, &error, &seen));
    EXPECT_TRUE(seen.transport_failed);
    // Kept for comparison: later calls must give this same error, so the caller still learns the
    // original cause.
    const std::string first = error;
    EXPECT_TRUE(client.peerUnreachable());

    // The copy is made after the failure and must refuse the peer as well, or passing a client by
    // value would cost another time limit.
    const TelegramClient copy = client;
    for (const std::string method : {"getUpdates", "editMessageText"}) {
        // Cleared before each call, so that transport_failed is known to come from this call
        // although nothing is sent.
        seen = HttpExchange{};
        EXPECT_FALSE(copy.botRequest(method, nullptr, reply, &error, &seen)) << method;
        EXPECT_TRUE(seen.transport_failed);
        EXPECT_EQ(error, first);
    }
    // The one call is the one made before the failure, so the copy's attempt did not reach the
    // peer.
    EXPECT_EQ(bot.calls("getUpdates").size(), 1u);
    EXPECT_TRUE(bot.calls("editMessageText").empty());
    EXPECT_TRUE(client.relayRequest("GET", "/api/v1/wallet", nullptr, reply, &error)) << "the relay is another peer";

    // The mark belongs to the client and not to the config, so a client newly made from the same
    // config starts open.
    const TelegramClient nextPass(config);
    EXPECT_FALSE(nextPass.peerUnreachable());
    EXPECT_FALSE(nextPass.botRequest("getUpdates", nullptr, reply, &error));
    EXPECT_EQ(bot.calls("getUpdates").size(), 2u) << "a new pass tries the peer again";
}

TEST_F(ClientRequestTest, BotTokenNeverLeavesTheRequest) {
    kelvo_test::BotApiStandIn bot;
    const std::string token = bot.token();
    // A front page that names the path it was asked for, as many proxies and error pages do.
    bot.http().on("/bot" + token + "/sendMessage", [](const kelvo_test::RecordedRequest& request) {
        return StandInResponse(502, "<html>cannot POST " + request.target + "</html>", "text/html");
    });
    // This answer has status 200 but is no JSON, so the error comes from parsing, and a parser's
    // message may quote the text it read.
    bot.answer("editMessageText", {200, "<html>" + token + "</html>", "text/html"});
    config.telegram.bot_token = token;
    config.telegram.bot_chat_id = "5";
    config.telegram.transport = "bot";
    config.telegram.enabled = true;

    const json body = {{"chat_id", "5"}, {"text", "hi"}};
    struct Case {
        const char* method;
        std::string base;
        std::string error;  // expected text, "<token>" where the token was
    };
    // The cases cover the ways in which the token could come back: a page that echoes the path, a
    // failed connection, an unknown route, a parse error and a refused URL. In the first one the
    // path in the page must already read /bot<token>/sendMessage.
    const std::vector<Case> cases = {
        {"sendMessage", bot.baseUrl(), "HTTP 502: <html>cannot POST /bot<token>/sendMessage</html>"},
        {"getMe", kelvo_test::closedPortUrl(), curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {"getUpdates", bot.baseUrl() + "/x", "HTTP 404: "},
        {"editMessageText", bot.baseUrl(), "invalid JSON response: "},
        {"getMe", "http://api.telegram.example", "telegram.bot_api_base must use https://"},
    };
    // Both streams are captured around all requests, because a token written to a log would be as
    // visible as one in an error text.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The errors are collected and searched after the capture has ended, so that the search
    // reports to the real output.
    std::vector<std::string> errors;
    for (const Case& c : cases) {
        config.telegram.bot_api_base = c.base;
        json reply;
        std::string error;
        EXPECT_FALSE(TelegramClient(config).botRequest(c.method, &body, reply, &error)) << c.method;
        errors.push_back(error);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    const std::string output = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find(token), std::string::npos);
    for (const std::string& error : errors) EXPECT_EQ(error.find(token), std::string::npos) << error;
    // Just the first case calls sendMessage on the running peer. Its recorded body shows that
    // masking changes the error text and not what is sent.
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    EXPECT_EQ(bot.calls("sendMessage")[0].body, "{\"chat_id\":\"5\",\"text\":\"hi\"}");
}

// A depth of 3 gives "[[[]]]": valid JSON that is costly only by its nesting, which could exhaust
// the stack of a recursive reader.
std::string deeplyNested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both peers, through the requests every operation uses: what a hostile or broken peer can answer
// ends that request with a short error, never a crash nor a copy of the answer.
TEST_F(ClientRequestTest, HostileAnswersFailTheRequestWithAShortError) {
    kelvo_test::BotApiStandIn bot;
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    bot.configure(config.telegram);
    config.telegram.api_base = relay.apiBase();
    // One client serves all cases, so its mark for an unreachable peer lasts from one case to the
    // next.
    const TelegramClient client(config);
    struct Case {
        const char* name;
        StandInResponse answer;
        std::string error;  // exact, or the start of it when `prefixOnly`
        bool prefixOnly;
        long status;
        bool transportFailed;
    };
    // The cut connection has to stay last: after that transport failure the client would not call
    // the peer again, and later cases would not be sent. In the second case the outer object and
    // 128 arrays make 129 levels. Nesting matters only where the answer is parsed, so the deep 500
    // answer gives its status and the start of its text, while an answer that is too large is
    // given up whatever its status.
    const std::vector<Case> cases = {
        {"100 000 levels", {200, deeplyNested(100000)}, "reply too deeply nested", false, 200, false},
        {"a refusal 129 levels deep",
         {200, R"({"ok":false,"description":"x","result":)" + deeplyNested(128) + "}"}, "reply too deeply nested", false,
         200, false},
        {"HTML page", {200, "<html><body>sent</body></html>", "text/html"}, "invalid JSON response: ", true, 200, false},
        {"trailing bytes", {200, R"({"ok":true,"result":{"message_id":1}}})"}, "invalid JSON response: ", true, 200, false},
        {"100 000 levels refused", {500, deeplyNested(100000)}, "HTTP 500: [[[[", true, 500, false},
        {"50 MB", kelvo_test::sharedBodyResponse(200, fiftyMegabytes()), "reply too large", false, 200, false},
        {"50 MB refused", kelvo_test::sharedBodyResponse(500, fiftyMegabytes()), "reply too large", false, 500, false},
        {"long refusal", {502, std::string(2000, 'e'), "text/plain"}, "HTTP 502: eeee", true, 502, false},
        {"cut connection", kelvo_test::cutResponse(StandInResponse(200, R"({"ok":true,"result":{"message_id":1}})"), 10), "", true, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bot.answer("sendMessage", c.answer);
        // Both peers get the same answer, so the two request methods are held to the same error
        // texts.
        relay.setRoute("/api/v1/alerts/upsert", c.answer);
        for (const bool viaBot : {true, false}) {
            SCOPED_TRACE(viaBot ? "bot" : "relay");
            json reply = "untouched";
            std::string error;
            HttpExchange exchange;
            const json body = {{"text", "x"}};
            const bool ok = viaBot ? client.botRequest("sendMessage", &body, reply, &error, &exchange)
                                   : client.relayRequest("POST", "/api/v1/alerts/upsert", &body, reply, &error, &exchange);
            EXPECT_FALSE(ok);
            EXPECT_EQ(reply, "untouched");
            // The answers here run up to 50 MB, so the error must be cut before it reaches logs or
            // callers.
            EXPECT_LE(error.size(), 512u);
            if (c.prefixOnly) {
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error.substr(0, 80);
            } else {
                EXPECT_EQ(error, c.error);
            }
            EXPECT_EQ(exchange.transport_failed, c.transportFailed);
            // After a transport failure there may be no status, so it is compared only for
            // complete answers.
            if (!c.transportFailed) {
                EXPECT_EQ(exchange.status, c.status);
            }
            // With 200 the peer may have done what was asked although its answer was of no use, so
            // sending again could do it twice. With 500 or 502 it reported a failure.
            EXPECT_EQ(exchange.unconfirmed, c.status == 200) << "a 2xx answer unread (or cut after its status)";
        }
    }
    // Each case reached each peer exactly once, so no failed request was repeated on its own.
    EXPECT_EQ(bot.calls("sendMessage").size(), cases.size());
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), cases.size());
}

TEST_F(ClientRequestTest, ReplyLimitIsTheCallersOwn) {
    HttpStandIn server;
    server.reply("/ten", {200, "[1,2,3,45]"});
    json reply;
    std::string error;
    // The text "[1,2,3,45]" has 10 bytes. A limit of 10 lets it through and 9 does not, so the
    // limit itself is still allowed.
    EXPECT_TRUE(httpJsonRequest("GET", server.url("/ten"), nullptr, reply, &error, nullptr, 5000, 10));
    EXPECT_EQ(reply, json::array({1, 2, 3, 45}));
    EXPECT_FALSE(httpJsonRequest("GET", server.url("/ten"), nullptr, reply, &error, nullptr, 5000, 9));
    EXPECT_EQ(error, "reply too large");
}

// An answer with status 2xx whose "ok" is not true is the Bot API's refusal: the whole answer as
// compact JSON, with the token masked before the text is cut, so that not even a piece of the token
// survives the cut.
TEST_F(ClientRequestTest, BotRefusalInASuccessfulAnswer) {
    kelvo_test::BotApiStandIn bot;
    bot.configure(config.telegram);
    const std::string token = bot.token();
    // The peer repeats the path it was asked for, token included, inside the description.
    const std::string echoed = "Not Found: /bot" + token + "/sendMessage";
    // The second case is sized for the cut at 512 bytes: {"description":" takes 16, the letters
    // take 491, and 5 are left for "<toke". Cutting before masking would have left the first 5
    // characters of the token there instead. The others show that only the boolean true counts as
    // success, not the text "true", and that the answer is written anew: without spaces and with
    // sorted keys.
    const struct {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"description", json({{"ok", false}, {"error_code", 200}, {"description", echoed}}).dump(),
         R"({"description":"Not Found: /bot<token>/sendMessage","error_code":200,"ok":false})"},
        {"token across the cut", json({{"ok", false}, {"description", std::string(491, 'a') + token + "/x"}}).dump(),
         R"({"description":")" + std::string(491, 'a') + "<toke"},
        {"spaced out", "{ \"ok\" : false,\n \"parameters\" : { \"migrate_to_chat_id\" : -100 } }",
         R"({"ok":false,"parameters":{"migrate_to_chat_id":-100}})"},
        {"no description", R"({"ok":false,"error_code":5})", R"({"error_code":5,"ok":false})"},
        {"ok as text", R"({"ok":"true","result":{}})", R"({"ok":"true","result":{}})"},
        {"not an object", "[true]", "[true]"},
        {"token in the answer", "[\"" + token + "\"]", "[\"<token>\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bot.answer("sendMessage", {200, c.answer});
        json reply;
        std::string error;
        HttpExchange exchange;
        EXPECT_FALSE(TelegramClient(config).botRequest("sendMessage", nullptr, reply, &error, &exchange));
        EXPECT_EQ(error, c.error);
        // The first six characters are enough to show a leak, even where the whole token is no
        // longer there.
        EXPECT_EQ(error.find(token.substr(0, 6)), std::string::npos);
        EXPECT_EQ(exchange.status, 200);
        EXPECT_FALSE(exchange.transport_failed);
        // The peer answered 200, so the request is treated as one that may have been carried out.
        EXPECT_TRUE(exchange.unconfirmed) << "a 2xx without a success";
    }
}

// A transfer that breaks or runs out of time after a 2xx status is a transport failure (no answer
// to read) and unconfirmed (the peer answered 2xx and may have acted); before a status, or after
// another one, it is only a transport failure.
TEST_F(ClientRequestTest, ATransferCutAfterA2xxStatusIsUnconfirmed) {
    HttpStandIn server;
    const std::string sent = R"({"ok":true,"result":{"message_id":1}})";
    StandInResponse late(200, sent);
    // Longer than the limit of 500 ms used below, so the time runs out before a status line
    // arrives.
    late.delayMs = 2000;
    // The status decides, not the curl error: the cut 201 and the cut 500 fail with the same
    // CURLE_PARTIAL_FILE, but only the 201 is unconfirmed. In the same way the two time-outs
    // differ by whether a 200 had already come. Spaces after the JSON lengthen the body, so that
    // the connection closes long before its Content-Length is reached.
    const struct {
        const char* name;
        StandInResponse answer;
        std::string error;
        bool unconfirmed;
    } cases[] = {
        {"200 cut short of its Content-Length", kelvo_test::cutResponse({200, sent + std::string(4096, ' ')}, 10),
         curl_easy_strerror(CURLE_PARTIAL_FILE), true},
        {"200 chunked, cut in a chunk", kelvo_test::chunkedCutResponse({200, sent}, 10),
         curl_easy_strerror(CURLE_PARTIAL_FILE), true},
        {"200 trickled past the time limit", kelvo_test::trickledResponse({200, sent}, 2, 200),
         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), true},
        {"201 cut", kelvo_test::cutResponse({201, sent + std::string(4096, ' ')}, 10),
         curl_easy_strerror(CURLE_PARTIAL_FILE), true},
        {"500 cut", kelvo_test::cutResponse({500, sent + std::string(4096, ' ')}, 10),
         curl_easy_strerror(CURLE_PARTIAL_FILE), false},
        {"no status within the time limit", late, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply("/x", c.answer);
        json reply;
        std::string error;
        HttpExchange exchange;
        EXPECT_FALSE(httpJsonRequest("POST", server.url("/x"), nullptr, reply, &error, &exchange, 500, 1 << 20));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(exchange.transport_failed);
        EXPECT_EQ(exchange.unconfirmed, c.unconfirmed);
    }
    // New variables, so that nothing left by the last case can pass for the result of the refused
    // connection.
    json reply;
    std::string error;
    HttpExchange exchange;
    EXPECT_FALSE(httpJsonRequest("GET", kelvo_test::closedPortUrl(), nullptr, reply, &error, &exchange, 500, 1 << 20));
    EXPECT_TRUE(exchange.transport_failed);
    EXPECT_FALSE(exchange.unconfirmed) << "a refused connection";
}

TEST_F(ClientRequestTest, ATooManyRequestsAnswerNamesItsWait) {
    kelvo_test::BotApiStandIn bot;
    bot.configure(config.telegram);
    // The Bot API names the wait in the body under parameters.retry_after, while a proxy in front
    // of it may use only the Retry-After header, so both places have to be read.
    const std::string limited = R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 30","parameters":{"retry_after":30}})";
    StandInResponse both(429, limited);
    both.headers.emplace("Retry-After", "60");
    StandInResponse header(429, "slow down", "text/plain");
    header.headers.emplace("Retry-After", "7");
    // When both are given the longer wait wins, here 60 over 30, since calling after the shorter
    // one could be refused again. A missing or negative value gives 0.
    const struct {
        const char* name;
        StandInResponse answer;
        std::int64_t wait;
    } cases[] = {
        {"header and body: the longer", both, 60},
        {"body only", {429, limited}, 30},
        {"header only", header, 7},
        {"neither", {429, "{}"}, 0},
        {"negative", {429, R"({"parameters":{"retry_after":-5}})"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bot.answer("sendMessage", c.answer);
        json reply;
        std::string error;
        HttpExchange exchange;
        EXPECT_FALSE(TelegramClient(config).botRequest("sendMessage", nullptr, reply, &error, &exchange));
        // The answer is complete, so it is reported as a plain HTTP error with its status, and the
        // wait comes in addition.
        EXPECT_EQ(exchange.status, 429);
        EXPECT_EQ(exchange.retry_after_sec, c.wait);
        EXPECT_EQ(error.rfind("HTTP 429: ", 0), 0u) << error;
    }
}

TEST(LenientReaders, MessageIdsAndCounts) {
    // Any integer becomes text, whether negative, above 32 bits or up to the largest unsigned
    // 64-bit value. A string is not accepted, not even "42", and neither is a fraction; both give
    // an empty id.
    const std::vector<std::pair<json, std::string>> ids = {
        {{{"message_id", 42}}, "42"},
        {{{"message_id", 1099511627776LL}}, "1099511627776"},
        {{{"message_id", 18446744073709551615ull}}, "18446744073709551615"},
        {{{"message_id", -7}}, "-7"},
        {{{"message_id", "42"}}, ""},
        {{{"message_id", 4.5}}, ""},
        {{{"message_id", nullptr}}, ""},
        {json::object(), ""},
        {json(true), ""},
    };
    for (const auto& [message, id] : ids) EXPECT_EQ(messageIdText(message), id) << message.dump();
    // A count is an integer from 0 to 2147483647, the largest 32-bit value. One more gives 0 and
    // does not wrap to a negative number, and text, fractions (even 2.0) and negative numbers give
    // 0 as well. A caller therefore cannot tell a real 0 from an unreadable one.
    const std::vector<std::pair<json, std::int32_t>> counts = {
        {{{"n", 4}}, 4},      {{{"n", "4"}}, 0},           {{{"n", -1}}, 0},
        {{{"n", 2.0}}, 0},    {{{"n", 2147483648LL}}, 0},  {{{"n", 2147483647}}, 2147483647},
        {{{"n", nullptr}}, 0}, {json::array({1}), 0},
    };
    for (const auto& [object, count] : counts) EXPECT_EQ(jsonFieldCount(object, "n"), count) << object.dump();
}

}  // namespace
}  // namespace kelvo_monitoring
