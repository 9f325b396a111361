/*
 * Turns a payload and the agent's configured identity into a history event, checks an event
 * against the format's rules, and serialises JSON to one line of text. Building comes first and
 * rejects nothing: a wrong type, level or payload stays in the event for validation to report. The
 * history writer runs the steps in that order and queues the text once validation returns nothing.
 * No state is kept between calls; the table of envelope names ties building and validation
 * together.
 */
#include "store/history_event.h"

#include <algorithm>
#include <array>

#include "foundation/identifiers.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// "payload" is left out on purpose: building erases these names from the body but still needs a
// nested payload, and validation checks it separately. The order decides which missing field is
// reported first.
constexpr std::array<const char*, 8> kEnvelopeMembers = {
    "schema", "event_id", "agent_id", "project_id", "server_name", "type", "level", "created_at"};

std::string stringMemberOr(const nlohmann::json& object, const char* name,
                           const std::string& fallback) {
    const auto it = object.find(name);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

bool isNonEmptyString(const nlohmann::json& event, const char* name) {
    const auto it = event.find(name);
    return it != event.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::vector<std::string> kvlEventTypes() {
    return {"agent_started",
            "agent_stopped",
            "agent_iteration_failed",
            "check_failed",
            "check_recovered",
            "incident_acknowledged",
            "incident_auto_resolved",
            "incident_created",
            "incident_escalated",
            "incident_investigating",
            "incident_muted",
            "incident_resolved",
            "incident_snoozed",
            "telegram_action_received",
            "telegram_notification_failed",
            "telegram_notification_sent",
            "test_event"};
}

nlohmann::json buildKvlEvent(const AgentConfig& config, const std::string& type,
                             const nlohmann::json& payload) {
    nlohmann::json source = payload;
    // A payload of 5 becomes {"value": 5}, and null becomes {"value": null}, so the lookups below
    // can rely on an object.
    if (!source.is_object()) source = nlohmann::json{{"value", payload}};

    const auto idIt = source.find("event_id");
    const std::string eventId = (idIt != source.end() && idIt->is_string())
                                    ? idIt->get<std::string>()
                                    : generateId("evt");

    nlohmann::json body = source;
    for (const char* name : kEnvelopeMembers) body.erase(name);
    // Unwraps a payload that was already nested: {"level": "warning", "payload": {"a": 1}} gives
    // the body {"a": 1}. With any other member left beside it, the nesting stays. A nested 5
    // becomes the body itself and then fails validation.
    if (body.size() == 1 && body.contains("payload")) {
        nlohmann::json inner = body["payload"];
        body = inner.is_null() ? nlohmann::json::object() : std::move(inner);
    }

    nlohmann::json event = nlohmann::json::object();
    event["schema"] = kKvlEventSchema;
    event["event_id"] = eventId;
    event["agent_id"] = config.agent.id;
    event["project_id"] = config.agent.project_id;
    event["server_name"] = config.agent.server_name;
    event["type"] = type;
    event["level"] = stringMemberOr(source, "level", "info");
    event["created_at"] = stringMemberOr(source, "created_at", nowIso8601());
    event["payload"] = std::move(body);
    return event;
}

std::optional<std::string> validateKvlEvent(const nlohmann::json& event) {
    if (!event.is_object()) return "event must be a JSON object";
    // Presence is checked before any content, because operator[] on a const object must not be
    // given an absent key.
    for (const char* name : kEnvelopeMembers) {
        if (!event.contains(name)) return std::string("missing required field: ") + name;
    }
    if (!event.contains("payload")) return std::string("missing required field: payload");
    const nlohmann::json& schema = event["schema"];
    if (!schema.is_string()) return std::string("field must be a non-empty string: schema");
    if (schema.get<std::string>() != kKvlEventSchema) {
        return "unsupported schema: " + schema.get<std::string>();
    }
    for (const char* name : kEnvelopeMembers) {
        if (std::string(name) == "schema") continue;
        if (!isNonEmptyString(event, name)) {
            return std::string("field must be a non-empty string: ") + name;
        }
    }
    const std::string type = event["type"].get<std::string>();
    const std::vector<std::string> types = kvlEventTypes();
    if (std::find(types.begin(), types.end(), type) == types.end()) {
        return "unknown event type: " + type;
    }
    const std::string level = event["level"].get<std::string>();
    if (level != "info" && level != "warning" && level != "critical") {
        return std::string("level must be info, warning or critical");
    }
    if (!event["payload"].is_object()) return std::string("payload must be a JSON object");
    return std::nullopt;
}

std::string compactJson(const nlohmann::json& value) {
    // The indent of -1 adds no line breaks, and those inside strings are escaped, so one event
    // stays one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvo_monitoring
