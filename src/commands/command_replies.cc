/*
 * Shapes what handlers produce into replies that fit the chat: text is cut to the configured byte
 * limit and to Telegram's length limit, and buttons are attached as JSON objects. Reply text is
 * treated as HTML, so the cut has to keep tags balanced and entities whole, whereas plain command
 * output needs just a cut and a marker. Button payloads carry the command name and the server
 * name, and those names must agree with the dispatcher's routing table.
 */
#include "commands/command_replies.h"

#include <string_view>
#include <vector>

#include "commands/reply_format.h"
#include "foundation/default_config.h"
#include "foundation/telegram_text_length.h"
#include "foundation/utf8_text.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kTruncatedMarker = "\n\n[output truncated]";
// Two line feeds and 18 characters. This must change together with the marker text.
constexpr std::size_t kTruncatedMarkerLength = 20;
constexpr std::int64_t kDefaultOutputLimit = 3500;
// Larger than the marker's 20 bytes, which leaves 12 bytes for closing tags when the cut falls at
// the end of the content range.
constexpr std::int64_t kMarkerReserve = 32;

// A limit of 0 or below means the default and not "no output".
std::int64_t effectiveLimit(std::int32_t limit) { return limit < 1 ? kDefaultOutputLimit : limit; }

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Byte length of the UTF-8 character led by `lead` (the text is valid UTF-8).
std::size_t characterLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    // In valid UTF-8 only the two-byte leads are left at this point.
    return 2;
}

// End (one past ';') of the entity that starts with the '&' at `at`, or 0 for a lone '&'.
std::size_t entityEnd(const std::string& html, std::size_t at) {
    // The ";" must stand within 12 bytes of the "&". For "&amp;" at 0 it is found at 4 and the
    // result is 5; in "a & b" the blank ends the scan, so the "&" counts as an ordinary character.
    for (std::size_t i = at + 1; i < html.size() && i <= at + 12; ++i) {
        if (html[i] == ';') return i > at + 1 ? i + 1 : 0;
        if (!isAsciiAlnum(html[i]) && html[i] != '#') return 0;
    }
    return 0;
}

// The tags open at the end of a scanned prefix, innermost last.
class OpenTags {
public:
    // Takes one complete tag text "<...>"; returns whether it opened an element.
    bool apply(const std::string& tag) {
        std::size_t at = 1;
        const bool closing = at < tag.size() && tag[at] == '/';
        if (closing) ++at;
        std::string name;
        while (at < tag.size() && isAsciiAlnum(tag[at])) name.push_back(tag[at++]);
        // Comments and "<>" have no name and leave the open tags unchanged.
        if (name.empty()) return false;
        if (closing) {
            // Searches from the innermost tag outwards and drops the match with everything opened
            // inside it: after "<b><i>", a "</b>" leaves nothing open. A closing tag without a
            // partner changes nothing.
            for (std::size_t i = names_.size(); i > 0; --i) {
                if (names_[i - 1] == name) {
                    names_.resize(i - 1);
                    break;
                }
            }
            rebuild();
            return false;
        }
        if (tag.size() >= 2 && tag[tag.size() - 2] == '/') return false;  // self-closing
        names_.push_back(name);
        rebuild();
        return true;
    }
    const std::string& closers() const { return closers_; }

private:
    // Must run after every change of the names, since the walk reads the stored text at each
    // token. With "b" and then "a" open it gives "</a></b>".
    void rebuild() {
        closers_.clear();
        for (std::size_t i = names_.size(); i > 0; --i) closers_ += "</" + names_[i - 1] + ">";
    }
    std::vector<std::string> names_;
    std::string closers_;
};

}  // namespace

// For plain text: tags and entities get no special treatment here, so HTML belongs in
// truncateReplyHtml.
std::string truncateCommandOutput(const std::string& text, std::int32_t limit) {
    std::string valid = validUtf8(text);
    const std::int64_t max = effectiveLimit(limit);
    if (static_cast<std::int64_t>(valid.size()) <= max) return valid;
    // A limit of 32 or less has no room for the reserve, so the text is cut without a marker.
    if (max <= kMarkerReserve) return valid.substr(0, utf8CutLength(valid, static_cast<std::size_t>(max)));
    // With the default limit the cut is asked for at 3500 - 32 = 3468 bytes, and the marker brings
    // the total to at most 3488.
    return valid.substr(0, utf8CutLength(valid, static_cast<std::size_t>(max - kMarkerReserve))) + kTruncatedMarker;
}

