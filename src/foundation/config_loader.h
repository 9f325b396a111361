#pragma once
// Reads config.yaml into an AgentConfig: the default configuration, then every key of the
// document, then the environment overrides. The load is all or nothing: yaml-cpp's own
// exceptions (BadFile, ParserException, TypedBadConversion, BadSubscript) leave unchanged.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "foundation/config.h"

namespace kelvo_monitoring {

// Loads the file at `path` (used as given). Throws std::runtime_error("config not found: <path>")
// when nothing exists there, std::filesystem::filesystem_error when its status cannot be read,
// and the yaml-cpp errors above for an unreadable, malformed or mistyped document.
AgentConfig loadConfig(const std::filesystem::path& path);

// What the load of the document at `path` passes over in silence, in document order: every key
// the loader does not read ("unknown key checks.cpuu"; items of a list are named "name[0]") and
// every duration text it cannot read ("checks.cpu.interval "5min" is not a duration; the default
// 1m applies"). A duration is a text setting whose default is a duration with its unit. Throws
// what loadConfig throws.
std::vector<std::string> configWarnings(const std::filesystem::path& path);

// Field readers: `fallback` when `node` is not defined or has no such key (a null value counts as
// present); otherwise the value converted by yaml-cpp, whose conversion errors propagate.
// A scalar `node` raises BadSubscript. Text reads a null value as "null".
std::int32_t yamlIntField(const YAML::Node& node, const char* key, std::int32_t fallback);
std::uint64_t yamlUint64Field(const YAML::Node& node, const char* key, std::uint64_t fallback);
double yamlDoubleField(const YAML::Node& node, const char* key, double fallback);
bool yamlBoolField(const YAML::Node& node, const char* key, bool fallback);
std::string yamlStringField(const YAML::Node& node, const char* key, const std::string& fallback);

// node[key], noted as read for configWarnings. A scalar `node` raises BadSubscript.
YAML::Node yamlChild(const YAML::Node& node, const char* key);

// The items of a sequence as texts (empty unless `node` is a defined sequence).
std::vector<std::string> yamlStringList(const YAML::Node& node);
// Replaces `list` by yamlStringList of the key only when the key is present in the defined `node`
// (a value that is not a sequence empties it).
void yamlReplaceStringList(const YAML::Node& node, const char* key, std::vector<std::string>& list);

// A diagnostics profile block read key by key over `fallback`; `fallback` when not defined.
DiagnosticsProfileConfig readDiagnosticsProfile(const YAML::Node& node,
                                                const DiagnosticsProfileConfig& fallback);
// A threshold block: usage_percent and duration over `fallback`.
ThresholdSetting readUsageThreshold(const YAML::Node& node, const ThresholdSetting& fallback);
// As readUsageThreshold, then `per_core` over the value just read (per_core wins).
ThresholdSetting readLoadThreshold(const YAML::Node& node, const ThresholdSetting& fallback);

// Reads a defined `checks` node into `checks` (the part of loadConfig for that section).
void readChecksSection(const YAML::Node& node, ChecksConfig& checks);

}  // namespace kelvo_monitoring
