/*
 * Carries out the operator's subcommands for incidents, checks, history and tests, printing
 * results on standard output and returning an exit code. Incident and history commands open the
 * store named in the configuration and put a history writer on it; changing a check touches only
 * the configuration file. Words are matched in order, and a form that is not recognised generally
 * ends in the usage text, though the test command falls through to an agent run instead. Failures
 * such as an unknown incident are thrown to the caller.
 */
#include "cli/operator_commands.h"

#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent/run_loop.h"
#include "cli/check_names.h"
#include "cli/check_switch.h"
#include "cli/cli_helpers.h"
#include "cli/kvl_wallet_key.h"
#include "cli/telegram_commands.h"
#include "cli/usage.h"
#include "foundation/names.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"

namespace kelvo_monitoring {
namespace {

const char* trueFalse(bool value) { return value ? "true" : "false"; }

// Prints key=value lines, with the optional problem text in quotes. It returns 0 whatever it
// finds, unlike printKvlKeyStatus, which returns 2 for a required key that is not usable.
int printKvlStatus(const AgentConfig& config, StateStore& store) {
    const KvlWalletKeyStatus wallet = kvlWalletProblems(config);
    const bool walletOk = kvlWalletKeyUsable(wallet);
    const std::string walletPath = wallet.path.string();
    std::cout << "enabled=" << trueFalse(config.kvl.enabled) << "\n"
              << "queue_only=" << trueFalse(config.kvl.queue_only) << "\n"
              << "transport=" << config.kvl.transport << "\n"
              << "pending=" << countPendingKvlEvents(store) << "\n"
              << "dropped_for_cap=" << store.historyDroppedForCap() << "\n"
              << "wallet_file=" << (walletPath.empty() ? "not_configured" : walletPath) << "\n"
              << "wallet_required=" << trueFalse(wallet.required) << "\n"
              << "wallet_exists=" << trueFalse(wallet.exists) << "\n"
              << "wallet_ok=" << trueFalse(walletOk) << "\n"
              << "wallet_permissions=" << wallet.mode << "\n";
    if (!wallet.problem.empty()) std::cout << "wallet_problem=\"" << wallet.problem << "\"\n";
    // Only whether a block id is set is shown, not the id. append_ready needs both a usable key
    // file and complete transport settings, since kvlAppendReady does not look at the file.
    std::cout << "history_block_id_configured=" << trueFalse(!config.kvl.history_block_id.empty())
              << "\n"
              << "append_ready=" << trueFalse(walletOk && kvlAppendReady(config)) << "\n";
    std::cout.flush();
    return 0;
}

}  // namespace

// Does not flush, so that a list can be written in one go; the callers flush after their last
// line.
void formatIncidentLine(const Incident& incident) {
    std::cout << incident.id << " " << severityName(incident.level) << " "
              << incidentStatusName(incident.status) << " " << incident.check_type << "/"
              << incident.check_name << " target=" << incident.target
              << " last_seen=" << incident.last_seen_at << " title=\"" << incident.title << "\"\n";
}

int runIncidentsCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    // args[0] is the command word itself, so fewer than two entries means that no subcommand was
    // given.
    if (args.size() < 2) return printUsage(1);
    StateStore store(config.storage.local_db);
    QueueingKvlHistoryWriter history(&config, &store);
    // The engine is given pointers to the three objects, so they must outlive it. Locals are
    // destroyed in reverse order, which makes the engine go first and the store last.
    IncidentEngine engine(&config, &store, &history);

    const std::string& word = args[1];
    if (word == "list") {
        for (const Incident& incident : store.listRecentIncidents(50)) formatIncidentLine(incident);
        std::cout.flush();
        return 0;
    }
    // Every word other than "list" needs an incident id, so this check comes before the id is
    // read.
    if (args.size() < 3) return printUsage(1);
    const std::string& id = args[2];
    if (word == "show") {
        const std::optional<Incident> incident = store.findIncident(id);
        if (!incident) throw std::runtime_error("incident not found: " + id);
        formatIncidentLine(*incident);
        for (const IncidentEvent& event : store.listIncidentEvents(id, 100)) {
            std::cout << "  " << event.created_at << " " << event.type << " " << event.payload
                      << "\n";
        }
        std::cout.flush();
        return 0;
    }
    // Any word other than list and show is taken as an action and translated to a status before
    // the engine is called.
    const IncidentStatus status = incidentActionName(word);
    engine.changeIncidentStatus(id, status, "cli");
    // Flushed after the status change, so that history the engine wrote through this writer gets
    // its attempt before the process ends.
    history.flush();
    std::cout << "Incident updated\n";
    std::cout.flush();
    return 0;
}

// Takes the whole CliOptions because enable and disable need the configuration file's path as well
// as the arguments.
int runChecksCommand(const AgentConfig& config, const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    if (args.size() >= 2 && args[1] == "list") {
        for (const std::string& name : checkNames()) {
            std::cout << name << " " << (isCheckEnabled(config, name) ? "enabled" : "disabled")
                      << "\n";
        }
        std::cout.flush();
        return 0;
    }
    if (args.size() >= 3 && (args[1] == "enable" || args[1] == "disable")) {
        const std::string& name = args[2];
        // Checked before the file is touched, so a mistyped name cannot become a new key under
        // "checks".
        if (!isKnownCheck(name)) throw std::runtime_error("unknown check: " + name);
        const bool enable = args[1] == "enable";
        // Changes the file only; `config` in memory keeps its old value for the rest of this call.
        writeCheckEnabled(options.config_path, {"checks", name, "enabled"}, enable);
        std::cout << "Check " << name << " " << (enable ? "enabled" : "disabled") << "\n";
        std::cout.flush();
        return 0;
    }
    return printUsage(1);
}

int runKvlCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    if (args.size() < 2) return printUsage(1);
    StateStore store(config.storage.local_db);
    QueueingKvlHistoryWriter history(&config, &store);

    const std::string& word = args[1];
    if (word == "status") return printKvlStatus(config, store);
    // "key" and "wallet" are synonyms, and both need the further word "status"; without it the
    // call ends in the usage text.
    if ((word == "key" || word == "wallet") && args.size() >= 3 && args[2] == "status") {
        return printKvlKeyStatus(config, store);
    }
    if (word == "sync") {
        const std::int32_t flushed = history.flush();
        std::cout << "flushed=" << flushed << "\n";
        std::cout.flush();
        return 0;
    }
    store.close();
    return printUsage(1);
}

// Only "kvl" and "telegram" have tests of their own. No word, or any other word, leads to runAgent
// with its second argument true.
int runTestCommand(const AgentConfig& config, const std::vector<std::string>& args) {
    const std::string word = args.size() >= 2 ? args[1] : "";
    if (word == "kvl") {
        StateStore store(config.storage.local_db);
        QueueingKvlHistoryWriter history(&config, &store);
        // The nested braces build {"payload": {"test": true}}, which marks the entry as a test
        // although it carries an ordinary event name.
        history.append("agent_started", {{"payload", {{"test", true}}}});
        // flush is not told which event to handle, so the printed number is not tied to the test
        // event alone.
        const std::int32_t flushed = history.flush();
        std::cout << "KVL test event queued, flushed=" << flushed << "\n";
        std::cout.flush();
        return 0;
    }
    if (word == "telegram") return runTelegramTest(config);
    return runAgent(config, true);
}

}  // namespace kelvo_monitoring
