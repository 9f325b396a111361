/*
 * Answers questions about check names from the check runner's own table, so no second list has to
 * be kept in step with it.
 */
#include "cli/check_names.h"

#include "checks/check_runner.h"

namespace kelvo_monitoring {

const std::vector<std::string>& checkNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        // Only the names are taken, so a default configuration serves; the enabled flags need the
        // real one.
        for (const CheckEntry& entry : checkEntries(ChecksConfig{})) list.push_back(entry.name);
        return list;
    }();
    return names;
}

bool isKnownCheck(const std::string& name) {
    for (const std::string& known : checkNames()) {
        if (known == name) return true;
    }
    return false;
}

bool isCheckEnabled(const AgentConfig& config, const std::string& name) {
    for (const CheckEntry& entry : checkEntries(config.checks)) {
        if (entry.name == name) return entry.enabled;
    }
    return false;
}

}  // namespace kelvo_monitoring
