/*
 * Tests checkSsl, which runs a shell script around openssl for each configured endpoint and turns
 * the expiry date and fingerprint it prints into one result. Real openssl servers with freshly
 * made certificates drive the ratings and the tracking of changed fingerprints, while fake or
 * hidden tools produce hangs, unreadable output and a missing openssl. The last seen fingerprint
 * is kept in the state store under host and port, so the order of runs matters in the tracking
 * test. Failures must stay with their own endpoint.
 */
#include "checks/ssl_check.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "checks/check_helpers.h"
#include "foundation/command_runner.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/openssl_server.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::OpensslServer;
using kelvo_test::SelfSignedCertificate;

AgentConfig sslConfig(std::vector<SslCheckItem> items) {
    AgentConfig config;
    config.checks.ssl.enabled = true;
    config.checks.ssl.items = std::move(items);
    return config;
}

// Tracking is on by default, so a test whose context has no store either turns it off or relies on
// the check coping with a null store.
SslCheckItem endpoint(int port, int warningDays = 30, int criticalDays = 7, bool track = true) {
    return SslCheckItem{"127.0.0.1", port, warningDays, criticalDays, track};
}

// The SHA-256 fingerprint of a certificate file as openssl prints it (AA:BB:...).
std::string fingerprintOf(const SelfSignedCertificate& cert) {
    const CommandResult run =
        runCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert.certFile});
    const std::string out = run.output;
    const std::size_t eq = out.find('=');
    // Takes what lies between the equals sign and the end of the line, so the name of the digest
    // in front does not matter.
    return out.substr(eq + 1, out.find('\n') - eq - 1);
}

TEST(SslCheck, RatesDaysLeftOfTheServedCertificate) {
    kelvo_test::TempDir dir;
    struct Case {
        int days;
        int warning;
        int critical;
        Severity level;
    } const cases[] = {
        {100, 30, 7, Severity::Info},
        {10, 30, 7, Severity::Warning},
        {5, 30, 7, Severity::Critical},
        {10, 30, 10, Severity::Critical},  // a little under 10 days left
        {10, 9, 0, Severity::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " days");
        const SelfSignedCertificate cert =
            kelvo_test::makeSelfSignedCertificate(dir, "d" + std::to_string(c.days), c.days);
        OpensslServer server(cert);
        const auto config = sslConfig({endpoint(server.port(), c.warning, c.critical, false)});
        const auto results = checkSsl(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        const CheckResult& r = results[0];
        const std::string target = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(r.check_type, "ssl");
        EXPECT_EQ(r.check_name, "127.0.0.1");
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.title, "SSL certificate expiry");
        // Allows 0.01 day, a little over 14 minutes, between making the certificate and reading
        // it.
        EXPECT_GT(r.value, c.days - 0.01);
        EXPECT_LE(r.value, c.days);
        EXPECT_EQ(r.unit, "days");
        // The days left as a plain number of six significant digits, not the label's one decimal.
        EXPECT_EQ(r.message,
                  "SSL certificate for " + target + " expires in " + formatPlainNumber(r.value) + " days");
        const std::string fingerprint = fingerprintOf(cert);
        // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters.
        EXPECT_EQ(fingerprint.size(), 95u);
        EXPECT_EQ(r.labels, (std::map<std::string, std::string>{
                                {"host", "127.0.0.1"},
                                {"port", std::to_string(server.port())},
                                {"warning_days", std::to_string(c.warning)},
                                {"critical_days", std::to_string(c.critical)},
                                {"days_left", std::to_string(c.days) + ".0"},
                                {"fingerprint_changed", "false"},
                                {"fingerprint_sha256", fingerprint},
                            }));
    }
}

TEST(SslCheck, TracksAChangedFingerprintOnce) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    const SelfSignedCertificate first = kelvo_test::makeSelfSignedCertificate(dir, "first", 100);
    const SelfSignedCertificate second = kelvo_test::makeSelfSignedCertificate(dir, "second", 100);
    const SelfSignedCertificate expiring = kelvo_test::makeSelfSignedCertificate(dir, "expiring", 3);
    // One port serves the whole test because it is part of the stored key. A new port for each
    // server would look like a new endpoint and never show a change.
    const int port = kelvo_test::freeLocalPort();
    const std::string key = "ssl.fingerprint.127.0.0.1_" + std::to_string(port);
    const auto config = sslConfig({endpoint(port)});
    // The server lives only for the one call, which frees the port for the next certificate.
    auto runAgainst = [&](const SelfSignedCertificate& cert) {
        OpensslServer server(cert, port);
        auto results = checkSsl(CheckContext{&config, &store});
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult{} : results[0];
    };

    // With nothing stored yet there is nothing to compare, so the first fingerprint is saved
    // without being reported as a change.
    CheckResult r = runAgainst(first);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.title, "SSL certificate expiry");
    EXPECT_EQ(r.labels.at("fingerprint_changed"), "false");
    EXPECT_EQ(store.getState(key, ""), fingerprintOf(first));

    // Plenty of days are left, so the Warning comes from the change alone. The new fingerprint
    // replaces the old one at once, which is why the next run with the same certificate is back at
    // Info.
    r = runAgainst(second);
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.title, "SSL certificate fingerprint changed");
    EXPECT_EQ(r.labels.at("fingerprint_changed"), "true");
    EXPECT_TRUE(r.message.ends_with(" days; fingerprint changed")) << r.message;
    EXPECT_EQ(store.getState(key, ""), fingerprintOf(second));

    r = runAgainst(second);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.title, "SSL certificate expiry");

    // A change on an endpoint that is already critical stays critical.
    r = runAgainst(expiring);
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.title, "SSL certificate fingerprint changed");

    // Without tracking nothing is read or written.
    const auto untracked = sslConfig({endpoint(port, 30, 7, false)});
    // Serves a certificate that differs from the stored one, so a comparison would be noticed in
    // the label and a write in the store.
    OpensslServer server(first, port);
    const auto results = checkSsl(CheckContext{&untracked, &store});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].labels.at("fingerprint_changed"), "false");
    EXPECT_EQ(store.getState(key, ""), fingerprintOf(expiring));
}

