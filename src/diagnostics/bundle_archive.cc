/*
 * Computes file digests, lists them for a bundle, packs the bundle directory with tar and cuts a
 * large archive into pieces. The work is done by external tools, started through runOwnerOnly
 * where they create files. archiveBundle puts the path and size of the archive into the
 * DiagnosticResult, and splitBundleArchive reads them from there, so it must run second. Both can
 * be repeated for the same bundle, since each removes its earlier output first.
 */
#include "diagnostics/bundle_archive.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "diagnostics/collector_runner.h"
#include "foundation/command_runner.h"
#include "foundation/files.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

// Both digest tools print the digest, white space and then the file name, so the first word is the
// digest. Empty output gives an empty word.
std::string firstWord(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

// What is kept of an archiving tool's output: its error text for the failure message.
constexpr std::uint64_t kArchiveToolOutputCap = 64 * 1024;

// Runs a tool that creates files so that they are never readable beyond their owner.
CommandResult runOwnerOnly(const std::vector<std::string>& argv, int seconds) {
    // The last "sh" fills $0, so argv starts at $1 and "$@" passes it on unchanged; without it the
    // tool's own name would be lost. exec replaces the shell with the tool, whose exit status is
    // then the one seen.
    std::vector<std::string> wrapped{"sh", "-c", "umask 077 && exec \"$@\"", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return runWithTimeout(wrapped, seconds, kArchiveToolOutputCap);
}

void removeIfPresent(const fs::path& path) {
    fs::remove(path);  // a missing file is no error; any other failure throws
}

bool hasPrefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string sha256OfFile(const fs::path& path) {
    if (toolAvailable("sha256sum")) {
        const CommandResult run = runCommand({"sha256sum", path.string()});
        if (run.exit_code == 0) return firstWord(run.output);
    }
    if (toolAvailable("openssl")) {
        // -r asks openssl for the digest-first layout that firstWord relies on; its default output
        // starts with the algorithm and file name.
        const CommandResult run = runCommand({"openssl", "dgst", "-sha256", "-r", path.string()});
        if (run.exit_code == 0) return firstWord(run.output);
    }
    return "";
}

void writeBundleChecksums(const fs::path& bundleDir) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator walk(bundleDir, fs::directory_options::skip_permission_denied, ec);
    // A directory that cannot be opened yields an empty list, whereas an error in the middle of
    // the walk throws, so a partial list is not written as if it were complete.
    if (!ec) {
        for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec)) {
            if (ec) throw fs::filesystem_error("cannot walk bundle", bundleDir, ec);
            std::error_code kind;
            // The list leaves itself out, because writing it would at once change its own digest.
            if (!walk->is_regular_file(kind) || walk->path().filename() == "checksums.sha256") continue;
            files.push_back(walk->path());
        }
        // A failed step may leave the iterator equal to end, which stops the loop before the check
        // inside it; this one catches that case.
        if (ec) throw fs::filesystem_error("cannot walk bundle", bundleDir, ec);
    }
    std::sort(files.begin(), files.end());
    std::string text;
    std::error_code canonicalError;
    const fs::path base = fs::canonical(bundleDir, canonicalError);
    for (const fs::path& file : files) {
        const std::string digest = sha256OfFile(file);
        std::error_code relativeError;
        fs::path name;
        // Both paths are resolved before they are compared, so a symbolic link in the bundle's
        // path does not disturb the result: /d/b and /d/b/disk/df.txt give "disk/df.txt". If
        // resolving fails, the bare file name is used below.
        if (!canonicalError) {
            const fs::path resolved = fs::canonical(file, relativeError);
            if (!relativeError) name = resolved.lexically_relative(base);
        }
        if (name.empty()) name = file.filename();
        text += (digest.empty() ? "sha256-unavailable" : digest) + "  " + name.generic_string() + "\n";
    }
    writeBundleFile(bundleDir / "checksums.sha256", text);
}

