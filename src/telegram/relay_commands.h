#pragma once
// Reading the relay's command poll into MonitoringCommand records. The requests themselves are
// TelegramClient's pollCommands, sendCommandProgress, sendCommandReply and ackCommands.
#include <nlohmann/json.hpp>

#include <vector>

#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// The commands of a poll reply: the reply itself when it is an array, else its "commands" array,
// else its "items" array, else none. Items that are not objects, or lack an id or a command, are
// skipped; the others keep their order. Never throws.
std::vector<MonitoringCommand> commandsFromPollReply(const nlohmann::json& reply);

}  // namespace kelvo_monitoring
