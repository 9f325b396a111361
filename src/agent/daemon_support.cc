/*
 * Small helpers shared by the agent's steps: journalling, clearing old event files, reading JSON
 * fields and paying for a message. Ordinary failures end in a log line, a skipped file, a fallback
 * or false, so that callers can go on. payTelegramTemplate reports through writeJournal, whose own
 * failure therefore cannot hide the payment result.
 */
#include "agent/daemon_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string_view>
#include <system_error>

#include "foundation/logger.h"

namespace kelvo_monitoring {

void writeJournal(StateStore& store, const std::string& category, const std::string& action,
                  const std::string& status, const std::string& message,
                  const nlohmann::json& details) {
    try {
        // Inside the try because dump() throws on text that is not valid UTF-8.
        const std::string text = details.dump();
        store.addJournalEntry(category, action, status, message, text);
    } catch (const std::exception& error) {
        try {
            logMessage(LogLevel::Warn,
                       std::string("cannot write agent journal entry: ") + error.what());
        } catch (const std::exception&) {
            // The journal row and its trace are both lost; the caller still goes on.
        }
    }
}

int removeStaleEventFiles(const std::filesystem::path& directory, std::time_t now) {
    constexpr std::string_view kPrefix = "kvl-event_";
    constexpr std::string_view kSuffix = ".json";
    int removed = 0;
    std::error_code error;
    // With the error_code overloads a missing or unreadable directory ends the loop instead of
    // throwing.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The length is tested first, so the subtraction below cannot wrap around.
        if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        struct stat info {};
        // lstat does not follow symbolic links, so a link is skipped as not being a regular file.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // With now at 10000, a file modified at 6400 is removed and one modified at 6401 stays.
        if (info.st_uid != ::geteuid() || info.st_mtime > now - 3600) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::string jsonFieldAsString(const nlohmann::json& value, const std::string& key,
                              const std::string& fallback) {
    if (!value.is_object()) return fallback;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // Tested before is_number_integer, which is also true for unsigned values; those above the
    // int64 range would otherwise come out wrong. Floating-point numbers, arrays and objects reach
    // the fallback.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return fallback;
}

bool payTelegramTemplate(StateStore& store, TelegramClient& client, const AgentConfig& config,
                         nlohmann::json& payload, const std::string& templateName,
                         const std::string& journalAction) {
    // Only the relay transport needs payment; elsewhere the payload passes unchanged.
    if (config.telegram.transport != "service") return true;
    std::string error;
    if (client.payForTemplate(payload, templateName, &error)) return true;
    const std::string message = "telegram payment failed: " + error;
    writeJournal(store, "telegram", journalAction, "failed", message,
                 {{"template", templateName}, {"error", error}});
    logMessage(LogLevel::Warn, message);
    return false;
}

}  // namespace kelvo_monitoring
