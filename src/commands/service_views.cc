/*
 * Builds the replies that show services, systemd units, containers and the stored health result of
 * the host. The views run systemctl, journalctl, docker or dpkg at the time of the call and append
 * to one HTML string, so text from tools, the store or the command must be escaped on the way in:
 * multi-line output through redacted, one-line answers through stateWord. Three of the views
 * finish by handing a restart payload to serviceActionButtons. The lists of allowed units and
 * containers come from the config, and no state changes between calls.
 */
#include "commands/service_views.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/host_probes.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"

namespace kelvo_monitoring {

namespace {

// Used twice: as the first unit of the systemd view and as the target of its restart button, which
// must name the same unit.
constexpr const char* kAgentUnit = "kelvo-monitoring-agent";

// The fixed units of the systemd view, before the allow-listed ones.
const std::vector<std::string>& commonUnits() {
    // The order here is the order shown. The list is shared by all calls, so a caller that wants
    // to extend it has to copy it.
    static const std::vector<std::string> units{kAgentUnit, "nginx", "docker", "mysql", "mariadb", "postgresql"};
    return units;
}

// Returns a finished "<pre>" block, cut and escaped, for output of many lines; append it without
// further escaping.
std::string redacted(const AgentConfig& config, const std::string& text) {
    return redactSecrets(config.monitoring_commands.max_output_chars, text);
}

// A one-line tool answer as shown: trimmed, redacted, escaped; `fallback` when it printed nothing.
std::string stateWord(const std::string& output, const char* fallback) {
    // Redaction comes before escaping because a masked value ends at "<"; once that is "&lt;", the
    // mask would run on over the text behind it. The exit code plays no part: systemctl is-active
    // fails for a stopped unit but still prints "inactive".
    const std::string trimmed = trimText(output);
    return escapeReplyHtml(redactSecretText(trimmed.empty() ? std::string(fallback) : trimmed));
}

// The fallback serves a missing key only; a label stored as empty text is returned empty.
std::string label(const CheckResult& result, const std::string& key, const std::string& fallback) {
    const auto found = result.labels.find(key);
    return found == result.labels.end() ? fallback : found->second;
}

// "<b>Failed units:</b>" with the redacted list and `afterList`, or `none` when the tool failed or
// listed nothing.
std::string failedUnitsSection(const AgentConfig& config, const char* afterList, const char* none) {
    // Without legend and markers the output is nothing but unit lines, so blank output means that
    // no unit has failed.
    const CommandResult failed = runHandlerCommand(config, {"systemctl", "--failed", "--no-legend", "--plain"});
    std::string text = "<b>Failed units:</b>\n";
    if (failed.exit_code == 0 && !trimText(failed.output).empty()) {
        return text + redacted(config, failed.output) + afterList;
    }
    return text + none;
}

// The memory line of a MemoryCurrent value: its leading decimal number as a size, else the text.
std::string memoryLine(const std::string& mem) {
    // The classic locale keeps parsing independent of the process locale. "1610612736" gives "1.5
    // GB"; a value that does not start with a number, such as "unknown", fails to parse and is
    // shown as text.
    std::istringstream in(mem);
    in.imbue(std::locale::classic());
    double bytes = 0.0;
    if (!(in >> bytes) || !std::isfinite(bytes)) {
        return "Memory: " + escapeReplyHtml(redactSecretText(mem)) + "\n";
    }
    return "Memory: " + formatSize(bytes) + "\n";
}

}  // namespace

// The name comes from the command, so it is passed as a separate argument and never through a
// shell. "--" keeps a name like "-x" from being read as an option; journalctl needs none, as "-u"
// takes the next word as its value.
CommandReply handleServiceCommand(const AgentConfig& config, const MonitoringCommand& command) {
    const std::string name = commandArg(command, {"service", "name"});
    // Checked before the first tool runs, since the queries below all need a unit.
    if (name.empty()) return makeFailureReply(config, "service", "service name is required");
    std::string text = "🧩 <b>Service " + escapeReplyHtml(name) + "</b>\n\n";
    // Each run's result is released as soon as its part of the text is written.
    text += "Status: " + stateWord(runHandlerCommand(config, {"systemctl", "is-active", "--", name}).output, "unknown") +
            "\n";
    text += "Restarts: " +
            stateWord(runHandlerCommand(config, {"systemctl", "show", "-p", "NRestarts", "--value", "--", name}).output,
                      "0") +
            "\n";
    const std::string mem =
        trimText(runHandlerCommand(config, {"systemctl", "show", "-p", "MemoryCurrent", "--value", "--", name}).output);
    // systemctl prints "[not set]" when it has no memory figure for the unit; the line is then
    // left out instead of showing that text.
    if (!mem.empty() && mem != "[not set]") text += memoryLine(mem);
    text += "\n<b>Last errors:</b>\n";
    {
        // "-p err" covers err and the more severe levels, and "-n 20" keeps the newest 20 entries.
        const CommandResult errors =
            runHandlerCommand(config, {"journalctl", "-u", name, "-p", "err", "-n", "20", "--no-pager"});
        text += errors.exit_code == 0 && !trimText(errors.output).empty() ? redacted(config, errors.output) : "нет\n";
    }
    return makeCommandReply(config, "service", text,
                            serviceActionButtons(config, "service", {{"command", "restart_service"}, {"service", name}}));
}

CommandReply handleSystemdCommand(const AgentConfig& config) {
    std::string text = "🧩 <b>systemd</b>\n\n";
    text += failedUnitsSection(config, "\n", "none\n\n");
    // A copy, because push_back on the shared list would leave the configured units in it for
    // later calls.
    std::vector<std::string> units = commonUnits();
    for (const std::string& unit : config.monitoring_commands.allowed_systemd_services) {
        // Drops duplicates and keeps the order: with "nginx" and "redis" allowed, only "redis" is
        // added, as the seventh unit. Each unit costs one systemctl run below.
        if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
    }
    text += "<b>Unit states:</b>\n";
    for (const std::string& unit : units) {
        const CommandResult state = runHandlerCommand(config, {"systemctl", "is-active", "--", unit});
        text += escapeReplyHtml(unit) + ": " + stateWord(state.output, "unknown") + "\n";
    }
    const auto& allowed = config.monitoring_commands.allowed_systemd_services;
    nlohmann::json payload = nlohmann::json::object();
    // Both conditions are needed for a restart payload: actions switched on and the agent's unit
    // in the allowed list. Otherwise the payload stays an empty object.
    if (config.monitoring_commands.allow_actions && std::find(allowed.begin(), allowed.end(), kAgentUnit) != allowed.end()) {
        payload = {{"command", "restart_service"}, {"service", kAgentUnit}};
    }
    return makeCommandReply(config, "systemd", text, serviceActionButtons(config, "systemd", payload));
}

CommandReply handleDockerCommand(const AgentConfig& config) {
    if (!toolAvailable(config, "docker")) {
        return makeCommandReply(config, "docker", "🐳 Docker не найден на сервере.", nlohmann::json::array());
    }
    // Without "-a" docker lists running containers only, which is why counting lines gives the
    // "Running" figure.
    const CommandResult listed = runHandlerCommand(config, {"docker", "ps", "--format", "{{.Names}}\t{{.Status}}"});
    if (listed.exit_code != 0) {
        return makeCommandReply(config, "docker",
                                "🐳 Docker установлен, но список контейнеров недоступен:\n" +
                                    redacted(config, listed.error),
                                nlohmann::json::array());
    }
    std::string text = "🐳 <b>Docker</b>\n\n";
    int running = 0;
    int unhealthy = 0;
    std::size_t start = 0;
    // A view owns no bytes, so listed has to stay alive and unchanged until the loop is done.
    const std::string_view output = keptHandlerOutput(listed);
    // For "a\tUp 2 hours\nb\tUp 1 hour (unhealthy)\n" the second pass leaves start at the end of
    // the text, so the final line feed adds no empty line: Running 2, Unhealthy 1.
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string line = trimText(std::string(output.substr(start, end - start)));
        // Must move on before the blank-line check; otherwise its continue would read the same
        // line forever.
        start = end + 1;
        if (line.empty()) continue;
        ++running;
        // Searches the raw line, before redaction could replace the status. "(healthy)" does not
        // contain the word and is not counted.
        if (lowerText(line).find("unhealthy") != std::string::npos) ++unhealthy;
        text += escapeReplyHtml(redactSecretText(line)) + "\n";
    }
    // When this line appears, the two counts below cover only the kept part of the list.
    if (listed.output_truncated) text += std::string(kHandlerOutputCutLine) + "\n";
    text += "\nRunning: " + std::to_string(running) + "\nUnhealthy: " + std::to_string(unhealthy) + "\n";
    const auto& containers = config.monitoring_commands.allowed_docker_containers;
    nlohmann::json payload = nlohmann::json::object();
    if (config.monitoring_commands.allow_actions && !containers.empty()) {
        // The button offers the first allowed container, whether or not it is in the list above;
        // front() relies on the check for an empty list.
        payload = {{"command", "restart_container"}, {"container", containers.front()}};
    }
    return makeCommandReply(config, "docker", text, serviceActionButtons(config, "docker", payload));
}

