#pragma once
// Writes a whole configuration as config.yaml: generated text with a fixed section and key order
// that loadConfig reads back into the same record. Comments and unknown keys of an old file are
// not kept.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// The document writeConfigYaml stores. Throws nlohmann::json::type_error for a text that is not
// valid UTF-8.
std::string configYamlText(const AgentConfig& config);

// Builds the document, then replaces the file atomically with mode 0640 (missing parent
// directories are created; an existing file's owner and group are kept). The file is never
// readable by others and never half-written; on failure the old file stays and
// std::runtime_error("cannot write <path>") is thrown.
void writeConfigYaml(const AgentConfig& config, const std::filesystem::path& path);
// writeConfigYaml of defaultConfig().
void writeDefaultConfig(const std::filesystem::path& path);

// The text as a JSON string literal (a valid double-quoted YAML scalar); non-ASCII bytes are
// copied. Throws nlohmann::json::type_error for invalid UTF-8.
std::string quoteYamlString(const std::string& text);
// The rest of a list key's line, which the caller has written up to its colon: " []" for an
// empty list, else a line break and one line of `indent`, "- " and the quoted item per item.
void writeYamlStringList(std::ostream& out, const std::string& indent,
                         const std::vector<std::string>& items);
// The `items` key of checks.http with its items.
void writeHttpItemsYaml(std::ostream& out, const std::vector<HttpCheckItem>& items);
// One profile block under diagnostics.profiles.
void writeDiagnosticsProfileYaml(std::ostream& out, const std::string& name,
                                 const DiagnosticsProfileConfig& profile);

}  // namespace kelvo_monitoring
