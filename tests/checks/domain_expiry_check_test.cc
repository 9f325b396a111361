#include "checks/domain_expiry_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/http_stand_in.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;

// Gives a UTC time the stated number of days from now, negative for the past: -3 moves the clock
// back by 259200 seconds. gmtime is needed because the text ends in Z.
std::string isoIn(double days) {
    std::time_t at = std::time(nullptr) + static_cast<std::time_t>(std::llround(days * 86400));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    return text;
}

// A registration event from 2001 comes first, so a parser that took the first date instead of
// matching the action would report a domain long expired.
std::string rdapBody(const std::string& action, const std::string& date) {
    return "{\"ldhName\":\"example.com\",\"events\":[{\"eventAction\":\"registration\",\"eventDate\":\"2001-01-01T00:00:00Z\"},"
           "{\"eventAction\":\"" + action + "\",\"eventDate\":\"" + date + "\"}]}";
}

// RDAP on a local stand-in; whois, when a test installs it, is a script.
class DomainExpiryTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and some depend on it: the store opens a
    // file inside dir, and context holds the addresses of config and store. The restricted path
    // hides a whois installed on the machine.
    kelvo_test::RestrictedPath path{kelvo_test::basicShellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::HttpStandIn rdap;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};

    void SetUp() override {
        config.checks.domains.enabled = true;
        DomainCheckItem item;
        item.domain = "example.com";
        config.checks.domains.items = {item};
    }
    // A later call replaces the reply, which lets one test move from failure to success.
    void answer(StandInResponse response) { rdap.reply("/domain/example.com", response); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. An empty list
    // therefore gives a default result instead of an out-of-range read.
    CheckResult run(const CheckContext& ctx) {
        auto results = checkDomains(ctx, rdap.url());
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult() : results[0];
    }
    CheckResult run() { return run(context); }
};

TEST_F(DomainExpiryTest, RdapExpirationEvent) {
    answer(StandInResponse(200, rdapBody("expiration", "2030-01-01T00:00:00Z")));
    // The check reads the clock somewhere between these two readings, so the days left must lie
    // between the values worked out from them. This avoids a tolerance.
    const std::time_t before = std::time(nullptr);
    CheckResult r = run();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.check_type, "domains");
    EXPECT_EQ(r.check_name, "example.com");
    EXPECT_EQ(r.target, "example.com");
    EXPECT_EQ(r.title, "Domain expiry");
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.unit, "days");
    EXPECT_TRUE(r.labels.empty());
    EXPECT_LE(r.value, (1893456000.0 - before) / 86400);
    EXPECT_GE(r.value, (1893456000.0 - after) / 86400);
    EXPECT_EQ(r.message, "Domain example.com expires in " + formatPlainNumber(r.value) + " days");
    // Success writes 0 even when no failure came before it.
    EXPECT_EQ(store.getState("domains.failures.example.com", ""), "0");
    ASSERT_EQ(rdap.requests().size(), 1u);
    EXPECT_EQ(rdap.requests()[0].target, "/domain/example.com");
}

