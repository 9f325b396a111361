#pragma once
// Checks a loaded configuration and returns every problem as an English message, in a fixed rule
// order; an empty list means valid. Changes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// All rules run; each failing one adds its message. Reads the file system only for the service
// key file's existence and, with security.fail_on_loose_secrets, secret file permissions (the
// wallet key, secrets.yaml, the secrets directory and, when its document holds
// telegram.bot_token, the configuration file itself). Throws std::filesystem::filesystem_error
// when a status query or the secrets directory listing fails for a reason other than a missing
// path. A duration too large to read fails its rule like any unreadable duration.
std::vector<std::string> validateConfig(const AgentConfig& config);

// Appends "secret file permissions must be 0600 or stricter: <path>" when `path` is a regular file
// (links followed) with any group or other permission bit; anything else adds nothing.
void checkSecretFilePermissions(std::vector<std::string>& errors,
                                const std::filesystem::path& path);

// checkSecretFilePermissions for every "*.secret" entry directly inside `directory`, in listing
// order. A missing directory, a non-directory or one that cannot be opened adds nothing; a read
// error while listing throws std::filesystem::filesystem_error.
void checkSecretDirectoryPermissions(std::vector<std::string>& errors,
                                     const std::filesystem::path& directory);

// Warnings, not errors: "monitoring_commands.max_output_chars <n> is above the 4096 characters of
// one Telegram message; longer replies are cut at 4096" when the setting is above
// kTelegramTextLimit; empty otherwise.
std::vector<std::string> replyLimitWarnings(const AgentConfig& config);

}  // namespace kelvo_monitoring
