#include "checks/content_check.h"

#include <gtest/gtest.h>

#include <atomic>

#include "checks/check_helpers.h"
#include "checks/http_check.h"
#include "checks/http_fetch.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "store/state_store.h"
#include "support/http_stand_in.h"
#include "support/openssl_server.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::HttpStandIn;
using kelvo_test::StandInResponse;

AgentConfig contentConfig(std::vector<ContentChangeItem> items) {
    AgentConfig config;
    config.checks.content_change.enabled = true;
    config.checks.content_change.items = std::move(items);
    return config;
}

ContentChangeItem page(const std::string& name, const std::string& url) {
    ContentChangeItem item;
    item.name = name;
    item.url = url;
    return item;
}

class ContentChangeCheckTest : public ::testing::Test {
protected:
    // The expectation on the size is not fatal, and a fatal one cannot be used in a function that
    // returns a value. The fallback to a default result therefore keeps an empty vector from being
    // indexed, and the test goes on to fail on its own comparisons.
    CheckResult runOne(const ContentChangeItem& item) {
        const auto config = contentConfig({item});
        auto results = checkContentChange(CheckContext{&config, &store});
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult{} : results[0];
    }

    // Declared before the store because members are built in order and destroyed in reverse: the
    // directory has to exist when the database opens and must outlast it.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    HttpStandIn server;
};

TEST_F(ContentChangeCheckTest, TextChecksWithoutHash) {
    server.reply("/page", {200, "<h1>Welcome</h1> status: maintenance", "text/html"});
    // The body is searched as raw text, tags included. In the third case "offline" is absent and
    // "maintenance" is the first listed text that occurs, so it is the one reported, although
    // "Welcome" stands earlier in the page. In the fourth, "welcome" fails because case counts,
    // and the missing expected text is reported ahead of the rejected "maintenance" that is also
    // there.
    struct Case {
        const char* expect;
        std::vector<std::string> reject;
        Severity level;
        const char* message;
    } const cases[] = {
        {"Welcome", {}, Severity::Info, "content text OK"},
        {"", {"", "offline"}, Severity::Info, "content text OK"},
        {"Welcome", {"offline", "maintenance", "Welcome"}, Severity::Critical,
         "rejected text found: maintenance"},
        {"welcome", {"maintenance"}, Severity::Critical, "expected text not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ContentChangeItem item = page("home", server.url("/page"));
        item.track_hash = false;
        item.expect_text = c.expect;
        item.reject_text = c.reject;
        const CheckResult r = runOne(item);
        EXPECT_EQ(r.check_type, "content_change");
        EXPECT_EQ(r.check_name, "home");
        EXPECT_EQ(r.target, server.url("/page"));
        EXPECT_EQ(r.title, "Content text check");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, 0);
        EXPECT_EQ(r.unit, "");
        EXPECT_TRUE(r.labels.empty());
    }
    // With track_hash off no baseline is written, so the lookup gives back its fallback "none".
    EXPECT_EQ(store.getState("content.baseline.home", "none"), "none");
}

