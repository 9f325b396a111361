#pragma once
// The read and tidy side of the diagnostics directory: list bundles newest first, show one,
// remove old ones.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/diagnostic_request.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

struct DiagnosticBundleEntry {
    std::string id;          // the bundle directory's name
    std::string profile;     // from manifest.json; empty when unreadable
    std::string status;
    std::string created_at;
    std::filesystem::path directory;
    std::uint64_t size_bytes = 0;
};

// Sum of the regular files below the path (links to directories not entered, unreadable
// directories skipped); 0 for a missing path or a plain file.
std::uint64_t directorySize(const std::filesystem::path& path);

// The top-level string member `key` of the manifest file; "" for anything else.
std::string readManifestString(const std::filesystem::path& manifest, const std::string& key);

// Bundle directories of the diagnostics directory, newest created_at first (undated last), at
// most `limit` of them. A missing directory gives an empty list.
std::vector<DiagnosticBundleEntry> listDiagnosticBundles(const AgentConfig& config, std::size_t limit);

// The bundle named `id`: ok with its summary and manifest fields, or ok false with
// "invalid diagnostic id" / "diagnostic bundle not found". An unreadable summary or a damaged
// manifest throws (readFile's error, the JSON library's parse or type error).
DiagnosticResult showDiagnosticBundle(const AgentConfig& config, const std::string& id);

// Removes "diag_" entries older than the retention limit, or all of them with `all`; entries
// with other names stay. Returns the bytes they held (a failed removal still counts).
std::uint64_t cleanDiagnosticBundles(const AgentConfig& config, bool all);

}  // namespace kelvo_monitoring
