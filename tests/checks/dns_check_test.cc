/*
 * Checks how DNS answers are cleaned up, compared with expected records and watched for change.
 * Scripted versions of dig and getent let the check run its shell pipeline against answers chosen
 * by the test. Where dig is not found, address lookups go through getent and an MX entry is
 * reported as unavailable. Change tracking keeps a hash of the last record set in the state store,
 * so the runs in that test build on each other.
 */
#include "checks/dns_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

AgentConfig dnsConfig(std::vector<DnsCheckItem> items) {
    AgentConfig config;
    config.checks.dns.enabled = true;
    config.checks.dns.items = std::move(items);
    return config;
}

DnsCheckItem entry(const std::string& name, const std::string& domain, const std::string& type,
                   std::vector<std::string> expected = {}, bool alertOnChange = false) {
    return DnsCheckItem{name, domain, type, std::move(expected), alertOnChange};
}

// A fake dig answering "+short <type> <domain>" from the file <type>_<domain> in the scratch
// folder, and exiting with the status in <type>_<domain>.rc (0 when absent).
void addFakeDig(kelvo_test::FakeTools& tools) {
    // The shell reads $2_$3 as two arguments joined by an underscore, since a positional parameter
    // is a single digit. A question with no prepared file gives empty output and status 0, like a
    // name without records.
    tools.add("dig", "[ \"$1\" = +short ] || exit 99\nf='" + tools.scratch("") + "'\"$2_$3\"\n"
                     "cat \"$f\" 2>/dev/null\nexit $(cat \"$f.rc\" 2>/dev/null || echo 0)\n");
}

void answer(kelvo_test::FakeTools& tools, const std::string& type, const std::string& domain,
            const std::string& lines, int rc = 0) {
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before dig runs. Writing again replaces the earlier answer.
    std::ofstream(tools.scratch(type + "_" + domain)) << lines;
    std::ofstream(tools.scratch(type + "_" + domain + ".rc")) << rc << "\n";
}

TEST(DnsCheck, ComparesDigAnswersWithExpectedRecords) {
    struct Case {
        const char* answer;
        int rc;
        std::vector<std::string> expected;
        Severity level;
        const char* title;
        const char* message;
        double value;
    } const cases[] = {
        {"192.0.2.2\n192.0.2.1\n192.0.2.1\n", 0, {}, Severity::Info, "DNS records OK",
         "DNS A example.org records=192.0.2.1 192.0.2.2 ", 2},
        {"192.0.2.1\n192.0.2.2\n192.0.2.3\n", 0, {"192.0.2.2", "192.0.2.1"}, Severity::Info,
         "DNS records OK", "DNS A example.org records=192.0.2.1 192.0.2.2 192.0.2.3 ", 3},
        {"192.0.2.1\n192.0.2.3\n", 0, {"192.0.2.1", "192.0.2.2"}, Severity::Critical,
         "DNS record mismatch", "DNS A example.org records=192.0.2.1 192.0.2.3 ", 2},
        {"", 0, {}, Severity::Critical, "DNS record mismatch", "DNS A example.org records=", 0},
        // The pipeline ends with sort's status: dig's own status does not count.
        {"192.0.2.1\n", 9, {}, Severity::Info, "DNS records OK", "DNS A example.org records=192.0.2.1 ", 1},
        {"mail.example.org.\n", 0, {"mail.example.org"}, Severity::Info, "DNS records OK",
         "DNS A example.org records=mail.example.org ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        kelvo_test::FakeTools tools;
        addFakeDig(tools);
        answer(tools, "A", "example.org", c.answer, c.rc);
        const auto config = dnsConfig({entry("web", "example.org", "A", c.expected)});
        const auto results = checkDns(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "dns");
        EXPECT_EQ(r.check_name, "web");
        EXPECT_EQ(r.target, "example.org");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, "");
        EXPECT_TRUE(r.labels.empty());
    }
}

