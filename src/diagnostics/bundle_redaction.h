#pragma once
// Masking of secrets in every text a collector writes into a bundle, the per-rule replacement
// counts of the redaction report, and the possible-secret test run over finished files.
//
// The rules are hand-written scanners that take time linear in the text and a fixed amount of
// stack, so that outputs of a MiB or more (logs, process lists) are safe to redact.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostic_request.h"

namespace kelvo_monitoring {

// Applies the rules of the mode: "off" none, "strict" or "" all seven, any other mode the first
// five (private_key_blocks, telegram_bot_tokens, bearer_tokens, urls_with_passwords,
// secret_assignments; strict adds aws_access_keys and github_tokens). urls_with_passwords also
// masks, and counts, the password of a URL with an empty user, secret_assignments also KEY=value
// for keys ending in _KEY, _SECRET or SECRET and mysql's "-p<password>" (the agent's shared
// forms, foundation/secret_redaction.h). With a report, sets its "mode" ("strict" for "") and
// adds the counts under "replacements". Never fails.
std::string redactText(const std::string& text, const std::string& mode, nlohmann::json* report);

// Adds `count` to report["replacements"][rule]; nothing without a report or with a count of 0.
void addReplacementCount(nlohmann::json* report, const std::string& rule, int count);

// Redacts the text with the context's mode and report, then writes <bundle_dir>/<file> with
// writeBundleFile. The report is updated even when the write then throws.
void writeRedactedFile(BundleContext& context, const std::filesystem::path& file,
                       const std::string& text);

// Whether the text still looks like it holds a secret: a bot token, the opening line of a PEM
// private key, an AWS access key id, a database URL with a password, or a long value assigned
// to a secret-bearing key word (bare or quoted).
bool holdsPossibleSecret(std::string_view text);

}  // namespace kelvo_monitoring
