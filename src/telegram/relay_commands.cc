/*
 * Reads command polls from the relay and sends back what became of the commands. pollCommands
 * builds the query, and commandsFromPollReply turns the JSON answer into MonitoringCommand
 * records, one commandFromItem call per item. The id of a record then goes into
 * sendCommandProgress, sendCommandReply and ackCommands, which tie their reports to the command by
 * it. Nothing is remembered between calls: each reads the configuration through config_ and makes
 * at most one relayRequest. While telegram_commands.enabled is off, all four return true and send
 * nothing.
 */
#include "telegram/relay_commands.h"

#include <algorithm>
#include <string>

#include "foundation/default_config.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// Either member is enough, so an item with a "confirmed_at" but no "confirmed" flag still counts
// as confirmed.
bool confirmedIn(const nlohmann::json& object) {
    return jsonFieldFlag(object, "confirmed") || jsonFieldPresent(object, "confirmed_at");
}

// Null, {} and [] are empty. A scalar is a value even when it is "", 0 or false, so it would still
// be sent.
bool isEmptyValue(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// The member `key` of `object` when it has the JSON type `type`; nullptr otherwise.
const nlohmann::json* memberOfType(const nlohmann::json& object, const char* key, nlohmann::json::value_t type) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // The types must match exactly. A member that is null or of another type is treated like a
    // missing one, which lets callers move on to their next source.
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

constexpr auto kObject = nlohmann::json::value_t::object;
constexpr auto kArray = nlohmann::json::value_t::array;

// The item's own members win and the payload only fills gaps. For example, {"id": "7", "payload":
// {"command": "status"}} gives command_id "7" and command "status". The id is looked for in the
// item alone, under "id" and then "command_id".
MonitoringCommand commandFromItem(const nlohmann::json& item) {
    MonitoringCommand command;
    command.command_id = jsonFieldTextOrEmpty(item, "id");
    if (command.command_id.empty()) command.command_id = jsonFieldTextOrEmpty(item, "command_id");
    command.command = jsonFieldTextOrEmpty(item, "command");
    if (command.command.empty()) command.command = jsonFieldTextOrEmpty(item, "name");
    command.server_name = jsonFieldTextOrEmpty(item, "server_name");
    command.telegram_user_id = jsonFieldTextOrEmpty(item, "telegram_user_id");
    command.recipient_ref = jsonFieldTextOrEmpty(item, "recipient_ref");
    const nlohmann::json* payload = memberOfType(item, "payload", kObject);
    if (payload != nullptr) {
        command.payload = *payload;
        // Pairs each field with its payload key, so that one loop can fill the fields still empty.
        // The alternative key "name" is accepted in the item but not here.
        for (auto [field, key] : {std::pair{&command.command, "command"}, std::pair{&command.server_name, "server_name"},
                                  std::pair{&command.telegram_user_id, "telegram_user_id"},
                                  std::pair{&command.recipient_ref, "recipient_ref"}})
            if (field->empty()) *field = jsonFieldTextOrEmpty(*payload, key);
    }
    // A "timing" object beside the payload takes precedence over one inside it. The variable
    // declared in this condition is still in scope in the else branch, where it is assigned again.
    // With neither object present, command.timing keeps its default.
    if (const nlohmann::json* timing = memberOfType(item, "timing", kObject))
        command.timing = *timing;
    else if (payload != nullptr && (timing = memberOfType(*payload, "timing", kObject)))
        command.timing = *timing;
    // Only the relay's own confirmation of the command counts: the payload is filled in by the
    // operator, so a "confirmed" member there must not stand in for it.
    command.confirmed = confirmedIn(item);
    return command;
}

}  // namespace

std::vector<MonitoringCommand> commandsFromPollReply(const nlohmann::json& reply) {
    const nlohmann::json* items = nullptr;
    if (reply.is_array()) {
        // Points into the reply instead of copying it, so the reply has to outlive the loop below.
        items = &reply;
    } else if (!(items = memberOfType(reply, "commands", kArray))) {
        // Reached when "commands" is missing or is not an array. An empty "commands" array is a
        // match, and "items" is then not looked at.
        items = memberOfType(reply, "items", kArray);
    }
    std::vector<MonitoringCommand> commands;
    if (items == nullptr) return commands;
    for (const nlohmann::json& item : *items) {
        if (!item.is_object()) continue;
        MonitoringCommand command = commandFromItem(item);
        // Without an id the command could not be answered or acknowledged, and without a command
        // there is nothing to run.
        if (!command.command_id.empty() && !command.command.empty()) commands.push_back(std::move(command));
    }
    return commands;
}

