#pragma once
// The OS updates check (section checks.os_updates): a pending reboot and the packages that apt
// can upgrade, of which how many come from a security pocket.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// The reboot result and, when apt is installed, the upgrades result; empty when disabled.
std::vector<CheckResult> checkOsUpdates(const CheckContext& context);
// The same with the reboot flag file given (checkOsUpdates uses "/var/run/reboot-required").
// A status error of the flag other than "not found" throws filesystem_error.
std::vector<CheckResult> checkOsUpdatesWithFlag(const CheckContext& context,
                                                const std::filesystem::path& rebootFlag);

struct UpgradableCount {
    std::size_t packages = 0;
    std::size_t security = 0;
};

// Counts the non-empty lines of "apt list --upgradable" (header already removed) and those that
// mention "security" in any letter case.
UpgradableCount countUpgradable(const std::string& aptOutput);

}  // namespace kelvo_monitoring
