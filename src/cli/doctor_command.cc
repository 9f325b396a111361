/*
 * Prints a health report of the agent on this host, line by line, and tells the caller whether
 * something failed. runDoctor calls the checks in a fixed order and hands them the same failure
 * counter; printFail raises it, while printOk and printWarn leave it alone. A reported failure
 * does not stop the checks after it, so one run can show several problems. The report is not
 * read-only: it writes a marker into the state store and may create the log file.
 */
#include "cli/doctor_command.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/overview_view.h"
#include "cli/cli_helpers.h"
#include "cli/kvl_wallet_key.h"
#include "foundation/command_runner.h"
#include "foundation/config_validator.h"
#include "foundation/files.h"
#include "foundation/mirrored_settings.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "telegram/service_key.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

const char* const kUnitName = "kelvo-monitoring-agent";
// What is kept of the unit state question's output: only its status counts.
constexpr std::size_t kUnitStateOutputCap = 4096;
const char* const kBridgeProgram = "kelvo-kvl-append-event";

bool isBotTransport(const std::string& transport) { return transport == "bot" || transport == "direct"; }

// Says whether the fields the chosen transport needs are filled; their values are not tested. A
// transport word that is none of "bot", "direct" and "service" counts as incomplete.
bool telegramComplete(const TelegramConfig& t) {
    if (isBotTransport(t.transport)) {
        return !t.bot_api_base.empty() && !t.bot_token.empty() && !t.bot_chat_id.empty();
    }
    if (t.transport == "service") {
        return !t.api_base.empty() && !t.project_id.empty() && !t.integration_id.empty() &&
               !t.recipient_ref.empty();
    }
    return false;
}

void checkConfiguration(const AgentConfig& config, std::int32_t& failures) {
    const std::vector<std::string> problems = validateConfig(config);
    for (const std::string& problem : problems) printFail(failures, problem);
    if (problems.empty()) printOk("config validation");
    for (const std::string& warning : mirroredSettingWarnings(config.config_path)) printWarn(warning);
}

void checkStore(const AgentConfig& config, std::int32_t& failures) {
    try {
        StateStore store(config.storage.local_db);
        // The write proves that the database can be changed, not just opened; a throw here or in
        // the constructor becomes one failure below.
        store.setState("doctor.last_ok", nowIso8601());
        printOk("SQLite local store: " + config.storage.local_db.string());
        // Recorded by the service's retention pass while pending history keeps the files above the cap.
        const std::string heldSince = store.getState(kHistoryHoldsCapSinceKey, "");
        if (!heldSince.empty()) {
            printWarn("undelivered history holds the database above its cap of " +
                      std::to_string(config.storage.max_local_bytes) + " bytes since " + heldSince + ": " +
                      std::to_string(countPendingKvlEvents(store)) + " history events pending, " +
                      std::to_string(store.databaseSizeBytes()) + " bytes");
        }
        // Recorded by the service's retention pass while what it may not drop keeps the files above the cap.
        const std::string floor = store.capFloorNotice();
        if (!floor.empty()) printWarn(floor);
    } catch (const std::exception& error) {
        printFail(failures, std::string("SQLite local store unavailable: ") + error.what());
    }
}

// Proves that the log can be written by opening it, without adding a line. A throw from either
// helper and a negative descriptor are reported alike, since both leave opened false.
void checkLogFile(const AgentConfig& config, std::int32_t& failures) {
    const fs::path path = logFilePath(config);
    bool opened = false;
    try {
        ensureParentDirectory(path);
        // Opened as the logger opens it: a new file the owner's only, a dangling link refused.
        const int fd = openForAppend(path, 0600);
        opened = fd >= 0;
        if (opened) ::close(fd);
    } catch (const std::exception&) {
        opened = false;
    }
    if (opened) {
        printOk("log path writable: " + path.string());
    } else {
        printFail(failures, "log path is not writable: " + path.string());
    }
}

