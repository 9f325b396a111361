#include "commands/tool_output_redaction.h"

#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "commands/utf8_text.h"
#include "foundation/secret_redaction.h"

namespace kelvo_monitoring {

std::string redactToolText(const std::string& text) {
    const std::string valid = validUtf8(text);
    std::string out;
    out.reserve(valid.size());
    // Line by line, so that a value at the end of a line never takes the next line with it. Lines
    // end at "\n"; a final "\n" starts no empty line.
    std::size_t start = 0;
    while (start < valid.size()) {
        std::size_t end = valid.find('\n', start);
        if (end == std::string::npos) end = valid.size();
        if (start != 0) out += "\n";
        out += redactSecretValues(valid.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string redactedOutputBlock(std::int32_t limit, const std::string& text) {
    return "<pre>" + escapeReplyHtml(truncateCommandOutput(redactToolText(text), limit)) + "</pre>";
}

}  // namespace kelvo_monitoring