TEST(DnsCheck, TracksChangesOfTheRecordSet) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    kelvo_test::FakeTools tools;
    addFakeDig(tools);
    const auto config = dnsConfig({entry("", "example.org", "mx", {}, true)});
    const std::string key = "dns.records.example.org_mx";

    answer(tools, "mx", "example.org", "10 mx1.example.org.\n");
    // at(0) refers into a temporary vector, so r must be a copy; a reference would dangle.
    auto r = checkDns(CheckContext{&config, &store}).at(0);
    EXPECT_EQ(r.check_name, "example.org");
    EXPECT_EQ(r.title, "DNS records OK");
    EXPECT_EQ(r.level, Severity::Info);
    // A first answer is stored without being called a change. The hash covers the cleaned records
    // joined by newlines, with no newline at the end.
    EXPECT_EQ(store.getState(key, ""), fnv1aHex("10 mx1.example.org"));

    answer(tools, "mx", "example.org", "20 mx2.example.org.\n10 mx1.example.org.\n");
    r = checkDns(CheckContext{&config, &store}).at(0);
    EXPECT_EQ(r.title, "DNS record changed");
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.message, "DNS mx example.org records=10 mx1.example.org 20 mx2.example.org (changed)");
    // Records are sorted before hashing, so a server that merely rotates its answers does not
    // cause a change.
    EXPECT_EQ(store.getState(key, ""), fnv1aHex("10 mx1.example.org\n20 mx2.example.org"));

    // The run before stored the new hash, so a change is reported once.
    r = checkDns(CheckContext{&config, &store}).at(0);
    EXPECT_EQ(r.title, "DNS records OK");

    // A changed answer that also fails is a mismatch.
    answer(tools, "mx", "example.org", "");
    r = checkDns(CheckContext{&config, &store}).at(0);
    EXPECT_EQ(r.title, "DNS record mismatch");
    EXPECT_EQ(r.level, Severity::Critical);
    // The mismatch decides title and level, but the text still carries the change mark and the
    // stored hash moves on.
    EXPECT_EQ(r.message, "DNS mx example.org records=(changed)");
    EXPECT_EQ(store.getState(key, ""), fnv1aHex(""));

    // A named entry keeps its own key.
    const auto named = dnsConfig({entry("Mail servers", "example.org", "mx", {}, true)});
    checkDns(CheckContext{&named, &store});
    // The space in the name becomes an underscore in the key, and the type is no longer part of
    // it.
    EXPECT_EQ(store.getState("dns.records.Mail_servers", ""), fnv1aHex(""));
}

TEST(DnsCheck, ChangeTrackingWithoutAStoreIsAMismatch) {
    kelvo_test::FakeTools tools;
    addFakeDig(tools);
    answer(tools, "A", "example.org", "192.0.2.1\n");
    const auto config = dnsConfig({entry("web", "example.org", "A", {}, true)});
    const auto r = checkDns(CheckContext{&config, nullptr}).at(0);
    // The record itself was found; the entry fails because a change cannot be judged without a
    // stored hash.
    EXPECT_EQ(r.title, "DNS record mismatch");
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "DNS A example.org records=192.0.2.1 ");
}

