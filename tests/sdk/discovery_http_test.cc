#include "sdk/discovery_http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sdk/curl_redirect_policy.h"
#include "expect_kelvo_error.h"
#include "sdk/relay_discovery.h"
#include "support/http_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using kelvo_test::HttpStandIn;
using kelvo_test::StandInResponse;

// 50 MB of filler, shared by every answer that sends it.
std::shared_ptr<const std::string> fiftyMegabytes() {
    static const auto body = std::make_shared<const std::string>(50u << 20, 'x');
    return body;
}

StandInResponse redirectTo(const std::string& location) {
    StandInResponse response(302, "");
    response.headers.emplace("Location", location);
    return response;
}

TEST(DiscoveryHttpTest, AnswersAndStatuses) {
    HttpStandIn relay;
    relay.reply("/json", StandInResponse(200, "{\"a\":[1,2]} \n"));
    relay.reply("/empty", StandInResponse(204, ""));
    relay.reply("/text", StandInResponse(200, "not json", "text/plain"));
    relay.reply("/trailing", StandInResponse(200, "{} x"));
    relay.reply("/missing", StandInResponse(404, "nf", "text/plain"));
    relay.reply("/broken", StandInResponse(500, "{\"error\":\"down\"}"));
    // The lambda is called on the spot to build a response with a delay. Its 1500 ms lie far above
    // the 200 ms limit used for it below.
    relay.reply("/slow", [] {
        StandInResponse response(200, "{}");
        response.delayMs = 1500;
        return response;
    }());

    // Blanks after the document are accepted. The path alone picks the answer, while the recorded
    // target keeps the query.
    EXPECT_EQ(httpGetJson(relay.url("/json?x=1"), 2000), nlohmann::json::parse("{\"a\":[1,2]}"));
    EXPECT_EQ(httpGetJson(relay.url("/empty"), 2000), nlohmann::json::object());
    // Bad JSON surfaces as the library's own parse_error, not as a KelvoError, so a caller has to
    // handle both.
    EXPECT_THROW(httpGetJson(relay.url("/text"), 2000), nlohmann::json::parse_error);
    EXPECT_THROW(httpGetJson(relay.url("/trailing"), 2000), nlohmann::json::parse_error);

    struct Case {
        std::string url;
        std::int64_t timeout;
        KelvoError::Kind kind;
        std::string message;
    };
    // A timeout comes out with kind network, not timeout, and transport failures carry libcurl's
    // own text. Error statuses put the body after the code.
    const Case cases[] = {
        {relay.url("/missing"), 2000, KelvoError::Kind::server, "HTTP 404: nf"},
        {relay.url("/broken"), 2000, KelvoError::Kind::server, "HTTP 500: {\"error\":\"down\"}"},
        {"http://127.0.0.1:1/peer/ping", 2000, KelvoError::Kind::network, "Couldn't connect to server"},
        {relay.url("/slow"), 200, KelvoError::Kind::network, "Timeout was reached"},
        {"nohttp://x/", 2000, KelvoError::Kind::network, "Unsupported protocol"},
    };
    for (const Case& c : cases) expectKelvoError([&] { httpGetJson(c.url, c.timeout); }, c.kind, c.message, c.url);
    const auto recorded = relay.requestsTo("/json");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    EXPECT_EQ(recorded[0].target, "/json?x=1");
}

// A relay that answers discovery with a document nested 100 000 levels deep, 50 MB, or a long
// refusal: each request fails with a short error, and discovery counts the relay out.
TEST(DiscoveryHttpTest, HostileAnswersEndTheRequest) {
    kelvo_test::RelayStandIn relay;
    // These 200,000 bytes are well-formed JSON, so depth, not syntax, ends the request.
    relay.fail("/network/nodes", 200, std::string(100000, '[') + std::string(100000, ']'));
    relay.http().reply("/peer/ping", kelvo_test::sharedBodyResponse(200, fiftyMegabytes()));
    relay.fail("/peer/list", 503, std::string(5000, 'e'));
    const std::string base = relay.baseUrl();
    expectKelvoError([&] { httpGetJson(base + "network/nodes", 5000); }, KelvoError::Kind::protocol,
                     "reply too deeply nested", "deep");
    expectKelvoError([&] { httpGetJson(base + "peer/ping", 5000); }, KelvoError::Kind::protocol, "reply too large",
                     "large");
    // The body is cut: the 10 characters of the prefix and 502 of the 5000 make 512.
    expectKelvoError([&] { httpGetJson(base + "peer/list", 5000); }, KelvoError::Kind::server,
                     "HTTP 503: " + std::string(502, 'e'), "long refusal");
    // The same answers that make httpGetJson throw give no registry, no compatibility and no peers
    // here, so one bad relay does not raise an exception in these calls.
    EXPECT_FALSE(fetchRegistryFromBootstrap(base, 5000).has_value());
    EXPECT_FALSE(probeRelay(base, 5000).compatible);
    EXPECT_TRUE(fetchRelayPeers(base, 5000).empty());
    // A limit of the caller's own.
    relay.fail("/peer/ping", 200, "{\"a\":12}");
    // The document is exactly 8 bytes long: a limit of 8 admits it and 7 does not, so the limit is
    // inclusive.
    EXPECT_EQ(httpGetJson(base + "peer/ping", 5000, 8), nlohmann::json({{"a", 12}}));
    expectKelvoError([&] { httpGetJson(base + "peer/ping", 5000, 7); }, KelvoError::Kind::protocol, "reply too large");
}

