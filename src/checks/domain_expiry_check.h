#pragma once
// The domain expiry check (section checks.domains): when each configured domain's registration
// expires, looked up by RDAP first and the host's whois program second, with a number of
// consecutive failed lookups tolerated before the result becomes a warning.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// The public RDAP redirection service.
inline constexpr const char* kDefaultRdapBaseUrl = "https://rdap.org";

// One "Domain expiry" result per item (or "Domain expiry temporarily unknown" / "Domain expiry
// unknown" while no date is found); empty when disabled. Keeps "domains.failures.<domain>" when a
// store is attached. `rdapBaseUrl` is the RDAP service asked for "/domain/<domain>".
std::vector<CheckResult> checkDomains(const CheckContext& context, const std::string& rdapBaseUrl);
// The same against the public RDAP service.
std::vector<CheckResult> checkDomains(const CheckContext& context);

// What an RDAP answer says: the expiry time (seconds since the epoch, UTC) of its first
// expiration event with a usable date, or the error text ("RDAP expiration event not found",
// "invalid RDAP response: <what>").
struct RdapExpiry {
    std::optional<std::int64_t> expires_at;
    std::string error;
};
RdapExpiry rdapExpiryFromBody(const std::string& body);

// "%Y-%m-%dT%H:%M:%SZ" at the start of the text (fractional seconds before the "Z" dropped) as UTC
// seconds since the epoch; nothing when the text does not match.
std::optional<std::int64_t> parseRdapDate(const std::string& date);

// The RDAP address of a domain: base + "/domain/" + the domain percent-encoded as one path segment.
std::string rdapDomainUrl(const std::string& baseUrl, const std::string& domain);

// The bash script that asks whois for the domain and prints the expiry time in epoch seconds.
std::string whoisExpiryScript(const std::string& domain);

// 2 when criticalDays >= daysLeft, else 1 when warningDays >= daysLeft, else 0.
int domainExpiryLevel(double daysLeft, int warningDays, int criticalDays);

}  // namespace kelvo_monitoring
