#pragma once
// The diagnostics command (diag, diagnostics, "diag <profile>", "diag status|list|cancel|download"):
// lists the bundles kept on the host, shows the newest, or builds a new bundle with strict
// redaction and reports it, with URL documents for its archive or parts when a public https base
// URL is configured and nothing in the bundle looks like a secret.
#include "foundation/config.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// Every reply is named "diag". Only the command's own confirmation counts (never a payload
// member), and the admin profiles security, hardware and full are built only through their own
// commands ("diag security" ...), never through diag or diagnostics with a profile word. A bundle
// that could not be archived gives a failed reply with the bundle text. Exceptions of the bundle
// builder propagate.
CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
