#pragma once
// The registry cache file: the last reconciled network registry, kept so that a later discovery can
// still choose endpoints when no bootstrap relay answers. Writing and reading never raise.
#include <filesystem>
#include <optional>

#include "sdk/kelvo_config.h"
#include "sdk/registry_snapshot.h"

namespace kelvo {

// The configured path (trimmed), else $XDG_CACHE_HOME/kelvo/kit/network-registry-v3.json, else
// $HOME/.cache/kelvo/kit/network-registry-v3.json, else a per-user directory in the system temporary
// directory: <tmp>/kelvo-kit-<euid>/network-registry-v3.json. Only the last form can throw
// (std::filesystem::filesystem_error when the temporary directory is unknown).
std::filesystem::path registryCachePath(const KelvoConfig& config);

// Replaces the cache file atomically (temporary sibling, mode 0600, rename; directory 0700) with the
// snapshot in registry form. Does nothing for a snapshot without relays; any failure abandons the write.
void writeRegistryCache(const KelvoConfig& config, const NetworkRegistrySnapshot& snapshot);

// The cached snapshot (from_cache set, observed_at = cached_at) when the file is well-formed, fresh
// within registry_cache_max_age_ms, owned by the effective user, not writable by group or others, and
// lists at least one relay; otherwise nothing.
std::optional<NetworkRegistrySnapshot> readRegistryCache(const KelvoConfig& config);

}  // namespace kelvo
