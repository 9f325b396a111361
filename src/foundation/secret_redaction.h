#pragma once
// Secret values in outside text (tool output, command lines, command errors): the value after a
// secret-bearing keyword (password, token, api-key ... and their "--" options) becomes
// "[redacted]". Shared by every place that shows or stores such text.
#include <string>

namespace kelvo_monitoring {

// The text with every secret value replaced by "[redacted]"; nothing else changes (no trimming,
// line breaks kept). Linear in the length of the text, for any length.
std::string redactSecretValues(const std::string& text);

}  // namespace kelvo_monitoring
