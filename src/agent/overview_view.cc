/*
 * Takes one snapshot of the agent's configuration, store, systemd unit, Telegram client and
 * service key, then renders it as key=value lines or as a table with hints. printOverview lets
 * gatherFacts finish before a printer starts, so an exception thrown while gathering leaves no
 * half-written screen. Problems are counted only during gathering, and that one count decides both
 * the headline word and the exit code. The printers read the facts and the configuration without
 * changing them, and the table derives its hints from the same facts.
 */
#include "agent/overview_view.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "agent/report_format.h"
#include "agent/status_views.h"
#include "checks/check_runner.h"
#include "foundation/command_runner.h"
#include "foundation/config_validator.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// What is kept of the unit state probe's output: its answer is one word.
constexpr std::size_t kUnitStateOutputCap = 4096;
// The service word where systemd is not the init system.
constexpr const char* kNoSystemd = "no_systemd";

namespace fs = std::filesystem;

// Limit handed to the two list reads whose size() becomes a queue count, so those counts are
// bounded by it.
constexpr std::int32_t kCountLimit = 1000000;
// SGR parameters that ansiColor puts between "\x1b[" and "m"; "32;1" is green plus bold.
constexpr const char* kBold = "1";
constexpr const char* kGreen = "32;1";
constexpr const char* kYellow = "33;1";
constexpr const char* kRed = "31;1";
constexpr const char* kCyan = "36;1";

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. One existing path is enough for the unit to count as installed.
const std::vector<fs::path>& systemdUnitFiles() {
    static const std::vector<fs::path> files{"/lib/systemd/system/kelvo-monitoring-agent.service",
                                             "/etc/systemd/system/kelvo-monitoring-agent.service"};
    return files;
}

const char* enabledWord(bool on) { return on ? "enabled" : "disabled"; }
const char* trueFalse(bool value) { return value ? "true" : "false"; }

// Everything both forms print, gathered before anything is printed.
struct OverviewFacts {
    // Each entry counts as one problem.
    std::vector<std::string> config_errors;
    std::string store = "ok";
    std::string store_error;
    std::int32_t active_incidents = 0;
    std::size_t pending_notifications = 0;
    std::size_t pending_kvl = 0;
    std::int64_t kvl_dropped_for_cap = 0;  // history events retention dropped for the database cap
    // "never" stands both for a store that holds no such key and for a read that was not reached.
    std::string last_run = "never";
    std::string service;
    bool service_problem = false;
    // Stays true while Telegram is disabled, because readiness is then not asked; both forms show
    // it as ready in that case.
    bool telegram_ready = true;
    bool telegram_problem = false;
    std::string service_key;
    bool quota_on = false;
    int problems = 0;
};

// The store step as one unit: a failure to open leaves "failed" and zero counts; a later failing
// read keeps "ok" and the counts read so far. Either way the error text is kept.
void gatherStore(const AgentConfig& config, OverviewFacts& facts) {
    // Set once the constructor has returned, so the handler can tell a failed open from a failed
    // read.
    bool opened = false;
    try {
        StateStore store(config.storage.local_db);
        opened = true;
        // The reads fill the facts one by one, so their order decides what survives a failure. If
        // listPendingKvlEvents throws, the incident and notification counts stand, while
        // pending_kvl stays 0 and last_run stays "never".
        facts.active_incidents = store.countOpenIncidents();
        facts.pending_notifications = store.listPendingNotifications(kCountLimit).size();
        facts.pending_kvl = store.listPendingKvlEvents(kCountLimit, true).size();
        facts.kvl_dropped_for_cap = store.historyDroppedForCap();
        facts.last_run = store.getState("last_run_at", "never");
    } catch (const std::exception& error) {
        if (!opened) facts.store = "failed";
        facts.store_error = error.what();
        // The first exception ends the step, so the store adds at most one problem.
        ++facts.problems;
    }
}

