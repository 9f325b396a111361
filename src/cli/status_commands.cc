/*
 * Turns the words of the status, journal and overview commands into arguments for the views, which
 * do the printing and supply the exit status.
 */
#include "cli/status_commands.h"

#include <stdexcept>

#include "agent/overview_view.h"
#include "agent/status_views.h"
#include "cli/cli_options.h"

namespace kelvo_monitoring {

int runStatusCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    if (args.size() >= 2 && (args[1] == "current" || args[1] == "now")) return printCurrentStatus(config);
    return printStatus(config);
}

int runJournalCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    const std::uint32_t limit = parseJournalLimit(optionValue(args, "--limit", "50", 1));
    return printJournal(config, limit, optionValue(args, "--category", "", 1));
}

// The last argument means colour is on, hence the negated flag.
int runOverviewCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    return printOverview(config, hasFlag(args, "--plain", 1), !hasFlag(args, "--no-color", 1));
}

// std::stoi reports unreadable text and overflow with two exception types, both derived from
// std::logic_error, so one handler covers them. For example "abc" throws, "20x" gives 20 and "-5"
// gives 1.
std::uint32_t parseJournalLimit(const std::string& text) {
    int value = 0;
    try {
        value = std::stoi(text);
    } catch (const std::logic_error&) {
        throw std::runtime_error("--limit must be a positive number");
    }
    return value <= 0 ? 1u : static_cast<std::uint32_t>(value);
}

}  // namespace kelvo_monitoring
