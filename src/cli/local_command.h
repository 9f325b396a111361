#pragma once
// The monitoring commands run from the shell (`details`, `disk`, `containers`, `capabilities`,
// `check <name>`): the same dispatcher as for relay commands, the reply printed as plain text.
#include <string>
#include <vector>

#include "foundation/config.h"

namespace kelvo_monitoring {

// Runs `command` with `args` as if the relay had sent it for this server (id "cli_<command>") and
// prints the reply's text without its HTML and one line feed; buttons and documents are not shown.
// 0 when the reply is ok, else 2. Store and dispatcher exceptions propagate.
int runBotCommandFromCli(const AgentConfig& config, const std::string& command, const std::vector<std::string>& args);

// Telegram HTML as plain text: line-break tags become line feeds, every other tag is removed, then
// &lt; &gt; &amp; &quot; are decoded (no other entity).
std::string replyHtmlToPlainText(const std::string& html);

}  // namespace kelvo_monitoring
