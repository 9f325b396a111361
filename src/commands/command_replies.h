#pragma once
// Making the reply of a monitoring command: ok and failed replies, the length limit of every reply
// text, and the inline buttons replies carry (refresh and menu, a service or container view, one
// incident). A "command" button's payload names the command to run, the commands server name
// (so that this agent's server filter accepts it) and the command's arguments.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "telegram/command_reply.h"

namespace kelvo_monitoring {

// Byte cut of plain text (tool output before it is escaped). The text is first made valid UTF-8;
// every cut falls on a character boundary within the limit. A limit below 1 counts as 3500. A text
// within the limit is unchanged; limits 1..32 keep the first bytes without a marker; otherwise the
// first limit - 32 bytes are followed by "\n\n[output truncated]".
std::string truncateCommandOutput(const std::string& text, std::int32_t limit);

// The same cut for a finished Telegram HTML text, which is also cut to what one Telegram message
// holds: the text is made valid UTF-8 and its control characters but tab, line feed and carriage
// return are replaced (replaceControlCharacters, LineBreaks::Keep); one within the limit and within kTelegramTextLimit as
// telegramTextLength counts is unchanged; else the cut never falls inside a tag, an entity or a
// character, every <b>/<pre>/... still open at the cut is closed before the marker, and the result
// exceeds neither the limit in bytes nor kTelegramTextLimit.
std::string truncateReplyHtml(const std::string& html, std::int32_t limit);

// An ok reply: the text cut by truncateReplyHtml to monitoring_commands.max_output_chars; the
// buttons as given, or the standard pair when they are null or an empty array or object.
CommandReply makeCommandReply(const AgentConfig& config, const std::string& name, const std::string& text,
                              const nlohmann::json& buttons);
// A failed reply: "⚠️ " + the escaped message, cut as in makeCommandReply; the standard pair of
// buttons.
CommandReply makeFailureReply(const AgentConfig& config, const std::string& name, const std::string& message);

// [refreshButton(name, extra), menuButton()].
nlohmann::json standardReplyButtons(const AgentConfig& config, const std::string& name,
                                    const nlohmann::json& extra);
// "🔄 Обновить": the extra payload (when an object) with "command" = name and "server_name" = the
// commands server name.
nlohmann::json refreshButton(const AgentConfig& config, const std::string& name, const nlohmann::json& extra);
// "⬅️ Меню", action "menu", no payload.
nlohmann::json menuButton();
// Refresh and menu, "🔁 Restart" (only with allow_actions and a non-empty restart payload), "📜 Logs".
nlohmann::json serviceActionButtons(const AgentConfig& config, const std::string& name,
                                    const nlohmann::json& restartPayload);
// The eight buttons of one incident (refresh of "incidents", details, diag incident 1h, logs, ack,
// mute 1h, resolve, menu).
nlohmann::json incidentButtons(const AgentConfig& config, const std::string& incidentId);
// {"command": name, "external_incident_id": id, "server_name": the commands server name}.
nlohmann::json incidentCommandPayload(const std::string& incidentId, const AgentConfig& config,
                                      const std::string& name);

}  // namespace kelvo_monitoring
