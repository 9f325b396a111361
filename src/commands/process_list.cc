/*
 * Renders sampled processes as a numbered HTML list. Each command line is shortened to a label by
 * processLabel, cut to length and then escaped, in that order.
 */
#include "commands/process_list.h"

#include <string>

#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "commands/tool_output_redaction.h"

namespace kelvo_monitoring {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Known workers are recognised on a lowered copy, but the queue name is cut from the original to
// keep its case.
std::string processLabel(const std::string& commandLine) {
    const std::string lower = lowerText(commandLine);
    if (contains(lower, "artisan") && contains(lower, "queue:work")) {
        const std::size_t option = commandLine.find("--queue=");
        std::string queue;
        if (option != std::string::npos) {
            // Skips the 8 bytes of "--queue=". From "--queue=High,low --tries=3" the next steps
            // leave "High,low" and then "High", the first queue of the list.
            queue = commandLine.substr(option + 8);
            queue = queue.substr(0, queue.find_first_of(" \t\r\n"));
            queue = queue.substr(0, queue.find(','));
        }
        return "Laravel queue: " + (queue.empty() ? std::string("default") : queue);
    }
    if (contains(lower, "artisan") && contains(lower, "schedule:run")) return "Laravel schedule:run";
    if (contains(lower, "swoole_http_server") || contains(lower, "octane")) return "Swoole/Octane worker";
    return redactToolText(commandLine);
}

}  // namespace

void renderProcessList(std::ostream& out, const std::vector<ProcessInfo>& processes) {
    if (processes.empty()) {
        out << "Нет данных о процессах.\n";
        return;
    }
    int position = 0;
    for (const ProcessInfo& process : processes) {
        ++position;
        // Masking sees the whole command line because the cut comes later, and escaping comes last
        // so that the cut cannot split an entity such as "&amp;".
        out << position << ". PID " << process.pid << " " << escapeReplyHtml(process.user) << " CPU "
            << oneDecimal(process.cpu_percent) << "%" << " MEM " << oneDecimal(process.mem_percent) << "%"
            << "\n   " << escapeReplyHtml(truncateCommandOutput(processLabel(process.command), 140)) << "\n";
    }
}

}  // namespace kelvo_monitoring
