#include "commands/tool_output_redaction.h"

#include "checks/check_text_redaction.h"
#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "commands/utf8_text.h"

namespace kelvo_monitoring {

std::string redactToolText(const std::string& text) {
    const std::string valid = validUtf8(text);
    std::string out;
    out.reserve(valid.size());
    // Lines end at "\n"; a final "\n" starts no empty line, and the lines are joined with "\n".
    std::size_t start = 0;
    while (start < valid.size()) {
        std::size_t end = valid.find('\n', start);
        if (end == std::string::npos) end = valid.size();
        const std::string line = valid.substr(start, end - start);
        if (start != 0) out += "\n";
        // Room for the line with every value replaced ("x=y" grows at most tenfold), so that only
        // secrets change and nothing is shortened.
        out += redactCheckText(line, line.size() * 10 + 16);
        start = end + 1;
    }
    return out;
}

std::string redactedOutputBlock(std::int32_t limit, const std::string& text) {
    return "<pre>" + escapeReplyHtml(truncateCommandOutput(redactToolText(text), limit)) + "</pre>";
}

}  // namespace kelvo_monitoring
