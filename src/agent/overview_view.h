#pragma once
// `overview`: one screen that tells an operator whether the agent and its host are healthy and
// what to do next, as key=value lines or as a coloured Russian table with hints; and the small
// printing operations of that table.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// Gathers the configuration check, the store, the systemd service, Telegram, the service key,
// queues, checks, traffic quota and update settings, counts the problems and prints them (key=value
// lines with `plain`, else the table, coloured only when `colourAllowed`, standard output is a
// terminal and NO_COLOR is not set at all). Returns 2 when a problem was counted, else 0. Store
// failures become a problem; other errors (the service probe, a file-system test) are thrown.
int printOverview(const AgentConfig& config, bool plain, bool colourAllowed);

// The directory that exists only while systemd is the init system (PID 1).
inline constexpr const char* kSystemdRuntimeDirectory = "/run/systemd/system";

// True when `runtimeDirectory` is a directory itself (a link does not count): the test of
// sd_booted(), which passes kSystemdRuntimeDirectory.
bool systemdBooted(const std::filesystem::path& runtimeDirectory);

// The service word: "not_installed" when none of the unit files exists; "no_systemd" when
// systemd is not the init system (systemdBooted of `runtimeDirectory`: nothing is asked); else the
// trimmed output of `systemctl is-active kelvo-monitoring-agent` run under
// monitoring_commands.timeout_sec seconds (at least 1), or "unknown" when that is empty or the time
// limit ended it. printOverview passes the two systemd unit paths and kSystemdRuntimeDirectory.
std::string agentServiceState(const AgentConfig& config, const std::vector<std::filesystem::path>& unitFiles,
                              const std::filesystem::path& runtimeDirectory);

// "\x1b[<code>m<text>\x1b[0m" when enabled, else the text unchanged.
std::string ansiColor(const std::string& text, const std::string& code, bool enabled);
// Red for a problem; else yellow for "disabled" and "not_installed"; else green.
std::string statusBadge(const std::string& text, bool problem, bool enabled);
// "\n", the title in bold cyan, "\n" on standard output.
void printSectionTitle(const std::string& title, bool enabled);
// "  <label>: <value>\n" on standard output.
void printFieldLine(const std::string& label, const std::string& value);
// The enabled checks' names joined by "," in the runner's order; "none" when none is enabled.
std::string enabledChecksText(const AgentConfig& config);

}  // namespace kelvo_monitoring
