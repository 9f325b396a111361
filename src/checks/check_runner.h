#pragma once
// The one place where the agent's checks are started: the fixed list of 28 checks, run all at
// once (a single pass) or only those that are enabled and due (the service loop).
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

struct ChecksConfig;

using CheckFunction = std::vector<CheckResult> (*)(const CheckContext&);

// One entry of the check list: its name (also its configuration section and the subject of its
// due record), its function, and the section's switch and interval text.
struct CheckEntry {
    std::string name;
    CheckFunction run = nullptr;
    bool enabled = false;
    std::string interval;
};

// The 28 checks in running order, with the switch and interval of each one's section.
std::vector<CheckEntry> checkEntries(const ChecksConfig& checks);

// Runs every check in order (each disabled one returns nothing) and returns all results in that
// order; reads and writes no due record. Both runs are one CheckPass: a tool's presence and the
// top-process lists are asked once. An exception of a check leaves at once; the results of
// the pass are lost.
std::vector<CheckResult> runAllChecks(const CheckContext& context);

// Runs, in order, the checks whose section is enabled and that the due gate finds due in
// `store` ("checks.last_run.<name>" is written before the check runs). An exception of a check or
// of the gate leaves at once: the results of the pass are lost, the records written so far stay.
// A stop request (stopRequested) ends the pass between two checks with the results so far; the
// results of a check during which it came are dropped and its record forgotten.
std::vector<CheckResult> runDueChecks(const CheckContext& context, StateStore& store);

}  // namespace kelvo_monitoring
