/*
 * Takes a monitoring command from its raw name to a reply. The name is normalised, the target
 * server is checked, and a table built for this one command selects the handler. Journal rows
 * frame that path, so a refusal leaves its own row between the start and end rows. The argument
 * helpers let handlers read the same value from structured payload members, from free text or from
 * the command text itself.
 */
#include "commands/command_dispatcher.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "commands/command_replies.h"
#include "commands/details_commands.h"
#include "commands/diagnostics_command.h"
#include "commands/dispatcher_commands.h"
#include "commands/handler_runner.h"
#include "commands/host_views.h"
#include "commands/incident_commands.h"
#include "commands/logs_command.h"
#include "commands/remote_actions.h"
#include "commands/reply_format.h"
#include "commands/root_cause_commands.h"
#include "commands/service_views.h"
#include "commands/stats_command.h"
#include "commands/status_card.h"
#include "commands/traffic_command.h"
#include "foundation/default_config.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kJournalCategory = "telegram_commands";

// One row of the routing table: the names it answers (whole names, or beginnings) and its handler.
struct Route {
    std::vector<std::string> names;
    std::vector<std::string> beginnings;
    std::function<CommandReply()> handler;

    // Beginnings are compared as plain prefixes. The blank that ends "diag " and "traffic " is
    // therefore significant: "diag disk" matches, while "diagnose" does not.
    bool matches(const std::string& name) const {
        for (const std::string& whole : names) {
            if (name == whole) return true;
        }
        for (const std::string& beginning : beginnings) {
            if (name.rfind(beginning, 0) == 0) return true;
        }
        return false;
    }
};

// The rows are tried in order and the first match wins, so a new prefix row must not stand before
// a whole name it would also cover. The handlers capture by reference, so the table must not
// outlive the configuration, store, command and name passed in. The status row gives an empty
// button array, which makeCommandReply replaces with the refresh and menu buttons.
std::vector<Route> routingTable(const AgentConfig& config, StateStore& store, const MonitoringCommand& command,
                                const std::string& name) {
    const auto& c = config;
    auto& s = store;
    const auto& m = command;
    return {
        {{"status"}, {}, [&] { return makeCommandReply(c, "status", renderStatusCard(s, c), nlohmann::json::array()); }},
        {{"ping"}, {}, [&] { return handlePingCommand(c, m); }},
        {{"servers"}, {}, [&] { return handleServersCommand(c, s); }},
        {{"ubuntu"}, {}, [&] { return handleUbuntuCommand(c, s); }},
        {{"incidents"}, {}, [&] { return handleIncidentsCommand(c, s); }},
        {{"cpu"}, {}, [&] { return handleCpuCommand(c); }},
        {{"memory", "mem"}, {}, [&] { return handleMemoryCommand(c); }},
        {{"disk"}, {}, [&] { return handleDiskCommand(c); }},
        {{"processes", "ps"}, {}, [&] { return handleProcessesCommand(c); }},
        {{"docker", "containers"}, {}, [&] { return handleDockerCommand(c); }},
        {{"container", "container logs"}, {}, [&] { return handleContainerCommand(c, m); }},
        {{"systemd", "services"}, {}, [&] { return handleSystemdCommand(c); }},
        {{"service"}, {}, [&] { return handleServiceCommand(c, m); }},
        {{"logs"}, {}, [&] { return handleLogsCommand(c, m); }},
        {{"smart"}, {}, [&] { return handleSmartCommand(c); }},
        {{"healthcheck"}, {}, [&] { return handleHealthcheckCommand(c, s); }},
        {{"details"}, {}, [&] { return handleDetailsCommand(c, s, m); }},
        {{"stats", "stats week", "stats month"}, {}, [&] { return handleStatsCommand(c, s, m); }},
        {{"check"}, {}, [&] { return handleCheckCommand(c, s, m); }},
        {{"diag", "diagnostics"}, {"diag "}, [&] { return handleDiagCommand(c, m); }},
        {{}, {"traffic "}, [&] { return handleTrafficCommand(c, s, m); }},
        {{"why down"}, {}, [&] { return handleWhyDownCommand(c, m); }},
        {{"threats"}, {}, [&] { return handleThreatsCommand(c); }},
        {{"capabilities", "help"}, {}, [&] { return handleHelpCommand(c); }},
        {{"ack_incident"}, {}, [&] { return handleIncidentAction(c, s, m, name, IncidentStatus::Acknowledged); }},
        {{"mute_incident"}, {}, [&] { return handleIncidentAction(c, s, m, name, IncidentStatus::Muted); }},
        {{"resolve_incident"}, {}, [&] { return handleIncidentAction(c, s, m, name, IncidentStatus::Resolved); }},
        {{"restart_service"}, {}, [&] { return handleRestartServiceAction(c, s, m); }},
        {{"start_service"}, {}, [&] { return handleServiceStartStopAction(c, s, m, "start"); }},
        {{"stop_service"}, {}, [&] { return handleServiceStartStopAction(c, s, m, "stop"); }},
        {{"restart_container"}, {}, [&] { return handleRestartContainerAction(c, s, m); }},
        {{"start_container"}, {}, [&] { return handleContainerStartStopAction(c, s, m, "start"); }},
        {{"stop_container"}, {}, [&] { return handleContainerStartStopAction(c, s, m, "stop"); }},
        {{"restart_monitoring"},
         {},
         [&] {
             // The arguments are separate words, and this row and the nginx one fix them here, so
             // nothing from the command text enters these two systemctl calls through this table.
             return handleAgentServiceAction(c, s, m, name, {"systemctl", "restart", "kelvo-monitoring-agent"},
                                             "kelvo-monitoring-agent");
         }},
        {{"reload_nginx"},
         {},
         [&] { return handleAgentServiceAction(c, s, m, name, {"systemctl", "reload", "nginx"}, "nginx"); }},
    };
}

