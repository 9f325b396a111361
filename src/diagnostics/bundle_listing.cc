/*
 * Reads, measures and prunes the diagnostics directory straight from disk, with no state kept
 * between calls. Listing takes every subdirectory as a bundle whatever its name and tolerates a
 * missing or damaged manifest, while showing one bundle lets a damaged manifest throw. Cleaning
 * goes by name and age, takes files as well as directories, and gathers its entries before
 * removing them. The directory walks share one pattern: failure to open gives an empty answer,
 * failure midway throws.
 */
#include "diagnostics/bundle_listing.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/files.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

bool existsReadably(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

std::uint64_t entrySize(const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_directory(ec)) return directorySize(entry.path());
    const std::uintmax_t size = fs::file_size(entry.path(), ec);
    // file_size reports failure as the largest uintmax_t, which would swamp the caller's total, so
    // a failed read counts as 0.
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool isValidBundleId(const std::string& id) {
    // An id passes only when safeNamePart gives it back unchanged. The dot names are refused
    // separately, since joined to the diagnostics directory they would mean that directory or its
    // parent.
    if (id.empty() || safeNamePart(id, "") != id) return false;
    return id != "." && id != "..";
}

}  // namespace

std::uint64_t directorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return 0;
    fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot walk directory", path, ec);
        // A file that vanishes or cannot be queried is left out of the sum; its error stays apart
        // from ec, which tells only about the walk.
        std::error_code fileError;
        if (!walk->is_regular_file(fileError)) continue;
        const std::uintmax_t size = fs::file_size(walk->path(), fileError);
        if (!fileError) total += size;
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops; without
    // this check a partial sum would pass for the full size.
    if (ec) throw fs::filesystem_error("cannot walk directory", path, ec);
    return total;
}

std::string readManifestString(const fs::path& manifest, const std::string& key) {
    try {
        const nlohmann::json document = nlohmann::json::parse(readFile(manifest));
        if (!document.is_object()) return "";
        const auto found = document.find(key);
        return found != document.end() && found->is_string() ? found->get<std::string>() : "";
    } catch (const std::exception&) {
        return "";
    }
}

std::vector<DiagnosticBundleEntry> listDiagnosticBundles(const AgentConfig& config, std::size_t limit) {
    std::vector<DiagnosticBundleEntry> entries;
    const fs::path dir = diagnosticsDirectory(config);
    if (!existsReadably(dir)) return entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list diagnostics directory", dir, ec);
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        const fs::path manifest = it->path() / "manifest.json";
        entries.push_back({it->path().filename().string(), readManifestString(manifest, "profile"),
                           readManifestString(manifest, "status"), readManifestString(manifest, "created_at"),
                           it->path(), directorySize(it->path())});
    }
    if (ec) throw fs::filesystem_error("cannot list diagnostics directory", dir, ec);
    // Compared as text, which matches time order for ISO 8601 stamps of one form and offset. An
    // empty stamp is less than any other and lands last.
    std::sort(entries.begin(), entries.end(), [](const DiagnosticBundleEntry& a, const DiagnosticBundleEntry& b) {
        return a.created_at > b.created_at;
    });
    // Cut only after sorting, because the directory is read in no particular order; every bundle
    // has been measured by then, even with a small limit.
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

DiagnosticResult showDiagnosticBundle(const AgentConfig& config, const std::string& id) {
    DiagnosticResult result;
    if (!isValidBundleId(id)) {
        result.error = "invalid diagnostic id";
        return result;
    }
    result.diag_id = id;
    result.bundle_dir = diagnosticsDirectory(config) / id;
    result.summary_path = result.bundle_dir / "summary.md";
    result.manifest_path = result.bundle_dir / "manifest.json";
    if (!fs::exists(result.bundle_dir)) {
        result.error = "diagnostic bundle not found";
        return result;
    }
    if (fs::exists(result.summary_path)) result.summary_text = readFile(result.summary_path);
    if (fs::exists(result.manifest_path)) {
        result.manifest = nlohmann::json::parse(readFile(result.manifest_path));
        const nlohmann::json& manifest = result.manifest;
        result.profile = manifest.value("profile", std::string());
        result.status = manifest.value("status", std::string());
        // The empty default object lets the next two lookups work on a manifest without an
        // archive, giving "" and 0; an archive member that is not an object throws.
        const nlohmann::json archive = manifest.value("archive", nlohmann::json::object());
        result.archive_path = archive.value("path", std::string());
        result.archive_size_bytes = archive.value("size_bytes", std::uint64_t{0});
    }
    result.ok = true;
    return result;
}

std::uint64_t cleanDiagnosticBundles(const AgentConfig& config, bool all) {
    const fs::path dir = diagnosticsDirectory(config);
    if (!existsReadably(dir)) return 0;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    // Removal waits until the walk is over, since whether a running directory_iterator notices
    // deleted entries is unspecified.
    std::vector<fs::directory_entry> doomed;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list diagnostics directory", dir, ec);
        // Only what this system made: a root directory shared with other files loses nothing else.
        if (!isBundleEntryName(it->path().filename().string())) continue;
        if (all || bundleEntryExpired(config, it->path(), now)) doomed.push_back(*it);
    }
    if (ec) throw fs::filesystem_error("cannot list diagnostics directory", dir, ec);
    std::uint64_t freed = 0;
    for (const fs::directory_entry& entry : doomed) {
        // Measured first, as nothing is left to measure after remove_all.
        freed += entrySize(entry);
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    return freed;
}

}  // namespace kelvo_monitoring
