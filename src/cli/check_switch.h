#pragma once
// Sets one flag in config.yaml by editing the YAML document itself: every other key and value
// of the file is kept (comments and layout are not).
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_monitoring {

// Loads the document (a missing file is an empty mapping), walks `keyPath` creating missing
// mappings, sets its last key to the scalar "true" or "false" and replaces the file atomically
// through a temporary file, keeping an existing file's mode and owner (a new file gets 0640).
// An exclusive flock on "<path>.lock" (created beside it, 0600) is held from the read to the
// rename, so concurrent edits are all kept.
// Throws std::filesystem::filesystem_error when the file's status cannot be read, the yaml-cpp
// errors for an unreadable or malformed document or a scalar where a mapping is needed (the
// file is then untouched), and std::runtime_error("cannot write <path>") when the write fails
// (the old file stays as it was).
void writeCheckEnabled(const std::filesystem::path& configPath,
                       const std::vector<std::string>& keyPath, bool enabled);

}  // namespace kelvo_monitoring