// The list is emptied first, so a disabled or failed poll leaves no commands of an earlier one
// with the caller. True with an empty list means there is nothing to do; false means that the
// request failed.
bool TelegramClient::pollCommands(std::vector<MonitoringCommand>& commands, std::string* error) const {
    commands.clear();
    const AgentConfig& config = *config_;
    if (!config.telegram_commands.enabled) return true;
    std::string path = "/api/v1/commands/poll";
    // This handle serves only to escape the query values and is released before the request is
    // made.
    if (CURL* handle = curl_easy_init()) {
        const std::string serverName = commandsServerName(config);
        path += "?project_id=" + escapeQueryValue(handle, config.telegram.project_id) +
                "&integration_id=" + escapeQueryValue(handle, config.telegram.integration_id) +
                "&executor_key=" + escapeQueryValue(handle, config.telegram_commands.executor_key) +
                "&agent_id=" + escapeQueryValue(handle, commandsAgentId(config)) +
                "&limit=" + std::to_string(config.telegram_commands.poll_limit);
        // The server name is an optional filter, left out of the query when it is empty.
        if (!serverName.empty()) path += "&server_name=" + escapeQueryValue(handle, serverName);
        curl_easy_cleanup(handle);
    }
    nlohmann::json reply;
    if (!relayRequest("GET", path, nullptr, reply, error)) return false;
    commands = commandsFromPollReply(reply);
    // The relay hands out again what is never acknowledged: of a longer answer only the asked-for
    // number is run now.
    const std::size_t limit = static_cast<std::size_t>(std::max(config.telegram_commands.poll_limit, 1));
    // A poll_limit of 0 or -5 counts as 1 here; cast directly to std::size_t, a negative number
    // would become a huge limit. With a limit of 3 and five commands, the first three stay in
    // their order.
    if (commands.size() > limit) commands.resize(limit);
    return true;
}

// Progress without a command id is dropped as a success, whereas sendCommandReply treats the same
// case as an error.
bool TelegramClient::sendCommandProgress(const std::string& commandId, const std::string& status,
                                         const nlohmann::json& progress, std::string* error) const {
    const AgentConfig& config = *config_;
    if (!config.telegram_commands.enabled || commandId.empty()) return true;
    const nlohmann::json body = {
        {"project_id", config.telegram.project_id},
        {"integration_id", config.telegram.integration_id},
        {"agent_id", commandsAgentId(config)},
        {"status", status.empty() ? "progress" : status},
        {"progress", progress},
    };
    nlohmann::json reply;
    // The id is a segment of the URL path, so it is escaped for that place and not as a query
    // value.
    return relayRequest("POST", "/api/v1/commands/" + escapePathSegment(commandId) + "/progress", &body, reply,
                        error);
}

bool TelegramClient::sendCommandReply(const std::string& commandId, const CommandReply& commandReply,
                                      std::string* error) const {
    if (!config_->telegram_commands.enabled) return true;
    // A final answer that cannot be addressed is reported to the caller. This check comes after
    // the enabled check, so with commands off an empty id is no error.
    if (commandId.empty()) {
        if (error != nullptr) *error = "command id is empty";
        return false;
    }
    // An explicit status wins over the ok flag: "partial" is sent as it is, whatever ok says. Only
    // an empty status is derived, giving "ok" or "failed".
    nlohmann::json body = {
        {"status", !commandReply.status.empty() ? commandReply.status : (commandReply.ok ? "ok" : "failed")},
        {"text", commandReply.text},
        {"parse_mode", "HTML"},
    };
    // The optional members are left out of the body when they hold nothing, so the relay gets no
    // null, {} or [] for them.
    if (!isEmptyValue(commandReply.buttons)) body["buttons"] = commandReply.buttons;
    if (!isEmptyValue(commandReply.documents)) body["documents"] = commandReply.documents;
    if (!isEmptyValue(commandReply.timing)) body["timing"] = commandReply.timing;
    nlohmann::json reply;
    return relayRequest("POST", "/api/v1/commands/" + escapePathSegment(commandId) + "/reply", &body, reply, error);
}

// Acknowledges all the ids in one request. It has a switch of its own, ack_enabled, besides the
// general one, and an empty list makes no request.
bool TelegramClient::ackCommands(const std::vector<std::string>& commandIds, std::string* error) const {
    const AgentConfig& config = *config_;
    if (!config.telegram_commands.enabled || !config.telegram_commands.ack_enabled || commandIds.empty()) return true;
    const nlohmann::json body = {
        {"project_id", config.telegram.project_id},
        {"integration_id", config.telegram.integration_id},
        {"command_ids", commandIds},
    };
    nlohmann::json reply;
    return relayRequest("POST", "/api/v1/commands/ack", &body, reply, error);
}

}  // namespace kelvo_monitoring
