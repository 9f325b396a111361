#pragma once
// A scripted package server on 127.0.0.1 over HTTPS (HttpStandIn with a certificate made for
// 127.0.0.1). Per channel it serves "<base>/<channel>/VERSION", "SHA256SUMS" and the package
// "kelvo-monitoring-agent_amd64.deb"; clients trust its certificate through trustEnv().
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_stand_in.h"
#include "support/openssl_server.h"
#include "support/temp_dir.h"

namespace kelvo_test {

class PackageServerStandIn {
public:
    static constexpr const char* kPackageName = "kelvo-monitoring-agent_amd64.deb";

    PackageServerStandIn();
    ~PackageServerStandIn();
    PackageServerStandIn(const PackageServerStandIn&) = delete;
    PackageServerStandIn& operator=(const PackageServerStandIn&) = delete;

    // "https://127.0.0.1:<port>/agents/monitoring" (no trailing "/").
    std::string baseUrl() const;
    // The path of `name` in `channel` on the server ("/agents/monitoring/<channel>/<name>").
    static std::string path(const std::string& channel, const std::string& name);

    // Publishes `version` (served as the version and a line feed), `package` and a SHA256SUMS
    // that lists the package's digest, in `channel`.
    void publish(const std::string& channel, const std::string& version, const std::string& package);
    // Serves `body` with `status` for one file of a channel (a wrong checksum list, an empty VERSION).
    void serve(const std::string& channel, const std::string& name, const std::string& body,
               int status = 200);
    // Serves `bytes` bytes for one file of a channel: `piece` over and over, made as they are sent
    // (the stand-in never holds the whole body).
    void serveRepeated(const std::string& channel, const std::string& name, const std::string& piece,
                       std::size_t bytes);
    // Answers one file of a channel with 200 and the headers of `bytes` bytes, then sends nothing
    // more while the stand-in lives (a stalled server).
    void stall(const std::string& channel, const std::string& name, std::size_t bytes = 1 << 20);
    // Answers one file of a channel with a 302 redirect to `location`.
    void redirect(const std::string& channel, const std::string& name, const std::string& location);

    std::vector<RecordedRequest> requests() const { return https_.requests(); }
    std::vector<RecordedRequest> requestsTo(const std::string& channel, const std::string& name) const;
    const std::string& certificateFile() const { return certificate_.certFile; }
    // For a child that downloads from the server: curl and OpenSSL trust the certificate
    // (CURL_CA_BUNDLE, SSL_CERT_FILE), wget through a WGETRC naming it, and no proxy is used.
    EnvChanges trustEnv() const;

    // Lower-case hexadecimal SHA-256 of the bytes.
    static std::string sha256Hex(const std::string& bytes);

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    TempDir dir_;
    SelfSignedCertificate certificate_;
    HttpStandIn https_;
};

}  // namespace kelvo_test