// Adds up the problems of all sources. Two configuration errors, a store that fails to open and an
// inactive unit give 2 + 1 + 1 = 4, with Telegram disabled adding nothing.
OverviewFacts gatherFacts(const AgentConfig& config) {
    OverviewFacts facts;
    facts.config_errors = validateConfig(config);
    // An assignment, not an addition: it has to come before gatherStore, whose increment it would
    // otherwise overwrite.
    facts.problems = static_cast<int>(facts.config_errors.size());
    gatherStore(config, facts);

    facts.service = agentServiceState(config, systemdUnitFiles(), kSystemdRuntimeDirectory);
    // A host without the unit is accepted as it is; every other word but "active" is a problem,
    // "unknown" and "no_systemd" included.
    if (facts.service != "active" && facts.service != "not_installed") {
        facts.service_problem = true;
        ++facts.problems;
    }

    const TelegramConfig& telegram = config.telegram;
    if (telegram.enabled) {
        // The client is a temporary made for this one question and is gone at the end of the
        // statement.
        facts.telegram_ready = TelegramClient(config).isReady();
        if (!facts.telegram_ready) {
            facts.telegram_problem = true;
            ++facts.problems;
        }
    }

    // Read for every transport because the plain form prints it regardless, but counted only when
    // Telegram is enabled and uses the service transport. A client that is not ready and a key
    // that is not "ok" count as two problems.
    facts.service_key = serviceKeyStatus(config);
    if (telegram.enabled && telegram.transport == "service" && facts.service_key != "ok") {
        ++facts.problems;
    }
    // Both switches are needed: the quota flag alone, with the network check off, still reads as
    // disabled.
    facts.quota_on = config.checks.network.enabled && config.checks.network.traffic_quota_enabled;
    return facts;
}

std::string configPathText(const AgentConfig& config) {
    const std::string path = config.config_path.string();
    return path.empty() ? "unknown" : path;
}

// Lines come in a fixed order, but a reader must treat some as optional: config_error appears once
// per error, store_error only with a text, and kvl_events_dropped_for_cap only above zero. Several
// lines, such as network_quota and telegram, carry further key=value pairs after a space.
void printPlain(const AgentConfig& config, const OverviewFacts& facts) {
    const NetworkCheckConfig& network = config.checks.network;
    std::cout << "overall=" << (facts.problems == 0 ? "ok" : "problem") << "\n"
              << "config=" << configPathText(config) << "\n"
              << "agent_id=" << config.agent.id << "\n"
              << "server_name=" << config.agent.server_name << "\n"
              << "project_id=" << config.agent.project_id << "\n"
              << "service=" << facts.service << "\n"
              << "config_validation=" << (facts.config_errors.empty() ? "ok" : "failed") << "\n";
    for (const std::string& error : facts.config_errors) std::cout << "config_error=\"" << error << "\"\n";
    std::cout << "store=" << facts.store << "\n";
    if (!facts.store_error.empty()) std::cout << "store_error=\"" << facts.store_error << "\"\n";
    std::cout << "last_run_at=" << facts.last_run << "\n"
              << "active_incidents=" << facts.active_incidents << "\n"
              << "pending_telegram_notifications=" << facts.pending_notifications << "\n"
              << "pending_kvl_events=" << facts.pending_kvl << "\n";
    if (facts.kvl_dropped_for_cap > 0) {
        std::cout << "kvl_events_dropped_for_cap=" << facts.kvl_dropped_for_cap << "\n";
    }
    std::cout << "checks_enabled=" << enabledChecksText(config) << "\n"
              << "network_quota=" << enabledWord(facts.quota_on)
              << " window=" << network.traffic_quota_window
              << " warning_gb=" << fixedText(0, network.warning_total_gb)
              << " critical_gb=" << fixedText(0, network.critical_total_gb) << "\n"
              << "telegram=" << enabledWord(config.telegram.enabled)
              << " transport=" << config.telegram.transport
              << " ready=" << trueFalse(facts.telegram_ready) << "\n"
              << "telegram_service_key=" << facts.service_key << "\n"
              << "daily_report=" << enabledWord(config.reports.daily.enabled)
              << " time=" << config.reports.daily.time << "\n"
              << "updates=" << enabledWord(config.updates.enabled)
              << " auto_install=" << trueFalse(config.updates.auto_install)
              << " channel=" << config.updates.channel << " base_url=" << config.updates.base_url << "\n"
              << "kvl=" << enabledWord(config.kvl.enabled)
              << " queue_only=" << trueFalse(config.kvl.queue_only)
              << " transport=" << config.kvl.transport << "\n";
}

