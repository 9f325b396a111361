#include "commands/pending_handlers.h"

#include "commands/command_replies.h"

namespace kelvo_monitoring {

namespace {

CommandReply notAvailable(const AgentConfig& config, const std::string& name) {
    return makeFailureReply(config, name, kCommandNotAvailableText);
}

}  // namespace

CommandReply handleServersCommand(const AgentConfig& config, StateStore&) { return notAvailable(config, "servers"); }
CommandReply handleUbuntuCommand(const AgentConfig& config, StateStore&) { return notAvailable(config, "ubuntu"); }
CommandReply handleIncidentsCommand(const AgentConfig& config, StateStore&) {
    return notAvailable(config, "incidents");
}
CommandReply handleCpuCommand(const AgentConfig& config) { return notAvailable(config, "cpu"); }
CommandReply handleMemoryCommand(const AgentConfig& config) { return notAvailable(config, "memory"); }
CommandReply handleDiskCommand(const AgentConfig& config) { return notAvailable(config, "disk"); }
CommandReply handleDockerCommand(const AgentConfig& config) { return notAvailable(config, "docker"); }
CommandReply handleSystemdCommand(const AgentConfig& config) { return notAvailable(config, "systemd"); }
CommandReply handleServiceCommand(const AgentConfig& config, const MonitoringCommand&) {
    return notAvailable(config, "service");
}
CommandReply handleLogsCommand(const AgentConfig& config, const MonitoringCommand&) {
    return notAvailable(config, "logs");
}
CommandReply handleSmartCommand(const AgentConfig& config) { return notAvailable(config, "smart"); }
CommandReply handleHealthcheckCommand(const AgentConfig& config, StateStore&) {
    return notAvailable(config, "healthcheck");
}
CommandReply handleDetailsCommand(const AgentConfig& config, StateStore&, const MonitoringCommand&) {
    return notAvailable(config, "details");
}
CommandReply handleStatsCommand(const AgentConfig& config, StateStore&, const MonitoringCommand&) {
    return notAvailable(config, "stats");
}
CommandReply handleCheckCommand(const AgentConfig& config, StateStore&, const MonitoringCommand&) {
    return notAvailable(config, "check");
}
CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand&) {
    return notAvailable(config, "diag");
}
CommandReply handleWhyDownCommand(const AgentConfig& config, const MonitoringCommand&) {
    return notAvailable(config, "why down");
}
CommandReply handleThreatsCommand(const AgentConfig& config) { return notAvailable(config, "threats"); }
CommandReply handleHelpCommand(const AgentConfig& config) { return notAvailable(config, "capabilities"); }
CommandReply handleIncidentAction(const AgentConfig& config, StateStore&, const MonitoringCommand&,
                                  const std::string& name, IncidentStatus) {
    return notAvailable(config, name);
}
CommandReply handleRestartServiceAction(const AgentConfig& config, StateStore&, const MonitoringCommand&) {
    return notAvailable(config, "restart_service");
}
CommandReply handleServiceStartStopAction(const AgentConfig& config, StateStore&, const MonitoringCommand&,
                                          const std::string& verb) {
    return notAvailable(config, verb + "_service");
}
CommandReply handleRestartContainerAction(const AgentConfig& config, StateStore&, const MonitoringCommand&) {
    return notAvailable(config, "restart_container");
}
CommandReply handleContainerStartStopAction(const AgentConfig& config, StateStore&, const MonitoringCommand&,
                                            const std::string& verb) {
    return notAvailable(config, verb + "_container");
}
CommandReply handleAgentServiceAction(const AgentConfig& config, StateStore&, const MonitoringCommand&,
                                      const std::string& name, const std::vector<std::string>&, const std::string&) {
    return notAvailable(config, name);
}

}  // namespace kelvo_monitoring
