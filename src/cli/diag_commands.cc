/*
 * Turns the words after "diag" into calls to the diagnostics services and prints their results.
 * runDiagCommand picks the sub-command from args[1]; a word other than help, list, show and clean
 * is taken as a profile, for which requestFrom gathers the options and build asks for the bundle.
 * Results go to standard output and errors to standard error, and the outcome is mapped to exit
 * status 0, 2 or 4.
 */
#include "cli/diag_commands.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "diagnostics/bundle_creation.h"
#include "diagnostics/bundle_listing.h"
#include "diagnostics/bundle_manifest.h"
#include "diagnostics/diagnostic_request.h"

namespace kelvo_monitoring {

namespace {

constexpr std::size_t kOptions = 2;  // options follow "diag <sub-command>"
constexpr std::size_t kListLimit = 50;

void printDiagUsage() {
    std::cout << "Usage:\n"
                 "  kelvo-monitor diag list\n"
                 "  kelvo-monitor diag show <diag_id>\n"
                 "  kelvo-monitor diag clean [--all]\n"
                 "  kelvo-monitor diag quick\n"
                 "  kelvo-monitor diag incident [1h|24h] [--since value] [--until value]\n"
                 "  kelvo-monitor diag disk\n"
                 "  kelvo-monitor diag docker [container] [--container name]\n"
                 "  kelvo-monitor diag network [target] [--target host]\n"
                 "  kelvo-monitor diag security|hardware|full --confirm\n";
}

// Returns a reference to the argument or to the static text, so no copy is made; the result must
// not outlive the string passed in.
const std::string& orUnknown(const std::string& text) {
    static const std::string unknown = "unknown";
    return text.empty() ? unknown : text;
}

int list(const AgentConfig& config) {
    const std::vector<DiagnosticBundleEntry> entries = listDiagnosticBundles(config, kListLimit);
    for (const DiagnosticBundleEntry& entry : entries) {
        std::cout << entry.id << " profile=" << orUnknown(entry.profile) << " status=" << orUnknown(entry.status)
                  << " created_at=" << orUnknown(entry.created_at) << " size=" << humanBytes(entry.size_bytes) << "\n";
    }
    if (entries.empty()) std::cout << "No diagnostic bundles found in " << diagnosticsDirectory(config) << "\n";
    return 0;
}

int show(const AgentConfig& config, const std::string& id) {
    const DiagnosticResult result = showDiagnosticBundle(config, id);
    if (!result.ok) {
        std::cerr << "ERROR: " << result.error << "\n";
        return 2;
    }
    std::cout << result.summary_text;
    return 0;
}

int clean(const AgentConfig& config, const std::vector<std::string>& args) {
    // The result is a byte count, not a number of bundles, hence humanBytes below.
    const std::uint64_t removed = cleanDiagnosticBundles(config, hasFlag(args, "--all", kOptions));
    std::cout << "Removed " << humanBytes(removed) << " from " << diagnosticsDirectory(config) << "\n";
    return 0;
}

// The options whose next word is a value. Each option that requestFrom reads with optionValue must
// be listed here, or its value could be taken for a positional word as well.
bool takesValue(const std::string& option) {
    return option == "--since" || option == "--until" || option == "--container" || option == "--target" ||
           option == "--redaction";
}

// Named options are read first, and positional words then fill only a field that is still empty,
// so a named option wins wherever it stands. For "diag docker web --container db" the container is
// "db" and "web" is ignored.
DiagnosticRequest requestFrom(const std::vector<std::string>& args) {
    DiagnosticRequest request;
    request.profile = args[1];
    request.since = optionValue(args, "--since", "", kOptions);
    request.until = optionValue(args, "--until", "", kOptions);
    request.container = optionValue(args, "--container", "", kOptions);
    request.target = optionValue(args, "--target", "", kOptions);
    request.requested_by = "cli";
    request.redaction = optionValue(args, "--redaction", "", kOptions);
    request.confirmed = hasFlag(args, "--confirm", kOptions) || hasFlag(args, "--yes", kOptions);
    request.from_telegram = false;
    request.archive = hasFlag(args, "--archive", kOptions);
    for (std::size_t i = kOptions; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.rfind("--", 0) == 0) {
            // Steps over the value of an option: in "diag network --container web db1" the word
            // "web" is skipped and "db1" becomes the target.
            if (takesValue(word) && i + 1 < args.size()) ++i;
            continue;
        }
        if (request.profile == "incident" && request.since.empty()) {
            request.since = humanAge(word);
        } else if (request.profile == "docker" && request.container.empty()) {
            request.container = word;
        } else if (request.profile == "network" && request.target.empty()) {
            request.target = word;
        }
    }
    // Covers a value from --since. One already converted from a positional word passes unchanged,
    // since "-24 hours" ends in 's', which is no unit.
    request.since = humanAge(request.since);
    return request;
}

int build(const AgentConfig& config, const std::vector<std::string>& args) {
    const DiagnosticResult result = createDiagnosticBundle(config, requestFrom(args));
    // Tested before ok, so a profile waiting for confirmation gives 4 and the hint rather than the
    // general status 2.
    if (result.confirmation_required) {
        std::cerr << "ERROR: " << result.error << ". Add --confirm to run it locally.\n";
        return 4;
    }
    if (!result.ok) {
        std::cerr << "ERROR: " << result.error << "\n";
        return 2;
    }
    std::cout << result.summary_text << "\n";
    if (!result.archive_path.empty()) {
        std::cout << "Archive: " << result.archive_path << " (" << humanBytes(result.archive_size_bytes) << ")\n";
        if (!result.parts.empty()) {
            std::cout << "Parts:\n";
            for (const DiagnosticArchivePart& part : result.parts) {
                std::cout << "  " << part.path << " " << humanBytes(part.size_bytes) << " sha256=" << part.sha256 << "\n";
            }
        }
    }
    // A bundle held back still has its summary, and its archive if there is one, printed above
    // before 4 is returned.
    return result.blocked_for_secrets ? 4 : 0;
}

}  // namespace

std::string humanBytes(std::uint64_t bytes) { return bundleSizeText(bytes); }

std::string humanAge(const std::string& text) {
    // The text needs at least one digit and a unit; the test also keeps back() off an empty
    // string.
    if (text.size() < 2) return text;
    const char unit = text.back();
    const char* word = unit == 'm' ? "minutes" : unit == 'h' ? "hours" : unit == 'd' ? "days" : nullptr;
    if (word == nullptr) return text;
    // The characters before the unit must be digits, so "1.5h" and "-2h" come back unchanged.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return text;
    }
    // Built by appending: g++ 12 warns (-Wrestrict) about `"-" + std::string&&`.
    std::string age = "-";
    // Copies the digits without the unit: "24h" gives "-24 hours", and "1h" gives "-1 hours", with
    // the plural kept.
    age.append(text, 0, text.size() - 1);
    age += ' ';
    age += word;
    return age;
}

int runDiagCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] == "help") {
        printDiagUsage();
        return 0;
    }
    const std::string& sub = args[1];
    if (sub == "list") return list(config);
    if (sub == "show" && args.size() >= 3) return show(config, args[2]);
    if (sub == "clean") return clean(config, args);
    return build(config, args);
}

}  // namespace kelvo_monitoring