fs::path archiveBundle(DiagnosticResult& result, const AgentConfig& config) {
    const bool gzipOnly = config.diagnostics.archive.format == "tar.gz";
    // Any format other than "tar.gz" means zstd where the tool exists, and gzip where it does not.
    const bool zstd = !gzipOnly && toolAvailable("zstd");
    const fs::path bundle = result.bundle_dir;
    const std::string parent = bundle.parent_path().string();
    const std::string name = bundle.filename().string();
    // Packing gets at least a minute even if the profile's own runtime limit is shorter: 20
    // becomes 60, 300 stays 300.
    const int seconds = std::max(60, diagnosticsProfileForKind(config, result.profile).max_runtime_sec);

    fs::path archive = bundle.string() + (zstd ? ".tar.zst" : ".tar.gz");
    // The umask acts only when a file is created, so an archive left from an earlier pass is
    // removed and not overwritten in place.
    removeIfPresent(archive);
    // With -C the entries start at the bundle's own directory name and not at its full path on
    // this host.
    CommandResult run = zstd ? runOwnerOnly({"tar", "--zstd", "-cf", archive.string(), "-C", parent, name}, seconds)
                             : runOwnerOnly({"tar", "-czf", archive.string(), "-C", parent, name}, seconds);
    // The archive variable moves on to the gzip name, so the old path is remembered for removal.
    // That removal ignores errors, since the gzip run alone decides the outcome.
    if (run.exit_code != 0 && zstd) {
        const fs::path partial = archive;
        archive = bundle.string() + ".tar.gz";
        removeIfPresent(archive);
        run = runOwnerOnly({"tar", "-czf", archive.string(), "-C", parent, name}, seconds);
        std::error_code ignored;
        fs::remove(partial, ignored);
    }
    if (run.exit_code != 0) throw std::runtime_error("archive failed: " + run.error);
    setOwnerOnlyMode(archive);
    // The result is filled in only after tar has succeeded, so after a failed first pass
    // archive_path is still empty.
    result.archive_path = archive;
    result.archive_size_bytes = fs::file_size(archive);
    return archive;
}

void splitBundleArchive(DiagnosticResult& result, const AgentConfig& config) {
    // Cleared before the early returns, so an empty parts list means that the archive was not
    // split.
    result.parts.clear();
    if (result.archive_path.empty() || result.archive_size_bytes == 0) return;
    const int partMb = config.diagnostics.archive.max_part_mb > 0 ? config.diagnostics.archive.max_part_mb : 1;
    // The cast comes before the multiplication because 2048 MiB is already 2147483648 bytes, one
    // more than a 32-bit int holds.
    const std::uint64_t partBytes = static_cast<std::uint64_t>(partMb) * 1048576ULL;
    // An archive of exactly the limit stays whole.
    if (result.archive_size_bytes <= partBytes) return;

    const fs::path archive = result.archive_path;
    const fs::path directory = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    const std::string prefix = archive.filename().string() + ".part";
    // Finds the pieces by name prefix, both to clear old ones and to list new ones. Paths are
    // collected before anything is deleted, so the directory does not change during the walk.
    auto listPieces = [&] {
        std::vector<fs::path> pieces;
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            if (hasPrefix(it->path().filename().string(), prefix)) pieces.push_back(it->path());
        }
        // Directory order is unspecified. The numbers have a fixed width, so sorting by text also
        // sorts by number: ".part002" comes before ".part010".
        std::sort(pieces.begin(), pieces.end(),
                  [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
        return pieces;
    };
    // A piece left by an earlier split would otherwise be listed with the new ones.
    for (const fs::path& stale : listPieces()) fs::remove_all(stale);

    const CommandResult run = runOwnerOnly(
        {"split", "-b", std::to_string(partBytes), "-d", "-a", "3", archive.string(), archive.string() + ".part"}, 600);
    if (run.exit_code != 0) throw std::runtime_error("archive split failed: " + run.error);
    for (const fs::path& piece : listPieces()) {
        setOwnerOnlyMode(piece);
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(piece, ec);
        // An unreadable size is stored as 0, and a missing digest as an empty string; the piece is
        // still listed.
        result.parts.push_back({piece, ec ? 0 : static_cast<std::uint64_t>(size), sha256OfFile(piece)});
    }
}

}  // namespace kelvo_monitoring
