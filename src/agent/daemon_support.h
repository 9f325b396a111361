#pragma once
// Small operations shared by the daemon's steps: the operator journal row that never breaks its
// caller, the reading of a JSON member as text, the payment of a templated relay message, and
// the removal of temporary event files that a killed delivery left.
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One agent_journal row with `details` as compact JSON (non-ASCII kept as UTF-8). Never throws:
// a text that is not valid UTF-8 or a store failure only logs at Warn
// "cannot write agent journal entry: <what>".
void writeJournal(StateStore& store, const std::string& category, const std::string& action,
                  const std::string& status, const std::string& message,
                  const nlohmann::json& details);

// Removes from `directory` the temporary event files that a killed history delivery left: regular
// files (not followed links) named "kvl-event_*.json", owned by this process's effective user,
// last modified more than one hour before `now`. Anything else, and every error, is left alone.
// Returns how many were removed.
int removeStaleEventFiles(const std::filesystem::path& directory, std::time_t now);

// The member `key` of an object as text: a string unchanged, an integer in decimal, a boolean
// as "true"/"false"; `fallback` for a missing or null member, any other type, or a value that
// is not an object. Never throws.
std::string jsonFieldAsString(const nlohmann::json& value, const std::string& key,
                              const std::string& fallback);

// Pays for a templated message before the caller queues `payload` (which the payment extends with
// its receipt members). True at once unless telegram.transport is exactly "service". A refused or
// failed payment gives false after one journal row ("telegram", `journalAction`, "failed") and one
// Warn line "telegram payment failed: <error>". Exceptions of the payment reach the caller.
bool payTelegramTemplate(StateStore& store, TelegramClient& client, const AgentConfig& config,
                         nlohmann::json& payload, const std::string& templateName,
                         const std::string& journalAction);

}  // namespace kelvo_monitoring
