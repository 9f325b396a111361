#pragma once
// Remote restarts, starts and stops of allow-listed systemd services and Docker containers, the
// agent's own restart and the nginx reload. Each passes, in order: monitoring_commands.allow_actions
// (off: "actions are disabled", journaled "command_denied"), the relay's confirmation of the command
// ("confirmed=true is required"), a relay reached over https (plain http only on a loopback host),
// and exact, byte-for-byte membership of the name in its allow-list (journaled "command_denied").
// Then one run of the tool through runHandlerCommand, with the name after "--", a journal row
// ("remote_action_completed" or "remote_action_failed") and the reply. Tool output in replies and
// journal details is redacted (redactSecretText). Store errors and the runner's "cannot run
// command" propagate.
#include <string>
#include <vector>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// restart_service: the unit is payload "service"; systemctl restart -- <unit>.
CommandReply handleRestartServiceAction(const AgentConfig& config, StateStore& store,
                                        const MonitoringCommand& command);
// start_service / stop_service (verb "start" or "stop"): the unit is payload "service" or "name",
// else the first argument; systemctl <verb> -- <unit>.
CommandReply handleServiceStartStopAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command, const std::string& verb);
// restart_container: the container is payload "container"; docker restart -- <name>.
CommandReply handleRestartContainerAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command);
// start_container / stop_container: payload "container" or "name", else the first argument.
CommandReply handleContainerStartStopAction(const AgentConfig& config, StateStore& store,
                                            const MonitoringCommand& command, const std::string& verb);
// A fixed action on a fixed unit (restart_monitoring, reload_nginx): `argv` is the tool and its
// action word(s) and `unit` the unit, which is allow-listed when not empty and run after "--".
CommandReply handleAgentServiceAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                      const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& unit);

}  // namespace kelvo_monitoring
