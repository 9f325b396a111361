#pragma once
// Secret redaction of tool output shown in check results (redactSecretValues, then a tidy form
// for one line of a message): the value after a secret-bearing
// keyword (password, token, api-key ... and their "--" options) becomes "[redacted]".
#include <cstddef>
#include <string>

namespace kelvo_monitoring {

// Trims the text, replaces secret values, turns line feeds and carriage returns into blanks and
// shortens a text longer than maxChars bytes to its first maxChars - 3 bytes plus "...".
// maxChars below 3 counts as 3.
std::string redactCheckText(std::string text, std::size_t maxChars);

}  // namespace kelvo_monitoring
