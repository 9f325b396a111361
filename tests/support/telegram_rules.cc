/*
 * Judges a message body the way the Bot API would and returns the problems as texts, an empty list
 * meaning none. telegramMessageProblems looks at the chat, the text and the keyboard in turn and
 * gathers problems from each instead of stopping at the first. HTML text goes through scanHtml,
 * which walks the markup with a stack of open tags and measures the visible text on the way; other
 * text is decoded and measured directly. Both routes end in checkLength, for HTML only when the
 * markup itself had no problem.
 */
#include "support/telegram_rules.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace kelvo_test {
namespace {

// Compared with UTF-16 code units, whereas the callback data limit below is compared with bytes.
constexpr std::size_t kMaxTextLength = 4096;
constexpr std::size_t kMaxCallbackData = 64;

// Code points of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::vector<std::uint32_t>> decodeUtf8(const std::string& text) {
    // The lead byte gives the sequence length and the top bits, and each following byte adds six
    // more. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a
            // character.
            return std::nullopt;
        }
        // The text ends in the middle of a character; this also keeps the loop below inside the
        // string.
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        // Smallest value that needs each length, indexed by length, to refuse overlong forms: C0
        // AF decodes to 0x2F, which is below 0x80. Surrogate halves and values past 0x10FFFF are
        // not characters either.
        const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        out.push_back(value);
        i += length;
    }
    return out;
}

// Characters past 0xFFFF take a surrogate pair, so an emoji such as U+1F600 counts as two.
std::size_t utf16Units(std::uint32_t codePoint) { return codePoint > 0xFFFF ? 2 : 1; }

// A parsed tag. The name is in lower case, while attribute names keep the case they were written
// in. An attribute without a value is stored with an empty one.
struct Tag {
    std::string name;
    std::map<std::string, std::string> attributes;
    bool closing = false;
};

// Reads the tag between "<" and ">" (exclusive); nothing when it is no well-formed tag.
std::optional<Tag> readTag(const std::string& inside) {
    Tag tag;
    std::size_t i = 0;
    if (i < inside.size() && inside[i] == '/') {
        tag.closing = true;
        ++i;
    }
    const std::size_t nameStart = i;
    while (i < inside.size() && (std::isalnum(static_cast<unsigned char>(inside[i])) || inside[i] == '-')) ++i;
    // Only the form is checked here: "<3>" yields the name "3" and is refused later by
    // unsupportedTag, while "< b>" has an empty name and is no tag at all.
    tag.name = inside.substr(nameStart, i - nameStart);
    for (char& c : tag.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tag.name.empty()) return std::nullopt;
    while (i < inside.size()) {
        if (std::isspace(static_cast<unsigned char>(inside[i]))) {
            ++i;
            continue;
        }
        // An end tag may have white space after its name but no attributes: "</b >" passes and
        // "</b x>" does not.
        if (tag.closing) return std::nullopt;
        const std::size_t keyStart = i;
        while (i < inside.size() && inside[i] != '=' && !std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
        std::string key = inside.substr(keyStart, i - keyStart);
        // Happens when "=" stands where an attribute name should start.
        if (key.empty()) return std::nullopt;
        std::string value;
        if (i < inside.size() && inside[i] == '=') {
            ++i;
            if (i >= inside.size()) return std::nullopt;
            const char quote = inside[i];
            if (quote == '"' || quote == '\'') {
                // The value runs to the same kind of quote. The caller cuts the tag at the first
                // ">", so a ">" inside a quoted value leaves the quote open and ends here as a bad
                // tag.
                const std::size_t end = inside.find(quote, i + 1);
                if (end == std::string::npos) return std::nullopt;
                value = inside.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                const std::size_t valueStart = i;
                while (i < inside.size() && !std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
                value = inside.substr(valueStart, i - valueStart);
            }
        }
        // A repeated attribute keeps its last value.
        tag.attributes[key] = value;
    }
    return tag;
}

// The problem of an opening tag that Telegram does not support as written, or "".
std::string unsupportedTag(const Tag& tag) {
    // Names that need a certain attribute are listed too; the checks after the lookup see to
    // those.
    static const std::set<std::string> plain = {"b", "strong", "i", "em", "u", "ins", "s", "strike", "del",
                                                "tg-spoiler", "code", "pre", "blockquote", "a", "span", "tg-emoji"};
    if (plain.count(tag.name) == 0) return "can't parse entities: Unsupported start tag \"" + tag.name + "\"";
    if (tag.name == "a" && tag.attributes.count("href") == 0) return "can't parse entities: <a> without href";
    if (tag.name == "span") {
        const auto cls = tag.attributes.find("class");
        if (cls == tag.attributes.end() || cls->second != "tg-spoiler")
            return "can't parse entities: Unsupported start tag \"span\"";
    }
    if (tag.name == "tg-emoji" && tag.attributes.count("emoji-id") == 0)
        return "can't parse entities: <tg-emoji> without emoji-id";
    return "";
}

// The value of an entity that starts at `at` (the "&"), and its length in bytes; nothing when
// Telegram would not read one there.
std::optional<std::pair<std::uint32_t, std::size_t>> readEntity(const std::string& html, std::size_t at) {
    const std::size_t end = html.find(';', at);
    // Allows at most 11 characters between "&" and ";", so a semicolon far along in the text is
    // not taken as the end of an entity.
    if (end == std::string::npos || end - at > 12) return std::nullopt;
    const std::string name = html.substr(at + 1, end - at - 1);
    const std::size_t length = end - at + 1;
    // The lookup is case-sensitive, and names outside this table, such as "nbsp", are refused.
    static const std::map<std::string, std::uint32_t> named = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}};
    if (const auto it = named.find(name); it != named.end()) return std::make_pair(it->second, length);
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    // Builds the number digit by digit: "&#x1F600;" gives 0x1F600 with a length of 9 bytes, and
    // "&#65;" gives 65 with a length of 5.
    std::uint32_t value = 0;
    for (char c : digits) {
        const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                                         ? c - '0'
                                                                         : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Checked after each digit so that value cannot overflow: the largest value let through,
        // times 16 plus 15, still fits in 32 bits.
        if (value > 0x10FFFF) return std::nullopt;
    }
    return std::make_pair(value, length);
}

