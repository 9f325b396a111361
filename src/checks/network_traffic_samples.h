#pragma once
// Rolling per-interface traffic sample lists kept in the key/value state. Each list is compact JSON:
// [{"at":<micros>,"bytes":<count>},...], oldest first. The network check appends to them and the
// daily report reads them.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo_monitoring {

class StateStore;

// Reads the list under keyPrefix + keySuffix, appends {"at": now, "bytes": bytes} when bytes is not
// 0, drops samples older than the retention (never shorter than the window), stores the list back
// (always) and returns the bytes inside the window in decimal gigabytes (bytes / 1e9).
// Stored text that is not a JSON array counts as an empty list; an element whose "at" or "bytes"
// is neither a number nor a boolean is dropped. Store errors propagate.
// The member `name` of one sample read as an unsigned count: missing gives 0, integers are taken
// as they are, fractions are truncated toward zero and booleans count as 1 and 0. Any other value
// (text, null, an array, an object) gives nothing.
std::optional<std::uint64_t> trafficSampleCount(const nlohmann::json& sample, const char* name);

double networkTrafficSamples(StateStore& store, const std::string& keyPrefix, std::uint64_t now,
                             std::uint64_t bytes, std::int64_t windowSeconds, const std::string& keySuffix,
                             std::int64_t retentionSeconds);

}  // namespace kelvo_monitoring
