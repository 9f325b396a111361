#pragma once
// The statistics command (stats, stats week, stats month): incidents of the last 7 or 30 days by
// level, duration, check, service and container, the peaks and averages of the main metrics, SSH
// and log anomalies and the Telegram ping times. Reads the store only.
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// 30 days when the period (payload "period", else the first argument, else "month" for the
// command "stats month") is "month" in any case, else 7 days. Store errors propagate.
CommandReply handleStatsCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);

}  // namespace kelvo_monitoring