// Judges the service in three steps: unit file present, systemd running, service active. Each step
// makes sense only after the one before, hence the early returns. The unit paths and the runtime
// directory are parameters, so a caller can point the check at other places.
void checkUnit(const AgentConfig& config, const std::vector<fs::path>& unitFiles,
               const fs::path& systemdRuntimeDirectory, std::int32_t& failures) {
    bool installed = false;
    for (const fs::path& unit : unitFiles) {
        if (fs::exists(unit)) installed = true;
    }
    if (!installed) {
        printWarn("systemd unit is not installed in /lib/systemd/system");
        return;
    }
    printOk("systemd unit installed");
    if (!systemdBooted(systemdRuntimeDirectory)) {
        // A container: the unit is there, but no systemd starts it, and systemctl cannot answer.
        printFail(failures,
                  "systemd service is not active: systemd is not running here (PID 1 is not systemd, as in a "
                  "container), so the service has to be started another way: kelvo-monitoring-agent run");
        return;
    }
    // A stuck systemd cannot hang the report: the question ends at the handlers' time limit.
    const CommandResult active = runCommandWithTimeout({"systemctl", "is-active", "--quiet", kUnitName},
                                                       config.monitoring_commands.timeout_sec,
                                                       kDefaultKillGraceSeconds, kUnitStateOutputCap);
    // A call that timed out counts as not active, whatever exit code it carries.
    if (active.exit_code == 0 && !active.timed_out) {
        printOk("systemd service active");
    } else {
        printFail(failures, "systemd service is not active");
    }
}

// Checks the key file from finding it to validating its content. The problems from
// validateServiceKey count as one failure each; a throw while the pass phrase is read or the key
// is loaded gives a single failure.
void checkServiceKey(const AgentConfig& config, std::int32_t& failures) {
    const fs::path& file = config.telegram.service_key_file;
    std::error_code error;
    // With the error_code form, a path whose state cannot be read does not throw but counts as
    // missing.
    if (file.empty() || !fs::exists(file, error)) {
        printFail(failures, "Telegram service-key is missing: " + file.string());
        return;
    }
    // Declared outside the try block so that the handler can wipe it too when loading throws.
    std::string passphrase;
    try {
        passphrase = passphraseOption({}, config, 0);
        const ServiceKey key = loadServiceKey(file, passphrase);
        // Wiped as soon as the key is loaded, before the validation and the printing, which do not
        // need it.
        wipeText(passphrase);
        const std::vector<std::string> problems = validateServiceKey(key);
        for (const std::string& problem : problems) printFail(failures, "Telegram service-key invalid: " + problem);
        if (problems.empty()) {
            printOk("Telegram service-key ready: wallet=" + key.wallet_id + ", dsr=" + key.dsr_id);
            if (!key.service.empty() && key.service != "kelvo-monitoring-agent") {
                printOk("Telegram service-key service metadata accepted: " + key.service);
            }
        }
        if (key.plaintext_secret) printWarn("plaintext delegate secret");
    } catch (const std::exception& error) {
        wipeText(passphrase);
        printFail(failures, std::string("Telegram service-key invalid: ") + error.what());
    }
}

bool mentionsPaymentFailure(const JournalEntry& entry) {
    // The line feed keeps a mark from matching across the seam: a message ending in "payment" and
    // details starting with "failed" do not give "payment failed".
    const std::string text = entry.message + "\n" + entry.details;
    for (const char* mark : {"WALLET_SIGNATURE_INVALID", "signature is invalid", "payment failed", "wallet transfer"}) {
        if (text.find(mark) != std::string::npos) return true;
    }
    return false;
}

// Asks for a single journal entry and fails only when its status is "failed" and its text names a
// payment cause. A store that cannot be opened is just a warning here, because checkStore opens
// the same database and counts that failure.
void checkLatestPayment(const AgentConfig& config, std::int32_t& failures) {
    try {
        StateStore store(config.storage.local_db);
        const std::vector<JournalEntry> latest = store.listJournal(1, "telegram");
        if (!latest.empty() && latest.front().status == "failed" && mentionsPaymentFailure(latest.front())) {
            printFail(failures, "Recent Telegram payment failure: " + latest.front().message);
        }
    } catch (const std::exception& error) {
        printWarn(std::string("cannot inspect recent Telegram journal: ") + error.what());
    }
}

void checkTelegram(const AgentConfig& config, std::int32_t& failures) {
    const TelegramConfig& telegram = config.telegram;
    if (!telegram.enabled) {
        printWarn("Telegram disabled");
        return;
    }
    printOk("libcurl available for Telegram transport");
    if (telegramComplete(telegram)) {
        printOk("Telegram config complete");
    } else {
        printFail(failures, "Telegram config is incomplete");
    }
    // The key file and the payment entry are checked only for the "service" transport; the bot
    // transports are done here.
    if (telegram.transport != "service") return;
    checkServiceKey(config, failures);
    checkLatestPayment(config, failures);
}

