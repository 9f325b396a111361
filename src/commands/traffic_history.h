#pragma once
// The rolling history of network traffic snapshots in the key/value state: the byte counters of
// every interface, plus, where the tools exist, the listening sockets (ss), the network I/O of
// Docker containers and the vnstat one-line summary. At most one snapshot a minute, at most 2048
// kept (oldest dropped first). Only the newest snapshot keeps the tool texts; older ones keep
// their times and counters.
//
// State keys: "traffic.history.samples" (compact JSON array, oldest first),
// "traffic.history.last_epoch" (decimal seconds of the last snapshot) and
// "traffic.history.started_at" (UTC time of the first snapshot, written once).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

inline constexpr std::size_t kMaxTrafficSamples = 2048;

// Takes and stores a snapshot unless the last one is less than 60 seconds old (or lies in the
// future). Tools that are missing or fail leave their member out. Every stored text is valid
// UTF-8, cut on a character boundary, so the list always serialises; the snapshots stored before
// lose their tool texts. The process keeps what it stored last (about the stored value's size), so
// that while nobody else wrote the history the next snapshot does not parse it whole again. Store
// errors propagate.
void recordTrafficHistory(StateStore& store, const AgentConfig& config);

// The stored samples that are JSON objects, oldest first. Never throws: a store error, a value
// that is not JSON or not an array gives what was collected (normally nothing).
std::vector<nlohmann::json> loadTrafficSamples(StateStore& store);

// Received and transmitted byte counters per interface of a /proc/net/dev text ("lo", lines
// without ':' and lines with fewer than nine counters skipped; a name met twice keeps its last
// line).
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> parseTrafficCounters(const std::string& netDev);

}  // namespace kelvo_monitoring
