/*
 * Finds out how many days each configured domain has left and grades that number against the
 * item's limits. RDAP is asked first when enabled; whois runs only while there is still no date,
 * and the error texts of both are kept for the final message. With a store, a counter per domain
 * links the runs: a found date sets it back to 0, a failed lookup raises it, and its value decides
 * between an informational result and a warning. The parsing and script helpers work on plain text
 * and need no store.
 */
#include "checks/domain_expiry_check.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "checks/http_fetch.h"
#include "foundation/command_runner.h"
#include "foundation/config.h"
#include "foundation/json_reading.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// The event's text member, empty when missing; any other JSON type throws the library's type error.
std::string textMember(const json& event, const char* name) {
    // A null member counts as another type and throws too; rdapExpiryFromBody catches that and
    // reports the answer as invalid.
    auto it = event.find(name);
    if (it == event.end()) return "";
    return it->get<std::string>();
}

// Whois output read as epoch seconds: its leading (optionally signed) decimal digits.
std::optional<std::int64_t> leadingSeconds(const std::string& text) {
    // Parsing stops at the first character that is not a digit, so "1767225600 x" gives
    // 1767225600. Leading blanks are not skipped, which is why the caller trims first. A number
    // too large for 64 bits gives nothing, like text without digits.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::string plainDays(double days) { return formatPlainNumber(days); }

}  // namespace

// "2026-01-01T00:00:00.123Z" becomes "2026-01-01T00:00:00Z" before it is parsed. Without a "Z"
// somewhere after the dot the text is passed on unchanged.
std::optional<std::int64_t> parseRdapDate(const std::string& date) {
    std::string text = date;
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos && text.find('Z', dot + 1) != std::string::npos) text = text.substr(0, dot) + "Z";
    return epochSecondsFromIso8601(text);
}

// Walks the events in order and stops at the first usable expiration date, so later events are not
// looked at. A wrongly typed event met before that point makes the whole answer invalid instead of
// being skipped. Parse and type errors are turned into the error text, which lets the caller go on
// to whois.
RdapExpiry rdapExpiryFromBody(const std::string& body) {
    RdapExpiry result;
    try {
        const json root = readBoundedJson(body);
        if (!root.is_object()) (void)root.get<json::object_t>();  // throws the library's type error
        // A missing or null "events" leaves this list empty and ends in the "not found" error. If
        // "events" is an object, its member values are taken as the events and the keys are
        // ignored.
        std::vector<json> events;
        auto member = root.find("events");
        if (member != root.end()) {
            if (member->is_array()) {
                events.assign(member->begin(), member->end());
            } else if (member->is_object()) {
                for (const auto& item : member->items()) events.push_back(item.value());
            } else if (!member->is_null()) {
                (void)member->get<json::array_t>();  // throws the library's type error
            }
        }
        for (const json& event : events) {
            if (!event.is_object()) (void)event.get<json::object_t>();
            const std::string action = toLowerCopy(textMember(event, "eventAction"));
            // A substring test on the lowered text, so "Registration Expiration" matches and "last
            // changed" does not.
            if (action.find("expiration") == std::string::npos && action.find("expiry") == std::string::npos) continue;
            std::optional<std::int64_t> at = parseRdapDate(textMember(event, "eventDate"));
            // An expiration event whose date cannot be read does not end the search; a later one
            // may still supply the date.
            if (at) {
                result.expires_at = at;
                return result;
            }
        }
        result.error = "RDAP expiration event not found";
    } catch (const json::exception& error) {
        result.error = std::string("invalid RDAP response: ") + error.what();
    } catch (const JsonTooDeepError& error) {
        result.error = std::string("invalid RDAP response: ") + error.what();
    }
    return result;
}

// Bytes outside the unreserved set become "%" and two hex digits: "/" turns into "%2F", so a
// domain text cannot add path segments. The base is joined as it is and should not end in a slash.
std::string rdapDomainUrl(const std::string& baseUrl, const std::string& domain) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string segment;
    // The unsigned type matters: for bytes from 0x80 up, a signed char could make c >> 4 a
    // negative index into kHex.
    for (unsigned char c : domain) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            segment += static_cast<char>(c);
        } else {
            segment += '%';
            segment += kHex[c >> 4];
            segment += kHex[c & 0x0F];
        }
    }
    return baseUrl + "/domain/" + segment;
}

// For the line "Registry Expiry Date: 2026-01-01T00:00:00Z" the script prints 1767225600. The
// "test -n" guard is needed because GNU date accepts an empty text and would print the start of
// the current day; with it, a reply without an expiry line ends in a nonzero exit. The quoting
// keeps the domain a single shell word.
std::string whoisExpiryScript(const std::string& domain) {
    // The value of the first expiry line is everything after its first colon, so ISO times keep
    // their own colons; tolower() makes the match independent of the awk flavour.
    return "expiry=$(whois " + shellQuote(domain) +
           " 2>/dev/null | awk 'tolower($0) ~ /registry expiry date|expiration date|expiry date|paid-till|expires/ "
           "{line=$0; sub(/^[^:]*:/, \"\", line); sub(/^[ \\t]+/, \"\", line); print line; exit}'); "
           "test -n \"$expiry\" && date -u -d \"$expiry\" +%s";
}