TEST(DiscoveryHttpTest, FollowsPlainRedirects) {
    HttpStandIn first;
    HttpStandIn second;
    second.reply("/network/nodes", StandInResponse(200, "{\"moved\":true}"));
    first.reply("/network/nodes", redirectTo(second.url("/network/nodes")));
    EXPECT_EQ(httpGetJson(first.url("/network/nodes"), 2000), nlohmann::json::parse("{\"moved\":true}"));
    EXPECT_EQ(second.requestsTo("/network/nodes").size(), 1u);
}

// A self-signed certificate and key for 127.0.0.1, written as PEM files.
void writeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
    // The ASSERT macros return from this function alone, so the caller goes on after a failure;
    // its own check of tls.is_valid() then stops the test.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
    // Signing comes after the fields are set, because the signature covers them.
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* certFile = std::fopen(certPath.c_str(), "w");
    FILE* keyFile = std::fopen(keyPath.c_str(), "w");
    ASSERT_TRUE(certFile && keyFile);
    PEM_write_X509(certFile, cert);
    PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(certFile);
    std::fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// libcurl takes a count other than the one it passed as a write error; with no callback it would
// print the body to standard output.
std::size_t ignoreBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One GET on a handle that carries the SDK's redirect rule; the certificate check is off because
// the test's own certificate cannot be put into libcurl's fixed trust store.
CURLcode getWithRedirectRule(const std::string& url, long* status) {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ignoreBody);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L);
    // Must come before the transfer. It gets the starting URL, whose scheme decides whether a
    // redirect to plain HTTP is allowed.
    restrictRedirects(handle, url);
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(handle);
    return result;
}

TEST(DiscoveryHttpTest, SecureRequestsNeverRedirectToPlainHttp) {
    EXPECT_TRUE(isHttpsUrl("https://h/"));
    EXPECT_TRUE(isHttpsUrl("HTTPS://h/"));
    EXPECT_FALSE(isHttpsUrl("http://h/"));
    EXPECT_FALSE(isHttpsUrl("https:/"));

    // libcurl's global setup runs before the server threads start, since it is not thread-safe on
    // every platform.
    initCurlOnce();
    kelvo_test::TempDir dir;
    writeSelfSignedCertificate(dir.file("cert.pem"), dir.file("key.pem"));
    httplib::SSLServer tls(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
    ASSERT_TRUE(tls.is_valid());
    HttpStandIn plain;
    plain.reply("/target", StandInResponse(200, "{}"));
    // Binding first yields the port that the redirect target needs; the handlers are in place
    // before the serving thread starts.
    const int tlsPort = tls.bind_to_any_port("127.0.0.1");
    const std::string tlsBase = "https://127.0.0.1:" + std::to_string(tlsPort);
    tls.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/target")); });
    tls.Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(tlsBase + "/target"); });
    tls.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    std::thread serving([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    long status = 0;
    // The redirect is refused before a request goes out, as the empty record of the plain server
    // shows.
    EXPECT_EQ(getWithRedirectRule(tlsBase + "/to-plain", &status), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(plain.requestsTo("/target").empty());
    EXPECT_EQ(getWithRedirectRule(tlsBase + "/to-secure", &status), CURLE_OK);
    EXPECT_EQ(status, 200);

    // A plain request keeps following plain redirects.
    HttpStandIn hop;
    hop.reply("/hop", redirectTo(plain.url("/target")));
    EXPECT_EQ(getWithRedirectRule(hop.url("/hop"), &status), CURLE_OK);
    // One request in total: this one, with none left over from the refused redirect above.
    EXPECT_EQ(plain.requestsTo("/target").size(), 1u);

    // The thread uses tls by reference, and destroying a joinable std::thread ends the program, so
    // it is stopped and joined before the locals go.
    tls.stop();
    serving.join();
}

}  // namespace
}  // namespace kelvo
