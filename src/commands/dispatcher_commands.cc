/*
 * Builds the replies for ping, the process lists and a single container from live readings of the
 * host. The handlers share no state. Tools run through the common handler runner, and the
 * container path goes in steps: settle the name and the mode, check that docker exists, then make
 * the docker calls one after another, with inspect deciding whether the later ones are made.
 */
#include "commands/dispatcher_commands.h"

#include <sstream>
#include <string>
#include <vector>

#include "checks/resource_checks.h"
#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/host_probes.h"
#include "commands/process_list.h"
#include "commands/reply_format.h"
#include "commands/tool_output_redaction.h"
#include "foundation/default_config.h"

namespace kelvo_monitoring {

namespace {

// Without the if around Health the template would fail for a container that has no health check;
// with it such a container prints health=none.
constexpr const char* kInspectFormat =
    "status={{.State.Status}}\n"
    "health={{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}\n"
    "restarts={{.RestartCount}}\n"
    "image={{.Config.Image}}\n"
    "started={{.State.StartedAt}}";
constexpr const char* kStatsFormat = "cpu={{.CPUPerc}} mem={{.MemUsage}} mem_percent={{.MemPerc}}";

// What a run shows: its output on success, else its error text.
const std::string& shownText(const CommandResult& result) {
    return result.exit_code != 0 ? result.error : result.output;
}

}  // namespace

CommandReply handlePingCommand(const AgentConfig& config, const MonitoringCommand& command) {
    const LoadAverages load = readLoadAverages();
    std::string text = "🏓 <b>Pong от " + escapeReplyHtml(commandsServerName(config)) + "</b>\n\n";
    text += "CPU load: " + twoDecimals(load.one) + " / " + twoDecimals(load.five) + " / " + twoDecimals(load.fifteen) +
            "\n";
    text += "Agent: ok\n";
    if (command.timing.is_object()) {
        const std::string created = jsonValueText(command.timing, "command_created_at", "");
        if (!created.empty()) text += "Command created: " + escapeReplyHtml(created) + "\n";
    }
    return makeCommandReply(config, "ping", text, nlohmann::json::array());
}

// ps runs once per list, so the two lists are separate snapshots and the same process may appear
// in both with different figures.
CommandReply handleProcessesCommand(const AgentConfig& config) {
    std::ostringstream text;
    text << "👀 <b>Processes</b>\n\n<b>Top CPU:</b>\n";
    renderProcessList(text, listTopProcesses(config, "cpu"));
    text << "\n<b>Top memory:</b>\n";
    renderProcessList(text, listTopProcesses(config, "mem"));
    return makeCommandReply(config, "processes", text.str(), nlohmann::json::array());
}

CommandReply handleContainerCommand(const AgentConfig& config, const MonitoringCommand& command) {
    const std::vector<std::string> args = commandArgs(command);
    bool logsMode = normalizeToken(command.command) == "container logs";
    std::string container = commandArg(command, {"container", "name"});
    // For the arguments logs, web the first selects the logs mode and the second is the container,
    // replacing a name found in the payload.
    if (!args.empty() && lowerText(args[0]) == "logs") {
        logsMode = true;
        if (args.size() > 1) container = args[1];
    }
    if (container.empty()) return makeFailureReply(config, "container", "container name is required");
    if (!toolAvailable(config, "docker")) {
        return makeCommandReply(config, "container", "🐳 Docker не найден на сервере.", nlohmann::json::array());
    }
    // The limit is handed to each output block on its own, so the overview with its three blocks
    // can be longer than one limit.
    const std::int32_t limit = config.monitoring_commands.max_output_chars;
    if (logsMode) {
        const CommandResult logs = runHandlerCommand(config, {"docker", "logs", "--tail", "80", "--", container});
        const std::string text =
            "🐳 <b>Logs " + escapeReplyHtml(container) + "</b>\n\n" + redactedOutputBlock(limit, shownText(logs));
        return makeCommandReply(config, "container", text, nlohmann::json::array());
    }

    const CommandResult inspect =
        runHandlerCommand(config, {"docker", "inspect", "--format", kInspectFormat, "--", container});
    // Inspect is the gate for the overview: if it fails, stats and logs are not run and the reply
    // is a failure.
    if (inspect.exit_code != 0) {
        return makeFailureReply(config, "container",
                                "container not found or inspect failed: " + redactToolText(inspect.error));
    }
    // --no-stream makes docker stats print one reading and exit; without it the call would run on
    // until the time limit. A failed reading only drops the Stats section.
    const CommandResult stats =
        runHandlerCommand(config, {"docker", "stats", "--no-stream", "--format", kStatsFormat, "--", container});
    const CommandResult logs = runHandlerCommand(config, {"docker", "logs", "--tail", "30", "--", container});

    std::string text = "🐳 <b>Container " + escapeReplyHtml(container) + "</b>\n\n";
    text += redactedOutputBlock(limit, inspect.output) + "\n";
    if (stats.exit_code == 0) text += "<b>Stats:</b>\n" + redactedOutputBlock(limit, stats.output) + "\n";
    text += "<b>Last logs:</b>\n" + redactedOutputBlock(limit, shownText(logs));
    const nlohmann::json buttons =
        serviceActionButtons(config, "container", {{"command", "restart_container"}, {"container", container}});
    return makeCommandReply(config, "container", text, buttons);
}

}  // namespace kelvo_monitoring
