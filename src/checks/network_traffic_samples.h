#pragma once
// Rolling per-interface traffic sample lists kept in the key/value state. Each list is compact JSON:
// [{"at":<micros>,"bytes":<count>},...], oldest first. The network check appends to them and the
// daily report reads them.
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

class StateStore;

// Reads the list under keyPrefix + keySuffix, appends {"at": now, "bytes": bytes} when bytes is not
// 0, drops samples older than the retention (never shorter than the window), stores the list back
// (always) and returns the bytes inside the window in decimal gigabytes (bytes / 1e9).
// Stored text that is not a JSON array counts as an empty list; an element whose "at" or "bytes"
// is neither a number nor a boolean is dropped. Store errors propagate.
double networkTrafficSamples(StateStore& store, const std::string& keyPrefix, std::uint64_t now,
                             std::uint64_t bytes, std::int64_t windowSeconds, const std::string& keySuffix,
                             std::int64_t retentionSeconds);

}  // namespace kelvo_monitoring
