// Outside text on its way into a monitoring-command reply (tool output, /proc/net/dev, ps output,
// command words, stored timestamps): any bytes through the reply cuts, the UTF-8 repair and the
// parsers. A cut longer than its limit, or a result that is not valid UTF-8, stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/command_replies.h"
#include "commands/host_probes.h"
#include "commands/reply_format.h"
#include "commands/tool_output_redaction.h"
#include "commands/traffic_history.h"
#include "foundation/time_utils.h"
#include "foundation/utf8_text.h"
#include "fuzz_input.h"

using namespace kelvo_monitoring;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isValid(const std::string& text) { return validUtf8(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose a limit from 1 to 1024; the rest is the text.
    const std::int32_t limit = 1 + ((data[0] << 8 | data[1]) % 1024);
    const std::string text = kelvo_fuzz::asText(data + 2, size - 2);

    const std::string repaired = validUtf8(text);
    require(isValid(repaired));
    const std::string output = truncateCommandOutput(text, limit);
    require(output.size() <= static_cast<std::size_t>(limit) && isValid(output));
    const std::string html = truncateReplyHtml(text, limit);
    require(html.size() <= static_cast<std::size_t>(limit) && isValid(html));
    require(isValid(redactedOutputBlock(limit, text)));
    require(utf8CutLength(text, static_cast<std::size_t>(limit)) <= text.size());

    (void)parseTrafficCounters(text);
    (void)parseProcessList(text);
    (void)epochSecondsFromIso8601(text);
    (void)normalizeToken(text);
    (void)periodToSince(text);
    return 0;
}
