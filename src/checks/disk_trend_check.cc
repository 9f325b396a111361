/*
 * Estimates when a path will be full from how its used space has grown since a stored baseline. A
 * path first gets a baseline, then reports that it is warming up until the baseline is old enough,
 * and after that is either stable or has a forecast. Growth leaves the baseline in place, so the
 * averaging span gets longer with each run; usage that is level or falling moves it to the
 * present. The entry point measures the paths and leaves all baseline handling to diskTrendResult.
 */
#include "checks/disk_trend_check.h"

#include <exception>
#include <filesystem>
#include <map>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

CheckResult trendResult(const std::string& path, Severity level, const std::string& title,
                        const std::string& message, double value, const std::string& unit) {
    return CheckResult("disk_trend", "disk_trend", path, level, title, message, value, unit,
                       std::map<std::string, std::string>{});
}

}  // namespace

std::vector<std::string> diskTrendPaths(const ChecksConfig& checks) {
    if (!checks.disk_trend.paths.empty()) return checks.disk_trend.paths;
    std::vector<std::string> paths;
    for (const DiskPathThreshold& item : checks.disk.paths) paths.push_back(item.path);
    return paths;
}

CheckResult diskTrendResult(StateStore& store, const DiskTrendCheckConfig& settings, const std::string& path,
                            std::uint64_t capacity, std::uint64_t available, std::int64_t nowMicros,
                            std::int64_t minHistorySeconds) {
    // Space reserved for root counts as used, which fits a forecast for ordinary users.
    const std::uint64_t used = capacity - available;
    const std::uint64_t now = nowMicros < 0 ? 0 : static_cast<std::uint64_t>(nowMicros);
    const std::string prefix = "disk_trend." + sanitizeIdentifier(path);
    const std::string firstAtText = store.getState(prefix + ".first_at", "");
    const std::string firstUsedText = store.getState(prefix + ".first_used", "");
    // Time and used space are only meaningful as a pair, so if either is missing both are written
    // anew.
    if (firstAtText.empty() || firstUsedText.empty()) {
        store.setState(prefix + ".first_at", std::to_string(now));
        store.setState(prefix + ".first_used", std::to_string(used));
        return trendResult(path, Severity::Info, "Disk trend baseline", "baseline stored for disk trend", 0.0, "days");
    }
    const std::uint64_t firstAt = parseStoredU64(firstAtText);
    const std::uint64_t firstUsed = parseStoredU64(firstUsedText);
    // The comparison comes before the subtraction because the unsigned difference would wrap for a
    // baseline later than now.
    const double elapsed = firstAt < now ? static_cast<double>(now - firstAt) / 1000000.0 : 0.0;
    // A baseline from the future (the clock moved back) has no age yet: keep warming up rather
    // than divide by a zero elapsed time.
    if (elapsed < static_cast<double>(minHistorySeconds) || elapsed <= 0.0) {
        return trendResult(path, Severity::Info, "Disk trend warming up",
                           "collecting disk trend history for " + formatPlainNumber(elapsed) + "s", elapsed, "s");
    }
    // After space was freed, the old baseline would hide new growth until usage passed the former
    // level. Moving it to now also means that the path warms up again before its next forecast.
    if (used <= firstUsed) {
        store.setState(prefix + ".first_at", std::to_string(now));
        store.setState(prefix + ".first_used", std::to_string(used));
        return trendResult(path, Severity::Info, "Disk trend stable", "disk usage is not growing", 0.0, "days");
    }
    // Used space is above the baseline and the elapsed time is above zero at this point, so the
    // subtraction cannot wrap and the rate is in bytes per second.
    const double rate = static_cast<double>(used - firstUsed) / elapsed;
    double days = 365000.0;
    // Growth of 10 GiB in 5 days is 2 GiB a day, so 60 GiB available last 30 days. 86400 turns
    // seconds into days.
    if (rate > 0) days = static_cast<double>(available) / rate / 86400.0;
    Severity level = Severity::Info;
    // Fewer days are worse, so the limits are upper bounds and the critical one is tested first.
    // With nothing available the forecast is 0 days.
    if (days <= settings.critical_days_left) {
        level = Severity::Critical;
    } else if (days <= settings.warning_days_left) {
        level = Severity::Warning;
    }
    return trendResult(path, level, "Disk fill forecast",
                       "disk " + path + " may fill in " + formatPlainNumber(days) + " days at current growth rate",
                       days, "days");
}

std::vector<CheckResult> checkDiskTrend(const CheckContext& context) {
    const ChecksConfig& checks = context.config->checks;
    if (!checks.disk_trend.enabled) return {};
    if (context.store == nullptr) {
        return {trendResult("state", Severity::Warning, "Disk trend baseline unavailable", "local store is not attached",
                            0.0, "")};
    }
    const std::vector<std::string> paths = diskTrendPaths(checks);
    if (paths.empty()) return {};
    // One time is taken for all paths, so their baselines and ages in a run share the same moment.
    const std::int64_t now = nowMicros();
    const std::int64_t minHistory = parseDurationSeconds(checks.disk_trend.min_history, 21600);
    std::vector<CheckResult> results;
    for (const std::string& path : paths) {
        // A path that is gone or has an unreadable baseline gets its own Warning, and the
        // remaining paths are still checked.
        try {
            const std::filesystem::space_info space = std::filesystem::space(path);
            results.push_back(
                diskTrendResult(*context.store, checks.disk_trend, path, space.capacity, space.available, now, minHistory));
        } catch (const std::exception& error) {
            results.push_back(trendResult(path, Severity::Warning, "Disk trend check failed", error.what(), 0.0, ""));
        }
    }
    return results;
}

}  // namespace kelvo_monitoring
