#pragma once
// The operator's commands over the local database and the configuration file: incidents,
// checks, kvl and test. Each prints its result on standard output and returns the exit status;
// an incomplete command prints the usage text and returns 1. Errors are thrown to the caller.
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "foundation/config.h"
#include "store/incident.h"

namespace kelvo_monitoring {

// "<id> <level> <status> <type>/<name> target=<t> last_seen=<time> title=\"<title>\"" and a line
// feed on standard output.
void formatIncidentLine(const Incident& incident);

// incidents list | show <id> | <action> <id>
int runIncidentsCommand(const AgentConfig& config, const std::vector<std::string>& args);
// checks list | enable <name> | disable <name>; the file at options.config_path is edited.
int runChecksCommand(const AgentConfig& config, const CliOptions& options);
// kvl status | key status | wallet status | sync
int runKvlCommand(const AgentConfig& config, const std::vector<std::string>& args);
// test [other word]: one iteration as `run --once`; test kvl: one queued test event.
int runTestCommand(const AgentConfig& config, const std::vector<std::string>& args);

}  // namespace kelvo_monitoring
