#include "checks/processes_check.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

// pgrep -c would count the shells and the timeout between the agent and pgrep, since their
// command lines hold the pattern too. The script collects its own ancestors (itself included)
// from /proc up to the agent and leaves them out of pgrep's process list. Only lines made of
// digits count as processes.
const std::string& processCountScript() {
    static const std::string script =
        "agent=$1; pattern=$2; skip=' '; p=$$\n"
        "while [ \"$p\" -gt 1 ] 2>/dev/null && [ \"$p\" != \"$agent\" ]; do\n"
        "  skip=\"$skip$p \"\n"
        "  stat=''; read -r stat < \"/proc/$p/stat\" || break\n"
        "  rest=${stat##*) }\n"
        "  set -- $rest\n"
        "  p=$2\n"
        "done\n"
        "n=0\n"
        "for q in $(pgrep -f -- \"$pattern\"); do\n"
        "  case $q in ''|*[!0-9]*) continue ;; esac\n"
        "  case $skip in *\" $q \"*) ;; *) n=$((n + 1)) ;; esac\n"
        "done\n"
        "echo \"$n\"\n";
    return script;
}

std::int32_t parseProcessCount(const std::string& text) {
    const std::string trimmed = trimCopy(text);
    if (trimmed.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(trimmed.c_str(), &end, 10);
    if (end == trimmed.c_str() || errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<std::int32_t>(value);
}

std::vector<CheckResult> checkProcesses(const CheckContext& context) {
    const ProcessesCheckConfig& section = context.config->checks.processes;
    if (!section.enabled) return {};

    const std::string agentPid = std::to_string(static_cast<long long>(getpid()));
    std::vector<CheckResult> results;
    for (const ProcessCheckItem& item : section.items) {
        const CommandResult run =
            runCheckCommand({"/bin/sh", "-c", processCountScript(), "sh", agentPid, item.match});
        const std::int32_t count = parseProcessCount(run.output);
        const bool tooFew = count < item.min_count;
        const bool tooMany = item.max_count >= 0 && count > item.max_count;
        // The script itself always ends with 0; anything else (the time limit ran out, the shell
        // failed) means the count is unknown, which fails like a wrong count.
        const bool failed = run.exit_code != 0;
        // A pattern often names a command line with its arguments, secrets among them.
        results.emplace_back("processes", item.name, redactCheckText(item.match, 200),
                             tooFew || tooMany || failed ? Severity::Critical : Severity::Info,
                             "Process count threshold",
                             failed && run.timed_out
                                 ? run.error
                                 : "process count for " + item.name + " is " + std::to_string(count),
                             static_cast<double>(count), "", std::map<std::string, std::string>{});
    }
    return results;
}

}  // namespace kelvo_monitoring
