/*
 * Picks log sources by the first argument, runs one tool per section and joins the redacted
 * results into one HTML reply. Each section goes through shownBlock, so tool text reaches the
 * reply only after redactSecrets. A failed tool does not stop the sections after it.
 */
#include "commands/logs_command.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kNginxErrorLog = "/var/log/nginx/error.log";

// The redacted block of a run: its output when it succeeded, else its error text.
std::string shownBlock(const AgentConfig& config, const std::vector<std::string>& argv) {
    // The exit code decides, not whether there is output: a successful run that printed nothing
    // stays an empty block. The character limit is passed for each block, not shared between
    // sections.
    const CommandResult result = runHandlerCommand(config, argv);
    return redactSecrets(config.monitoring_commands.max_output_chars,
                         result.exit_code == 0 ? result.output : result.error);
}

// Does not follow a symbolic link, so a dangling link counts as existing. A lookup error, such as
// a directory that may not be searched, gives false instead of an exception.
bool pathExists(const char* path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
           !error;
}

}  // namespace

CommandReply handleLogsCommand(const AgentConfig& config, const MonitoringCommand& command) {
    const std::vector<std::string> args = commandArgs(command);
    // Only the keyword is lowered; the container name is used as typed because Docker names are
    // case-sensitive.
    const std::string first = args.empty() ? std::string() : lowerText(args.front());
    std::string text = "📜 <b>Logs</b>\n\n";
    if (first == "nginx") {
        text += "<b>nginx journal:</b>\n" +
                shownBlock(config, {"journalctl", "-u", "nginx", "-n", "80", "--no-pager"}) + "\n";
        if (pathExists(kNginxErrorLog)) {
            text += std::string("\n<b>") + kNginxErrorLog + ":</b>\n" +
                    shownBlock(config, {"tail", "-n", "80", kNginxErrorLog}) + "\n";
        }
    } else if (first == "system") {
        text += "<b>System errors:</b>\n" +
                shownBlock(config, {"journalctl", "-p", "err", "-n", "80", "--no-pager"}) + "\n";
    } else if (first == "docker" && args.size() >= 2) {
        const std::string& name = args[1];
        // The "--" keeps a name that starts with a dash an operand instead of an option.
        text += "<b>Docker " + escapeReplyHtml(name) + ":</b>\n" +
                shownBlock(config, {"docker", "logs", "--tail", "80", "--", name}) + "\n";
    } else {
        // Also reached by "docker" without a name and by an unknown first word.
        text += "<b>kelvo-monitoring-agent:</b>\n" +
                shownBlock(config, {"journalctl", "-u", "kelvo-monitoring-agent", "-n", "50", "--no-pager"}) + "\n";
        text += "\n<b>System errors:</b>\n" +
                shownBlock(config, {"journalctl", "-p", "err", "-n", "20", "--no-pager"}) + "\n";
    }
    return makeCommandReply(config, "logs", text, nlohmann::json::array());
}

}  // namespace kelvo_monitoring