TEST_F(ContentChangeCheckTest, BaselineAcceptedThenUnchangedThenChanged) {
    std::string body = "version 1";
    // The handler captures body by reference, so assigning to body below changes what the next
    // fetch receives without registering a new reply.
    server.on("/page", [&](const kelvo_test::RecordedRequest&) { return StandInResponse(200, body, "text/plain"); });
    ContentChangeItem item = page("", server.url("/page"));
    // For this page the key is built from the sanitized URL, which has lost its colons, while
    // check_name keeps the URL itself.
    const std::string key = "content.baseline." + sanitizeIdentifier(server.url("/page"));
    EXPECT_EQ(key.find(':'), std::string::npos);

    CheckResult r = runOne(item);
    EXPECT_EQ(r.check_name, server.url("/page"));
    EXPECT_EQ(r.title, "Content baseline missing");
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.message, "baseline is not set; enable baseline_auto_accept to store first hash");
    // The refused first run must leave the store untouched; otherwise the next run would compare
    // against a hash instead of accepting one.
    EXPECT_EQ(store.getState(key, "none"), "none");

    item.baseline_auto_accept = true;
    r = runOne(item);
    EXPECT_EQ(r.title, "Content baseline accepted");
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.message, "baseline stored");
    EXPECT_EQ(store.getState(key, ""), fnv1aHex("version 1"));

    r = runOne(item);
    EXPECT_EQ(r.title, "Content change check");
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.message, "content hash unchanged");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "changed");

    body = "version 2";
    const std::string changed =
        "content hash changed from " + fnv1aHex("version 1") + " to " + fnv1aHex("version 2");
    // Two rounds are needed: had the first one overwritten the baseline, the second would report
    // unchanged.
    for (int run = 0; run < 2; ++run) {  // the baseline is not replaced
        r = runOne(item);
        EXPECT_EQ(r.level, Severity::Warning);
        EXPECT_EQ(r.message, changed);
        EXPECT_EQ(r.value, 1);
        EXPECT_EQ(r.unit, "changed");
    }
    EXPECT_EQ(store.getState(key, ""), fnv1aHex("version 1"));

    // This switch lowers the level only. The value stays 1, so the change is still reported as a
    // number.
    item.alert_on_hash_change = false;
    r = runOne(item);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.value, 1);

    // A rejected text takes over both level and message even with hash alerts off, while the value
    // goes on describing the hash.
    item.reject_text = {"version 2"};
    r = runOne(item);
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "rejected text found: version 2");
    EXPECT_EQ(r.value, 1);

    // Going back to the first body matches the stored hash again, so the value drops to 0 and the
    // critical level comes from the missing text alone.
    body = "version 1";
    item.expect_text = "release";
    r = runOne(item);
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "expected text not found");
    EXPECT_EQ(r.value, 0);
}

// Accepting a baseline does not depend on the text rules: the hash of a rejected page is stored
// too. The title tells of the baseline, while level and message tell of the text problem.
TEST_F(ContentChangeCheckTest, TextProblemOnTheFirstAcceptedBaseline) {
    server.reply("/page", {200, "error 500 inside", "text/plain"});
    ContentChangeItem item = page("p", server.url("/page"));
    item.baseline_auto_accept = true;
    item.reject_text = {"error"};
    const CheckResult r = runOne(item);
    EXPECT_EQ(r.title, "Content baseline accepted");
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "rejected text found: error");
    EXPECT_EQ(store.getState("content.baseline.p", ""), fnv1aHex("error 500 inside"));
}

TEST_F(ContentChangeCheckTest, FetchFailures) {
    server.reply("/missing", {404, "nope", "text/plain"});
    server.reply("/final", {200, "arrived", "text/plain"});
    // The redirect is followed, and the stored hash is that of the final page, "arrived", not of
    // the 302 reply.
    StandInResponse redirect(302, "", "text/plain");
    redirect.headers.emplace("Location", "/final");
    server.reply("/moved", redirect);

    CheckResult r = runOne(page("m", server.url("/missing")));
    EXPECT_EQ(r.title, "Content fetch failed");
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "unexpected status 404");
    EXPECT_EQ(r.value, 404);
    EXPECT_EQ(r.unit, "status");

    ContentChangeItem moved = page("r", server.url("/moved"));
    moved.baseline_auto_accept = true;
    r = runOne(moved);
    EXPECT_EQ(r.title, "Content baseline accepted");
    EXPECT_EQ(store.getState("content.baseline.r", ""), fnv1aHex("arrived"));

    // Nothing is expected to listen on the free port, so no reply arrives and the value is 0
    // instead of a status. The message is libcurl's own wording for the failure, which ties this
    // comparison to the library.
    r = runOne(page("closed", "http://127.0.0.1:" + std::to_string(kelvo_test::freeLocalPort()) + "/"));
    EXPECT_EQ(r.title, "Content fetch failed");
    EXPECT_EQ(r.message, "Couldn't connect to server");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(store.getState("content.baseline.closed", "none"), "none");
}

TEST_F(ContentChangeCheckTest, TimeoutLimitsTheTransfer) {
    StandInResponse slow(200, "late", "text/plain");
    // The reply takes 1500 ms against a limit of 1 s, which leaves half a second of margin for the
    // timeout to strike first.
    slow.delayMs = 1500;
    server.reply("/slow", slow);
    ContentChangeItem item = page("slow", server.url("/slow"));
    item.timeout = "1s";
    const CheckResult r = runOne(item);
    EXPECT_EQ(r.title, "Content fetch failed");
    EXPECT_EQ(r.message, "Timeout was reached");
}

