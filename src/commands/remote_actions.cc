/*
 * Runs systemctl and docker actions on behalf of a remote command. Each public handler reads its
 * target from the command or takes a fixed unit, fills an ActionSpec with its texts and hands both
 * to runAction, which holds the shared sequence: gates, allow-list, one tool run, journal row,
 * reply. A handler has no checks of its own, so a new action must go through runAction to be
 * gated. The target and the argv are passed separately and must name the same thing, since only
 * the target is compared with the list.
 */
#include "commands/remote_actions.h"

#include <algorithm>
#include <optional>

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"
#include "foundation/default_config.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

namespace {

// What one member of the family writes: its reply and journal names, texts and details.
struct ActionSpec {
    // The handlers fill this struct by position, and all members but the last are strings, so two
    // swapped texts would still compile; keep the order in step with them.
    std::string name;            // command name of replies and journal rows
    // The two restart handlers put the command name as received here, while the others repeat
    // `name`.
    std::string disabledCommand;  // `command` of the row written when actions are disabled
    std::string targetKey;        // "service" or "container": details member of the name
    // When empty, the journal details get no "action" member.
    std::string action;           // "start"/"stop" for the start/stop members, else empty
    std::string deniedMessage;
    // The target is appended to this for the failed reply.
    std::string notAllowedPrefix;
    std::string failedMessage;
    // The redacted error text of the tool is appended to this.
    std::string failurePrefix;
    std::string completedMessage;
    // Built before the gates run, but sent only after a successful run.
    std::string successText;  // the reply of a run that exited 0 (values already escaped)
    // Last and defaulted, so the handlers for named targets can leave it out.
    bool fixedUnit = false;   // restart_monitoring, reload_nginx: details carry `command`
};

// Takes the details by value, so callers can pass a braced list or move in an object they built up
// step by step.
void journal(StateStore& store, const char* action, const char* status, const std::string& message,
             nlohmann::json details) {
    writeCommandJournal(store, action, status, message, details);
}

// The gates every action passes before its target is looked at; a reply when one refuses.
std::optional<CommandReply> refusedByGates(const AgentConfig& config, StateStore& store,
                                           const MonitoringCommand& command, const ActionSpec& spec) {
    const std::string requestedBy = actorLabel(command);
    // Checked first, so with actions disabled even an unconfirmed command leaves a journal row.
    if (!config.monitoring_commands.allow_actions) {
        journal(store, "command_denied", "failed", "command denied by allowlist",
                {{"command", spec.disabledCommand}, {"requested_by", requestedBy}});
        return makeFailureReply(config, spec.name, "actions are disabled");
    }
    // Answers without a journal row, unlike the gates before and after it.
    if (!command.confirmed) return makeFailureReply(config, spec.name, "confirmed=true is required");
    // A confirmation that travelled over plain http could have been written by anyone on the path.
    if (!isSecureTransportUrl(config.telegram.api_base)) {
        journal(store, "command_denied", "failed", "remote action denied: relay is not https",
                {{"command", spec.name}, {"requested_by", requestedBy}});
        return makeFailureReply(config, spec.name, "remote actions require telegram.api_base with https://");
    }
    return std::nullopt;
}

// The whole name must match with its case: "nginx" in the list does not admit "nginx.service". An
// empty list admits nothing.
bool allowListed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The target serves the allow-list check, the journal and the refusal text, while `argv` is what
// runs. With `checkList` false the list is ignored, but the gates still apply.
CommandReply runAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                       const ActionSpec& spec, const std::string& target, const std::vector<std::string>& list,
                       bool checkList, const std::vector<std::string>& argv) {
    // Comes before the list check, so a command refused here gets the same answer whether or not
    // its target is listed.
    if (std::optional<CommandReply> refused = refusedByGates(config, store, command, spec)) return *refused;
    const std::string requestedBy = actorLabel(command);
    if (checkList && !allowListed(list, target)) {
        // A braced list of pairs whose first elements are strings becomes a JSON object, not an
        // array.
        nlohmann::json details{{spec.targetKey, target}, {"requested_by", requestedBy}};
        if (!spec.action.empty()) details["action"] = spec.action;
        if (spec.fixedUnit) details["command"] = spec.name;
        journal(store, "command_denied", "failed", spec.deniedMessage, std::move(details));
        return makeFailureReply(config, spec.name, spec.notAllowedPrefix + target);
    }
    // An exception from the run leaves this function before an outcome row is written.
    const CommandResult result = runHandlerCommand(config, argv);
    nlohmann::json details{{spec.targetKey, target}, {"server", commandsServerName(config)}, {"requested_by", requestedBy}};
    if (spec.fixedUnit) details["command"] = spec.name;
    if (result.exit_code != 0) {
        // Redacted once and used for both the journal and the reply, so the two show the same
        // text.
        const std::string shown = redactSecretText(result.error);
        details["stderr"] = shown;
        journal(store, "remote_action_failed", "failed", spec.failedMessage, std::move(details));
        return makeFailureReply(config, spec.name, spec.failurePrefix + shown);
    }
    // Set after the failure branch, so a failed row has no "action" member; its message still
    // holds the verb, as in "stop service failed".
    if (!spec.action.empty()) details["action"] = spec.action;
    journal(store, "remote_action_completed", "ok", spec.completedMessage, std::move(details));
    return makeCommandReply(config, spec.name, spec.successText, nlohmann::json::array());
}

}  // namespace

