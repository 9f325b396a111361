#pragma once
// Redaction of tool output before a reply shows it. This is the interim form over the shared
// secret-value redaction (foundation/secret_redaction.h), which keeps the output's lines; the
// command replies' own secret redaction (secret lines and patterns) takes its place when it exists.
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

// The text, made valid UTF-8, with secret values masked; a final line feed is dropped.
std::string redactToolText(const std::string& text);

// "<pre>" + the redacted text cut to `limit` (truncateCommandOutput) and HTML-escaped + "</pre>".
std::string redactedOutputBlock(std::int32_t limit, const std::string& text);

}  // namespace kelvo_monitoring
