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

CommandReply handleServersCommand(const AgentConfig& config, StateStore& store);
CommandReply handleUbuntuCommand(const AgentConfig& config, StateStore& store);
CommandReply handleIncidentsCommand(const AgentConfig& config, StateStore& store);
CommandReply handleCpuCommand(const AgentConfig& config);
CommandReply handleMemoryCommand(const AgentConfig& config);
CommandReply handleDiskCommand(const AgentConfig& config);
CommandReply handleDockerCommand(const AgentConfig& config);
CommandReply handleSystemdCommand(const AgentConfig& config);
CommandReply handleServiceCommand(const AgentConfig& config, const MonitoringCommand& command);
CommandReply handleLogsCommand(const AgentConfig& config, const MonitoringCommand& command);
CommandReply handleSmartCommand(const AgentConfig& config);
CommandReply handleHealthcheckCommand(const AgentConfig& config, StateStore& store);
CommandReply handleDetailsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);
CommandReply handleStatsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);
CommandReply handleCheckCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);
CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand& command);
CommandReply handleWhyDownCommand(const AgentConfig& config, const MonitoringCommand& command);
CommandReply handleThreatsCommand(const AgentConfig& config);
CommandReply handleHelpCommand(const AgentConfig& config);
CommandReply handleIncidentAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                  const std::string& name, IncidentStatus target);
CommandReply handleRestartServiceAction(const AgentConfig& config, StateStore& store,
                                        const MonitoringCommand& command);
CommandReply handleServiceStartStopAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command, const std::string& verb);
CommandReply handleRestartContainerAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command);
CommandReply handleContainerStartStopAction(const AgentConfig& config, StateStore& store,
                                            const MonitoringCommand& command, const std::string& verb);
CommandReply handleAgentServiceAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                      const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& unit);

}  // namespace kelvo_monitoring
