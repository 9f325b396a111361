#pragma once
// The single entry point of the monitoring commands: one MonitoringCommand in, one CommandReply
// out. The dispatcher journals the start and the end of every command (category
// "telegram_commands"), refuses a command that names another server, routes the normalised name
// through its fixed table to exactly one handler and rejects every other name. It catches
// nothing: an exception of a handler, a tool start or a journal write leaves it with the started
// row and no end row.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

CommandReply dispatchMonitoringCommand(const AgentConfig& config, StateStore& store,
                                       const MonitoringCommand& command);

// True for an empty, "all", "*" or "null" target (trimmed, lower-cased), or one equal to the
// lower-cased commands server name or agent.server_name.
bool isCommandForThisServer(const AgentConfig& config, const MonitoringCommand& command);

// One agent_journal row of category "telegram_commands"; details as compact JSON (bytes that are
// not valid UTF-8 replaced). Store errors propagate.
void writeCommandJournal(StateStore& store, const std::string& action, const std::string& status,
                         const std::string& message, const nlohmann::json& details);

// The member as text: a string unchanged, an integer in signed decimal, a floating-point number
// with two decimals, a boolean "true"/"false"; `fallback` for anything else or a missing member.
std::string jsonValueText(const nlohmann::json& json, const std::string& key, const std::string& fallback);

// The command's arguments: the strings of payload "args", else the words of payload "text", else
// the words after the first blank of the command text.
std::vector<std::string> commandArgs(const MonitoringCommand& command);
// The first non-empty payload member of the keys, else the first argument, else "".
std::string commandArg(const MonitoringCommand& command, const std::vector<std::string>& keys);

}  // namespace kelvo_monitoring