CommandReply handleUbuntuCommand(const AgentConfig& config, StateStore& store) {
    std::string text = "🐧 <b>Ubuntu health</b>\n\n";
    // Reads a stored result instead of running the check. Without one the whole status block is
    // missing and the reply starts with the failed units.
    const std::optional<CheckResult> health =
        lookupCheckResult(store.listCheckResults(100, ""), "ubuntu_health", "ubuntu_health");
    if (health) {
        const CheckResult& r = *health;
        // A level other than 1 and 2 reads "ok", a negative one included, since the cast makes it
        // a large number.
        text += "<b>Status:</b> " + escapeReplyHtml(levelText(static_cast<std::uint32_t>(r.level))) + "\n";
        text += "<b>Summary:</b> " + escapeReplyHtml(label(r, "summary", r.message)) + "\n";
        text += "Failed services: " + escapeReplyHtml(label(r, "failed_services", "n/a")) + "\n";
        text += "Security updates: " + escapeReplyHtml(label(r, "security_updates", "n/a")) + "\n";
        text += "SSH failed: " + escapeReplyHtml(label(r, "ssh_failed_logins", "n/a")) + " baseline " +
                escapeReplyHtml(label(r, "ssh_failed_logins_baseline", "n/a")) + "\n";
        text += "Fail2ban: " + escapeReplyHtml(label(r, "fail2ban", "n/a")) + "\n";
        text += "Updated: " + escapeReplyHtml(r.created_at) + "\n\n";
    }
    // No line feed after the list here, because the dpkg part brings its own in front of its
    // heading.
    text += failedUnitsSection(config, "", "none\n");
    const CommandResult audit = runHandlerCommand(config, {"dpkg", "--audit"});
    // dpkg --audit prints nothing when it finds no broken packages, so the heading appears only
    // with something below it.
    if (audit.exit_code == 0 && !trimText(audit.output).empty()) {
        text += "\n<b>dpkg --audit:</b>\n" + redacted(config, audit.output);
    }
    return makeCommandReply(config, "ubuntu", text, nlohmann::json::array());
}

}  // namespace kelvo_monitoring
