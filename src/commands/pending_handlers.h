#pragma once
// The handlers of the dispatcher's table whose views and actions are not part of this build yet.
// Each answers with a failed reply under its own reply command name, so that the dispatcher can
// route every name of its table now; none runs a tool or changes anything. The views and actions
// replace these functions one by one.
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/names.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// The message of every handler that is not built yet.
inline constexpr const char* kCommandNotAvailableText = "command is not available yet";

CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
