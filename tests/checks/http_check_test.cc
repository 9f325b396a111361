/*
 * Runs the HTTP check against a local test server and compares the result field by field, then
 * tests URL redaction and the JSON path comparison as plain functions. A test registers a reply
 * for a path, builds a check item for its URL and passes it to the fixture, which puts it into the
 * shared config and runs the check. What the server recorded shows what was really sent, while the
 * result shows what an operator gets to see. Recorded requests add up within a test, so their
 * count also proves that no extra request went out.
 */
#include "checks/http_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "foundation/config.h"
#include "support/http_stand_in.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;

// Sets just the name and URL. The other fields keep their defaults, which the first test pins down
// as method GET, expected status 200 and a response limit of 0.
HttpCheckItem item(const std::string& name, const std::string& url) {
    HttpCheckItem i;
    i.name = name;
    i.url = url;
    return i;
}

class HttpCheckTest : public ::testing::Test {
protected:
    kelvo_test::HttpStandIn server;
    AgentConfig config;
    // Holds the address of config, so a test may change config between runs without building a new
    // context.
    CheckContext context{&config, nullptr};

    void SetUp() override { config.checks.http.enabled = true; }

    // Replaces the whole item list, so items from an earlier call never run again. A wrong result
    // count is recorded as a failure without stopping the test, hence the empty result as a
    // fallback instead of indexing into an empty vector.
    CheckResult runOne(const HttpCheckItem& i) {
        config.checks.http.items = {i};
        auto results = checkHttp(context);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult() : results[0];
    }
};

