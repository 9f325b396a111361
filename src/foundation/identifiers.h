#pragma once
// Identifiers of events, incidents, bundles and history items.
#include <string>

namespace kelvo_monitoring {

// prefix + "_" + compactTimestamp() + "_" + next value of the process-wide MT19937-64 generator
// in lowercase hex (no leading zeros). The generator is seeded once, on the first call, from
// std::random_device; that device's error is thrown when it cannot be opened (the next call
// tries again). Not locked: call from one thread.
std::string generateId(const std::string& prefix);

}  // namespace kelvo_monitoring
