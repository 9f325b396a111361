/*
 * Renders views of the host and the agent as HTML replies. Each handler takes its figures at the
 * time of the call from the shared probes, the configuration or stored state, formats them with
 * the reply helpers and returns a reply without buttons. A disk path that cannot be read or a
 * service that cannot be checked gets a short note in its own place, and the rest of the reply is
 * still built.
 */
#include "commands/host_views.h"

#include <algorithm>
#include <sstream>

#include "checks/resource_checks.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/host_probes.h"
#include "commands/process_list.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"
#include "foundation/default_config.h"
#include "telegram/relay_agent.h"

namespace kelvo_monitoring {

namespace {

nlohmann::json noButtons() { return nlohmann::json::array(); }

// Meminfo figures are in kilobytes while formatSize gets bytes: 2048 kB is passed as 2097152.
std::string kilobytesText(std::uint64_t kilobytes) { return formatSize(static_cast<double>(kilobytes) * 1024.0); }

// Unsigned subtraction would wrap to a huge number when b is larger, so the result stops at 0.
std::uint64_t difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

CommandReply handleServersCommand(const AgentConfig& config, StateStore& store) {
    const CommandResult hostname = runHandlerCommand(config, {"hostname"});
    std::string text = "🖥 <b>Сервер</b>\n\n";
    text += "<b>Name:</b> " + escapeReplyHtml(commandsServerName(config)) + "\n";
    text += "<b>Hostname:</b> " + escapeReplyHtml(redactSecretText(trimText(hostname.output))) + "\n";
    text += "<b>Agent ID:</b> " + escapeReplyHtml(commandsAgentId(config)) + "\n";
    text += std::string("<b>Version:</b> ") + kRelayAgentVersion + "\n";
    text += "<b>Last check:</b> " + escapeReplyHtml(store.getState("last_run_at", "never")) + "\n";
    // One open incident is enough for PROBLEM; no check is run and no check result is read for
    // this line.
    text += std::string("<b>Status:</b> ") + (store.countOpenIncidents() > 0 ? "PROBLEM" : "OK") + "\n";
    return makeCommandReply(config, "servers", text, noButtons());
}

CommandReply handleCpuCommand(const AgentConfig& config) {
    const LoadAverages load = readLoadAverages();
    const long cores = std::max(1L, onlineCpuCount());
    const std::vector<ProcessInfo> processes = listTopProcesses(config, "cpu");
    std::ostringstream text;
    text << "📊 <b>CPU / Load</b>\n\n";
    // The sample is taken after ps has ended, so the work of ps itself is not measured. It adds
    // about 120 ms to the reply.
    text << "<b>CPU usage:</b> " << oneDecimal(sampleCpuPercent()) << "%\n";
    text << "<b>Load:</b> " << twoDecimals(load.one) << " / " << twoDecimals(load.five) << " / "
         << twoDecimals(load.fifteen) << "\n";
    // Uses the one-minute load: 6.00 on 4 cores shows 1.50. The count is held at 1 or more above
    // because it is the divisor here.
    text << "<b>Load/core:</b> " << twoDecimals(load.one / static_cast<double>(cores)) << " / core\n";
    text << "<b>Cores:</b> " << cores << "\n\n";
    text << "<b>Top CPU processes:</b>\n";
    renderProcessList(text, processes);
    return makeCommandReply(config, "cpu", text.str(), noButtons());
}

CommandReply handleMemoryCommand(const AgentConfig& config) {
    const MemInfo memory = readMemoryInfo();
    const std::vector<ProcessInfo> processes = listTopProcesses(config, "mem");
    std::ostringstream text;
    text << "🧠 <b>Memory</b>\n\n";
    text << "<b>Total:</b> " << kilobytesText(memory.mem_total) << "\n";
    // Used is whatever is not available, so cache the kernel can reclaim does not count as used.
    // With 8000000 kB total and 5000000 kB available it is 3000000 kB, and Used plus Free need not
    // give Total.
    text << "<b>Used:</b> " << kilobytesText(difference(memory.mem_total, memory.mem_available)) << "\n";
    text << "<b>Free:</b> " << kilobytesText(memory.mem_free) << "\n";
    text << "<b>Available:</b> " << kilobytesText(memory.mem_available) << "\n";
    text << "<b>Swap:</b> " << kilobytesText(difference(memory.swap_total, memory.swap_free)) << " / "
         << kilobytesText(memory.swap_total) << "\n\n";
    text << "<b>Top memory processes:</b>\n";
    renderProcessList(text, processes);
    return makeCommandReply(config, "memory", text.str(), noButtons());
}

CommandReply handleDiskCommand(const AgentConfig& config) {
    std::string text = "💾 <b>Disk</b>\n\n";
    for (const DiskPathThreshold& item : config.checks.disk.paths) {
        const std::string path = item.path.empty() ? "/" : item.path;
        text += "<b>" + escapeReplyHtml(path) + "</b>\n";
        const DiskUsage usage = readDiskUsage(path);
        if (!usage.ok) {
            text += "cannot read mount usage\n\n";
            // One unreadable path gets its note and the loop goes on, so the other paths are still
            // shown.
            continue;
        }
        text += "Total: " + formatSize(static_cast<double>(usage.total_bytes)) + "\n";
        text += "Used: " + formatSize(static_cast<double>(difference(usage.total_bytes, usage.free_bytes))) + " (" +
                oneDecimal(usage.used_percent) + "%)\n";
        // Shows the space open to unprivileged users, while Used is counted against all free
        // blocks; with blocks reserved for root the two add up to less than Total.
        text += "Free: " + formatSize(static_cast<double>(usage.available_bytes)) + "\n";
        text += "Inodes: " + oneDecimal(usage.inodes_used_percent) + "% used\n";
        // Critical is tested first, so a path gets one mark at most. With a warning at 80 and
        // critical at 90, 92% is critical and exactly 80% is already a warning. Inode use is shown
        // but not compared.
        if (usage.used_percent >= item.critical_percent) text += "🔴 critical threshold reached\n";
        else if (usage.used_percent >= item.warning_percent) text += "🟡 warning threshold reached\n";
        text += "\n";
    }
    return makeCommandReply(config, "disk", text, noButtons());
}

CommandReply handleHealthcheckCommand(const AgentConfig& config, StateStore& store) {
    // Tests only that both sources can be read; how full memory or disk is plays no part.
    const bool metrics = readMemoryInfo().mem_total > 0 && readDiskUsage("/").ok;
    const std::string database = config.storage.local_db.string();
    std::string text = "🩺 <b>Healthcheck</b>\n\n";
    text += std::string("Metrics: ") + (metrics ? "ok" : "problem") + "\n";
    text += "State file: " + escapeReplyHtml(database.empty() ? "unknown" : database) + "\n";
    text += "Last alert upsert: " + escapeReplyHtml(store.getState("telegram.card.last_edit_at", "n/a")) + "\n";
    text += "Last run: " + escapeReplyHtml(store.getState("last_run_at", "never")) + "\n";
    const std::string& base = config.telegram.api_base;
    if (base.empty() || !toolAvailable(config, "curl")) {
        text += "Telegram service: not checked\n";
    } else {
        const int seconds = std::max(config.monitoring_commands.timeout_sec, 1);
        // -f turns an HTTP status of 400 or more into a failing exit code, so an error answer
        // counts as a problem just like a service that cannot be reached.
        const CommandResult probe =
            runHandlerCommand(config, {"curl", "-fsS", "--max-time", std::to_string(seconds), base + "/api/v1/settings"});
        text += std::string("Telegram service: ") + (probe.exit_code == 0 ? "ok" : "problem") + "\n";
    }
    return makeCommandReply(config, "healthcheck", text, noButtons());
}

CommandReply handleHelpCommand(const AgentConfig& config) {
    std::string text =
        "<b>Kelvo Monitoring Agent capabilities</b>\n\n"
        "Metrics: CPU, RAM, swap, load, disk, inode, network, uptime, open files, temperatures.\n"
        "Ubuntu health: systemd failed/restarts, security updates, apt/dpkg, SSH anomalies, Fail2ban.\n"
        "Disk health: free space, inode, SMART via smartctl, light IO probe, disk temperatures where available.\n"
        "Containers: Docker status, unhealthy/restarting/missing containers, restart count, stats and short logs.\n"
        "Logs: journald errors, nginx/apache 5xx tail, journald size.\n"
        "Telegram commands: status, details, ubuntu, services, service, containers, container logs, disk, smart, "
        "logs, incidents, stats week/month, ping, check, traffic now/24h/week, why down, threats, capabilities, "
        "help.\n"
        "Diagnostic bundles: diag quick/incident/disk/docker/network/security/hardware/full; security, hardware "
        "and full require confirmation.\n"
        "Remote actions: restart/start/stop services and containers only from allowlists; enabled=";
    // Completes the "enabled=" that ends the text above, so the two must stay together; it is the
    // only part of this text taken from the configuration.
    text += config.monitoring_commands.allow_actions ? "true" : "false";
    text += "; confirmation is required.\n"
            "Suggested packages: smartmontools, lm-sensors, sysstat, docker.io, fail2ban.\n";
    return makeCommandReply(config, "capabilities", text, noButtons());
}

}  // namespace kelvo_monitoring
