#pragma once
// A real TLS server on 127.0.0.1 for tests: `openssl s_server` serving a certificate that the test
// made itself. Stopped on destruction.
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace kelvo_test {

struct SelfSignedCertificate {
    std::string certFile;
    std::string keyFile;
};

// Makes a self-signed certificate for `commonName` valid for `days` days (openssl req -x509) in
// the directory, files named after `name`; `subjectAltName` (such as "IP:127.0.0.1"), when not
// empty, is added as that extension. Throws std::runtime_error when openssl fails.
SelfSignedCertificate makeSelfSignedCertificate(const TempDir& dir, const std::string& name,
                                                int days, const std::string& commonName = "localhost",
                                                const std::string& subjectAltName = "");

// A port on 127.0.0.1 that was free a moment ago.
int freeLocalPort();

class OpensslServer {
public:
    // Serves the certificate on 127.0.0.1:port (a free port when 0) and waits until it accepts.
    // Throws std::runtime_error when the server does not come up.
    OpensslServer(const SelfSignedCertificate& certificate, int port = 0);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelvo_test