std::string truncateReplyHtml(const std::string& html, std::int32_t limit) {
    // What tools, logs and hosts printed reaches the chat without their control characters.
    std::string valid = replaceControlCharacters(validUtf8(html), LineBreaks::Keep);
    const std::int64_t max = effectiveLimit(limit);
    // Both limits must hold, because one is counted in bytes and the other in Telegram's own
    // units.
    if (static_cast<std::int64_t>(valid.size()) <= max && telegramTextLength(valid) <= kTelegramTextLimit) return valid;
    // More than Telegram takes needs more bytes than that, so a text cut for Telegram's sake alone
    // always has a limit with room for the marker.
    const bool withMarker = max > kMarkerReserve;
    const std::size_t contentMax = static_cast<std::size_t>(withMarker ? max - kMarkerReserve : max);
    const std::size_t markerLength = withMarker ? kTruncatedMarkerLength : 0;  // ASCII: as many units
    const std::size_t unitMax = kTelegramTextLimit - markerLength;              // closing tags count none

    // Walk the text token by token (a character, an entity or a tag); every token start is a
    // possible cut. Keep the last one whose prefix, closing tags and marker fit the limit in bytes
    // and, as Telegram counts, in characters.
    const std::string_view text(valid);
    OpenTags open;
    std::size_t bestCut = 0;
    std::string bestClosers;
    bool afterOpeningTag = false;
    std::size_t at = 0;
    std::size_t units = 0;  // Telegram's length of text[0, at)
    while (at <= contentMax && units <= unitMax) {
        // A cut straight after an opening tag would leave an empty element, so that position is
        // passed over. The closing tags count as well: at 3468 of 3500, up to 12 bytes of them fit
        // beside the marker, and with 13 an earlier cut is kept.
        if (!afterOpeningTag && static_cast<std::int64_t>(at + open.closers().size() + markerLength) <= max) {
            bestCut = at;
            bestClosers = open.closers();
        }
        if (at >= valid.size()) break;
        std::size_t next = at + characterLength(static_cast<unsigned char>(valid[at]));
        afterOpeningTag = false;
        if (valid[at] == '<') {
            const std::size_t close = valid.find('>', at);
            // A "<" that no ">" follows is taken as a single character.
            if (close != std::string::npos) {
                next = close + 1;
                // The whole tag is one token, so no cut can fall inside it.
                afterOpeningTag = open.apply(valid.substr(at, next - at));
            }
        } else if (valid[at] == '&') {
            const std::size_t end = entityEnd(valid, at);
            if (end != 0) next = end;
        }
        units += telegramTextLength(text.substr(at, next - at));
        at = next;
    }
    // The closing tags come before the marker, which therefore stands outside every element.
    return valid.substr(0, bestCut) + bestClosers + (withMarker ? kTruncatedMarker : "");
}

// The text must already be HTML, with foreign parts escaped by the caller, because nothing is
// escaped here.
CommandReply makeCommandReply(const AgentConfig& config, const std::string& name, const std::string& text,
                              const nlohmann::json& buttons) {
    CommandReply reply;
    reply.ok = true;
    reply.status = "ok";
    reply.text = truncateReplyHtml(text, config.monitoring_commands.max_output_chars);
    // Null, an empty array and an empty object all mean that the handler chose no buttons.
    const bool noButtons = buttons.is_null() || ((buttons.is_array() || buttons.is_object()) && buttons.empty());
    reply.buttons = noButtons ? standardReplyButtons(config, name, nlohmann::json::object()) : buttons;
    return reply;
}

