#pragma once
// Directory, mode and whole-file helpers.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kelvo_monitoring {

// Creates the directory and its missing parents, every new one with mode 0750 whatever the umask
// (never wider on the way), then sets mode 0750 on the directory itself, also when it existed (the
// result of that change is ignored). Throws std::filesystem::filesystem_error when creation fails.
void ensureDirectory(const std::filesystem::path& path);
// The creation of ensureDirectory without the mode change: for a directory that may be shared
// with others (the one the database lies in), which keeps its mode when it exists.
void createMissingDirectories(const std::filesystem::path& path);
// Creates the parent directory of the path and its missing ancestors as createMissingDirectories
// does (new ones 0750, existing ones keep their mode); a path without a parent part does nothing.
// Throws std::filesystem::filesystem_error.
void ensureParentDirectory(const std::filesystem::path& path);
// Creates `path` as an empty file with exactly `mode` (whatever the umask) when nothing is there;
// an existing file, or a link of any kind, keeps its mode. Failures are ignored: the caller's own
// open of the file reports them.
void createFileWithMode(const std::filesystem::path& path, mode_t mode);
// Whether the path is a symbolic link that leads to no file (its target, or a later link's, is
// missing, or the links loop). Opening such a path with creation would make the target.
bool isDanglingLink(const std::filesystem::path& path);
// Opens the file for appending, created first as createFileWithMode creates it; never creates
// anything else, so a dangling symbolic link gives -1 and its target is not made. Returns the
// descriptor (the caller closes it) or -1 when the file cannot be opened.
int openForAppend(const std::filesystem::path& path, mode_t mode);
// chmod 0600 / 0640; failures are ignored.
void setOwnerOnlyMode(const std::filesystem::path& path);
void setGroupReadMode(const std::filesystem::path& path);

// The whole file, bytes unchanged. Throws std::runtime_error("cannot read <path>").
std::string readFile(const std::filesystem::path& path);

// Creates missing parent directories (filesystem_error on failure), then writes the file with
// truncation (new files get the default mode). Every write and the close are checked: throws
// std::runtime_error("cannot write <path>") when the file cannot be opened or written.
void writeFile(const std::filesystem::path& path, const std::string& content);

// Replaces the file atomically: missing parent directories are created, the content goes to a
// fresh temporary file in the same directory (created exclusively, never readable beyond
// `mode`), which is written, fsync'ed and closed with every step checked, then renamed over the
// target. A symbolic link is written through (the link stays; a dangling link's target is
// created; a link loop fails). With keepExistingModeAndOwner and an existing target, the target's permission bits and
// owner are used instead of `mode`. On any failure the temporary is removed, the old file stays
// as it was and std::runtime_error("cannot write <path>") is thrown.
void writeFileAtomic(const std::filesystem::path& path, const std::string& content, mode_t mode,
                     bool keepExistingModeAndOwner = false);

}  // namespace kelvo_monitoring