bool isBreakByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The replacing error handler matters because command names and server names come from the
// received command. With the default strict handler, dump would throw on invalid UTF-8 and the row
// would be lost.
void writeCommandJournal(StateStore& store, const std::string& action, const std::string& status,
                         const std::string& message, const nlohmann::json& details) {
    store.addJournalEntry(kJournalCategory, action, status, message,
                          details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string jsonValueText(const nlohmann::json& json, const std::string& key, const std::string& fallback) {
    if (!json.is_object()) return fallback;
    const auto found = json.find(key);
    if (found == json.end()) return fallback;
    // Null, arrays and objects end in the default case, so a null member reads the same as a
    // missing one.
    switch (found->type()) {
        case nlohmann::json::value_t::string: return found->get<std::string>();
        case nlohmann::json::value_t::number_integer: return std::to_string(found->get<std::int64_t>());
        // The JSON parser stores non-negative integers as unsigned, so a plain 42 arrives in this
        // case. Values above the signed range wrap: 18446744073709551615 becomes "-1".
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(static_cast<std::int64_t>(found->get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float: return twoDecimals(found->get<double>());
        case nlohmann::json::value_t::boolean: return found->get<bool>() ? "true" : "false";
        default: return fallback;
    }
}

// The sources are tried in turn and never merged: the first one that yields a word supplies the
// whole list.
std::vector<std::string> commandArgs(const MonitoringCommand& command) {
    std::vector<std::string> args;
    if (command.payload.is_object()) {
        const auto listed = command.payload.find("args");
        if (listed != command.payload.end() && listed->is_array()) {
            for (const nlohmann::json& element : *listed) {
                // Elements that are not strings are dropped, so [5, "web"] gives one argument, and
                // [5] gives none and falls through to the payload text.
                if (element.is_string()) args.push_back(element.get<std::string>());
            }
        }
    }
    if (!args.empty()) return args;
    args = splitWords(jsonValueText(command.payload, "text", ""));
    if (!args.empty()) return args;
    const auto cut = std::find_if(command.command.begin(), command.command.end(), isBreakByte);
    // A command text without a blank is a bare name and has no arguments.
    if (cut == command.command.end()) return {};
    // Just the first word is taken as the name here, so "container logs web" yields "logs" and
    // "web", although "container logs" is a name of its own in the routing table.
    return splitWords(std::string(cut + 1, command.command.end()));
}

std::string commandArg(const MonitoringCommand& command, const std::vector<std::string>& keys) {
    // The order of the keys is their priority, and an empty value counts as absent: with the keys
    // "service" and "name", a payload of an empty service and the name "nginx" gives "nginx".
    // Numbers and booleans are accepted too, as text.
    for (const std::string& key : keys) {
        std::string value = jsonValueText(command.payload, key, "");
        if (!value.empty()) return value;
    }
    const std::vector<std::string> args = commandArgs(command);
    return args.empty() ? std::string() : args.front();
}

bool isCommandForThisServer(const AgentConfig& config, const MonitoringCommand& command) {
    // The target is trimmed and lower-cased before comparing, so " Web-1 " reaches a server named
    // "web-1".
    const std::string target = lowerText(trimText(command.server_name));
    if (target.empty() || target == "all" || target == "*" || target == "null") return true;
    if (target == lowerText(commandsServerName(config))) return true;
    return target == lowerText(config.agent.server_name);
}

CommandReply dispatchMonitoringCommand(const AgentConfig& config, StateStore& store,
                                       const MonitoringCommand& command) {
    std::string name = normalizeToken(command.command);
    // Button payloads carry the command name in their "command" member, which serves here when the
    // command text is empty.
    if (name.empty()) name = normalizeToken(jsonValueText(command.payload, "command", ""));
    // The refresh button of a failure reply repeats this name, so a nameless command offers
    // "status" there. Routing still uses the empty name, which matches no row and is rejected.
    const std::string replyName = name.empty() ? "status" : name;

    // Written before the server check, so a command meant for another server also has its start
    // row.
    writeCommandJournal(store, "command_handler_started", "ok", "command handler started",
                        {{"command", name}, {"command_id", command.command_id}});

    CommandReply reply;
    if (!isCommandForThisServer(config, command)) {
        writeCommandJournal(store, "command_ignored_wrong_server", "ignored", "command ignored wrong server",
                            {{"command", name}, {"server_name", command.server_name}});
        // The reply is a failure, so the end row below reads "command_handler_failed" after the
        // "ignored" row.
        reply = makeFailureReply(config, replyName, "command is not for this server");
    } else {
        bool routed = false;
        // The temporary table lives until the loop ends, which covers the handler call made inside
        // it.
        for (const Route& route : routingTable(config, store, command, name)) {
            if (!route.matches(name)) continue;
            reply = route.handler();
            routed = true;
            break;
        }
        // Reached when no row matched. The name is echoed in the reply, and makeFailureReply
        // escapes it for HTML.
        if (!routed) {
            writeCommandJournal(store, "dangerous_command_rejected", "failed", "unknown or dangerous command rejected",
                                {{"command", name}});
            reply = makeFailureReply(config, replyName, "unknown command rejected: " + name);
        }
    }

    // The outcome follows reply.ok alone, while the handler's own status text is kept in the
    // details. An exception from the handler skips this row.
    writeCommandJournal(store, reply.ok ? "command_handler_completed" : "command_handler_failed",
                        reply.ok ? "ok" : "failed", reply.ok ? "command handler completed" : "command handler failed",
                        {{"command", name}, {"command_id", command.command_id}, {"status", reply.status}});
    return reply;
}

}  // namespace kelvo_monitoring
