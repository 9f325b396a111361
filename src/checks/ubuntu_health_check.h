#pragma once
// The Ubuntu health check (section checks.ubuntu_health): failed units, restarts of important
// services, pending security updates, the dpkg audit, a spike of failed SSH logins against a moving
// baseline with a cooldown, and fail2ban, summed up in one result.
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// Empty when disabled, else exactly one "Ubuntu health" result. Keeps
// "anomaly.ssh_failed_logins.baseline" and "anomaly.ssh_failed_logins.cooldown_until" when a store
// is attached. Errors of the command runner and of the store propagate.
std::vector<CheckResult> checkUbuntuHealth(const CheckContext& context);

// The first "-?[0-9]+" of the text in base 10; 0 when there is none or it does not fit 32 bits.
std::int32_t firstInteger(const std::string& text);

}  // namespace kelvo_monitoring
