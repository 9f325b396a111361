#pragma once
// Binding a new bot to its chat before the bot transport is configured: botGetMe checks the token,
// waitForBotChat waits for the operator's "/start <code>" from the bot's deep link
// ("https://t.me/<bot>?start=<code>", printed by the command line with a code from
// newBotStartCode). Both work with a token and base given as arguments, not the configuration.
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

struct BotSetupResult {
    bool ok = false;
    std::string bot_username;  // getMe's result.username
    std::string chat_id;       // the chat that sent the code, in decimal (or the Bot API's string)
    std::string error;         // why, when not ok
};

// A fresh one-time start code: 32 lower-case hexadecimal digits from the system's random source
// (fits the deep link's start parameter). Throws std::runtime_error when no random bytes are had.
std::string newBotStartCode();

// getMe through the Bot API at `base` (the public endpoint when empty). Failure: the request's
// error (token masked), or the compact JSON answer when its "ok" is not true. A JSON answer of
// the wrong shape throws nlohmann::json::type_error.
BotSetupResult botGetMe(const std::string& token, const std::string& base);

// botGetMe, then getUpdates (long poll 5 s, a 1 s pause between answered requests) until a message
// "/start <startCode>" (or "/start@<bot> <startCode>") arrives that was sent after the wait began;
// every other update is skipped. Stops at the deadline (`timeoutSec`, 120 when 0 or less) with
// "не дождались сообщения боту", at the first failed request with its error, and fails at once
// with "bot start code is empty" for an empty code.
BotSetupResult waitForBotChat(const std::string& token, const std::string& base, std::int32_t timeoutSec,
                              const std::string& startCode);

}  // namespace kelvo_monitoring
