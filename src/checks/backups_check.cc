/*
 * Turns each configured backup item into one result, keeping nothing between runs. An item of type
 * "command" is judged by its exit status; an item of another type is taken as a path and judged by
 * existence, age and size. A file-system error on a path item becomes a warning for that item
 * alone, so the items after it are still checked.
 */
#include "checks/backups_check.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>

#include "checks/check_command.h"
#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "foundation/config.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

namespace fs = std::filesystem;
using Labels = std::map<std::string, std::string>;

// Command texts and their output often carry passwords; they leave the check only redacted.
constexpr std::size_t kShownCommandChars = 200;

// The 0 names no time limit, so the shared one applies. A command that runs out of time comes back
// with a non-zero exit code and is therefore critical.
CheckResult commandItemResult(const BackupCheckItem& item) {
    // The operator's command runs as the operator's own login shell would, with root's start-up files.
    const CommandResult run =
        runCheckCommand({"/bin/sh", "-lc", item.command}, 0, kCheckCommandOutputCapBytes, ShellStartup::Operators);
    const std::string target = redactCheckText(item.command, kShownCommandChars);
    if (run.exit_code == 0) {
        return CheckResult("backups", item.name, target, Severity::Info, "Backup command failed",
                           "backup command OK", 0.0, "", Labels{});
    }
    return CheckResult("backups", item.name, target, Severity::Critical, "Backup command failed",
                       redactCheckText(run.error, kShownCommandChars),
                       static_cast<double>(run.exit_code), "", Labels{});
}

CheckResult fileItemResult(const BackupCheckItem& item) {
    const fs::path path = item.path;
    // A path that is missing is critical here, while a status that cannot be read throws and
    // becomes the warning in checkBackups.
    if (item.path.empty() || !fs::exists(fs::status(path))) {
        return CheckResult("backups", item.name, item.path, Severity::Critical, "Backup missing",
                           "backup marker not found", 0.0, "", Labels{});
    }
    const auto modified = fs::last_write_time(path);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        fs::file_time_type::clock::now() - modified);
    const double ageSeconds = static_cast<double>(age.count());
    const double maxAge = static_cast<double>(parseDurationSeconds(item.max_age, 86400));
    // A directory or other non-regular path counts as 0 bytes, so it is too small under a minimum
    // of one byte or more.
    const std::uint64_t size = fs::is_regular_file(fs::status(path)) ? fs::file_size(path) : 0;
    // Truncated to whole bytes; a negative or oversized setting cannot wrap around.
    const double minBytes = item.min_size_mb * 1024.0 * 1024.0;
    // A setting of 1.5 gives 1572864 bytes. The negated test also sends NaN to 0, and the upper
    // bound is tested before the cast because converting a double beyond the integer's range is
    // undefined.
    const std::uint64_t minSize =
        !(minBytes > 0) ? 0
        : minBytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(minBytes);
    // A value equal to its limit passes: with a maximum of 86400 s, an age of 86400 is accepted
    // and 86401 is not. Age decides the title when both tests fail.
    const bool tooOld = ageSeconds > maxAge;
    const bool tooSmall = size < minSize;
    const char* title = tooOld ? "Backup is too old" : tooSmall ? "Backup is too small" : "Backup OK";
    return CheckResult("backups", item.name, item.path,
                       tooOld || tooSmall ? Severity::Critical : Severity::Info, title,
                       "backup age=" + formatPlainNumber(ageSeconds) + "s size=" + std::to_string(size),
                       ageSeconds, "s", Labels{});
}

}  // namespace

std::vector<CheckResult> checkBackups(const CheckContext& context) {
    const BackupsCheckConfig& section = context.config->checks.backups;
    if (!section.enabled) return {};

    std::vector<CheckResult> results;
    for (const BackupCheckItem& item : section.items) {
        // Stands outside the try below, so an exception from the command runner ends the whole
        // check.
        if (item.type == "command") {
            results.push_back(commandItemResult(item));
            continue;
        }
        try {
            results.push_back(fileItemResult(item));
        } catch (const std::exception& error) {
            results.emplace_back("backups", item.name, item.path, Severity::Warning,
                                 "Backup check failed", error.what(), 0.0, "", Labels{});
        }
    }
    return results;
}

}  // namespace kelvo_monitoring
