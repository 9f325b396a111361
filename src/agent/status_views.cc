/*
 * Prints the agent's state to standard output for the command line: stored counters, a fresh run
 * of the checks, the Telegram settings and the journal. Each view opens the local store itself,
 * writes its lines, flushes and returns 0, or 2 where it found a problem. Only printCurrentStatus
 * runs checks; the other views report settings and what the store already holds. serviceKeyStatus
 * supplies one line of the Telegram view and turns its failures into a word, while exceptions in
 * the views go to their caller.
 */
#include "agent/status_views.h"

#include <filesystem>
#include <iostream>
#include <limits>
#include <vector>

#include "agent/report_format.h"
#include "checks/check_context.h"
#include "checks/check_runner.h"
#include "foundation/default_config.h"
#include "foundation/files.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "telegram/service_key.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// Limit for the list calls whose results are only counted; it is set high so that the printed size
// stands for the whole queue.
constexpr std::int32_t kCountLimit = 1000000;

// Any value other than 1 and 2 reads as "ok", the same default as levelTag and levelEmoji.
const char* levelName(int level) {
    if (level == 2) return "critical";
    if (level == 1) return "warning";
    return "ok";
}

const char* enabledWord(bool on) { return on ? "enabled" : "disabled"; }
const char* trueFalse(bool value) { return value ? "true" : "false"; }
std::string orNotSet(const std::string& text) { return text.empty() ? "not_set" : text; }

}  // namespace

// The store is opened before the first line is written, so an exception while opening it leaves no
// partial output.
int printStatus(const AgentConfig& config) {
    StateStore store(config.storage.local_db);
    std::cout << "service=kelvo-monitoring-agent\n"
              << "agent_id=" << config.agent.id << "\n"
              << "server_name=" << config.agent.server_name << "\n"
              << "project_id=" << config.agent.project_id << "\n";
    std::cout << "active_incidents=" << store.countOpenIncidents() << "\n";
    std::cout << "pending_telegram_notifications=" << store.listPendingNotifications(kCountLimit).size()
              << "\n";
    std::cout << "pending_kvl_events=" << store.listPendingKvlEvents(kCountLimit, true).size() << "\n";
    // The run loop writes last_run_at as the last step of an iteration. One that failed or was
    // stopped midway leaves the older time here, so an old value can also mean failing iterations
    // and not only a stopped service.
    std::cout << "last_run_at=" << store.getState("last_run_at", "never") << "\n";
    std::cout.flush();
    return 0;
}

int printCurrentStatus(const AgentConfig& config) {
    StateStore store(config.storage.local_db);
    const CheckContext context{&config, &store};
    // The checks finish before anything is printed, so checked_at below is the time after the last
    // check and an exception from a check leaves no partial output.
    const std::vector<CheckResult> results = runAllChecks(context);
    int overall = 0;
    for (const CheckResult& result : results) {
        const int level = static_cast<int>(result.level);
        // Keeps the highest level seen: 2 sticks because a later 1 is taken only while overall is
        // below 1. With no results the overall stays "ok".
        if (level == 2) {
            overall = 2;
        } else if (level == 1 && overall < 1) {
            overall = 1;
        }
    }
    std::cout << "overall=" << levelName(overall) << "\n"
              << "checked_at=" << nowIso8601() << "\n"
              << "server_name=" << config.agent.server_name << "\n";
    // This count comes from the store, and the results above are not handed to an incident engine
    // here. A critical overall can therefore stand beside active_incidents=0.
    std::cout << "active_incidents=" << store.countOpenIncidents() << "\n";
    std::cout << "checks=" << results.size() << "\n";
    for (const CheckResult& result : results) {
        std::cout << result.check_type << "/" << result.check_name
                  << " status=" << levelName(static_cast<int>(result.level))
                  << " value=" << fixedText(2, result.value)
                  << " unit=" << (result.unit.empty() ? "none" : result.unit)
                  << " target=" << result.target << " message=\"" << result.message << "\"\n";
    }
    std::cout.flush();
    // A warning returns 2 just as a critical result does; a caller that must tell them apart has
    // to read the overall line.
    return overall > 0 ? 2 : 0;
}