// What one pass over an HTML text found. The length can be relied on only when problems is empty,
// since text that is not valid UTF-8 leaves it at 0 and bare characters are not counted.
struct HtmlScan {
    std::vector<std::string> problems;
    std::size_t length = 0;            // UTF-16 code units after entity parsing
    bool hasVisibleCharacter = false;  // anything but white space
};

HtmlScan scanHtml(const std::string& html) {
    HtmlScan scan;
    // The whole text is checked first, so the pieces cut out later decode as well and byte offsets
    // in the messages refer to valid text.
    if (!decodeUtf8(html)) {
        scan.problems.push_back("text must be encoded in UTF-8");
        return scan;
    }
    // Names of the tags still open, the innermost last.
    std::vector<std::string> open;
    auto countText = [&](const std::string& piece) {
        const std::vector<std::uint32_t> codePoints = decodeUtf8(piece).value_or(std::vector<std::uint32_t>{});
        for (std::uint32_t cp : codePoints) {
            scan.length += utf16Units(cp);
            if (cp != ' ' && cp != '\n' && cp != '\t' && cp != '\r') scan.hasVisibleCharacter = true;
        }
    };
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const std::size_t close = html.find('>', i);
            const std::size_t nextOpen = html.find('<', i + 1);
            // Another "<" before the next ">" means this one starts no tag. Only this byte is
            // skipped, so in "a < b <i>c</i>" the first "<" is reported and the italic tag is
            // still read.
            if (close == std::string::npos || (nextOpen != std::string::npos && nextOpen < close)) {
                scan.problems.push_back("can't parse entities: bare \"<\" at byte offset " + std::to_string(i));
                ++i;
                continue;
            }
            const std::optional<Tag> tag = readTag(html.substr(i + 1, close - i - 1));
            if (!tag) {
                scan.problems.push_back("can't parse entities: bad tag at byte offset " + std::to_string(i));
            } else if (tag->closing) {
                // An end tag must match the innermost open tag. A mismatch leaves the stack alone:
                // in "<b><i>x</b></i>" the "</b>" is reported, "</i>" closes the italic, and the
                // open "b" is reported at the end.
                if (open.empty() || open.back() != tag->name) {
                    scan.problems.push_back("can't parse entities: Can't find end tag corresponding to start tag \"" +
                                            (open.empty() ? tag->name : open.back()) + "\"");
                } else {
                    open.pop_back();
                }
            } else if (const std::string problem = unsupportedTag(*tag); !problem.empty()) {
                // The refused tag is not pushed, so its end tag is reported as well.
                scan.problems.push_back(problem);
            } else {
                // Inside code or pre no further tag may open, with the one exception of code
                // directly in pre.
                const bool inCode = !open.empty() && (open.back() == "code" || open.back() == "pre");
                const bool codeInPre = tag->name == "code" && !open.empty() && open.back() == "pre";
                if (inCode && !codeInPre)
                    scan.problems.push_back("can't parse entities: tag \"" + tag->name + "\" inside \"" + open.back() + "\"");
                // Searches the whole stack, because a blockquote is refused at any depth inside
                // another, not just directly.
                if (tag->name == "blockquote")
                    for (const std::string& outer : open)
                        if (outer == "blockquote") scan.problems.push_back("can't parse entities: nested blockquote");
                // Pushed even after a nesting problem, so that its own end tag still finds it.
                open.push_back(tag->name);
            }
            i = close + 1;
        } else if (c == '>') {
            scan.problems.push_back("can't parse entities: bare \">\" at byte offset " + std::to_string(i));
            ++i;
        } else if (c == '&') {
            const auto entity = readEntity(html, i);
            if (!entity) {
                scan.problems.push_back("can't parse entities: bare \"&\" at byte offset " + std::to_string(i));
                ++i;
                continue;
            }
            // An entity counts as the character it stands for, so "&amp;" adds one unit, not five.
            scan.length += utf16Units(entity->first);
            if (entity->first != ' ' && entity->first != '\n') scan.hasVisibleCharacter = true;
            i += entity->second;
        } else {
            // Takes the run up to the next special character in one piece. These are ASCII and
            // never occur inside a multi-byte character, so no character is split.
            const std::size_t next = html.find_first_of("<>&", i);
            const std::size_t end = next == std::string::npos ? html.size() : next;
            countText(html.substr(i, end - i));
            i = end;
        }
    }
    // Reports unclosed tags from the innermost outwards.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        scan.problems.push_back("can't parse entities: Can't find end tag corresponding to start tag \"" + *it + "\"");
    return scan;
}

