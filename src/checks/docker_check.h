#pragma once
// The Docker check (section checks.docker): state, health and restart count of each configured
// container, read with "docker inspect".
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per configured container, in order; a single "Docker check unavailable" warning
// when docker is not installed; empty when disabled. Throws what the command runner throws.
std::vector<CheckResult> checkDocker(const CheckContext& context);

// The --format template that makes docker print "<state> <health or none> <restart count>".
inline constexpr const char* kDockerInspectFormat =
    "{{.State.Status}} {{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}} "
    "{{.RestartCount}}";

struct DockerInspectFields {
    std::string status;
    std::string health;
    std::int64_t restarts = 0;
};

// The three blank-separated fields of the inspect output; missing ones stay empty (restarts 0),
// a restart count that is not a number gives 0.
DockerInspectFields parseDockerInspect(const std::string& output);

}  // namespace kelvo_monitoring