CommandReply makeFailureReply(const AgentConfig& config, const std::string& name, const std::string& message) {
    CommandReply reply;
    reply.ok = false;
    reply.status = "failed";
    // Escaping precedes the cut, so the limit applies to the longer escaped text and its entities
    // stay whole.
    reply.text = truncateReplyHtml("⚠️ " + escapeReplyHtml(message), config.monitoring_commands.max_output_chars);
    reply.buttons = standardReplyButtons(config, name, nlohmann::json::object());
    return reply;
}

nlohmann::json standardReplyButtons(const AgentConfig& config, const std::string& name,
                                    const nlohmann::json& extra) {
    return nlohmann::json::array({refreshButton(config, name, extra), menuButton()});
}

nlohmann::json refreshButton(const AgentConfig& config, const std::string& name, const nlohmann::json& extra) {
    nlohmann::json payload = extra.is_object() ? extra : nlohmann::json::object();
    // Set after the extra members are copied, so extra cannot replace the command or the server
    // name.
    payload["command"] = name;
    payload["server_name"] = commandsServerName(config);
    return {{"label", "🔄 Обновить"}, {"action", "command"}, {"payload", std::move(payload)}};
}

nlohmann::json menuButton() { return {{"label", "⬅️ Меню"}, {"action", "menu"}}; }

nlohmann::json serviceActionButtons(const AgentConfig& config, const std::string& name,
                                    const nlohmann::json& restartPayload) {
    nlohmann::json buttons = standardReplyButtons(config, name, nlohmann::json::object());
    // The restart button needs both the configuration's permission and a non-empty payload. A
    // caller without a restart target passes an empty object or null and still gets the other
    // buttons.
    if (config.monitoring_commands.allow_actions && restartPayload.is_object() && !restartPayload.empty()) {
        nlohmann::json payload = restartPayload;
        payload["server_name"] = commandsServerName(config);
        buttons.push_back({{"label", "🔁 Restart"}, {"action", "command"}, {"payload", std::move(payload)}});
    }
    buttons.push_back({{"label", "📜 Logs"},
                       {"action", "command"},
                       {"payload", {{"command", "logs"}, {"server_name", commandsServerName(config)}}}});
    return buttons;
}

nlohmann::json incidentCommandPayload(const std::string& incidentId, const AgentConfig& config,
                                      const std::string& name) {
    return {{"command", name}, {"external_incident_id", incidentId}, {"server_name", commandsServerName(config)}};
}

// Each command name here must be one that the dispatcher routes; "diag incident" is reached
// through its "diag " prefix.
nlohmann::json incidentButtons(const AgentConfig& config, const std::string& incidentId) {
    const auto commandButton = [](const char* label, nlohmann::json payload) {
        return nlohmann::json{{"label", label}, {"action", "command"}, {"payload", std::move(payload)}};
    };
    nlohmann::json mute = incidentCommandPayload(incidentId, config, "mute_incident");
    // One hour in seconds, matching the "1ч" on the button label, so the two change together.
    mute["duration_sec"] = 3600;
    nlohmann::json buttons = nlohmann::json::array();
    buttons.push_back(refreshButton(config, "incidents", nlohmann::json::object()));
    buttons.push_back(commandButton("📊 Детали", incidentCommandPayload(incidentId, config, "details")));
    // The same incident id is sent under two member names in this payload, while the other
    // incident buttons use only external_incident_id.
    buttons.push_back(commandButton("🧰 Diag incident 1h", {{"command", "diag incident"},
                                                           {"period", "1h"},
                                                           {"incident_id", incidentId},
                                                           {"external_incident_id", incidentId},
                                                           {"server_name", commandsServerName(config)}}));
    buttons.push_back(commandButton("📜 Logs", incidentCommandPayload(incidentId, config, "logs")));
    buttons.push_back(commandButton("✅ Принять", incidentCommandPayload(incidentId, config, "ack_incident")));
    buttons.push_back(commandButton("🔕 Mute 1ч", std::move(mute)));
    buttons.push_back(commandButton("✅ Resolve", incidentCommandPayload(incidentId, config, "resolve_incident")));
    buttons.push_back(menuButton());
    return buttons;
}

}  // namespace kelvo_monitoring
