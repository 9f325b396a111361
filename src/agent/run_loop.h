#pragma once
// The daemon: start-up, then one iteration after another (or a single one), each running the
// checks, turning their results into incidents, pruning the store, flushing the history queue and
// recording last_run_at.
#include <cstdint>

#include "foundation/config.h"

namespace kelvo_monitoring {

// With `once`: start-up, one iteration with every enabled check, then 0 after a successful
// iteration (with "agent_stopped" and a final flush) or 2 after a failed one. Without it the
// service loop: it installs the stop handlers and ends on SIGTERM or SIGINT at the next safe point
// (between two steps of an iteration, between two checks or two deliveries, at once while it
// sleeps) with "agent_stopped", a journal "stop" row, a final flush and 0. Exceptions of the start-up and of the stop block, and those
// not derived from std::exception, leave the function (the store is closed on the way).
int runAgent(const AgentConfig& config, bool once);

// Seconds between two service iterations: 30, or telegram_commands.poll_interval_sec clamped to
// 1..30 while relay commands are enabled.
std::int32_t agentSleepSeconds(const AgentConfig& config);

// Sleeps whole seconds; another signal that interrupts the sleep resumes the remaining time, a
// stop request ends it at once (true).
bool sleepWholeSeconds(std::int32_t seconds);

}  // namespace kelvo_monitoring
