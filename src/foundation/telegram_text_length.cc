#include "foundation/telegram_text_length.h"

#include <cstdint>

namespace kelvo_monitoring {

namespace {

// UTF-16 units of the characters of a run of UTF-8 bytes: a continuation byte adds nothing, a
// four-byte lead two (a surrogate pair), any other byte one.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool isDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The UTF-16 units of the character a numeric entity body ("#65", "#x1F600") stands for; 0 when
// the body is not a number.
std::size_t numericEntityUnits(std::string_view body) {
    if (body.size() < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::size_t first = hex ? 2 : 1;
    if (first >= body.size()) return 0;
    std::uint32_t value = 0;
    for (std::size_t i = first; i < body.size(); ++i) {
        const char c = body[i];
        if (!isDigit(c, hex)) return 0;
        const std::uint32_t digit = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                             : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) return 2;  // out of range: never more than a pair
    }
    return value > 0xFFFF ? 2 : 1;
}

// The units of the entity whose body (between "&" and ";") is given; 0 when it is not one.
std::size_t entityUnits(std::string_view body) {
    if (body == "lt" || body == "gt" || body == "amp" || body == "quot") return 1;
    return numericEntityUnits(body);
}

constexpr std::size_t kLongestEntityBody = 12;

}  // namespace

std::size_t telegramTextLength(std::string_view html) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t special = html.find_first_of("<&", at);
        if (special == std::string_view::npos) {
            units += utf16Units(html.substr(at));
            break;
        }
        units += utf16Units(html.substr(at, special - at));
        at = special;
        if (html[at] == '<') {
            const std::size_t close = html.find('>', at);
            if (close != std::string_view::npos) {
                at = close + 1;
                continue;
            }
        } else {
            const std::size_t semicolon = html.find(';', at);
            if (semicolon != std::string_view::npos && semicolon - at - 1 <= kLongestEntityBody) {
                const std::size_t entity = entityUnits(html.substr(at + 1, semicolon - at - 1));
                if (entity != 0) {
                    units += entity;
                    at = semicolon + 1;
                    continue;
                }
            }
        }
        units += 1;  // a lone "<" or "&" as itself
        ++at;
    }
    return units;
}

}  // namespace kelvo_monitoring