CommandReply handleRestartServiceAction(const AgentConfig& config, StateStore& store,
                                        const MonitoringCommand& command) {
    // A missing "service" becomes an empty unit, which is refused by the list check unless the
    // list itself holds an empty entry.
    const std::string unit = jsonValueText(command.payload, "service", "");
    const ActionSpec spec{"restart_service",
                          command.command,
                          "service",
                          "",
                          "systemd service denied by allowlist",
                          "service is not allowlisted: ",
                          "restart service failed",
                          "restart failed: ",
                          "service restarted",
                          "🔁 Service restarted: " + escapeReplyHtml(unit)};
    return runAction(config, store, command, spec, unit, config.monitoring_commands.allowed_systemd_services, true,
                     {"systemctl", "restart", "--", unit});
}

// The verb is not checked here, and it becomes both the systemctl action and part of the names and
// texts. With "stop" the reply is named "stop_service", a failure starts with "stop failed: " and
// the run is systemctl stop -- <unit>.
CommandReply handleServiceStartStopAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command, const std::string& verb) {
    const std::string unit = commandArg(command, {"service", "name"});
    const std::string name = verb + "_service";
    const ActionSpec spec{name,
                          name,
                          "service",
                          verb,
                          "systemd service denied by allowlist",
                          "service is not allowlisted: ",
                          verb + " service failed",
                          verb + " failed: ",
                          "service action completed",
                          "✅ Service " + escapeReplyHtml(verb) + " completed: " + escapeReplyHtml(unit)};
    return runAction(config, store, command, spec, unit, config.monitoring_commands.allowed_systemd_services, true,
                     {"systemctl", verb, "--", unit});
}

CommandReply handleRestartContainerAction(const AgentConfig& config, StateStore& store,
                                          const MonitoringCommand& command) {
    // Read from this one member only; unlike the start and stop handler, there is no fallback to
    // "name" or to an argument.
    const std::string container = jsonValueText(command.payload, "container", "");
    const ActionSpec spec{"restart_container",
                          command.command,
                          "container",
                          "",
                          "docker container denied by allowlist",
                          "container is not allowlisted: ",
                          "restart container failed",
                          "restart failed: ",
                          "container restarted",
                          "🔁 Container restarted: " + escapeReplyHtml(container)};
    return runAction(config, store, command, spec, container, config.monitoring_commands.allowed_docker_containers,
                     true, {"docker", "restart", "--", container});
}

// The container twin of handleServiceStartStopAction: the same use of the verb, but with the
// Docker allow-list and the docker tool.
CommandReply handleContainerStartStopAction(const AgentConfig& config, StateStore& store,
                                            const MonitoringCommand& command, const std::string& verb) {
    const std::string container = commandArg(command, {"container", "name"});
    const std::string name = verb + "_container";
    const ActionSpec spec{name,
                          name,
                          "container",
                          verb,
                          "docker container denied by allowlist",
                          "container is not allowlisted: ",
                          verb + " container failed",
                          verb + " failed: ",
                          "container action completed",
                          "✅ Container " + escapeReplyHtml(verb) + " completed: " + escapeReplyHtml(container)};
    return runAction(config, store, command, spec, container, config.monitoring_commands.allowed_docker_containers,
                     true, {"docker", verb, "--", container});
}

// The command supplies no part of the target here: the caller fixes both the words and the unit.
// The command is still needed for its confirmation and for the actor in the journal.
CommandReply handleAgentServiceAction(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                      const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& unit) {
    const ActionSpec spec{name,
                          name,
                          "service",
                          "",
                          "systemd service denied by allowlist",
                          "service is not allowlisted: ",
                          "fixed service action failed",
                          "action failed: ",
                          "fixed service action completed",
                          "✅ Action completed: " + escapeReplyHtml(name),
                          true};
    // The unit is an operand: it follows the end of the options.
    std::vector<std::string> words = argv;
    // {"systemctl", "reload", "nginx"} with unit "nginx" becomes {"systemctl", "reload", "--",
    // "nginx"}. When the last word is not the unit, or the unit is empty, the words run unchanged.
    if (!unit.empty() && !words.empty() && words.back() == unit) words.insert(words.end() - 1, "--");
    // An empty unit skips the list check, as there is no name to compare; the details then carry
    // an empty "service".
    return runAction(config, store, command, spec, unit, config.monitoring_commands.allowed_systemd_services,
                     !unit.empty(), words);
}

}  // namespace kelvo_monitoring
