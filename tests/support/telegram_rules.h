#pragma once
// Telegram's documented rules for the messages a bot sends, checked on their own and apart from the
// agent's code: the HTML parse mode (the supported tags, properly nested and closed; "<", ">" and
// "&" only as part of a tag or of the entities &lt; &gt; &amp; &quot; and numeric ones), the text
// length (1 to 4096 characters after entity parsing, counted as UTF-16 code units) and the inline
// keyboard (callback data of 1 to 64 bytes). Each problem is worded as the Bot API's description
// after "Bad Request: ".
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo_test {

// Problems of a text sent with parse_mode "HTML"; empty when Telegram would take it.
std::vector<std::string> telegramHtmlProblems(const std::string& html);
// The text's length as Telegram counts it: UTF-16 code units after HTML entity parsing (tags not
// counted). Meaningful only for text without problems.
std::size_t telegramHtmlLength(const std::string& html);
// Problems of a sendMessage or editMessageText body: chat, text (HTML when parse_mode says so),
// and the reply_markup's inline keyboard. Empty when Telegram would take it.
std::vector<std::string> telegramMessageProblems(const nlohmann::json& body);

}  // namespace kelvo_test
