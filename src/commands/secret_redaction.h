#pragma once
// Redaction of tool output before a command reply shows it: lines that look like they carry a
// secret are replaced whole, bot-token and key-value shaped values in the other lines are masked,
// and the result is cut to the reply limit, escaped and wrapped in a preformatted block.
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

// The line and pattern steps alone, on plain text (for failure messages and journal details, which
// escape or serialise it themselves):
//   - a line whose lower-cased copy holds "token=", "password=", "secret=", "private_key=",
//     "bot_token" or ".env" becomes "[redacted secret line]" (lines end at "\n", a final "\n"
//     starts no line, the lines are joined with "\n");
//   - every [0-9]{5,}:[A-Za-z0-9_-]{20,} becomes "[redacted]";
//   - the value after password|passwd|pwd|token|secret|api[-_]?key|private[-_]?key (any case)
//     and "=" or white space, a run of bytes that are neither white space nor "<", becomes
//     "[redacted]";
//   - then, line by line, the agent's shared masking (redactSecretValues: also "key: value",
//     quoted and JSON keys, Bearer tokens, user:pass@host, "scheme://:pass@host", KEY=value for
//     keys ending in _KEY, _SECRET or SECRET, and mysql's "-p<password>", which is masked before
//     the other steps).
// The patterns never run over a replaced line.
// Linear in the length of the text, for any length; never throws (except for lack of memory).
std::string redactSecretText(const std::string& text);

// "<pre>" + redactSecretText(text) cut by truncateCommandOutput(limit) and escaped + "</pre>". The
// lines that lie past what the cut can keep are never redacted.
std::string redactSecrets(std::int32_t limit, const std::string& text);

}  // namespace kelvo_monitoring
