/*
 * Holds the stateless rules behind a bundle: which profile settings apply, where bundles live,
 * which names are acceptable, when an entry is too old and how a file is written. The lookups fall
 * back to a default instead of failing, so a caller that must reject an unknown profile has to ask
 * isKnownDiagnosticProfile before diagnosticsProfileForKind.
 */
#include "diagnostics/diagnostic_request.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "foundation/files.h"
#include "foundation/fnv1a_digest.h"
#include "foundation/names.h"

namespace kelvo_monitoring {

namespace {

// Compares against explicit ASCII ranges, so the locale has no influence and UTF-8 letters, blanks
// and slashes are refused. "web-1" passes, "-web" does not.
bool isOperandName(const std::string& text, std::size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes || text.front() == '-') return false;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '.' || c == ':' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

bool isKnownDiagnosticProfile(const std::string& profile) {
    static const std::set<std::string> known = {"quick",    "incident", "disk",     "docker",
                                                "network",  "security", "hardware", "full"};
    return known.count(profile) != 0;
}

const DiagnosticsProfileConfig& diagnosticsProfileForKind(const AgentConfig& config,
                                                          const std::string& profile) {
    const DiagnosticsProfilesConfig& profiles = config.diagnostics.profiles;
    if (profile == "incident") return profiles.incident;
    if (profile == "disk") return profiles.disk;
    if (profile == "docker") return profiles.docker;
    if (profile == "network") return profiles.network;
    if (profile == "security") return profiles.security;
    if (profile == "hardware") return profiles.hardware;
    if (profile == "full") return profiles.full;
    // Matching is case-sensitive, so "Disk" also ends here. The reference points into config and
    // is valid only as long as config lives.
    return profiles.quick;
}

std::filesystem::path diagnosticsDirectory(const AgentConfig& config) {
    if (!config.diagnostics.root_dir.empty()) return config.diagnostics.root_dir;
    if (config.storage.local_db.empty()) return "/var/lib/kelvo/monitoring-agent/diagnostics";
    // "/data/agent.db" gives "/data/diagnostics"; a bare "agent.db" has no parent and gives the
    // relative "diagnostics".
    return config.storage.local_db.parent_path() / "diagnostics";
}

std::string safeNamePart(const std::string& text, const std::string& fallback) {
    std::string name = sanitizeIdentifier(text);
    return name == "_" ? fallback : name;
}

std::string fitFileLabel(const std::string& label) {
    if (label.size() <= kMaxFileLabelBytes) return label;
    const std::string digest = fnv1aHex(label);
    // The 1 is the dash: with a 16-character digest, 143 bytes of the label are kept, and 143 + 1
    // + 16 = 160.
    return label.substr(0, kMaxFileLabelBytes - 1 - digest.size()) + "-" + digest;
}

bool isValidContainerName(const std::string& name) { return isOperandName(name, 128); }

bool isValidNetworkTarget(const std::string& target) { return isOperandName(target, 253); }

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool isBundleEntryName(const std::string& name) { return name.rfind("diag_", 0) == 0; }

bool bundleEntryExpired(const AgentConfig& config, const std::filesystem::path& entry,
                        std::filesystem::file_time_type now) {
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(entry, ec);
    // An unreadable time, for example of an entry removed meanwhile, counts as not expired.
    if (ec) return false;
    // A setting of 0 or less acts as one day. The comparison below is strict, so at 7 days an
    // entry exactly 168 hours old is still kept.
    const auto limit = std::chrono::hours(24) * std::max(1, config.diagnostics.retention.max_age_days);
    return now - modified > limit;
}

void writeBundleFile(const std::filesystem::path& path, const std::string& text) {
    // A bare file name has an empty parent, which leaves no directory to create.
    if (path.has_parent_path()) ensureDirectory(path.parent_path());
    writeFileAtomic(path, text, 0600);
}

}  // namespace kelvo_monitoring
