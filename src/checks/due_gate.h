#pragma once
// The due gate of repeated runs: a check runs again only after its interval has passed.
#include <string>

namespace kelvo_monitoring {

class StateStore;

// True when the check `name` is due: no usable "checks.last_run.<name>" time, an interval of 0,
// a stored time in the future, or at least one interval (parseDurationSeconds, default 30 s)
// since it. When due, the current microseconds are stored under that key first. Store errors
// propagate.
bool isCheckDue(StateStore& store, const std::string& name, const std::string& interval);

// Forgets the time stored by isCheckDue for `name`: the check is due again at once. Store errors
// propagate.
void forgetCheckRun(StateStore& store, const std::string& name);

}  // namespace kelvo_monitoring
