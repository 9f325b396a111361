/*
 * Small helpers shared by the commands: error output, the words for incident actions, the log
 * location and the lookup of a passphrase.
 */
#include "cli/cli_helpers.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "cli/cli_options.h"
#include "foundation/files.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

int printError(const std::exception& error) { return printErrorMessage(error.what()); }

// Returns 1 so that a command can print and return its exit status in one statement.
int printErrorMessage(const std::string& message) {
    std::cerr << "ERROR: " << message << "\n";
    std::cerr.flush();
    return 1;
}

IncidentStatus incidentActionName(const std::string& word) {
    if (word == "ack" || word == "acknowledge") return IncidentStatus::Acknowledged;
    if (word == "investigate") return IncidentStatus::Investigating;
    if (word == "resolve") return IncidentStatus::Resolved;
    if (word == "mute") return IncidentStatus::Muted;
    if (word == "snooze") return IncidentStatus::Snoozed;
    throw std::runtime_error("unknown incident action: " + word);
}

std::filesystem::path logFilePath(const AgentConfig& config) {
    // The trailing slash makes the prefix end at a directory boundary:
    // "/var/lib/kelvo/monitoring-agent-old/a.db" does not match, and its log goes beside the
    // database.
    static const std::string kStateDir = "/var/lib/kelvo/monitoring-agent/";
    const std::string db = config.storage.local_db.string();
    if (db.compare(0, kStateDir.size(), kStateDir) == 0) {
        return "/var/log/kelvo/monitoring-agent/agent.log";
    }
    return config.storage.local_db.parent_path() / "agent.log";
}

std::string passphraseOption(const std::vector<std::string>& args, const AgentConfig& config, std::size_t start) {
    const std::string typed = optionValue(args, "--passphrase", "", start);
    // A typed passphrase wins, and the file is then not touched.
    if (!typed.empty()) return typed;
    const std::filesystem::path& file = config.telegram.service_key_passphrase_file;
    std::error_code error;
    // With the error_code overload a failed status query does not throw; it counts as no file.
    if (file.empty() || !std::filesystem::exists(file, error)) return "";
    return trimWhitespace(readFile(file));
}

}  // namespace kelvo_monitoring
