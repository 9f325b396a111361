#pragma once
// `doctor`: the health report of one installation, one verdict line per finding on standard
// output ("[OK] ", "[WARN] " or "[FAIL] " and the text).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The places where the package and an operator install the service's unit file.
const std::vector<std::filesystem::path>& agentUnitFiles();

// Checks the configuration, the database (stores doctor.last_ok), the log file, the systemd unit
// (looked for in `unitFiles`; whether systemd runs at all, by `systemdRuntimeDirectory`), Telegram
// with the relay service key and the latest payment outcome, and the history setup. True when at
// least one FAIL line was printed. Errors outside the guarded checks are thrown (a file-system
// error while testing the unit file, the command runner).
bool runDoctor(const AgentConfig& config, const std::vector<std::filesystem::path>& unitFiles,
               const std::filesystem::path& systemdRuntimeDirectory);
// With agentUnitFiles() and kSystemdRuntimeDirectory.
bool runDoctor(const AgentConfig& config);

void printOk(const std::string& text);
void printWarn(const std::string& text);
// Prints the FAIL line and adds 1 to `failures`.
void printFail(std::int32_t& failures, const std::string& text);

}  // namespace kelvo_monitoring