TEST_F(HttpCheckTest, HealthyEndpoint) {
    server.reply("/health", StandInResponse(200, "ok", "text/plain"));
    const std::string url = server.url("/health");
    CheckResult r = runOne(item("api", url));
    EXPECT_EQ(r.check_type, "http");
    EXPECT_EQ(r.check_name, "api");
    EXPECT_EQ(r.target, url);
    EXPECT_EQ(static_cast<int>(r.level), 0);
    // The title is the same text for a passing check; the level and the message tell the outcome.
    EXPECT_EQ(r.title, "HTTP check failed");
    EXPECT_EQ(r.message, "HTTP check OK");
    EXPECT_EQ(r.unit, "ms");
    // Compared before the lookups below, because operator[] would insert a missing label and
    // change the size. Six is exactly the labels read next, so a passing check carries neither an
    // error nor a preview.
    EXPECT_EQ(r.labels.size(), 6u);
    EXPECT_EQ(r.labels["url"], url);
    EXPECT_EQ(r.labels["method"], "GET");
    EXPECT_EQ(r.labels["status_code"], "200");
    EXPECT_EQ(r.labels["expected_status"], "200");
    EXPECT_EQ(r.labels["max_response_ms"], "0");
    EXPECT_TRUE(std::regex_match(r.labels["response_ms"], std::regex("[0-9]+\\.[0-9]")));
    EXPECT_GE(r.value, 0.0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_TRUE(server.requests()[0].body.empty());

    // Switched off, the check returns nothing and sends nothing: the recorded count stays at 1.
    config.checks.http.enabled = false;
    EXPECT_TRUE(checkHttp(context).empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpCheckTest, FailuresInTheirOrder) {
    struct Case {
        int status;
        std::string body;
        int delayMs;
        // Adjusts an item whose name and URL are already set. The lambdas capture nothing, so they
        // convert to a plain function pointer.
        void (*tune)(HttpCheckItem&);
        std::string message;  // empty: passes
    };
    // Some cases break several rules at once to show which one is reported. The 503 reply also
    // lacks the expected text and holds a rejected one, yet the status wins; the reply delayed by
    // 300 ms against a limit of 100 is called slow before its text is judged. An expected status
    // of 0 accepts the 500. Text is compared with letter case. Among rejected texts the empty one
    // is skipped and list order decides, so "error" is named although "fatal" comes first in the
    // body.
    const Case cases[] = {
        {503, "fatal", 0, [](HttpCheckItem& i) { i.expect_text = "never"; i.reject_text = {"fatal"}; },
         "unexpected status 503"},
        {500, "fine", 0, [](HttpCheckItem& i) { i.expect_status = 0; }, ""},
        {200, "ok", 300, [](HttpCheckItem& i) { i.max_response_ms = 100; i.expect_text = "never"; },
         "response is too slow"},
        {200, "all good", 0, [](HttpCheckItem& i) { i.expect_text = "All good"; }, "expected text not found"},
        {200, "fatal error", 0, [](HttpCheckItem& i) { i.reject_text = {"", "error", "fatal"}; },
         "rejected text found: error"},
        {200, "not json", 0, [](HttpCheckItem& i) { i.expect_json.path = "$.status"; i.expect_json.equals = "ok"; },
         "expected JSON value not found"},
        {200, "{\"status\":\"ok\"}", 0,
         [](HttpCheckItem& i) { i.expect_json.path = "$.status"; i.expect_json.equals = "ok"; }, ""},
    };
    for (const Case& c : cases) {
        StandInResponse response(c.status, c.body, "text/plain");
        response.delayMs = c.delayMs;
        server.reply("/x", response);
        HttpCheckItem i = item("x", server.url("/x"));
        c.tune(i);
        CheckResult r = runOne(i);
        if (c.message.empty()) {
            EXPECT_EQ(static_cast<int>(r.level), 0) << r.message;
            // Uses count rather than operator[], which would create the label it is looking for.
            EXPECT_EQ(r.labels.count("error"), 0u);
            continue;
        }
        EXPECT_EQ(static_cast<int>(r.level), 2);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.labels["error"], c.message);
        EXPECT_EQ(r.labels["response_preview"], c.body);
        EXPECT_EQ(r.labels["status_code"], std::to_string(c.status));
    }
}

TEST_F(HttpCheckTest, UnreachableHost) {
    std::string url;
    {
        // The server ends with this scope while its URL lives on, which leaves an address where
        // nothing is expected to listen.
        kelvo_test::HttpStandIn gone;
        url = gone.url("/x");
    }
    HttpCheckItem i = item("down", url);
    i.timeout = "2s";
    CheckResult r = runOne(i);
    EXPECT_EQ(static_cast<int>(r.level), 2);
    EXPECT_EQ(r.message, "Couldn't connect to server");
    // No response arrived, so the status is reported as 0 and the preview is present but empty.
    EXPECT_EQ(r.labels["status_code"], "0");
    EXPECT_EQ(r.labels["response_preview"], "");
}

TEST_F(HttpCheckTest, MethodsAndLabelsAreRedacted) {
    server.reply("/m", StandInResponse(500, "boom password=hunter2 here", "text/plain"));
    HttpCheckItem i = item("m", server.url("/m"));
    i.method = "DELETE";
    // This text is missing from the body, but the 500 is enough to fail the item. It is set so
    // that a sensitive value from the configuration reaches the labels, next to the one in the
    // response body.
    i.expect_text = "token=abc";
    CheckResult r = runOne(i);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "DELETE");
    EXPECT_TRUE(server.requests()[0].body.empty());
    EXPECT_EQ(r.labels["method"], "DELETE");
    EXPECT_EQ(r.labels["response_preview"], "boom password=[redacted] here");
    EXPECT_EQ(r.labels["expect_text"], "token=[redacted]");

    // HEAD gets the headers only and does not wait for the announced body.
    server.reply("/h", StandInResponse(200, "a body HEAD never carries", "text/plain"));
    HttpCheckItem head = item("h", server.url("/h"));
    head.method = "HEAD";
    head.timeout = "3s";
    r = runOne(head);
    EXPECT_EQ(r.message, "HTTP check OK");
    EXPECT_EQ(r.labels["method"], "HEAD");
    // Well below the 3 second timeout, so a client that waited for the body until the timeout
    // would fail here.
    EXPECT_LT(r.value, 2000.0);
    EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpCheckTest, CredentialsInTheUrlAreNeverShown) {
    server.reply("/private", StandInResponse(404, "", "text/plain"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    // Puts sensitive values in the user part and in two query parameters, one of them capitalised,
    // with the harmless "page" between them to show that it survives.
    HttpCheckItem i = item("private", "http://alice:s3cret@" + hostPort + "/private?api_key=K1&page=2&Token=T2");
    CheckResult r = runOne(i);
    const std::string shown = "http://[redacted]@" + hostPort + "/private?api_key=[redacted]&page=2&Token=[redacted]";
    EXPECT_EQ(r.target, shown);
    EXPECT_EQ(r.labels["url"], shown);
    EXPECT_EQ(r.message, "unexpected status 404");
    // The request itself uses the URL as configured.
    ASSERT_EQ(server.requests().size(), 1u);
    const kelvo_test::RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.target, "/private?api_key=K1&page=2&Token=T2");
    // The user part of the URL reaches the server as Basic authentication, the Base64 form of name
    // and password joined by a colon.
    EXPECT_EQ(request.headers.find("Authorization")->second, "Basic YWxpY2U6czNjcmV0");
}

TEST(RedactUrlForDisplayTest, Cases) {
    struct Case {
        std::string url, shown;
    };
    // The user part is replaced as a whole, with or without a password, but an at sign in the path
    // is left alone. Parameter names match in any letter case, an empty value stays empty, a
    // parameter without an equals sign is kept, and the fragment is not swallowed by the value
    // before it.
    const Case cases[] = {
        {"https://example.com/health", "https://example.com/health"},
        {"https://user@example.com/", "https://[redacted]@example.com/"},
        {"https://u:p@example.com", "https://[redacted]@example.com"},
        {"https://example.com/a@b", "https://example.com/a@b"},
        {"https://example.com/?password=x&q=1#frag", "https://example.com/?password=[redacted]&q=1#frag"},
        {"https://example.com/?sig=&access_token=abc&flag", "https://example.com/?sig=&access_token=[redacted]&flag"},
        {"https://example.com/?SESSIONID=9&x-amz-signature=ff", "https://example.com/?SESSIONID=[redacted]&x-amz-signature=[redacted]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactUrlForDisplay(c.url), c.shown);
        EXPECT_EQ(redactUrlForDisplay(c.url), redactUrlForDisplay(c.url));
    }
}

TEST(JsonPathEqualsTest, Cases) {
    struct Case {
        std::string body, path, equals;
        bool passes;
    };
    // A leading "$." is optional, yet "$" alone is an ordinary key and an empty path selects the
    // whole document. Values are compared as text: 3 equals "3", and an object equals its compact
    // form with sorted keys. Array elements cannot be addressed, a doubled dot steps through an
    // empty key, and one trailing dot is ignored. Invalid JSON, including a trailing comment,
    // fails even when the wanted text is empty. The last body nests 100000 arrays and must give
    // false without exhausting the stack.
    const Case cases[] = {
        {"{\"status\":\"ok\"}", "$.status", "ok", true},
        {"{\"status\":\"OK\"}", "$.status", "ok", false},
        {"{\"data\":{\"count\":3}}", "data.count", "3", true},
        {"{\"items\":[1,2]}", "items.0", "1", false},
        {"{\"a\":{\"b\":true,\"a\":null}}", "a", "{\"a\":null,\"b\":true}", true},
        {"{\"a\":1}", "", "{\"a\":1}", true},
        {"{\"$\":5}", "$", "5", true},
        {"{\"a\":{\"\":{\"b\":2}}}", "a..b", "2", true},
        {"{\"a\":{\"b\":2}}", "a.b.", "2", true},
        {"{\"s\":\"\"}", "s", "", true},
        {"{\"s\":0}", "s", "", false},
        {"not json", "$.a", "", false},
        {"{\"a\":1} // note", "a", "1", false},
        {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "a", "[]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonPathEquals(c.body, c.path, c.equals), c.passes) << c.body << " " << c.path;
}

}  // namespace
}  // namespace kelvo_monitoring
