#include "commands/tool_output_redaction.h"

#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "commands/utf8_text.h"
#include "foundation/secret_redaction.h"

namespace kelvo_monitoring {

std::string redactToolText(const std::string& text) {
    std::string redacted = redactSecretValues(validUtf8(text));
    // Lines end at "\n"; a final "\n" starts no empty line.
    if (!redacted.empty() && redacted.back() == '\n') redacted.pop_back();
    return redacted;
}

std::string redactedOutputBlock(std::int32_t limit, const std::string& text) {
    return "<pre>" + escapeReplyHtml(truncateCommandOutput(redactToolText(text), limit)) + "</pre>";
}

}  // namespace kelvo_monitoring
