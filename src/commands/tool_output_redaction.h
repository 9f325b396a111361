#pragma once
// The names under which the core views redact tool output: both are the command replies' secret
// redaction (commands/secret_redaction.h).
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

// The text, made valid UTF-8, through redactSecretText (secret lines replaced, token and
// key-value shaped values masked; lines joined with "\n", a final line feed dropped).
std::string redactToolText(const std::string& text);

// redactSecrets(limit, text): "<pre>" + the redacted text cut to `limit` and escaped + "</pre>".
std::string redactedOutputBlock(std::int32_t limit, const std::string& text);

}  // namespace kelvo_monitoring