TEST_F(DomainExpiryTest, RdapAnswers) {
    struct Case {
        std::string body;
        std::string error;  // empty: the expiry is 2030-01-01T00:00:00Z
    };
    const std::string date = "2030-01-01T00:00:00Z";
    // Actions match without regard to case, and "registrar expiry" counts as well. Fractions of a
    // second are accepted, but an offset of +00:00 is not, although it names the same instant as
    // Z. Events given as an object are walked by key, so "a" with 2040 wins over "b" although "b"
    // is written first. The type errors include the JSON library's own text, so a change in its
    // wording would fail these rows.
    const Case cases[] = {
        {rdapBody("Expiration", date), ""},
        {rdapBody("registrar expiry", date), ""},
        {rdapBody("expiration", "2030-01-01T00:00:00.123Z"), ""},
        {"{\"events\":{\"b\":{\"eventAction\":\"expiration\",\"eventDate\":\"" + date +
             "\"},\"a\":{\"eventAction\":\"expiration\",\"eventDate\":\"2040-01-01T00:00:00Z\"}}}",
         "at 2040"},
        {rdapBody("expiration", "2030-01-01T00:00:00+00:00"), "RDAP expiration event not found"},
        {"{\"events\":null}", "RDAP expiration event not found"},
        {"{}", "RDAP expiration event not found"},
        {"[]", "invalid RDAP response: [json.exception.type_error.302] type must be object, but is array"},
        {"{\"events\":\"x\"}", "invalid RDAP response: [json.exception.type_error.302] type must be array, but is string"},
        {"{\"events\":[5]}", "invalid RDAP response: [json.exception.type_error.302] type must be object, but is number"},
        {"{\"events\":[{\"eventAction\":7}]}",
         "invalid RDAP response: [json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        RdapExpiry e = rdapExpiryFromBody(c.body);
        if (c.error.empty()) {
            EXPECT_EQ(e.expires_at.value_or(0), 1893456000) << c.body;
            EXPECT_EQ(e.error, "");
        } else if (c.error == "at 2040") {
            EXPECT_EQ(e.expires_at.value_or(0), 2208988800) << c.body;  // members taken in name order
        } else {
            EXPECT_FALSE(e.expires_at.has_value()) << c.body;
            EXPECT_EQ(e.error, c.error);
        }
    }
    // Only the start is compared, because the rest is the parser's own detail about the position.
    EXPECT_EQ(rdapExpiryFromBody("not json").error.rfind("invalid RDAP response: [json.exception.parse_error", 0), 0u);
    // The brackets balance, so this is valid JSON and is refused for its depth alone, with a
    // message of its own.
    EXPECT_EQ(rdapExpiryFromBody("{\"events\":" + std::string(100000, '[') + std::string(100000, ']') + "}").error,
              "invalid RDAP response: reply too deeply nested");
}

TEST_F(DomainExpiryTest, LevelsByDaysLeft) {
    // Both limits are inclusive: with 30 and 7, 7.0 days is critical and 30.0 is a warning, while
    // 30.01 is fine. An expired domain has a negative number of days and stays critical.
    EXPECT_EQ(domainExpiryLevel(6.5, 30, 7), 2);
    EXPECT_EQ(domainExpiryLevel(7.0, 30, 7), 2);
    EXPECT_EQ(domainExpiryLevel(29.0, 30, 7), 1);
    EXPECT_EQ(domainExpiryLevel(30.0, 30, 7), 1);
    EXPECT_EQ(domainExpiryLevel(30.01, 30, 7), 0);
    EXPECT_EQ(domainExpiryLevel(-3.0, 30, 7), 2);

    answer(StandInResponse(200, rdapBody("expiration", isoIn(-3))));
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    // The tolerance of 0.001 days is about 86 seconds, which covers the time between building the
    // date and reading the clock.
    EXPECT_NEAR(r.value, -3.0, 0.001);
    EXPECT_EQ(r.message, "Domain example.com expires in " + formatPlainNumber(r.value) + " days");
    answer(StandInResponse(200, rdapBody("expiration", isoIn(20))));
    EXPECT_EQ(static_cast<int>(run().level), 1);
}

TEST_F(DomainExpiryTest, SoftFailSequenceWithAStore) {
    answer(StandInResponse(404, "{}"));
    // Both reasons are reported, RDAP first. No whois was added to the fake tools, so the fallback
    // fails as a missing command.
    const std::string tail = "unexpected status 404; whois command not found";
    struct Step {
        int level;
        std::string title;
        int attempts;
    };
    // The first two failures in a row stay at level 0, and the third and later ones give a
    // warning. The attempt count is also the result's value.
    const Step steps[] = {{0, "Domain expiry temporarily unknown", 1},
                          {0, "Domain expiry temporarily unknown", 2},
                          {1, "Domain expiry unknown", 3},
                          {1, "Domain expiry unknown", 4}};
    for (const Step& s : steps) {
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), s.level);
        EXPECT_EQ(r.title, s.title);
        EXPECT_EQ(r.message, "cannot parse domain expiry after " + std::to_string(s.attempts) + " attempt(s): " + tail);
        EXPECT_DOUBLE_EQ(r.value, s.attempts);
        EXPECT_EQ(r.unit, "attempts");
        EXPECT_EQ(store.getState("domains.failures.example.com", ""), std::to_string(s.attempts));
    }
    // One success clears the count, so failures have to be consecutive to reach the warning.
    answer(StandInResponse(200, rdapBody("expiration", isoIn(100))));
    EXPECT_EQ(run().title, "Domain expiry");
    EXPECT_EQ(store.getState("domains.failures.example.com", ""), "0");

    answer(StandInResponse(404, "{}"));
    // A counter that is not a number is read as 0, so this failure becomes attempt 1.
    store.setState("domains.failures.example.com", "abc");
    EXPECT_EQ(run().value, 1.0);

    // Without a store earlier failures cannot be remembered, so a single failure is reported as
    // the third attempt and warns at once.
    CheckResult noStore = run(CheckContext{&config, nullptr});
    EXPECT_EQ(static_cast<int>(noStore.level), 1);
    EXPECT_EQ(noStore.message, "cannot parse domain expiry after 3 attempt(s): " + tail);
}