void checkWalletKey(const AgentConfig& config, std::int32_t& failures) {
    const KvlWalletKeyStatus key = kvlWalletProblems(config);
    if (!key.exists) {
        if (key.required) {
            printFail(failures, "KVL wallet key is not ready: " + key.problem);
        } else {
            printWarn("KVL wallet key is not created yet, not required while queue_only=true");
        }
        return;
    }
    const bool readable = key.regular_file && key.non_empty && key.readable_now && key.service_readable;
    if (!key.required) return;
    // The key has to be usable and also pass the strict mode test: a readable key with a loose
    // mode still fails.
    if (!readable || !key.mode_strict) {
        printFail(failures, "KVL wallet key is not ready: " + key.problem);
        return;
    }
    printOk("KVL wallet key ready: " + key.path.string());
}

// Checks the program of the append command, then the settings its bridge needs. A program that is
// not found does not end the check, so missing settings are reported in the same run.
void checkAppendCommand(const AgentConfig& config, std::int32_t& failures) {
    std::istringstream words(config.kvl.append_command);
    std::string program;
    // Takes the first word as the program, without regard to shell quoting; an empty or blank
    // command yields none and fails.
    if (!(words >> program)) {
        printFail(failures, "KVL append_command is empty");
        return;
    }
    // "command -v" is built into the shell, so it is run through /bin/sh. shellQuote keeps the
    // name one word, and "--" stops a name with a leading dash from being read as an option.
    const CommandResult found =
        runCommand({"/bin/sh", "-c", "command -v -- " + shellQuote(program) + " >/dev/null 2>&1"});
    if (found.exit_code == 0) {
        printOk("KVL command bridge found: " + program);
    } else {
        printFail(failures, "KVL command bridge is not in PATH: " + program);
    }
    // A substring test, so the bridge is also recognised when it is given with its directory. For
    // other programs the two settings below are not asked for.
    if (program.find(kBridgeProgram) == std::string::npos) return;
    if (!config.kvl.bridge_command.empty()) {
        printOk("KVL backend bridge configured");
    } else {
        printFail(failures, "kvl.bridge_command is required for kelvo-kvl-append-event");
    }
    if (config.kvl.history_block_id.empty()) {
        printFail(failures, "kvl.history_block_id is required for production KVL append");
    }
}

// With history enabled, the wallet key is checked whatever the transport, but the append command
// and the spool directory only for their own transport.
void checkHistory(const AgentConfig& config, std::int32_t& failures) {
    if (!config.kvl.enabled) {
        printWarn("KVL history disabled");
        return;
    }
    printOk("KVL history enabled, transport=" + config.kvl.transport);
    checkWalletKey(config, failures);
    if (config.kvl.transport == "command") {
        checkAppendCommand(config, failures);
    } else if (config.kvl.transport == "spool") {
        try {
            ensureDirectory(config.kvl.export_dir);
            printOk("KVL spool directory writable: " + config.kvl.export_dir.string());
        } catch (const std::exception& error) {
            printFail(failures, std::string("KVL spool directory unavailable: ") + error.what());
        }
    }
}

}  // namespace

const std::vector<fs::path>& agentUnitFiles() {
    static const std::vector<fs::path> files{"/lib/systemd/system/kelvo-monitoring-agent.service",
                                             "/etc/systemd/system/kelvo-monitoring-agent.service"};
    return files;
}

void printOk(const std::string& text) { std::cout << "[OK] " << text << "\n"; }
void printWarn(const std::string& text) { std::cout << "[WARN] " << text << "\n"; }
// Printing and counting are joined here, so a check that reports through this function cannot
// leave the result unchanged.
void printFail(std::int32_t& failures, const std::string& text) {
    std::cout << "[FAIL] " << text << "\n";
    ++failures;
}

bool runDoctor(const AgentConfig& config, const std::vector<fs::path>& unitFiles,
               const fs::path& systemdRuntimeDirectory) {
    std::int32_t failures = 0;
    checkConfiguration(config, failures);
    checkStore(config, failures);
    checkLogFile(config, failures);
    checkUnit(config, unitFiles, systemdRuntimeDirectory, failures);
    checkTelegram(config, failures);
    checkHistory(config, failures);
    std::cout.flush();
    return failures > 0;
}

bool runDoctor(const AgentConfig& config) {
    return runDoctor(config, agentUnitFiles(), kSystemdRuntimeDirectory);
}

}  // namespace kelvo_monitoring
