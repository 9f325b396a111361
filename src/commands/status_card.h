#pragma once
// The text of the `status` command: one screen of Telegram HTML with the host's uptime, load, CPU,
// memory, root file system and swap, four health checks, the open incidents and the agent.
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// Reads the live host (a 120 ms CPU sample included) and the store's open-incident count and 80
// newest check results. Store errors propagate.
std::string renderStatusCard(StateStore& store, const AgentConfig& config);

}  // namespace kelvo_monitoring
