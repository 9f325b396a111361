#include "agent/daemon_support.h"

#include <exception>

#include "foundation/logger.h"

namespace kelvo_monitoring {

void writeJournal(StateStore& store, const std::string& category, const std::string& action,
                  const std::string& status, const std::string& message,
                  const nlohmann::json& details) {
    try {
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

std::string jsonFieldAsString(const nlohmann::json& value, const std::string& key,
                              const std::string& fallback) {
    if (!value.is_object()) return fallback;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return fallback;
}

bool payTelegramTemplate(StateStore& store, TelegramClient& client, const AgentConfig& config,
                         nlohmann::json& payload, const std::string& templateName,
                         const std::string& journalAction) {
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