// The two checks are independent: 5000 spaces are both empty and too long.
void checkLength(std::size_t length, bool visible, std::vector<std::string>& problems) {
    if (!visible) problems.push_back("message text is empty");
    if (length > kMaxTextLength) problems.push_back("message is too long");
}

void checkKeyboard(const nlohmann::json& markup, std::vector<std::string>& problems) {
    if (!markup.is_object()) {
        problems.push_back("reply markup must be an object");
        return;
    }
    const auto keyboard = markup.find("inline_keyboard");
    // Markup without an inline keyboard is accepted as it is.
    if (keyboard == markup.end()) return;
    if (!keyboard->is_array()) {
        problems.push_back("inline keyboard must be an array of rows");
        return;
    }
    for (const nlohmann::json& row : *keyboard) {
        if (!row.is_array()) {
            problems.push_back("inline keyboard row must be an array");
            // Goes on with the next row, so one bad row does not hide problems in the others.
            continue;
        }
        for (const nlohmann::json& button : row) {
            // The order matters: presence and type are tested before the value is read, because
            // the JSON library throws when a string is asked of another type.
            if (!button.is_object() || !button.contains("text") || !button["text"].is_string() ||
                button["text"].get<std::string>().empty()) {
                problems.push_back("BUTTON_TEXT_INVALID");
                continue;
            }
            const auto data = button.find("callback_data");
            if (data == button.end()) {
                // Without callback data a button needs a url, of which only the presence is
                // checked.
                if (!button.contains("url")) problems.push_back("BUTTON_TYPE_INVALID");
                continue;
            }
            // size() counts bytes, so 64 pass and 65 do not; 33 two-byte letters make 66 and are
            // refused.
            if (!data->is_string() || data->get<std::string>().empty() ||
                data->get<std::string>().size() > kMaxCallbackData)
                problems.push_back("BUTTON_DATA_INVALID");
        }
    }
}

}  // namespace

std::vector<std::string> telegramHtmlProblems(const std::string& html) {
    HtmlScan scan = scanHtml(html);
    // Broken markup has no dependable length, so emptiness and size are judged only for a clean
    // scan.
    if (scan.problems.empty()) checkLength(scan.length, scan.hasVisibleCharacter, scan.problems);
    return scan.problems;
}

std::size_t telegramHtmlLength(const std::string& html) { return scanHtml(html).length; }

std::vector<std::string> telegramMessageProblems(const nlohmann::json& body) {
    std::vector<std::string> problems;
    // Returns at once, since the member lookups below need an object.
    if (!body.is_object()) return {"request body must be a JSON object"};
    const auto chat = body.find("chat_id");
    // Accepts an integer or a non-empty string, such as a channel name.
    if (chat == body.end() || !(chat->is_string() || chat->is_number_integer()) ||
        (chat->is_string() && chat->get<std::string>().empty()))
        problems.push_back("chat not found");
    const auto text = body.find("text");
    if (text == body.end() || !text->is_string()) {
        problems.push_back("message text is empty");
    } else if (body.value("parse_mode", std::string()) == "HTML") {
        for (std::string& problem : telegramHtmlProblems(text->get<std::string>())) problems.push_back(std::move(problem));
    } else {
        // Text under any other parse mode is measured as it stands, markup characters included.
        const auto decoded = decodeUtf8(text->get<std::string>());
        if (!decoded) {
            problems.push_back("text must be encoded in UTF-8");
        } else {
            std::size_t length = 0;
            bool visible = false;
            for (std::uint32_t cp : *decoded) {
                length += utf16Units(cp);
                if (cp != ' ' && cp != '\n' && cp != '\t' && cp != '\r') visible = true;
            }
            checkLength(length, visible, problems);
        }
    }
    // Checked even when the text failed, so that one call reports both.
    if (body.contains("reply_markup")) checkKeyboard(body["reply_markup"], problems);
    return problems;
}

}  // namespace kelvo_test
