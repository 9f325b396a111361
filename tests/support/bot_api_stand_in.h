#pragma once
// A scripted Telegram Bot API on 127.0.0.1 (over HttpStandIn). It serves the methods under
// "/bot<token>/<method>" for its one token: getMe, getUpdates, sendMessage, editMessageText and
// answerCallbackQuery succeed by default; a request with another token gets 401 "Unauthorized", an
// unknown method 404 "Not Found" (both as the Bot API's {"ok":false,...} answer). With
// enforceTelegramLimits, its own sendMessage and editMessageText refuse what Telegram refuses.
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "support/http_stand_in.h"

namespace kelvo_test {

class BotApiStandIn {
public:
    explicit BotApiStandIn(std::string token = "123456789:AAE-test_token_abcdefghijklmn");

    const std::string& token() const { return token_; }
    // Points `telegram` at this stand-in: enabled, transport "bot", its base URL and token, chat "42".
    void configure(kelvo_monitoring::TelegramConfig& telegram) const {
        telegram.enabled = true;
        telegram.transport = "bot";
        telegram.bot_api_base = baseUrl();
        telegram.bot_token = token_;
        telegram.bot_chat_id = "42";
    }
    // "http://127.0.0.1:<port>" (no trailing "/").
    std::string baseUrl() const { return http_.url(); }

    // Answers `method` with {"ok":true,"result":result}, after `delayMs`.
    void answerOk(const std::string& method, const nlohmann::json& result, int delayMs = 0);
    // Answers `method` with `status` and {"ok":false,"error_code":status,"description":description}.
    void refuse(const std::string& method, int status, const std::string& description);
    // Answers `method` with a raw response (HTML pages, empty bodies, delays).
    void answer(const std::string& method, StandInResponse response);
    // Answers `method` with `responses` in turn, the last one for every later call.
    void answerSequence(const std::string& method, std::vector<StandInResponse> responses);
    // From now on the default sendMessage and editMessageText answers check each body against
    // Telegram's documented rules (support/telegram_rules.h) and refuse a body that breaks one with
    // 400 {"ok":false,"error_code":400,"description":"Bad Request: <first problem>"}. A method given
    // another answer afterwards (answer, refuse, ...) is no longer checked.
    void enforceTelegramLimits(bool on = true) { enforceLimits_->store(on); }
    // Answers sendMessage or editMessageText as at the start again (after refuse or answer): a
    // success naming the request's message_id, or a new one counted from 101.
    void answerMessageOk(const std::string& method);
    // getUpdates answers {"ok":true,"result":batch} with each batch in turn, then empty results.
    void queueUpdates(const std::vector<nlohmann::json>& batches);

    // Calls of `method` made with the right token, in order; every request, whatever its path.
    std::vector<RecordedRequest> calls(const std::string& method) const;
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    HttpStandIn& http() { return http_; }

    // Body of a Bot API success.
    static std::string okBody(const nlohmann::json& result);

private:
    std::string path(const std::string& method) const { return "/bot" + token_ + "/" + method; }
    std::string token_;
    std::shared_ptr<std::atomic<bool>> enforceLimits_ = std::make_shared<std::atomic<bool>>(false);
    HttpStandIn::Handler messageAnswer_;
    HttpStandIn http_;
};

}  // namespace kelvo_test
