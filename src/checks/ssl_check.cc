/*
 * Checks each configured endpoint's certificate for its remaining days and for a changed
 * fingerprint. checkSsl runs the script from sslCertificateScript once per endpoint, reads the
 * expiry from the first output line and the fingerprint from the second, and turns them into a
 * level and a message. An endpoint that cannot be read gives a critical result, and the loop goes
 * on with the next one. The last fingerprint seen is kept in the store, which links one run to the
 * next.
 */
#include "checks/ssl_check.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/command_runner.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

// This host:port text is the result's target and also, once sanitized, part of the fingerprint's
// state key.
std::string targetOf(const SslCheckItem& item) { return item.host + ":" + std::to_string(item.port); }

// The leading signed decimal of the script's first line (the rest ignored), or nothing when the
// line does not start with a number that fits in 64 bits (a profile or a wrapper that printed
// first, a date that could not be read).
std::optional<long long> parseExpirySeconds(const std::string& line) {
    // strtoll sets errno only on failure, so an ERANGE left by an earlier call would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(line.c_str(), &end, 10);
    if (end == line.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

}  // namespace

// The echo gives s_client an input that ends, so it does not wait for more. Errors of openssl are
// discarded and show up only as an empty `end`, which makes `test -n` fail and the whole script
// exit nonzero. The date is printed before the fingerprint, and checkSsl relies on that order.
// Host and host:port are quoted because they become part of shell text.
std::string sslCertificateScript(const std::string& host, int port) {
    return "cert=$(echo | openssl s_client -servername " + shellQuote(host) + " -connect " +
           shellQuote(host + ":" + std::to_string(port)) +
           " 2>/dev/null); end=$(printf '%s\\n' \"$cert\" | openssl x509 -noout -enddate "
           "2>/dev/null); fingerprint=$(printf '%s\\n' \"$cert\" | openssl x509 -noout "
           "-fingerprint -sha256 2>/dev/null | sed 's/^.*Fingerprint=//'); end=${end#notAfter=}; "
           "test -n \"$end\" && date -u -d \"$end\" +%s && printf '%s\\n' \"$fingerprint\"";
}

std::vector<CheckResult> checkSsl(const CheckContext& context) {
    const SslCheckConfig& section = context.config->checks.ssl;
    if (!section.enabled) return {};

    // Without openssl every endpoint would fail alike, so a single warning stands for all of them.
    if (!commandExists("openssl")) {
        return {CheckResult("ssl", "openssl", "openssl", Severity::Warning, "SSL check unavailable",
                            "openssl command not found", 0.0, "", Labels{})};
    }

    std::vector<CheckResult> results;
    for (const SslCheckItem& item : section.items) {
        const std::string target = targetOf(item);
        const CommandResult run =
            runCheckCommand({"/bin/bash", "-lc", sslCertificateScript(item.host, item.port)});
        // Leaving here, or at either failure below, skips the fingerprint step, so the stored
        // value survives an outage and the next good read is compared with it.
        if (run.exit_code != 0) {
            results.emplace_back("ssl", item.host, target, Severity::Critical,
                                 "SSL certificate check failed", redactCheckText(run.error, 200), 0.0, "",
                                 Labels{});
            continue;
        }
        const std::vector<std::string> lines = splitLines(run.output);
        if (lines.empty()) {
            results.emplace_back("ssl", item.host, target, Severity::Critical,
                                 "SSL certificate check failed", "certificate expiry not found", 0.0,
                                 "", Labels{});
            continue;
        }
        const std::optional<long long> expiry = parseExpirySeconds(lines[0]);
        if (!expiry) {
            results.emplace_back("ssl", item.host, target, Severity::Critical,
                                 "SSL certificate check failed",
                                 "cannot read certificate expiry: " + redactCheckText(run.output, 200),
                                 0.0, "", Labels{});
            continue;
        }
        // The script succeeds even when no fingerprint could be read; the expiry is then still
        // judged.
        const std::string fingerprint = lines.size() > 1 ? lines[1] : "";
        // Negative once the certificate has expired. An expiry 864000 seconds ahead gives 10 days.
        const double daysLeft =
            static_cast<double>(*expiry - static_cast<long long>(std::time(nullptr))) / 86400.0;

        int level = 0;
        // Both limits are inclusive and critical is tried first. With limits of 7 and 30 days, 7.0
        // days left is critical and 10 is a warning.
        if (static_cast<double>(item.critical_days) >= daysLeft) level = 2;
        else if (static_cast<double>(item.warning_days) >= daysLeft) level = 1;

        bool changed = false;
        if (item.track_fingerprint && context.store != nullptr && !fingerprint.empty()) {
            const std::string key = "ssl.fingerprint." + sanitizeIdentifier(target);
            const std::string previous = context.store->getState(key, "");
            // The first fingerprint seen for a target has nothing to differ from, so it is stored
            // without a report.
            changed = !previous.empty() && previous != fingerprint;
            // A change lifts an otherwise good result to a warning but never lowers a critical
            // one.
            if (changed && level == 0) level = 1;
            // Stored on each successful read, so a change is reported once and the new fingerprint
            // is the reference from then on.
            context.store->setState(key, fingerprint);
        }

        std::string message = "SSL certificate for " + target + " expires in " +
                              formatPlainNumber(daysLeft) + " days";
        if (changed) message += "; fingerprint changed";
        Labels labels{
            {"host", item.host},
            {"port", std::to_string(item.port)},
            {"warning_days", std::to_string(item.warning_days)},
            {"critical_days", std::to_string(item.critical_days)},
            {"days_left", formatFixed(daysLeft, 1)},
            {"fingerprint_changed", changed ? "true" : "false"},
        };
        if (!fingerprint.empty()) labels["fingerprint_sha256"] = redactCheckText(fingerprint, 96);
        // The cast needs the Severity values to match the 0, 1, 2 scale of `level`, from good to
        // critical.
        results.emplace_back("ssl", item.host, target, static_cast<Severity>(level),
                             changed ? "SSL certificate fingerprint changed" : "SSL certificate expiry",
                             message, daysLeft, "days", std::move(labels));
    }
    return results;
}

}  // namespace kelvo_monitoring
