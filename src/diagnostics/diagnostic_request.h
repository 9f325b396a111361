#pragma once
// What a caller asks of a diagnostic bundle, what it gets back, the state one bundle creation
// shares with its collectors, the profile lookup, the diagnostics directory and the name checks
// for operands that reach a tool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace kelvo_monitoring {

struct DiagnosticRequest {
    std::string profile = "quick";  // compared after ASCII lower-casing
    std::string since;              // passed to journalctl unchanged; may be empty
    std::string until;
    std::string container;          // docker area; may be empty
    std::string target;             // network area; may be empty
    std::string requested_by = "cli";
    std::string redaction;          // "strict", "normal", "off"; empty: the configured default
    bool confirmed = false;
    bool from_telegram = false;
    bool archive = false;           // pack even when the profile does not archive
};

struct DiagnosticArchivePart {
    std::filesystem::path path;  // archive path + ".part" + three digits
    std::uint64_t size_bytes = 0;
    std::string sha256;          // empty when no digest tool worked
};

struct DiagnosticResult {
    bool ok = false;
    bool blocked_for_secrets = false;
    bool confirmation_required = false;
    std::string status = "failed";
    std::string error;
    std::string diag_id;
    std::string profile;
    std::filesystem::path bundle_dir;
    std::filesystem::path summary_path;
    std::filesystem::path manifest_path;
    std::filesystem::path archive_path;
    std::uint64_t archive_size_bytes = 0;
    std::vector<DiagnosticArchivePart> parts;
    std::string summary_text;
    nlohmann::json manifest = nlohmann::json::object();
};

// State of one bundle creation, on the driver's stack; borrows the configuration and the result.
struct BundleContext {
    const AgentConfig& config;
    DiagnosticResult& result;
    DiagnosticRequest request;  // normalised profile, effective redaction mode
    std::filesystem::path bundle_dir;
    nlohmann::json collectors = nlohmann::json::array();
    nlohmann::json redaction_report = nlohmann::json::object();
};

// True for the eight profile names: "quick", "incident", "disk", "docker", "network", "security",
// "hardware" and "full" (exact match).
bool isKnownDiagnosticProfile(const std::string& profile);

// The block of "incident", "disk", "docker", "network", "security", "hardware" or "full" (exact
// match); every other name gives the quick block.
const DiagnosticsProfileConfig& diagnosticsProfileForKind(const AgentConfig& config,
                                                          const std::string& profile);

// diagnostics.root_dir, else "diagnostics" beside storage.local_db (the fixed default directory
// when local_db is empty). Not created.
std::filesystem::path diagnosticsDirectory(const AgentConfig& config);

// sanitizeIdentifier of the text, or the fallback when that gives exactly "_".
std::string safeNamePart(const std::string& text, const std::string& fallback);

// The longest label fitFileLabel gives: a name of such a label and a prefix and suffix of up to
// 95 bytes in all still fits the 255 bytes a file name may have.
constexpr std::size_t kMaxFileLabelBytes = 160;
// The label when it has at most kMaxFileLabelBytes bytes; else its first bytes, "-" and the
// fnv1aHex digest of the whole label, kMaxFileLabelBytes bytes in all, so that long labels
// that share their beginning still give different names.
std::string fitFileLabel(const std::string& label);

// 1-128 (container) or 1-253 (target) bytes of ASCII letters, digits, "_", ".", ":" and "-",
// not starting with "-" (so that the name can never be read as an option by the tool).
bool isValidContainerName(const std::string& name);
bool isValidNetworkTarget(const std::string& target);

// Whether an entry of the diagnostics directory is one this system made: its name begins with
// "diag_" (bundles, their archives and pieces). Sweeps and cleans touch nothing else.
bool isBundleEntryName(const std::string& name);

// Whether the entry's own modification time can be read and lies more than
// max(1, diagnostics.retention.max_age_days) days before `now`.
bool bundleEntryExpired(const AgentConfig& config, const std::filesystem::path& entry,
                        std::filesystem::file_time_type now);

// Writes one file of a bundle, readable by its owner only (mode 0600 from the start): the
// missing parent directories are created with ensureDirectory (0750), the text replaces the file
// atomically. Throws std::runtime_error("cannot write <path>") or the file-system error.
void writeBundleFile(const std::filesystem::path& path, const std::string& text);

}  // namespace kelvo_monitoring
