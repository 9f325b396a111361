/*
 * Reads the thermal zones below a directory and gives one result per zone with a usable
 * temperature. checkTemperatures supplies the system's directory when the check is enabled, and
 * temperatureResults walks it, skipping zones it cannot read. When there is nothing to judge, a
 * single informational result says why, so an enabled check does not return an empty list.
 */
#include <filesystem>
#include <sstream>
#include <system_error>

#include "checks/check_helpers.h"
#include "checks/host_checks.h"
#include "foundation/config.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;

constexpr const char* kThermalRoot = "/sys/class/thermal";

// A host without sensors is no fault, so this result is informational and carries a value of 0.
CheckResult sensorsSummary(const std::string& message) {
    return CheckResult("temperatures", "thermal", "system", Severity::Info, "Temperature sensors", message, 0.0, "C",
                       {});
}

// The zone's millidegrees, or nothing when its temp file gives no reading.
std::optional<double> zoneMillidegrees(const fs::path& zone) {
    const std::optional<std::string> text = readOptionalFile((zone / "temp").string());
    std::istringstream in(text.value_or(""));
    if (!text) in.setstate(std::ios::failbit);
    double value = 0.0;
    in >> value;
    // A positive number is accepted even when the text ends right after it, as in "45000" without
    // a newline. Zero or a negative number needs a character after it: "0" gives nothing, while
    // "0\n" gives 0. Text without a number leaves 0 and gives nothing.
    if ((in.fail() || in.eof()) && !(value > 0.0)) return std::nullopt;
    return value;
}

// Prefers the first line of the zone's type file. When that is missing or blank, the directory
// name, such as thermal_zone0, is used.
std::string zoneName(const fs::path& zone) {
    const std::optional<std::string> text = readOptionalFile((zone / "type").string());
    if (text) {
        const std::string firstLine = trimCopy(text->substr(0, text->find('\n')));
        if (!firstLine.empty()) return firstLine;
    }
    return zone.filename().string();
}

}  // namespace

std::vector<CheckResult> temperatureResults(const CheckContext& context, const std::string& thermalRoot) {
    std::error_code ec;
    const fs::file_status rootStatus = fs::status(thermalRoot, ec);
    // Tested apart from the walk, so a missing directory and one without usable zones get
    // different messages.
    if (ec || !fs::exists(rootStatus)) return {sensorsSummary("no thermal sensor path found")};

    const TemperaturesCheckConfig& settings = context.config->checks.temperatures;
    std::vector<CheckResult> results;
    // The error_code forms do not throw on a failed open or step; the loop ends and results
    // gathered so far are kept. Zones come in whatever order the directory yields them.
    fs::directory_iterator it(thermalRoot, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        // is_directory follows symbolic links, which is how sysfs presents these zones.
        if (!entry.is_directory(typeError) || typeError) continue;
        const std::string fileName = entry.path().filename().string();
        // Leaves out other entries of the directory, such as cooling devices.
        if (fileName.rfind("thermal_zone", 0) != 0) continue;
        const std::optional<double> millidegrees = zoneMillidegrees(entry.path());
        if (!millidegrees) continue;
        const std::string name = zoneName(entry.path());
        const double celsius = *millidegrees / 1000.0;
        Severity level = Severity::Info;
        // Compares degrees, not millidegrees: 85000 becomes 85, which reaches a limit of 85. A
        // limit of 0 or less is off.
        if (settings.critical_celsius > 0 && celsius >= settings.critical_celsius) {
            level = Severity::Critical;
        } else if (settings.warning_celsius > 0 && celsius >= settings.warning_celsius) {
            level = Severity::Warning;
        }
        results.emplace_back("temperatures", name, entry.path().string(), level, "Temperature threshold",
                             name + " temperature is " + formatPlainNumber(celsius) + "C", celsius, "C",
                             std::map<std::string, std::string>{});
    }
    if (results.empty()) return {sensorsSummary("no readable thermal sensors found")};
    return results;
}

std::vector<CheckResult> checkTemperatures(const CheckContext& context) {
    if (!context.config->checks.temperatures.enabled) return {};
    return temperatureResults(context, kThermalRoot);
}

}  // namespace kelvo_monitoring
