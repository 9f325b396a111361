#pragma once
// Secret values in outside text (tool output, command lines, command errors): the value after a
// secret-bearing keyword (password, token, api-key, bearer ... and their "--" options; separated
// by "=", ":", white space, or a JSON / quoted key's colon), the password of "user:pass@host" and
// of curl's "-u user:pass" become "[redacted]". Shared by every place that shows or stores such
// text.
#include <string>

namespace kelvo_monitoring {

// The text with every secret value replaced by "[redacted]"; nothing else changes (no trimming,
// line breaks kept). Linear in the length of the text, for any length.
std::string redactSecretValues(const std::string& text);

}  // namespace kelvo_monitoring
