#pragma once
// The TLS certificate check (section checks.ssl): days until the certificate that each endpoint
// presents expires, and, with a store, a changed certificate fingerprint.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per endpoint, in order; a single "SSL check unavailable" warning when openssl is
// not installed; empty when disabled. Keeps "ssl.fingerprint.<host_port>" when a store is
// attached. A first output line that is not a number throws std::invalid_argument("stoll");
// errors of the command runner and the store propagate.
std::vector<CheckResult> checkSsl(const CheckContext& context);

// The bash script that prints the expiry (seconds since the epoch) and the SHA-256 fingerprint
// of the certificate served at host:port, and fails when no expiry date was obtained.
std::string sslCertificateScript(const std::string& host, int port);

}  // namespace kelvo_monitoring