TEST_F(DomainExpiryTest, WhoisFallback) {
    struct Case {
        std::string whois;     // script body of the fake whois
        bool fakeDate;         // a date that prints a word instead of a number
        std::string expected;  // "@<seconds>" for a found expiry, else the whois error text
    };
    // Labels match in either case, with leading spaces or a tab after the colon. A bare date means
    // midnight UTC. The last row shows that the date command does the conversion and that its
    // non-numeric output becomes the error text. That fake date stays installed, so the row has to
    // remain last.
    const Case cases[] = {
        {"echo 'Domain Name: EXAMPLE.COM'\necho '   Registry Expiry Date: 2030-06-15T13:45:00Z'\n", false, "@1907761500"},
        {"echo 'registry expiry date:\t2030-06-15T13:45:00Z'\n", false, "@1907761500"},
        {"echo 'paid-till: 2030-01-01'\n", false, "@1893456000"},
        {"echo 'No match for domain'\n", false, "cannot parse domain expiry"},
        {"echo 'Expiry Date: 2030-01-01'\n", true, "soon"},
    };
    config.checks.domains.use_rdap = false;
    for (const Case& c : cases) {
        tools.add("whois", c.whois);
        if (c.fakeDate) tools.addPrinting("date", "soon");
        CheckResult r = run();
        if (c.expected[0] == '@') {
            EXPECT_EQ(r.title, "Domain expiry") << c.whois << r.message;
            const double days = (std::stod(c.expected.substr(1)) - static_cast<double>(std::time(nullptr))) / 86400;
            EXPECT_NEAR(r.value, days, 0.001);
        } else {
            EXPECT_EQ(r.message, "cannot parse domain expiry after 1 attempt(s): " + c.expected) << c.whois;
        }
        // The failing rows expect attempt 1, so the count left by one row must not reach the next.
        store.setState("domains.failures.example.com", "0");
    }
    EXPECT_TRUE(rdap.requests().empty());
}

TEST_F(DomainExpiryTest, RdapFailureFallsBackToWhois) {
    // The request succeeds with status 200, yet a date that cannot be used counts as an RDAP
    // failure and leads on to whois.
    answer(StandInResponse(200, rdapBody("expiration", "2030-01-01T00:00:00+00:00")));
    tools.add("whois", "echo 'Registry Expiry Date: 2030-06-15T13:45:00Z'\n");
    EXPECT_EQ(run().title, "Domain expiry");
    tools.add("whois", "echo 'nothing here'\n");
    EXPECT_EQ(run().message,
              "cannot parse domain expiry after 1 attempt(s): RDAP expiration event not found; cannot parse domain expiry");
}

TEST_F(DomainExpiryTest, DomainIsOnePathSegmentAndWhoisArgument) {
    config.checks.domains.items[0].domain = "bad/../x y?q#";
    // Prints one line per argument, so a name split at its space would show up as two lines.
    tools.add("whois", "printf '%s\\n' \"$@\" > '" + tools.scratch("whois_args") + "'\n");
    CheckResult r = run();
    ASSERT_EQ(rdap.requests().size(), 1u);
    // The slashes, the space, the question mark and the hash are encoded, so the name cannot leave
    // its path segment or start a query. whois gets the name unencoded.
    EXPECT_EQ(rdap.requests()[0].target, "/domain/bad%2F..%2Fx%20y%3Fq%23");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("whois_args")), "bad/../x y?q#\n");
    // Characters outside ASCII are encoded byte by byte from their UTF-8 form.
    EXPECT_EQ(rdapDomainUrl("https://rdap.example", "b\xC3\xBC.de"), "https://rdap.example/domain/b%C3%BC.de");
}

TEST_F(DomainExpiryTest, Disabled) {
    config.checks.domains.enabled = false;
    EXPECT_TRUE(checkDomains(context, rdap.url()).empty());
    EXPECT_TRUE(rdap.requests().empty());
}

}  // namespace
}  // namespace kelvo_monitoring
