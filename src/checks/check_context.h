#pragma once
// What every check receives: the loaded configuration and, when the caller has one open, the
// state store. Both are borrowed; checks read the configuration and never change the context.
#include "store/check_result.h"

namespace kelvo_monitoring {

struct AgentConfig;
class StateStore;

struct CheckContext {
    const AgentConfig* config = nullptr;  // never null when a check runs
    StateStore* store = nullptr;          // null when no store is attached
};

}  // namespace kelvo_monitoring
