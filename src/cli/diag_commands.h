#pragma once
// `diag` (also `diagnostics`): builds a diagnostic bundle for a profile on this host, and lists,
// shows and cleans the bundles that exist.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// diag list | show <id> | clean [--all] | help | <profile> [positional] [options]. Returns the exit
// status: 2 for a bundle that cannot be shown or built, 4 for a profile that needs --confirm and
// for a bundle held back for possible secrets. The services' exceptions are thrown.
int runDiagCommand(const AgentConfig& config, const std::vector<std::string>& args);

// The count in B, KB, MB, GB or TB (1024 steps, at most four): "512 B", "1.5 KB".
std::string humanBytes(std::uint64_t bytes);
// "<digits>m|h|d" becomes "-<digits> minutes|hours|days"; every other text is returned unchanged.
std::string humanAge(const std::string& text);

}  // namespace kelvo_monitoring