// Hints are not limited to counted problems: the quota, updates and Telegram setup hints also
// appear under an OK headline. "not_installed" matches neither service branch, so it yields no
// service hint.
std::vector<std::string> overviewHints(const AgentConfig& config, const OverviewFacts& facts) {
    const TelegramConfig& telegram = config.telegram;
    std::vector<std::string> hints;
    // Tested first because service_problem is true for this word too; in the other order a
    // container would be told to use systemctl. The comparison is by text, since one side is a
    // std::string.
    if (facts.service == kNoSystemd) {
        // The unit is enabled, but without systemd nothing starts it.
        hints.push_back(
            "запустить сервис без systemd (PID 1 здесь не systemd, например в контейнере): "
            "sudo kelvo-monitoring-agent run");
    } else if (facts.service_problem) {
        hints.push_back("запустить сервис: sudo systemctl enable --now kelvo-monitoring-agent");
    }
    if (!telegram.enabled) {
        hints.push_back("настроить Telegram: sudo kelvo-monitoring-agent telegram setup-bot");
    } else if (!facts.telegram_ready) {
        hints.push_back("проверить Telegram: sudo kelvo-monitoring-agent telegram test");
    }
    // The same condition that counts the key problem in gatherFacts; keep the two in step so that
    // the counted problem and its hint appear together.
    if (telegram.enabled && telegram.transport == "service" && facts.service_key != "ok") {
        hints.push_back(
            "импортировать DSR: sudo kelvo-monitoring-agent service-key import "
            "/path/to/service-key.json --passphrase <пароль>");
    }
    if (!facts.quota_on) {
        hints.push_back("включить лимит трафика: checks.network.enabled=true и traffic_quota_enabled=true");
    }
    if (!config.updates.enabled) hints.push_back("включить автообновления: updates.enabled=true");
    return hints;
}

void printTable(const AgentConfig& config, const OverviewFacts& facts, bool colour) {
    const TelegramConfig& telegram = config.telegram;
    const NetworkCheckConfig& network = config.checks.network;
    std::cout << ansiColor("Kelvo Monitoring Agent", kBold, colour) << "\n";
    printFieldLine("Статус", facts.problems == 0 ? ansiColor("OK", kGreen, colour)
                                                  : ansiColor("PROBLEM", kRed, colour));
    printFieldLine("Конфиг", configPathText(config));
    printFieldLine("Агент", config.agent.id + " / " + config.agent.server_name);
    printFieldLine("Проект", config.agent.project_id);

    // The section is left out entirely when validation found nothing.
    if (!facts.config_errors.empty()) {
        printSectionTitle("Конфигурация", colour);
        printFieldLine("Проверка", statusBadge("failed", true, colour));
        for (const std::string& error : facts.config_errors) printFieldLine("Ошибка", error);
    }

    printSectionTitle("Сервис", colour);
    printFieldLine("systemd", statusBadge(facts.service, facts.service_problem, colour));
    printFieldLine("Последний цикл", facts.last_run);
    // Red only for a failed open. After a later read failure the badge stays green, and the error
    // line and the PROBLEM headline report it.
    printFieldLine("Хранилище", statusBadge(facts.store, facts.store == "failed", colour));
    if (!facts.store_error.empty()) printFieldLine("Ошибка SQLite", facts.store_error);
    printFieldLine("Активные инциденты", std::to_string(facts.active_incidents));

    printSectionTitle("Проверки", colour);
    printFieldLine("Включены", enabledChecksText(config));
    printFieldLine("Трафик 30d", statusBadge(enabledWord(facts.quota_on), false, colour) + " / warning " +
                                     fixedText(0, network.warning_total_gb) + "GB / critical " +
                                     fixedText(0, network.critical_total_gb) + "GB");

    printSectionTitle("Telegram", colour);
    // telegram_problem can be true only while Telegram is enabled, so a disabled integration shows
    // yellow rather than red.
    printFieldLine("Интеграция", statusBadge(enabledWord(telegram.enabled), facts.telegram_problem, colour));
    printFieldLine("Транспорт", telegram.transport);
    printFieldLine("Готовность",
                   statusBadge(facts.telegram_ready ? "ready" : "not_ready", facts.telegram_problem, colour));
    if (telegram.transport == "service") {
        printFieldLine("Service-key", statusBadge(facts.service_key, facts.service_key != "ok", colour));
    }
    printFieldLine("Ежедневный отчёт", statusBadge(enabledWord(config.reports.daily.enabled), false, colour) +
                                           " / " + config.reports.daily.time);

    printSectionTitle("Очереди", colour);
    printFieldLine("Telegram", std::to_string(facts.pending_notifications));
    const std::string kvlCount = std::to_string(facts.pending_kvl);
    // A waiting queue is highlighted in yellow without counting as a problem. In queue-only mode
    // that word replaces the transport name.
    printFieldLine("KVL", (facts.pending_kvl == 0 ? kvlCount : ansiColor(kvlCount, kYellow, colour)) + " / " +
                              (config.kvl.queue_only ? "queue-only" : config.kvl.transport));
    if (facts.kvl_dropped_for_cap > 0) {
        printFieldLine("KVL удалено по лимиту БД",
                       ansiColor(std::to_string(facts.kvl_dropped_for_cap), kYellow, colour));
    }

    printSectionTitle("Обновления", colour);
    printFieldLine("Автообновление", statusBadge(enabledWord(config.updates.enabled), false, colour));
    printFieldLine("Автоустановка", trueFalse(config.updates.auto_install));
    printFieldLine("Канал", config.updates.channel);
    printFieldLine("Источник", config.updates.base_url);

    const std::vector<std::string> hints = overviewHints(config, facts);
    if (!hints.empty()) {
        printSectionTitle("Что сделать", colour);
        for (const std::string& hint : hints) std::cout << "  - " << hint << "\n";
    }
}

}  // namespace

