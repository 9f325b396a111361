#pragma once
// The real service answering one chat command that the relay stand-in offers it, with the peak of
// its resident memory: for tests that bound what a command costs the running service.
#include <functional>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_test {

struct ServiceAnswer {
    std::string text;    // the reply's text, empty when none came
    double seconds = 0;  // from the start of the service to the reply
    long peakKib = -1;   // the service's peak resident memory after replying
};

// Runs `program` (the agent) as the service ("run") with the relay stand-in offering one command
// `command` with `args` for server "web-1", over the fake tools in place; every check is off
// unless `adjust` (called last on the configuration) turns it on. Waits for the reply (at most four
// minutes) and reads the service's peak memory before ending it. In an AddressSanitizer build the
// sanitizer's quarantine is off, so that the peak follows what the service really holds.
ServiceAnswer serviceAnswer(const std::string& program, const std::string& command,
                            const std::vector<std::string>& args,
                            const std::function<void(kelvo_monitoring::AgentConfig&)>& adjust = {});

}  // namespace kelvo_test
