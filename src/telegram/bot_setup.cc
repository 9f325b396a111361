/*
 * Checks a bot token with getMe, then polls getUpdates until a message carrying the one-time start
 * code names the chat to bind. The code has to exist before the wait begins, since the wait
 * compares each message with it and refuses messages dated too far before its own start. Ordinary
 * failures come back as a result with ok false and an error text, and bot answers quoted there
 * have the token masked. The poll offset lives only as long as one wait.
 */
#include "telegram/bot_setup.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "store/history_event.h"  // compactJson
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

constexpr const char* kBaseKey = "telegram.bot_api_base";
constexpr int kDefaultWaitSec = 120;
constexpr int kLongPollSec = 5;
constexpr auto kPause = std::chrono::seconds(1);
// A message may carry a time a little before the wait began when the clocks of this server and the
// Bot API differ; one older than this was sent before the link was shown.
constexpr std::int64_t kClockSlackSec = 60;

// The chat of `message` when it is the operator's "/start <code>", sent at or after `since`.
std::string startingChat(const nlohmann::json& message, const std::string& code, const std::string& botName,
                         std::int64_t since) {
    // Every mismatch gives an empty string, which the polling loop takes as "keep waiting". With
    // `since` 1000, a message dated 940 still passes (940 + 60 is not below 1000) and one dated
    // 939 is dropped.
    if (!message.is_object()) return "";
    const auto date = message.find("date");
    if (date == message.end() || !date->is_number_integer() || date->get<std::int64_t>() + kClockSlackSec < since)
        return "";
    const std::string text = trimWhitespace(jsonFieldTextOrEmpty(message, "text"));
    // The whole trimmed text must match, so a code with extra words around it is refused. The "@"
    // form, which Telegram clients use in groups, is tried only when the bot's name is known.
    if (text != "/start " + code && (botName.empty() || text != "/start@" + botName + " " + code)) return "";
    return messageChatId(message);
}

}  // namespace

std::string newBotStartCode() {
    unsigned char bytes[16];
    // RAND_bytes reports success with 1 alone; after any other answer the buffer must not be used
    // as a code.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bot start code");
    static const char kHex[] = "0123456789abcdef";
    std::string code;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xA7 becomes "a7" and 16 bytes give 32 digits.
        code += kHex[b >> 4];
        code += kHex[b & 0x0F];
    }
    return code;
}

BotSetupResult botGetMe(const std::string& token, const std::string& base) {
    BotSetupResult result;
    nlohmann::json reply;
    if (!botApiRequest(kBaseKey, base, token, "getMe", nullptr, reply, &result.error)) return result;
    if (!reply.value("ok", false)) {
        // The answer is quoted whole in the error, so the token is masked in case it appears
        // there.
        result.error = maskToken(compactJson(reply), token);
        return result;
    }
    result.ok = true;
    result.bot_username = reply.value("result", nlohmann::json::object()).value("username", std::string());
    return result;
}

BotSetupResult waitForBotChat(const std::string& token, const std::string& base, std::int32_t timeoutSec,
                              const std::string& startCode) {
    if (startCode.empty()) {
        BotSetupResult refused;
        refused.error = "bot start code is empty";
        return refused;
    }
    // getMe comes first for two reasons: a bad token fails at once instead of after the full wait,
    // and the username is needed to recognise "/start@<bot>".
    BotSetupResult me = botGetMe(token, base);
    if (!me.ok) return me;
    BotSetupResult result;
    result.bot_username = me.bot_username;
    // Wall-clock time, because it is compared with the dates in messages; the deadline below uses
    // the steady clock, so setting the system time cannot stretch or shorten the wait.
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec > 0 ? timeoutSec : kDefaultWaitSec);
    std::int64_t offset = 0;
    // The deadline is looked at only between rounds, so a poll begun just before it still runs to
    // its end and its updates are still examined.
    while (std::chrono::steady_clock::now() < deadline) {
        nlohmann::json body = {{"timeout", kLongPollSec}};
        // Left out of the first poll, which makes the Bot API start from its earliest unconfirmed
        // update.
        if (offset > 0) body["offset"] = offset;
        nlohmann::json reply;
        if (!botApiRequest(kBaseKey, base, token, "getUpdates", &body, reply, &result.error)) return result;
        if (!reply.value("ok", false)) {
            result.error = maskToken(compactJson(reply), token);
            return result;
        }
        const nlohmann::json updates = reply.value("result", nlohmann::json::array());
        if (updates.is_array())
            for (const nlohmann::json& update : updates) {
                if (!update.is_object()) continue;
                // Done before the message is examined, so that skipped updates are passed over
                // too; otherwise the next poll would return them again.
                advanceUpdateOffset(update, offset);
                const auto message = update.find("message");
                if (message == update.end()) continue;
                const std::string chat = startingChat(*message, startCode, result.bot_username, since);
                // Returning here sends no further poll, so this update is not confirmed to the Bot
                // API and a later getUpdates may deliver it again.
                if (!chat.empty()) {
                    result.ok = true;
                    result.chat_id = chat;
                    result.error.clear();
                    return result;
                }
            }
        std::this_thread::sleep_for(kPause);
    }
    result.error = "не дождались сообщения боту";
    return result;
}

}  // namespace kelvo_monitoring
