/*
 * Looks up each configured name through a shell pipeline and judges the answer by two flags:
 * whether the records are as expected and whether they differ from the previous run. dig is
 * preferred; without it getent steps in for address records, and other types are reported as
 * unavailable. Both pipelines sort and deduplicate, which the comparison relies on, because only a
 * hash of the joined records is stored.
 */
#include "checks/dns_check.h"

#include <algorithm>
#include <map>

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

std::string joinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator keeps lists apart that would otherwise join to the same text, such as
        // "ab", "c" and "a", "bc".
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

}  // namespace

std::string digScript(const std::string& type, const std::string& domain) {
    // Quoting keeps each configured value a single shell word. sed drops the final dot of host
    // names so that expected values can be written without it, and sorting stops a rotated answer
    // from looking like a change.
    return "dig +short " + shellQuote(type) + " " + shellQuote(domain) +
           " | sed 's/\\.$//' | sort -u";
}

std::string getentScript(const std::string& domain) {
    // getent prints an address once per socket type; the first column and sort -u reduce that to
    // one line each.
    return "getent ahosts " + shellQuote(domain) + " | awk '{print $1}' | sort -u";
}

std::vector<CheckResult> checkDns(const CheckContext& context) {
    const DnsCheckConfig& section = context.config->checks.dns;
    if (!section.enabled) return {};

    const bool digAvailable = commandExists("dig");
    std::vector<CheckResult> results;
    for (const DnsCheckItem& item : section.items) {
        const std::string loweredType = toLowerCopy(item.type);
        std::string script;
        if (digAvailable) {
            script = digScript(item.type, item.domain);
        } else if (loweredType == "a" || loweredType == "aaaa") {
            script = getentScript(item.domain);
        } else {
            results.emplace_back("dns", item.name, item.domain, Severity::Warning,
                                 "DNS check unavailable", "dig command not found", 0.0, "", Labels{});
            continue;
        }

        const CommandResult run = runCheckCommand({"/bin/bash", "-lc", script});
        const std::vector<std::string> records = splitLines(run.output);
        // A pipeline normally returns the status of its last command, here sort, so a failed
        // lookup may still exit with 0. The test for empty records catches that.
        bool ok = run.exit_code == 0 && !records.empty();
        // Each expected record must match a line exactly; additional records do no harm.
        for (const std::string& expected : item.expected) {
            if (std::find(records.begin(), records.end(), expected) == records.end()) ok = false;
        }

        bool changed = false;
        if (item.alert_on_change) {
            // Without a store a change cannot be detected, so an item that asks for it counts as
            // not ok.
            if (context.store == nullptr) {
                ok = false;
            } else {
                // Unnamed items are keyed by domain and type, so two record types of one domain do
                // not overwrite each other's hash.
                const std::string subject =
                    item.name.empty() ? item.domain + "_" + item.type : item.name;
                const std::string key = "dns.records." + sanitizeIdentifier(subject);
                const std::string hash = fnv1aHex(joinLines(records));
                const std::string previous = context.store->getState(key, "");
                // The first run has nothing to compare with and reports no change. As the new hash
                // is stored each time, a lasting change is reported once.
                changed = !previous.empty() && previous != hash;
                context.store->setState(key, hash);
            }
        }

        std::string message = "DNS " + item.type + " " + item.domain + " records=";
        for (const std::string& record : records) message += redactCheckText(record, 512) + " ";
        if (changed) message += "(changed)";
        if (run.timed_out) message = run.error;

        // The mismatch is the default and holds whenever ok is false, even if the records also
        // changed; a change alone is only a Warning.
        const char* title = "DNS record mismatch";
        Severity level = Severity::Critical;
        if (changed && ok) {
            title = "DNS record changed";
            level = Severity::Warning;
        } else if (!changed && ok) {
            title = "DNS records OK";
            level = Severity::Info;
        }
        results.emplace_back("dns", item.name.empty() ? item.domain : item.name, item.domain, level,
                             title, message, static_cast<double>(records.size()), "", Labels{});
    }
    return results;
}

}  // namespace kelvo_monitoring
