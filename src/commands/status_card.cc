/*
 * Renders the status screen from two sources: figures measured on the host at the moment of the
 * call, and results that earlier checks left in the store. All readings are taken first and the
 * text is put together afterwards, so a store error leaves no half-built card. Used amounts are
 * derived from totals and free amounts, with guards for odd readings. A health line appears only
 * when its check has a stored result.
 */
#include "commands/status_card.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "checks/check_helpers.h"
#include "checks/resource_checks.h"
#include "commands/host_probes.h"
#include "commands/reply_format.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// Whole seconds of the uptime file's first number (0 for anything not above 0, NaN included).
std::int64_t uptimeSeconds(double seconds) {
    // Written as a negated comparison because every comparison with NaN is false; "seconds <= 0.0"
    // would let NaN through to the cast.
    if (!(seconds > 0.0)) return 0;
    // Converting a double beyond the integer's range is undefined behaviour, so large values and
    // infinity are capped before the cast.
    return seconds >= 9.0e15 ? static_cast<std::int64_t>(9.0e15) : static_cast<std::int64_t>(seconds);
}

// Prefers the check's "summary" label to its message. The reference is bound to a string inside
// the result, so nothing is copied and it is valid as long as the result is.
std::string healthText(const CheckResult& result) {
    const auto summary = result.labels.find("summary");
    const std::string& detail = summary != result.labels.end() ? summary->second : result.message;
    return escapeReplyHtml(levelText(static_cast<std::uint32_t>(result.level))) + " " + escapeReplyHtml(detail);
}

}  // namespace

std::string renderStatusCard(StateStore& store, const AgentConfig& config) {
    const std::string server = commandsServerName(config);
    const LoadAverages load = readLoadAverages();
    const long cores = onlineCpuCount();
    const double cpu = sampleCpuPercent();
    const MemInfo memory = readMemoryInfo();
    const DiskUsage root = readDiskUsage("/");
    const std::int32_t openIncidents = store.countOpenIncidents();
    // One query serves all four lookups. A check that is not among these rows yields an empty
    // optional, and its line is left out below.
    const std::vector<CheckResult> stored = store.listCheckResults(80, "");
    const std::optional<CheckResult> ubuntu = lookupCheckResult(stored, "ubuntu_health", "ubuntu_health");
    const std::optional<CheckResult> containers = lookupCheckResult(stored, "containers_health", "containers_health");
    const std::optional<CheckResult> diskHealth = lookupCheckResult(stored, "disk_health", "disk_health");
    const std::optional<CheckResult> logs = lookupCheckResult(stored, "logs_health", "logs_health");

    // The counters are unsigned, so subtracting a larger free value would wrap to a huge number;
    // each of the three differences falls to 0 instead. With a total of 8000000 and 6000000
    // available, 2000000 is used, shown as 25%.
    const std::uint64_t memoryUsed =
        memory.mem_total > memory.mem_available ? memory.mem_total - memory.mem_available : 0;
    const std::uint64_t swapUsed = memory.swap_free < memory.swap_total ? memory.swap_total - memory.swap_free : 0;
    const std::uint64_t diskUsed = root.free_bytes < root.total_bytes ? root.total_bytes - root.free_bytes : 0;
    // Only the open-incident count decides the headline; the levels of the health checks below do
    // not change it.
    const bool quiet = openIncidents == 0;

    std::string text = "🖥 <b>" + escapeReplyHtml(server) + "</b>\n\n";
    text += std::string(quiet ? "🟢" : "🟡") + " <b>Статус:</b> " + (quiet ? "OK" : "PROBLEM") + "\n";
    text += "⏱ <b>Uptime:</b> " + durationText(uptimeSeconds(parseUptimeSeconds(readOptionalFile("/proc/uptime").value_or("")))) + "\n";
    text += "📊 <b>Load:</b> " + twoDecimals(load.one) + " / " + twoDecimals(load.five) + " / " +
            twoDecimals(load.fifteen) + "\n";
    // A core count below 1 is taken as 1, so the division is always defined. A load of 3.00 on 4
    // cores shows 0.75.
    text += "⚙️ <b>Load/core:</b> " + twoDecimals(load.one / static_cast<double>(cores < 1 ? 1 : cores)) + " / core\n";
    text += "🔥 <b>CPU:</b> " + oneDecimal(cpu) + "%\n";
    // Memory and swap figures are in KiB and are scaled to bytes for formatSize; the disk figures
    // are bytes already.
    text += "🧠 <b>RAM:</b> " + formatSize(static_cast<double>(memoryUsed) * 1024.0) + " / " +
            formatSize(static_cast<double>(memory.mem_total) * 1024.0);
    // Without a total the percentage would divide by zero, so it is left out and only the sizes
    // are shown.
    if (memory.mem_total != 0) {
        text += " (" +
                fixedDecimals(0, static_cast<double>(memoryUsed) * 100.0 / static_cast<double>(memory.mem_total)) +
                "%)";
    }
    text += "\n";
    text += "💾 <b>Disk /:</b> ";
    // A failed reading shows n/a instead of sizes that would look like an empty disk.
    if (root.ok) {
        text += formatSize(static_cast<double>(diskUsed)) + " / " + formatSize(static_cast<double>(root.total_bytes)) +
                " (" + fixedDecimals(0, root.used_percent) + "%)";
    } else {
        text += "n/a";
    }
    text += "\n";
    text += "💿 <b>Swap:</b> " + formatSize(static_cast<double>(swapUsed) * 1024.0) + " / " +
            formatSize(static_cast<double>(memory.swap_total) * 1024.0) + "\n";
    if (ubuntu) text += "🐧 <b>Ubuntu:</b> " + healthText(*ubuntu) + "\n";
    if (diskHealth) text += "💽 <b>Disk health:</b> " + healthText(*diskHealth) + "\n";
    if (containers) text += "🐳 <b>Containers:</b> " + healthText(*containers) + "\n";
    if (logs) text += "📜 <b>Logs:</b> " + healthText(*logs) + "\n";
    text += "🚨 <b>Инциденты:</b> " + std::to_string(openIncidents) + " active\n";
    text += "🤖 <b>Agent:</b> " + escapeReplyHtml(commandsAgentId(config)) + "\n\n";
    text += "🔄 <b>Обновлено:</b> " + nowIso8601() + "\n";
    return text;
}

}  // namespace kelvo_monitoring
