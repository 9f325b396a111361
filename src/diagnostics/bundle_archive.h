#pragma once
// Sealing a bundle: the checksum list of its files, the compressed tar archive beside it and the
// numbered pieces of an archive too large for one document. Every file made here is 0600.
#include <filesystem>
#include <string>

#include "diagnostics/diagnostic_request.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// Hex SHA-256 of the file by sha256sum, else by openssl; empty when neither gives one.
std::string sha256OfFile(const std::filesystem::path& path);

// Writes <dir>/checksums.sha256: "<digest>  <relative path>\n" for every regular file below the
// directory (sorted by path; files named checksums.sha256 left out), "sha256-unavailable" where
// no digest was made, so that `sha256sum -c` can check the bundle from inside it.
void writeBundleChecksums(const std::filesystem::path& bundleDir);

// Packs the bundle directory into <bundle_dir>.tar.zst (zstd on the path and format not
// "tar.gz"), falling back once to <bundle_dir>.tar.gz when zstd fails (its partial file is
// removed). Sets archive_path and archive_size_bytes and returns the path. Throws
// std::runtime_error("archive failed: <tar's output>").
std::filesystem::path archiveBundle(DiagnosticResult& result, const AgentConfig& config);

// Replaces result.parts: when the archive is larger than diagnostics.archive.max_part_mb MiB
// (at least 1), earlier "<archive>.part*" files are removed and split writes
// "<archive>.part000", ".part001" ... Throws std::runtime_error("archive split failed: <output>").
void splitBundleArchive(DiagnosticResult& result, const AgentConfig& config);

}  // namespace kelvo_monitoring
