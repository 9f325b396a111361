#pragma once
// The `remote_actions` section is an older form of four `monitoring_commands` settings and wins
// when both hold a key; these warnings tell the operator where the two disagree.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_monitoring {

// For each setting that both sections of the document at `path` hold with different values, in
// the fixed order enabled, ttl_seconds, allowed_services, allowed_containers:
// "remote_actions.allowed_services overrides monitoring_commands.allowed_systemd_services".
// Lists are compared as sets of names. A missing, unreadable or mistyped document gives no
// warnings (the loader reports it); never throws.
std::vector<std::string> mirroredSettingWarnings(const std::filesystem::path& path);

}  // namespace kelvo_monitoring