int printTelegramStatus(const AgentConfig& config) {
    const TelegramClient client(config);
    // Asked once, so that the printed ready line and the return value at the end rest on the same
    // answer.
    const bool ready = client.isReady();
    const TelegramConfig& telegram = config.telegram;
    const TelegramCommandsConfig& commands = config.telegram_commands;
    const DailyReportConfig& daily = config.reports.daily;
    StateStore store(config.storage.local_db);
    // The bot token, API base, integration id and recipient reference appear only as true or
    // false, so a new field of that kind should follow the same form. The chat id, project id and
    // key file paths are printed in full. serviceKeyStatus is called in the middle of this output
    // and catches everything, so a bad key cannot cut the listing short.
    std::cout << "telegram=" << enabledWord(telegram.enabled) << "\n"
              << "transport=" << telegram.transport << "\n"
              << "ready=" << trueFalse(ready) << "\n"
              << "bot_api_base=" << telegram.bot_api_base << "\n"
              << "bot_token_set=" << trueFalse(!telegram.bot_token.empty()) << "\n"
              << "bot_chat_id=" << orNotSet(telegram.bot_chat_id) << "\n"
              << "api_base_set=" << trueFalse(!telegram.api_base.empty()) << "\n"
              << "project_id=" << orNotSet(telegram.project_id) << "\n"
              << "integration_id_set=" << trueFalse(!telegram.integration_id.empty()) << "\n"
              << "recipient_ref_set=" << trueFalse(!telegram.recipient_ref.empty()) << "\n"
              << "payment_mode=" << telegram.payment_mode << "\n"
              << "service_key_file=" << telegram.service_key_file.string() << "\n"
              << "service_key_passphrase_file=" << telegram.service_key_passphrase_file.string() << "\n"
              << "service_key=" << serviceKeyStatus(config) << "\n"
              << "poll_actions=" << trueFalse(telegram.poll_actions) << "\n"
              << "poll_interval=" << telegram.poll_interval << "\n"
              << "telegram_commands=" << enabledWord(commands.enabled) << "\n"
              << "telegram_commands_register_manifest=" << trueFalse(commands.register_manifest) << "\n"
              << "telegram_commands_ack_enabled=" << trueFalse(commands.ack_enabled) << "\n"
              << "telegram_commands_executor_key=" << commands.executor_key << "\n"
              << "telegram_commands_agent_id=" << commandsAgentId(config) << "\n"
              << "telegram_commands_server_name=" << commandsServerName(config) << "\n"
              << "telegram_commands_poll_interval_sec=" << commands.poll_interval_sec << "\n"
              << "telegram_commands_poll_limit=" << commands.poll_limit << "\n"
              << "monitoring_commands_allow_actions=" << trueFalse(config.monitoring_commands.allow_actions)
              << "\n"
              << "daily_report=" << enabledWord(daily.enabled) << "\n"
              << "daily_report_time=" << daily.time << "\n"
              << "daily_report_send_window_minutes=" << daily.send_window_minutes << "\n";
    std::cout << "last_daily_report=" << store.getState("reports.daily.last_sent_date", "never") << "\n";
    std::cout << "pending_telegram_notifications=" << store.listPendingNotifications(kCountLimit).size()
              << "\n";
    std::cout.flush();
    // Only an enabled but unready setup counts as a problem; with Telegram disabled the view
    // returns 0 even when it printed ready=false.
    return telegram.enabled && !ready ? 2 : 0;
}

int printJournal(const AgentConfig& config, std::uint32_t limit, const std::string& category) {
    StateStore store(config.storage.local_db);
    // The store takes a signed 32-bit row limit. Without the clamp a request such as 3000000000
    // would turn negative in the cast; here it becomes 2147483647.
    const std::int32_t rows = limit > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                                  ? std::numeric_limits<std::int32_t>::max()
                                  : static_cast<std::int32_t>(limit);
    const std::vector<JournalEntry> entries = store.listJournal(rows, category);
    // An empty journal is an ordinary answer and returns 0. The category is named so that an empty
    // selection is not mistaken for an empty journal.
    if (entries.empty()) {
        std::cout << "Журнал пуст";
        if (!category.empty()) std::cout << " для категории " << category;
        std::cout << "\n";
        std::cout.flush();
        return 0;
    }
    std::cout << "Журнал Kelvo Monitoring Agent\n";
    for (const JournalEntry& entry : entries) {
        std::cout << entry.created_at << " [" << entry.status << "] " << entry.category << "/"
                  << entry.action;
        if (!entry.message.empty()) std::cout << " - " << entry.message;
        std::cout << "\n";
        // Entries written without details may hold an empty JSON object, which would only add a
        // line that says nothing.
        if (!entry.details.empty() && entry.details != "{}") {
            std::cout << "  details: " << entry.details << "\n";
        }
    }
    std::cout.flush();
    return 0;
}

// The cases are tested in order: "not_required" unless Telegram is enabled with the "service"
// transport, then "missing", and only then is the key loaded and judged. The key files are thus
// not touched for another transport.
std::string serviceKeyStatus(const AgentConfig& config) {
    try {
        const TelegramConfig& telegram = config.telegram;
        if (!telegram.enabled || telegram.transport != "service") return "not_required";
        std::error_code error;
        // The status call fills error before the last operand reads it. A path that cannot be
        // examined, for instance for lack of directory permission, therefore counts as "missing"
        // and not as "problem".
        if (telegram.service_key_file.empty() || !fs::exists(fs::status(telegram.service_key_file, error)) ||
            error) {
            return "missing";
        }
        std::string passphrase;
        const fs::path& passphraseFile = telegram.service_key_passphrase_file;
        std::error_code passphraseError;
        // The passphrase file is optional: when it is unset or absent, the key is loaded with an
        // empty passphrase, and the outcome depends on the key itself.
        if (!passphraseFile.empty() && fs::exists(passphraseFile, passphraseError)) {
            // Editors usually end a file with a newline, which would otherwise become part of the
            // passphrase.
            passphrase = trimWhitespace(readFile(passphraseFile));
        }
        const ServiceKey key = loadServiceKey(telegram.service_key_file, passphrase);
        // An empty validation result means that nothing was found wrong. What was found otherwise
        // is not passed on, so the view shows only "problem".
        return validateServiceKey(key).empty() ? "ok" : "problem";
    } catch (...) {
        // Also catches exceptions not derived from std::exception, so reading, loading and
        // validating end in the same word whatever they throw.
        return "problem";
    }
}

}  // namespace kelvo_monitoring