TEST(ContentChangeCheck, WithoutAStoreOneWarningAndNoFetch) {
    HttpStandIn server;
    server.reply("/page", {200, "x", "text/plain"});
    // The missing store is reported once for the whole check, not per page, so an empty list and a
    // list of one page give the same single warning.
    for (auto items : {std::vector<ContentChangeItem>{}, std::vector<ContentChangeItem>{page("p", server.url("/page"))}}) {
        const auto config = contentConfig(items);
        const auto results = checkContentChange(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].check_type, "content_change");
        EXPECT_EQ(results[0].check_name, "content_change");
        EXPECT_EQ(results[0].target, "state");
        EXPECT_EQ(results[0].level, Severity::Warning);
        EXPECT_EQ(results[0].title, "Content baseline unavailable");
        EXPECT_EQ(results[0].message, "local store is not attached");
    }
    // The page was configured in the second round, so an empty request log shows that the check
    // gave up before fetching.
    EXPECT_TRUE(server.requests().empty());

    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    const auto empty = contentConfig({});
    EXPECT_TRUE(checkContentChange(CheckContext{&empty, &store}).empty());
    // A default configuration leaves the check off, and that is decided before the store is looked
    // at: a null store brings no warning here.
    AgentConfig disabled;
    EXPECT_TRUE(checkContentChange(CheckContext{&disabled, nullptr}).empty());
}

TEST(HttpGet, FetchesBodyAndStatus) {
    HttpStandIn server;
    server.reply("/ok", {201, "created", "text/plain"});
    server.reply("/bad", {503, "busy", "text/plain"});
    std::string body = "prefix:";
    std::int64_t status = 0;
    std::string error = "untouched";
    EXPECT_TRUE(httpGet(server.url("/ok"), "5s", body, status, error));
    EXPECT_EQ(body, "prefix:created");  // appended
    EXPECT_EQ(status, 201);
    EXPECT_EQ(error, "untouched");

    body.clear();
    // A timeout that cannot be parsed does not stop the request. Body and status are filled in
    // even though the call returns false, so callers can still report them. The clear above is
    // needed because the body is appended to.
    EXPECT_FALSE(httpGet(server.url("/bad"), "nonsense", body, status, error));
    EXPECT_EQ(body, "busy");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(error, "unexpected status 503");
    ASSERT_EQ(server.requestsTo("/ok").size(), 1u);
    EXPECT_EQ(server.requestsTo("/ok")[0].method, "GET");
}

TEST(CurlAppendToString, TakesEverything) {
    std::string target = "a";
    char data[] = "bcdef";
    // The length is size times count, 2 * 2 = 4, so "bcde" is taken and the "f" left. The full
    // count has to be returned, since libcurl treats a different one as a write error and aborts
    // the transfer.
    EXPECT_EQ(curlAppendToString(data, 2, 2, &target), 4u);
    EXPECT_EQ(target, "abcde");
}

TEST_F(ContentChangeCheckTest, UrlsAreShownAsTheHttpCheckShowsThem) {
    server.reply("/page", {200, "body", "text/plain"});
    const std::string url = server.url("/page?token=hunter2&lang=en");
    // Cuts off the scheme and puts it back with user information, so the same address carries a
    // sensitive part both before the host and in the query.
    const std::string withUser = "http://reader:hunter2@" + url.substr(std::string("http://").size());
    ContentChangeItem item = page("", withUser);
    item.baseline_auto_accept = true;
    const CheckResult first = runOne(item);
    EXPECT_EQ(first.message, "baseline stored");
    EXPECT_EQ(first.target, redactUrlForDisplay(withUser));
    EXPECT_EQ(first.check_name, first.target);
    EXPECT_EQ(first.target.find("hunter2"), std::string::npos) << first.target;
    // The baseline stays under the key of the configured subject.
    EXPECT_EQ(store.getState("content.baseline." + sanitizeIdentifier(withUser), ""), fnv1aHex("body"));
    // A second run finds the baseline again, so redacting the display has not changed the key used
    // for lookup.
    EXPECT_EQ(runOne(item).message, "content hash unchanged");
}

}  // namespace
}  // namespace kelvo_monitoring
