#pragma once
// The capabilities document (schema "kelvo.agent.capabilities.v1"): what kind of agent this is,
// where it runs, its feature groups, the commands it answers and how it hands over diagnostic
// archives. Built afresh from the configuration on every call.
#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace kelvo_monitoring {

// Twelve members; `commands` holds {command, title, category} of every commands-manifest entry in
// the manifest's order, and documents.max_part_mb is diagnostics.archive.max_part_mb (at least 1).
nlohmann::json buildCapabilities(const AgentConfig& config);

}  // namespace kelvo_monitoring
