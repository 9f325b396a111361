#pragma once
// The `traffic now`, `traffic 24h` and `traffic week` replies over the traffic history: the newest
// sample's interface counters, or the bytes moved over the last 24 hours or week.
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/command_reply.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

// Takes a sample first (at most one a minute), then answers "now" for "traffic now", "week" for
// "traffic week" and the 24-hour view for any other text. A stored sample of the wrong shape (a
// non-string text member, an interface entry that is no object, a counter that is no number)
// throws nlohmann::json::type_error; store errors propagate.
CommandReply handleTrafficCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command);

// Sums of rx_bytes and tx_bytes over the sample's interfaces ((0, 0) without an interfaces object);
// throws nlohmann::json::type_error for an entry that is no object or a counter that is no number.
std::pair<double, double> trafficSampleTotals(const nlohmann::json& sample);
// The sample's integer epoch, else 0.
std::int64_t trafficSampleEpoch(const nlohmann::json& sample);

}  // namespace kelvo_monitoring