TEST(SslCheck, UnreachableEndpointFailsAndOthersAreStillChecked) {
    kelvo_test::TempDir dir;
    OpensslServer server(kelvo_test::makeSelfSignedCertificate(dir, "ok", 100));
    const int closedPort = kelvo_test::freeLocalPort();
    // The closed port comes first, so the second result shows that the loop went on after a
    // failure.
    const auto config = sslConfig({endpoint(closedPort), endpoint(server.port())});
    const auto results = checkSsl(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].check_name, "127.0.0.1");
    EXPECT_EQ(results[0].target, "127.0.0.1:" + std::to_string(closedPort));
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].title, "SSL certificate check failed");
    // The script sends the error output of openssl to /dev/null, so there is no text to report.
    EXPECT_EQ(results[0].message, "");
    EXPECT_EQ(results[0].value, 0);
    EXPECT_TRUE(results[0].labels.empty());
    EXPECT_EQ(results[1].level, Severity::Info);
}

TEST(SslCheck, StuckHandshakeEndsAtTheTimeLimit) {
    kelvo_test::FakeTools tools;
    const QuickCheckCommands quick(2);
    // The script calls openssl from bash, so bash is the command that the limit of 2 s ends and
    // that the message names.
    tools.add("openssl", "sleep 30\n");
    const auto config = sslConfig({endpoint(443)});
    const auto results = checkSsl(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "SSL certificate check failed");
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].message, "bash timed out after 2 s");
}

TEST(SslCheck, NonNumericExpiryLineIsThatEndpointsFailure) {
    // A wrapper or profile that prints first used to throw out of the whole pass.
    kelvo_test::TempDir dir;
    // Only date is replaced, further down; the handshake and the certificate are real, so the
    // failure arises purely from reading the expiry line.
    OpensslServer server(kelvo_test::makeSelfSignedCertificate(dir, "ok", 100));
    kelvo_test::FakeTools tools;
    tools.add("date", "echo 'Welcome, token=abc123 is set'\n");
    // The same endpoint twice, to show that the second is still checked and fails on its own
    // account.
    const auto config = sslConfig({endpoint(server.port()), endpoint(server.port())});
    const auto results = checkSsl(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 2u);
    for (const CheckResult& result : results) {
        EXPECT_EQ(result.title, "SSL certificate check failed");
        EXPECT_EQ(result.level, Severity::Critical);
        // Searching backwards from position 0 is a test for a prefix. The unreadable line is
        // quoted in the message, so the token in it has to be redacted first.
        EXPECT_EQ(result.message.rfind("cannot read certificate expiry: Welcome, token=[redacted] is set", 0), 0u)
            << result.message;
        EXPECT_EQ(result.message.find("abc123"), std::string::npos);
        EXPECT_EQ(result.value, 0);
    }
}

TEST(SslCheck, WithoutOpensslOneWarningWhateverTheList) {
    {
        // Leaves a PATH with the basic shell tools but no openssl. The block ends before the last
        // checks, which need the normal PATH again.
        kelvo_test::RestrictedPath path(kelvo_test::basicShellTools());
        kelvo_test::FakeTools tools;
        // The tool is looked for before the list is read, so even an empty list gives the one
        // warning, and an endpoint adds no failure of its own.
        for (auto items : {std::vector<SslCheckItem>{}, std::vector<SslCheckItem>{endpoint(443)}}) {
            const auto config = sslConfig(items);
            const auto results = checkSsl(CheckContext{&config, nullptr});
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].check_type, "ssl");
            EXPECT_EQ(results[0].check_name, "openssl");
            EXPECT_EQ(results[0].target, "openssl");
            EXPECT_EQ(results[0].level, Severity::Warning);
            EXPECT_EQ(results[0].title, "SSL check unavailable");
            EXPECT_EQ(results[0].message, "openssl command not found");
        }
    }
    // With openssl present, an empty list gives no results at all.
    const auto empty = sslConfig({});
    EXPECT_TRUE(checkSsl(CheckContext{&empty, nullptr}).empty());
    AgentConfig disabled;
    EXPECT_TRUE(checkSsl(CheckContext{&disabled, nullptr}).empty());
}

TEST(SslCertificateScript, QuotesHostAndTarget) {
    // The echo closes the input of s_client so that it ends after the handshake. An empty expiry
    // date stops the chain at test -n and makes the script fail; otherwise it prints the expiry in
    // epoch seconds and then the fingerprint, one per line.
    EXPECT_EQ(sslCertificateScript("db01", 443),
              "cert=$(echo | openssl s_client -servername 'db01' -connect 'db01:443' 2>/dev/null); "
              "end=$(printf '%s\\n' \"$cert\" | openssl x509 -noout -enddate 2>/dev/null); "
              "fingerprint=$(printf '%s\\n' \"$cert\" | openssl x509 -noout -fingerprint -sha256 "
              "2>/dev/null | sed 's/^.*Fingerprint=//'); end=${end#notAfter=}; test -n \"$end\" && "
              "date -u -d \"$end\" +%s && printf '%s\\n' \"$fingerprint\"");
    // A single quote in the host closes the quoted text, is added escaped and opens it again, so
    // the semicolon stays part of the argument and does not start a second command.
    EXPECT_NE(sslCertificateScript("a'b;reboot", 1).find("'a'\\''b;reboot'"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_monitoring
