#include "checks/check_command.h"

namespace kelvo_monitoring {

CommandResult runCheckCommand(const std::vector<std::string>& argv, int timeoutSeconds) {
    if (argv.empty()) return runCommand(argv);
    if (timeoutSeconds < 1) timeoutSeconds = kDefaultCheckCommandTimeoutSeconds;
    std::vector<std::string> limited{"timeout", "-k", "5", std::to_string(timeoutSeconds)};
    limited.insert(limited.end(), argv.begin(), argv.end());
    return runCommand(limited);
}

}  // namespace kelvo_monitoring
