#pragma once
// Shared by the check tests: short check-command limits for one test, so that a stuck fake
// tool ends within seconds; the agent's own limits come back on destruction.
#include "checks/check_command.h"

namespace kelvo_monitoring {

class QuickCheckCommands {
public:
    explicit QuickCheckCommands(int seconds) : previous_(checkCommandLimits()) {
        setCheckCommandLimits(CheckCommandLimits{seconds, 1});
    }
    ~QuickCheckCommands() { setCheckCommandLimits(previous_); }
    QuickCheckCommands(const QuickCheckCommands&) = delete;
    QuickCheckCommands& operator=(const QuickCheckCommands&) = delete;

private:
    CheckCommandLimits previous_;
};

}  // namespace kelvo_monitoring
