#pragma once
// The usage text and the version block of kelvo-monitoring-agent.
#include <string>

namespace kelvo_monitoring {

// The whole usage text, every line ending with a line feed.
std::string usageText();
// service=, version=, commit=, build_time=, build_profile=, package_revision= lines.
std::string versionBlock();
// Whether `word` is a command word of the usage text: the first word of a command line there
// ("init", "checks", "service-key" ...) or one of its alternatives ("details | disk").
bool isUsageCommandWord(const std::string& word);
// Prints the usage text on standard output and returns `status` (0 for help, 1 for an unknown
// or incomplete command).
int printUsage(int status);

}  // namespace kelvo_monitoring
