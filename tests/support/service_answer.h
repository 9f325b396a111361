#pragma once
// The real service answering one chat command that the relay stand-in offers it, with the peak of
// its resident memory: for tests that bound what a command costs the running service.
#include <functional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "support/child_process.h"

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
// The environment of a service whose memory a test measures (KELVO_MONITORING_CONFIG removed): in
// an AddressSanitizer build the sanitizer's quarantine is off, so that the peak follows what the
// service really holds.
EnvChanges measuredServiceEnv();

// The bound a measured run keeps over hostile input: in an AddressSanitizer build (whose shadow
// memory inflates every figure) its growth over `baselineKib`, the same run over small input, stays
// under 32 MiB ("growth over " + `baseline` when not); else its absolute peak stays under 64 MiB.
void expectPeakWithinBound(long peakKib, long baselineKib, const std::string& baseline);

ServiceAnswer serviceAnswer(const std::string& program, const std::string& command,
                            const std::vector<std::string>& args,
                            const std::function<void(kelvo_monitoring::AgentConfig&)>& adjust = {});

}  // namespace kelvo_test
