#pragma once
// The history event: one JSON object of schema "kelvo.monitoring.event.v1" carrying the agent's
// identity, a type, a level, a time and a payload object. Shared by the agent and the append
// bridge program, so this is the one definition of the format.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace kelvo_monitoring {

inline constexpr const char* kKvlEventSchema = "kelvo.monitoring.event.v1";

// Builds an event from the agent identity, the type and the payload; event_id, level and
// created_at are taken from the payload when they are strings there, and every envelope member is
// moved out of the payload. Does not validate.
nlohmann::json buildKvlEvent(const AgentConfig& config, const std::string& type,
                             const nlohmann::json& payload);

// Nothing for a valid event, else the message of the first rule that fails. Never throws.
std::optional<std::string> validateKvlEvent(const nlohmann::json& event);

// The 17 accepted event types, in their fixed order.
std::vector<std::string> kvlEventTypes();

// Compact JSON text (members in key order, non-ASCII as UTF-8); bytes that are not valid UTF-8
// are replaced, so outside text can never make serialisation fail.
std::string compactJson(const nlohmann::json& value);

}  // namespace kelvo_monitoring
