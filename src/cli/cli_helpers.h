#pragma once
// Helpers of the command line: the error printer, the incident action words, the log path rule.
#include <exception>
#include <filesystem>
#include <cstddef>
#include <string>
#include <vector>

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

// The service-key pass phrase: the --passphrase value (from `start`) when not empty; else the
// text of telegram.service_key_passphrase_file without white space at both ends when that file
// exists (an unreadable file throws "cannot read <path>"); else "".
std::string passphraseOption(const std::vector<std::string>& args, const AgentConfig& config, std::size_t start);

}  // namespace kelvo_monitoring
