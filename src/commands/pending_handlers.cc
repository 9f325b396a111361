/*
 * Answers diag with a fixed failed reply, without looking at the command's arguments or
 * confirmation and without touching the store.
 */
#include "commands/pending_handlers.h"

#include "commands/command_replies.h"

namespace kelvo_monitoring {

namespace {

CommandReply notAvailable(const AgentConfig& config, const std::string& name) {
    return makeFailureReply(config, name, kCommandNotAvailableText);
}

}  // namespace

CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand&) {
    return notAvailable(config, "diag");
}

}  // namespace kelvo_monitoring
