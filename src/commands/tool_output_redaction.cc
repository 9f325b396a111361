/*
 * Forwards tool output to the shared secret redaction and keeps no rules of its own;
 * redactToolText repairs the UTF-8 first.
 */
#include "commands/tool_output_redaction.h"

#include "commands/secret_redaction.h"
#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

std::string redactToolText(const std::string& text) { return redactSecretText(validUtf8(text)); }

std::string redactedOutputBlock(std::int32_t limit, const std::string& text) { return redactSecrets(limit, text); }

}  // namespace kelvo_monitoring