// The error_code overload keeps a failed status read from throwing: it yields a status that is not
// a directory, hence false. symlink_status looks at the link itself, not its target.
bool systemdBooted(const fs::path& runtimeDirectory) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(runtimeDirectory, error));
}

// The file and directory tests come first, so the command is started only where systemctl can give
// a meaningful answer.
std::string agentServiceState(const AgentConfig& config, const std::vector<fs::path>& unitFiles,
                              const fs::path& runtimeDirectory) {
    bool installed = false;
    for (const fs::path& unit : unitFiles) {
        // This overload throws on a file-system error other than a missing path, and the exception
        // leaves through printOverview.
        if (fs::exists(unit)) installed = true;
    }
    if (!installed) return "not_installed";
    if (!systemdBooted(runtimeDirectory)) return kNoSystemd;
    // A stuck systemd cannot hang the overview: the probe ends at the handlers' time limit, and
    // what it printed until then tells nothing.
    const CommandResult probe = runCommandWithTimeout(
        {"/bin/sh", "-c", "systemctl is-active kelvo-monitoring-agent 2>/dev/null"},
        config.monitoring_commands.timeout_sec, kDefaultKillGraceSeconds, kUnitStateOutputCap);
    // The exit status is not examined: `is-active` exits non-zero for words such as "inactive",
    // and the word is what matters here. Trimming turns "active\n" into "active", which
    // gatherFacts compares exactly.
    const std::string state = probe.timed_out ? "" : trimValue(probe.output);
    return state.empty() ? "unknown" : state;
}

int printOverview(const AgentConfig& config, bool plain, bool colourAllowed) {
    const OverviewFacts facts = gatherFacts(config);
    if (plain) {
        printPlain(config, facts);
    } else {
        // getenv is compared with nullptr, so NO_COLOR set to an empty value also turns colour
        // off. The plain form never reaches this line and carries no colour codes.
        const bool colour = colourAllowed && isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
        printTable(config, facts, colour);
    }
    std::cout.flush();
    // The exit code does not carry the count: one problem and four both return 2.
    return facts.problems > 0 ? 2 : 0;
}

// The closing "\x1b[0m" resets all attributes, so coloured text nested inside other coloured text
// would end the outer colour early. Callers therefore colour pieces separately and join them.
std::string ansiColor(const std::string& text, const std::string& code, bool enabled) {
    if (!enabled) return text;
    return "\x1b[" + code + "m" + text + "\x1b[0m";
}

// The problem flag is checked before the text, so "disabled" with a problem is red. Any word not
// listed here turns green, so a caller with a bad state must pass the flag.
std::string statusBadge(const std::string& text, bool problem, bool enabled) {
    if (problem) return ansiColor(text, kRed, enabled);
    if (text == "disabled" || text == "not_installed") return ansiColor(text, kYellow, enabled);
    return ansiColor(text, kGreen, enabled);
}

void printSectionTitle(const std::string& title, bool enabled) {
    std::cout << "\n" << ansiColor(title, kCyan, enabled) << "\n";
}

void printFieldLine(const std::string& label, const std::string& value) {
    std::cout << "  " << label << ": " << value << "\n";
}

// Disabled entries are skipped before the comma is added, so they leave no gap: a enabled, b
// disabled and c enabled give "a,c".
std::string enabledChecksText(const AgentConfig& config) {
    std::string text;
    for (const CheckEntry& entry : checkEntries(config.checks)) {
        if (!entry.enabled) continue;
        if (!text.empty()) text += ",";
        text += entry.name;
    }
    return text.empty() ? "none" : text;
}

}  // namespace kelvo_monitoring
