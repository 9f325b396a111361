/*
 * Asks an operator a fixed sequence of terminal questions and puts the answers straight into an
 * AgentConfig. The questions go through promptWithDefault, except the bot token, which goes
 * through promptHidden; both read standard input with readAnswer. Later questions depend on
 * earlier answers: the history and Telegram details are asked only when those parts are enabled,
 * and agent.project_id serves as a default further down. The checks come last and are switched by
 * name through the table in checkFlag.
 */
#include "cli/init_wizard.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/check_names.h"

namespace kelvo_monitoring {

namespace {

// Shown in the brackets of the token question when a token is stored; Enter keeps it.
const std::string kStoredSecret = "******";

// The checks the "basic" preset turns on.
const char* const kBasicChecks[] = {"cpu",           "ram",     "swap",      "load",     "disk",
                                    "inodes",        "disk_health", "ubuntu_health", "containers_health",
                                    "disk_trend",    "disk_io", "network",   "uptime",   "open_files",
                                    "os_updates"};

// Returns a pointer into `c` itself, so a write through it changes the caller's configuration; it
// is valid only as long as `c` is. A check missing from this table cannot be switched by
// setCheckEnabled, which ignores the null result without a message.
bool* checkFlag(ChecksConfig& c, const std::string& name) {
    const std::pair<const char*, bool*> flags[] = {
        {"cpu", &c.cpu.enabled},
        {"ram", &c.ram.enabled},
        {"swap", &c.swap.enabled},
        {"load", &c.load.enabled},
        {"disk", &c.disk.enabled},
        {"inodes", &c.inodes.enabled},
        {"disk_trend", &c.disk_trend.enabled},
        {"disk_io", &c.disk_io.enabled},
        {"network", &c.network.enabled},
        {"uptime", &c.uptime.enabled},
        {"open_files", &c.open_files.enabled},
        {"temperatures", &c.temperatures.enabled},
        {"systemd", &c.systemd.enabled},
        {"ubuntu_health", &c.ubuntu_health.enabled},
        {"docker", &c.docker.enabled},
        {"containers_health", &c.containers_health.enabled},
        {"processes", &c.processes.enabled},
        {"ssl", &c.ssl.enabled},
        {"dns", &c.dns.enabled},
        {"domains", &c.domains.enabled},
        {"os_updates", &c.os_updates.enabled},
        {"logs", &c.logs.enabled},
        {"logs_health", &c.logs_health.enabled},
        {"disk_health", &c.disk_health.enabled},
        {"http", &c.http.enabled},
        {"content_change", &c.content_change.enabled},
        {"backups", &c.backups.enabled},
        {"test_incident", &c.test_incident.enabled},
    };
    for (const auto& [known, flag] : flags) {
        if (name == known) return flag;
    }
    return nullptr;
}

// An empty line and the end of input both come back as "", which is why callers treat them alike.
// A last line without a line feed is still returned.
std::string readAnswer() {
    std::string line;
    if (!std::getline(std::cin, line)) return "";
    return line;
}

// The field's current value is both the default shown and the value kept on Enter. The field's
// type picks the overload; file-system paths fit neither, so the wizard passes them to
// promptWithDefault as strings.
void ask(const std::string& question, std::string& field) { field = promptWithDefault(question, field); }
void ask(const std::string& question, bool& field) { field = promptYesNo(question, field); }

void setAllChecks(AgentConfig& config, bool enabled) {
    for (const std::string& name : checkNames()) setCheckEnabled(config, name, enabled);
}

// The terminal's echo switched off for one scope when standard input is a terminal.
class EchoOff {
public:
    // `active_` turns true only when the old settings were read and the quiet ones were set, so
    // the destructor never writes back settings that were not saved.
    EchoOff() {
        if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        // ECHONL goes too, because a terminal in line mode can echo the line feed even with ECHO
        // off.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        // TCSADRAIN lets pending output finish first and, unlike TCSAFLUSH, keeps keys already
        // typed but not yet read.
        active_ = ::tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }
    // A copy would restore the terminal a second time, possibly while another scope still needs
    // the echo off.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::string promptWithDefault(const std::string& question, const std::string& fallback) {
    std::cout << question << " [" << fallback << "]: " << std::flush;
    const std::string line = readAnswer();
    return line.empty() ? fallback : line;
}

bool promptYesNo(const std::string& question, bool fallback) {
    const std::string answer = promptWithDefault(question + " yes/no", fallback ? "yes" : "no");
    // The default takes the same route as a typed answer: with `fallback` false, Enter yields "no"
    // and so false. Words are compared exactly, with no trimming or change of case.
    return !(answer == "no" || answer == "n" || answer == "false" || answer == "0");
}

std::string promptHidden(const std::string& question, const std::string& placeholder) {
    // Declared outside the inner block so that the answer outlives the guard, whose destructor
    // turns the echo back on before the final line feed is written.
    std::string line;
    {
        // Echo goes off before the question shows, so that keys typed at once are not echoed.
        const EchoOff quiet;
        std::cout << question << " [" << placeholder << "]: " << std::flush;
        line = readAnswer();
    }
    // The Enter key was not echoed either.
    std::cout << "\n" << std::flush;
    return line;
}

void setCheckEnabled(AgentConfig& config, const std::string& name, bool enabled) {
    if (bool* flag = checkFlag(config.checks, name)) *flag = enabled;
}

void runInitWizard(AgentConfig& config) {
    if (::isatty(STDIN_FILENO) != 1) throw std::runtime_error("wizard requires interactive terminal");

    ask("server_name", config.agent.server_name);
    ask("agent_id", config.agent.id);
    ask("project_id", config.agent.project_id);

    ask("enable KVL history?", config.kvl.enabled);
    if (config.kvl.enabled) {
        ask("kvl relay_url", config.kvl.relay_url);
        ask("kvl storage_ws_url", config.kvl.storage_ws_url);
        config.kvl.wallet_file = promptWithDefault("kvl wallet_file", config.kvl.wallet_file.string());
        ask("queue KVL locally only until transport is ready?", config.kvl.queue_only);
        if (!config.kvl.queue_only) {
            // The question offers only spool and command, so a stored "queue" is shown as "spool"
            // and Enter changes it to that. Another word is stored as typed and leads to no
            // further question.
            const std::string current = config.kvl.transport == "queue" ? "spool" : config.kvl.transport;
            config.kvl.transport = promptWithDefault("kvl transport (spool|command)", current);
            if (config.kvl.transport == "spool") {
                config.kvl.export_dir = promptWithDefault("kvl export_dir", config.kvl.export_dir.string());
            } else if (config.kvl.transport == "command") {
                ask("kvl append_command", config.kvl.append_command);
            }
        }
    }

    TelegramConfig& telegram = config.telegram;
    ask("enable Telegram?", telegram.enabled);
    if (telegram.enabled) {
        // With neither a service address nor a bot token stored, "bot" is suggested whatever the
        // transport field holds; otherwise Enter keeps the stored transport.
        const bool fresh = telegram.api_base.empty() && telegram.bot_token.empty();
        telegram.transport = promptWithDefault("telegram transport (bot|service)", fresh ? "bot" : telegram.transport);
        if (telegram.transport == "bot") {
            ask("telegram bot_api_base", telegram.bot_api_base);
            const std::string token =
                promptHidden("telegram bot_token", telegram.bot_token.empty() ? "" : kStoredSecret);
            // promptHidden returns "" on Enter, not its placeholder, so the asterisks can never be
            // stored as the token.
            if (!token.empty()) telegram.bot_token = token;
            ask("telegram bot_chat_id (или используйте telegram setup-bot)", telegram.bot_chat_id);
            // Set without a question; only the service branch below asks about polling. That
            // branch takes every transport answer other than "bot".
            telegram.poll_actions = false;
        } else {
            ask("telegram api_base", telegram.api_base);
            // Falls back to the project_id answered near the start, so that question has to come
            // before this one.
            telegram.project_id = promptWithDefault(
                "telegram project_id", telegram.project_id.empty() ? config.agent.project_id : telegram.project_id);
            ask("telegram integration_id", telegram.integration_id);
            ask("telegram recipient_ref", telegram.recipient_ref);
            telegram.payment_mode = "dsr";
            telegram.service_key_file =
                promptWithDefault("telegram service_key_file", telegram.service_key_file.string());
            telegram.service_key_passphrase_file = promptWithDefault(
                "telegram service_key_passphrase_file", telegram.service_key_passphrase_file.string());
            ask("poll Telegram actions?", telegram.poll_actions);
            ask("telegram poll_interval", telegram.poll_interval);
        }
    }

    const std::string preset = promptWithDefault("checks preset: all/basic/manual", "basic");
    if (preset == "manual") {
        for (const std::string& name : checkNames()) {
            // The current state is the default, so pressing Enter throughout leaves the checks as
            // they were.
            setCheckEnabled(config, name, promptYesNo("enable check " + name + "?", isCheckEnabled(config, name)));
        }
    } else if (preset == "all") {
        setAllChecks(config, false);
        setAllChecks(config, true);
    } else {
        // Everything is cleared first, so a check outside the basic list, such as ssl, ends up off
        // even if it was on before. Any preset word other than "manual" and "all" lands here.
        setAllChecks(config, false);
        for (const char* name : kBasicChecks) setCheckEnabled(config, name, true);
    }
}

}  // namespace kelvo_monitoring
