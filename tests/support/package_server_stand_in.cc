/*
 * Plays an HTTPS package server for tests of download clients, with files laid out as channel and
 * name under one base path. It makes its own certificate in a temporary directory, serves it
 * through the scriptable HTTP server and offers environment changes with which curl, wget and
 * OpenSSL clients accept it. The publishing calls register fixed answers, so a later call for the
 * same channel and name replaces the earlier one. Stalled downloads wait on a shared flag that the
 * destructor sets.
 */
#include "support/package_server_stand_in.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kelvo_test {

namespace {

const std::string kBasePath = "/agents/monitoring";

// Files readable by every user: a permission test may run its client as nobody.
TempDir& openToAll(TempDir& dir) {
    // Others may enter and read the directory, but only the owner may write. Returning `dir` lets
    // this run inside the constructor's initializer list, before the certificate is made there.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    return dir;
}

}  // namespace

PackageServerStandIn::PackageServerStandIn()
    : certificate_(makeSelfSignedCertificate(openToAll(dir_), "package-server", 2, "127.0.0.1",
                                             "IP:127.0.0.1,DNS:localhost")),
      https_(certificate_.certFile, certificate_.keyFile) {
    // Only the certificate is opened to other users; the key keeps the mode it was created with.
    std::filesystem::permissions(certificate_.certFile, std::filesystem::perms(0644));
    dir_.write("wgetrc", "ca_certificate = " + certificate_.certFile + "\n");
}

// Runs before the members are destroyed, so stalled answers end within about 10 ms and the
// server's destructor can join its thread instead of waiting for them forever.
PackageServerStandIn::~PackageServerStandIn() { released_->store(true); }

std::string PackageServerStandIn::baseUrl() const { return https_.url(kBasePath); }

std::string PackageServerStandIn::path(const std::string& channel, const std::string& name) {
    return kBasePath + "/" + channel + "/" + name;
}

void PackageServerStandIn::publish(const std::string& channel, const std::string& version,
                                   const std::string& package) {
    serve(channel, "VERSION", version + "\n");
    serve(channel, kPackageName, package);
    // The checksum line has the form that `sha256sum -c` reads: digest, two spaces, file name. To
    // test a mismatch, call `serve` for one of these files after `publish`.
    serve(channel, "SHA256SUMS", sha256Hex(package) + "  " + kPackageName + "\n");
}

void PackageServerStandIn::serve(const std::string& channel, const std::string& name,
                                 const std::string& body, int status) {
    https_.reply(path(channel, name), StandInResponse(status, body, "application/octet-stream"));
}

void PackageServerStandIn::serveRepeated(const std::string& channel, const std::string& name,
                                         const std::string& piece, std::size_t bytes) {
    auto stream = std::make_shared<StreamedBody>();
    stream->data = std::make_shared<const std::string>(piece);
    // The piece "abc" with `bytes` 8 is sent as "abcabcab". When `bytes` is not above the piece's
    // size, the piece is sent once, whole.
    stream->repeatedTo = bytes;
    StandInResponse response(200, "", "application/octet-stream");
    response.stream = std::move(stream);
    https_.reply(path(channel, name), response);
}

void PackageServerStandIn::stall(const std::string& channel, const std::string& name, std::size_t bytes) {
    auto stream = std::make_shared<StreamedBody>();
    // The filler only sets the announced Content-Length; none of it is sent, since the connection
    // closes once the flag is set.
    stream->data = std::make_shared<const std::string>(std::string(bytes, 'x'));
    stream->stalledUntil = released_;
    StandInResponse response(200, "", "application/octet-stream");
    response.stream = std::move(stream);
    https_.reply(path(channel, name), response);
}

void PackageServerStandIn::redirect(const std::string& channel, const std::string& name,
                                    const std::string& location) {
    StandInResponse response(302, "", "text/plain");
    // `location` goes out as given, so it may be relative or point to another server.
    response.headers.emplace("Location", location);
    https_.reply(path(channel, name), response);
}

std::vector<RecordedRequest> PackageServerStandIn::requestsTo(const std::string& channel,
                                                              const std::string& name) const {
    return https_.requestsTo(path(channel, name));
}

EnvChanges PackageServerStandIn::trustEnv() const {
    // One variable per kind of client: curl, programs using OpenSSL's default paths, and wget
    // through the file written by the constructor. Proxy names appear in both cases because tools
    // differ in which they read, and the no-proxy entries keep loopback requests direct.
    return {{"CURL_CA_BUNDLE", certificate_.certFile},
            {"SSL_CERT_FILE", certificate_.certFile},
            {"WGETRC", dir_.file("wgetrc")},
            {"http_proxy", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"ALL_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"no_proxy", "127.0.0.1,localhost"},
            {"NO_PROXY", "127.0.0.1,localhost"}};
}

std::string PackageServerStandIn::sha256Hex(const std::string& bytes) {
    // Sized for the largest digest OpenSSL knows; `length` tells how much was filled, 32 bytes for
    // SHA-256, which gives 64 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace kelvo_test
