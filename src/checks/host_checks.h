#pragma once
// Uptime, open files, temperatures and the synthetic test incident: small checks that judge their
// value on the spot. Each reads its kernel files in one place; the judging functions take the
// text (nothing when the file could not be read) or the directory, so tests feed fixtures.
#include <optional>
#include <string>
#include <vector>

#include "checks/check_context.h"

namespace kelvo_monitoring {

std::vector<CheckResult> checkUptime(const CheckContext& context);
std::vector<CheckResult> checkOpenFiles(const CheckContext& context);
std::vector<CheckResult> checkTemperatures(const CheckContext& context);
std::vector<CheckResult> checkTestIncident(const CheckContext& context);

// The uptime result for the text of "/proc/uptime".
CheckResult uptimeResult(const CheckContext& context, const std::optional<std::string>& procUptime);
// The open files result for the text of "/proc/sys/fs/file-nr".
CheckResult openFilesResult(const CheckContext& context, const std::optional<std::string>& fileNr);
// One result per readable "thermal_zone*" directory under `thermalRoot` (in listing order), or
// the single "Temperature sensors" result.
std::vector<CheckResult> temperatureResults(const CheckContext& context, const std::string& thermalRoot);

}  // namespace kelvo_monitoring
