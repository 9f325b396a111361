#pragma once
// The container health check (section checks.containers_health): every Docker container's status
// and restart count, a one-shot resource snapshot, missing configured containers and whether the
// set of container names changed since the previous run, summed up in one result.
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// Empty when disabled, else exactly one result. Keeps "containers_health.docker.names_hash" when
// a store is attached. Errors of the command runner and of the store propagate.
std::vector<CheckResult> checkContainersHealth(const CheckContext& context);

}  // namespace kelvo_monitoring
