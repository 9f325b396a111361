#pragma once
// The relay service-key commands: status (the configured key), validate and import (a given file).
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// service-key status | validate <file> | import <file> [--passphrase value]; an incomplete command
// prints the usage text and returns 1. Exit 2 for a key with problems, 4 for an import into /etc
// without root; the key loader's errors in validate and import are thrown.
int runServiceKeyCommand(const AgentConfig& config, const std::vector<std::string>& args);

// Prints the "Telegram service-key" block of the configured key (paths only, never a secret);
// 0 when the key loads and has no problem, else 2.
int printServiceKeyStatus(const AgentConfig& config, const std::string& passphrase);

// Mode 0640; under "/etc/kelvo/monitoring-agent/" also owner root and group kelvo-monitoring when
// that group exists. Failures are ignored.
void secureSecretFile(const std::filesystem::path& path);

}  // namespace kelvo_monitoring
