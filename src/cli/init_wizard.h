#pragma once
// The interactive wizard of `init --wizard` and `configure`, and the terminal questions it shares
// with the Telegram bot setup.
#include <string>

#include "foundation/config.h"

namespace kelvo_monitoring {

// Asks the wizard's questions in order on the terminal and changes `config` in place (answers
// are stored as typed; the validator reports wrong values later). Writes no file. Throws
// std::runtime_error("wizard requires interactive terminal") before any question when standard
// input is not a terminal. End of input gives every remaining question its default.
void runInitWizard(AgentConfig& config);

// Writes "<question> [<fallback>]: " and reads one line (blanks kept); the line, or `fallback`
// when it is empty or input has ended.
std::string promptWithDefault(const std::string& question, const std::string& fallback);
// promptWithDefault of "<question> yes/no" with "yes" or "no"; only "no", "n", "false" and "0"
// give false.
bool promptYesNo(const std::string& question, bool fallback);
// Writes "<question> [<placeholder>]: " and reads one line with the terminal's echo off (when
// standard input is a terminal), then writes a line feed; the line as typed, "" at end of input.
// The echo is restored before it returns, also when reading fails.
std::string promptHidden(const std::string& question, const std::string& placeholder);

// Sets the `enabled` flag of the check section `name` (one of the 28 check names); any other
// name changes nothing.
void setCheckEnabled(AgentConfig& config, const std::string& name, bool enabled);

}  // namespace kelvo_monitoring
