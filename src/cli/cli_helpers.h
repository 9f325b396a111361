#pragma once
// Helpers of the command line: the error printer, the incident action words, the log path rule.
#include <exception>
#include <filesystem>
#include <string>

#include "foundation/config.h"
#include "foundation/names.h"

namespace kelvo_monitoring {

// "ERROR: <what>" and a line feed on standard error; returns 1.
int printError(const std::exception& error);
// The same for a message text.
int printErrorMessage(const std::string& message);

// "ack"/"acknowledge", "investigate", "resolve", "mute", "snooze" (exact); any other word throws
// std::runtime_error("unknown incident action: <word>").
IncidentStatus incidentActionName(const std::string& word);

// "/var/log/kelvo/monitoring-agent/agent.log" for a database under
// "/var/lib/kelvo/monitoring-agent/" (plain prefix test), else "agent.log" beside the database
// ("agent.log" for a bare file name).
std::filesystem::path logFilePath(const AgentConfig& config);

}  // namespace kelvo_monitoring
