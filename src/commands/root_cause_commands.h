#pragma once
// Read-only diagnostics that run fixed tool sets: why down (hints of likely outage causes in a
// period), threats (a quick security overview) and smart (SMART health of every scanned device).
// No part of a command reaches a tool except the period, which is one argument word.
#include <string>
#include <vector>

#include "diagnostics/bundle_manifest.h"
#include "foundation/config.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// The period is payload "period" or "since", else the first element of the payload's "args" or
// "text" (the words of the command text are its name), else "1h"; the journal
// probes read from its periodToSince form. Lists a hint per probe whose output matches, then the
// line "[output truncated]" when some probe's output was longer than the handlers keep.
CommandReply handleWhyDownCommand(const AgentConfig& config, const MonitoringCommand& command);
// Login-shell accounts, administrative groups, failed logins, listening ports, cron and timers,
// each redacted.
CommandReply handleThreatsCommand(const AgentConfig& config);
// "SMART: skipped, smartctl not installed", or the scan's devices each with smartctl -H -A.
CommandReply handleSmartCommand(const AgentConfig& config);

// Runs `argv` through runHandlerCommand with the cap kHandlerOutputCapBytes and appends `hint` when
// it exits 0 and `pattern` matches anywhere in the output it kept; the search is linear in that
// output, whatever its lines hold. Returns whether the output was cut at that cap.
bool addCauseHint(const AgentConfig& config, std::vector<std::string>& hints, const std::string& hint,
                  const std::vector<std::string>& argv, const CausePattern& pattern);

}  // namespace kelvo_monitoring
