#pragma once
// Read-only sums over the traffic sample lists that the network check keeps per interface under
// "network.<sanitised name>.": "rx_traffic_samples", "tx_traffic_samples", "traffic_samples"
// and the start of the per-direction counting, "directional_started_at" (µs, decimal text).
#include <cstdint>
#include <string>
#include <vector>

#include "agent/report_sections.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

// The sum of "bytes" over the samples of the list under `key` whose "at" is at or after `since`
// (µs since the epoch). A missing or malformed list gives 0, and so does the whole list when one
// sample holds an "at" or "bytes" that is not a number or a boolean. Store errors propagate.
std::uint64_t sumTrafficSamplesSince(StateStore& store, const std::string& key, std::uint64_t since);

// One window from `since` over the interfaces in order: received, sent, and per interface the
// larger of their sum and the combined list; the window counts as covered by the per-direction
// lists when the latest start of their counting lies at most ten minutes after `since`. Store
// errors propagate.
TrafficTotals networkTrafficTotals(StateStore& store, const std::vector<std::string>& interfaces,
                                   std::uint64_t since);

}  // namespace kelvo_monitoring