TEST(DnsCheck, WithoutDigAddressRecordsUseGetent) {
    kelvo_test::RestrictedPath path(kelvo_test::basicShellTools());
    kelvo_test::FakeTools tools;
    // getent ahosts prints one line per address and socket type, so these five lines hold two
    // addresses.
    tools.add("getent", "[ \"$1 $2\" = \"ahosts app.internal\" ] || exit 2\ncat <<'EOF'\n"
                        "10.0.0.5        STREAM app.internal\n10.0.0.5        DGRAM\n10.0.0.5        RAW\n"
                        "fd00::5         STREAM\nfd00::5         DGRAM\nEOF\n");
    const auto config = dnsConfig({
        entry("v4", "app.internal", "A", {"10.0.0.5"}),
        entry("v6", "app.internal", "aaaa"),
        entry("", "app.internal", "MX"),
        entry("gone", "nothing.internal", "A"),
    });
    const auto results = checkDns(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].title, "DNS records OK");
    // The address family is not filtered: an A entry lists the IPv6 address as well and counts 2.
    EXPECT_EQ(results[0].message, "DNS A app.internal records=10.0.0.5 fd00::5 ");
    EXPECT_EQ(results[0].value, 2);
    EXPECT_EQ(results[1].title, "DNS records OK");
    EXPECT_EQ(results[1].message, "DNS aaaa app.internal records=10.0.0.5 fd00::5 ");

    EXPECT_EQ(results[2].check_type, "dns");
    // On this path the empty name stays empty instead of falling back to the domain.
    EXPECT_EQ(results[2].check_name, "");
    EXPECT_EQ(results[2].target, "app.internal");
    EXPECT_EQ(results[2].level, Severity::Warning);
    EXPECT_EQ(results[2].title, "DNS check unavailable");
    EXPECT_EQ(results[2].message, "dig command not found");
    EXPECT_EQ(results[2].value, 0);

    EXPECT_EQ(results[3].title, "DNS record mismatch");
    EXPECT_EQ(results[3].value, 0);
}

TEST(DnsCheck, RealGetentResolvesLocalhost) {
    std::vector<std::string> tools = kelvo_test::basicShellTools();
    tools.push_back("getent");
    kelvo_test::RestrictedPath path(tools);
    kelvo_test::FakeTools fakes;
    const auto config = dnsConfig({entry("loopback", "localhost", "A", {"127.0.0.1"})});
    const auto r = checkDns(CheckContext{&config, nullptr}).at(0);
    EXPECT_EQ(r.title, "DNS records OK") << r.message;
    EXPECT_GE(r.value, 1);
}

TEST(DnsCheck, StuckResolverIsAMismatch) {
    kelvo_test::FakeTools tools;
    const QuickCheckCommands quick(2);
    // A record is printed before the hang, yet the timeout puts its own text in the message in
    // place of the record. The sleep must be longer than the 2 s limit set above.
    tools.add("dig", "echo 192.0.2.1\nsleep 30\n");
    const auto config = dnsConfig({entry("web", "example.org", "A")});
    const auto r = checkDns(CheckContext{&config, nullptr}).at(0);
    EXPECT_EQ(r.title, "DNS record mismatch");
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "dig timed out after 2 s");
}

TEST(DnsCheck, DisabledOrEmptyGivesNothing) {
    AgentConfig config;
    config.checks.dns.items = {entry("web", "example.org", "A")};
    EXPECT_TRUE(checkDns(CheckContext{&config, nullptr}).empty());
    const auto empty = dnsConfig({});
    EXPECT_TRUE(checkDns(CheckContext{&empty, nullptr}).empty());
}

TEST(DnsScripts, QuoteTypeAndDomain) {
    EXPECT_EQ(digScript("A", "example.org"), "dig +short 'A' 'example.org' | sed 's/\\.$//' | sort -u");
    EXPECT_EQ(getentScript("a b"), "getent ahosts 'a b' | awk '{print $1}' | sort -u");
    // The semicolon stays inside the quotes, so the shell passes it on as part of the name.
    EXPECT_EQ(digScript("A", "x;reboot"), "dig +short 'A' 'x;reboot' | sed 's/\\.$//' | sort -u");
}

TEST(DnsCheck, RecordsInTheMessageAreRedactedButComparedAsAnswered) {
    kelvo_test::FakeTools tools;
    addFakeDig(tools);
    answer(tools, "TXT", "example.org", "\"api_key=hunter2\"\n\"v=spf1 -all\"\n");
    const auto config = dnsConfig({entry("txt", "example.org", "TXT", {"\"api_key=hunter2\""})});
    const auto results = checkDns(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, Severity::Info);  // the expected record matched the real answer
    // Redaction runs to the end of the word, so it takes the closing quote with it. It must come
    // after the comparison, or the expected record would no longer match.
    EXPECT_EQ(results[0].message, "DNS TXT example.org records=\"api_key=[redacted] \"v=spf1 -all\" ");
}

}  // namespace
}  // namespace kelvo_monitoring
