/*
 * Runs a monitoring command locally by building the request by hand, dispatching it against the
 * configured store and printing the reply as plain text. The dispatcher's HTML passes through
 * replyHtmlToPlainText, and the reply's ok flag becomes the exit code.
 */
#include "cli/local_command.h"

#include <iostream>
#include <regex>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.h"
#include "store/state_store.h"
#include "telegram/monitoring_command.h"

namespace kelvo_monitoring {

std::string replyHtmlToPlainText(const std::string& html) {
    static const std::regex lineBreak("<br\\s*/?>", std::regex::ECMAScript | std::regex::icase);
    static const std::regex blockEnd("</(p|pre|b)>", std::regex::ECMAScript | std::regex::icase);
    static const std::regex anyTag("<[^>]+>", std::regex::ECMAScript);
    // Line breaks are converted before the general tag pattern runs, which would otherwise delete
    // them.
    std::string text = std::regex_replace(html, lineBreak, "\n");
    text = std::regex_replace(text, blockEnd, "");
    text = std::regex_replace(text, anyTag, "");
    // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as the
    // visible text "<b>". Because &lt; is handled before &amp;, "&amp;lt;" ends as "&lt;".
    for (const auto& [entity, plain] : {std::pair<const char*, const char*>{"&lt;", "<"},
                                        {"&gt;", ">"},
                                        {"&amp;", "&"},
                                        {"&quot;", "\""}}) {
        const std::string from = entity;
        std::string replaced;
        // `at` marks the start of the text not yet copied; inserted characters are not searched
        // again in the same pass.
        std::size_t at = 0;
        for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
            replaced.append(text, at, found - at);
            replaced += plain;
            at = found + from.size();
        }
        replaced.append(text, at, std::string::npos);
        text = std::move(replaced);
    }
    return text;
}

int runBotCommandFromCli(const AgentConfig& config, const std::string& command, const std::vector<std::string>& args) {
    StateStore store(config.storage.local_db);
    MonitoringCommand request;
    request.command_id = "cli_" + command;
    request.command = command;
    request.server_name = config.agent.server_name;
    request.payload = {{"command", command}, {"args", args}};
    request.timing = nlohmann::json::object();
    const CommandReply reply = dispatchMonitoringCommand(config, store, request);
    std::cout << replyHtmlToPlainText(reply.text) << "\n";
    std::cout.flush();
    return reply.ok ? 0 : 2;
}

}  // namespace kelvo_monitoring
