#pragma once
// The Telegram commands of the command line: connect (relay transport), setup-bot (Bot API
// transport), disable, status, test, report [status] and poll-actions. The configuration commands write the whole file
// back; the others talk to Telegram or the relay through the Telegram client.
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// telegram <sub-command> [options from word 2]; an unknown or missing sub-command prints the usage
// text and returns 1. Returns the sub-command's exit status (3 for a failed Telegram request of
// poll-actions); errors ("telegram bot token is required", "Telegram bot token check failed: ...",
// "Telegram chat init failed: ...", "Telegram config was not saved correctly: <path>", the loader's
// and writer's) are thrown.
int runTelegramCommand(const AgentConfig& config, const CliOptions& options);

// `telegram test` and `test telegram`: a test alert over the configured transport; "Telegram test
// queued" and 0, or "ERROR: <why>" on standard error and 3.
int runTelegramTest(const AgentConfig& config);

}  // namespace kelvo_monitoring