// The critical limit is tested first, so it wins when both apply. With limits 30 and 7, 30.5 days
// gives 0, 7.5 gives 1 and 7.0 gives 2. checkDomains casts the number straight to Severity, so the
// levels must stay in step with that enum's values.
int domainExpiryLevel(double daysLeft, int warningDays, int criticalDays) {
    if (criticalDays >= daysLeft) return 2;
    if (warningDays >= daysLeft) return 1;
    return 0;
}

std::vector<CheckResult> checkDomains(const CheckContext& context) { return checkDomains(context, kDefaultRdapBaseUrl); }

std::vector<CheckResult> checkDomains(const CheckContext& context, const std::string& rdapBaseUrl) {
    const DomainsCheckConfig& section = context.config->checks.domains;
    if (!section.enabled) return {};

    std::vector<CheckResult> results;
    for (const DomainCheckItem& item : section.items) {
        std::string rdapError;
        std::string whoisError;
        std::optional<std::int64_t> expiresAt;

        if (section.use_rdap) {
            std::string body;
            std::int64_t status = 0;
            std::string fetchError;
            if (httpGet(rdapDomainUrl(rdapBaseUrl, item.domain), "10s", body, status, fetchError)) {
                RdapExpiry answer = rdapExpiryFromBody(body);
                expiresAt = answer.expires_at;
                rdapError = answer.error;
            } else {
                rdapError = fetchError;
            }
        }

        // Reached when RDAP is switched off, could not be fetched, or answered without a usable
        // date. Each path below that finds no date sets whoisError, so the final message has a
        // reason to show.
        if (!expiresAt) {
            if (!commandExists("whois")) {
                whoisError = "whois command not found";
            } else {
                CommandResult whois = runCheckCommand({"/bin/bash", "-lc", whoisExpiryScript(item.domain)});
                const std::string printed = trimCopy(whois.output);
                // Both conditions are needed: the script can fail after printing something, and a
                // successful exit without output holds no time.
                if (whois.exit_code == 0 && !printed.empty()) {
                    expiresAt = leadingSeconds(printed);
                    if (!expiresAt) whoisError = printed;  // not a time: reported, not thrown
                } else {
                    whoisError = trimCopy(whois.error);
                    if (whoisError.empty()) whoisError = "cannot parse domain expiry";
                }
            }
        }

        // The same key is used for the reset and for the count, so it must be built in one place.
        const std::string failureKey = "domains.failures." + sanitizeIdentifier(item.domain);
        if (expiresAt) {
            // Any success clears the count, so only failures in a row add up to a warning.
            if (context.store != nullptr) context.store->setState(failureKey, "0");
            // The division is done in floating point to keep part days: 907200 seconds give 10.5
            // days. A date in the past gives a negative number.
            const double daysLeft = static_cast<double>(*expiresAt - static_cast<std::int64_t>(std::time(nullptr))) / 86400.0;
            const int level = domainExpiryLevel(daysLeft, item.warning_days, item.critical_days);
            results.emplace_back("domains", item.domain, item.domain, static_cast<Severity>(level), "Domain expiry",
                                 "Domain " + item.domain + " expires in " + plainDays(daysLeft) + " days", daysLeft,
                                 "days", std::map<std::string, std::string>{});
            continue;
        }

        const std::string error = rdapError.empty() ? whoisError : rdapError + "; " + whoisError;
        // Without a store nothing can be counted, so the limit itself is used as the count and the
        // first failure is already a warning.
        int attempts = section.soft_fail_attempts;
        if (context.store != nullptr) {
            try {
                // With a limit of 3, the stored values 0, 1 and 2 become 1, 2 and 3: two
                // informational results, then a warning. The count stops at the largest int
                // instead of overflowing. Text that is not a number, or a failed read, starts
                // again at 1, while an error from the setState below is not caught here.
                const int stored = std::stoi(context.store->getState(failureKey, "0"));
                attempts = stored < std::numeric_limits<int>::max() ? stored + 1 : stored;
            } catch (const std::exception&) {
                attempts = 1;
            }
            context.store->setState(failureKey, std::to_string(attempts));
        }
        const bool soft = attempts < section.soft_fail_attempts;
        results.emplace_back("domains", item.domain, item.domain, soft ? Severity::Info : Severity::Warning,
                             soft ? "Domain expiry temporarily unknown" : "Domain expiry unknown",
                             "cannot parse domain expiry after " + std::to_string(attempts) + " attempt(s): " +
                                 redactCheckText(error, 200),
                             static_cast<double>(attempts), "attempts", std::map<std::string, std::string>{});
    }
    return results;
}

}  // namespace kelvo_monitoring
