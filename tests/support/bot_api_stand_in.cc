#include "support/bot_api_stand_in.h"

#include <atomic>
#include <memory>

#include "support/telegram_rules.h"

namespace kelvo_test {
namespace {

StandInResponse refusal(int status, const std::string& description) {
    const nlohmann::json body{{"description", description}, {"error_code", status}, {"ok", false}};
    return StandInResponse(status, body.dump());
}

}  // namespace

BotApiStandIn::BotApiStandIn(std::string token) : token_(std::move(token)) {
    answerOk("getMe", {{"first_name", "Kelvo test"}, {"id", 123456789}, {"is_bot", true}, {"username", "kelvo_test_bot"}});
    answerOk("getUpdates", nlohmann::json::array());
    // Held by shared_ptr because the handler is copied into several places: both methods count in
    // one sequence. The increment comes before use, so the first new id is 101.
    auto nextMessageId = std::make_shared<std::atomic<int>>(100);
    const auto sent = [nextMessageId, enforce = enforceLimits_](const RecordedRequest& request) {
        nlohmann::json chat = nlohmann::json::object();
        // Parsing without exceptions turns a malformed body into a discarded value, which is not
        // an object: with limits off, the answer then has an empty chat and a new id.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (enforce->load()) {
            const std::vector<std::string> problems = telegramMessageProblems(body);
            if (!problems.empty()) return refusal(400, "Bad Request: " + problems.front());
        }
        if (body.is_object() && body.contains("chat_id")) chat["id"] = body["chat_id"];
        int id = 0;
        if (body.is_object() && body.contains("message_id") && body["message_id"].is_number_integer())
            id = body["message_id"].get<int>();
        else
            id = ++*nextMessageId;
        return StandInResponse(200, okBody({{"chat", chat}, {"message_id", id}}));
    };
    messageAnswer_ = sent;
    http_.on(path("sendMessage"), sent);
    http_.on(path("editMessageText"), sent);
    answerOk("answerCallbackQuery", true);
    // The closing slash matters: with token "1:a", "/bot1:ab/getMe" must not pass as the right
    // token and gets 401, while "/bot1:a/other" gets 404.
    const std::string prefix = "/bot" + token_ + "/";
    http_.onPattern("/bot.*", [prefix](const RecordedRequest& request) {
        if (request.path.rfind(prefix, 0) != 0) return refusal(401, "Unauthorized");
        return refusal(404, "Not Found");
    });
}

std::string BotApiStandIn::okBody(const nlohmann::json& result) {
    return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

void BotApiStandIn::answerOk(const std::string& method, const nlohmann::json& result, int delayMs) {
    StandInResponse response(200, okBody(result));
    response.delayMs = delayMs;
    http_.reply(path(method), response);
}

void BotApiStandIn::refuse(const std::string& method, int status, const std::string& description) {
    http_.reply(path(method), refusal(status, description));
}

void BotApiStandIn::answer(const std::string& method, StandInResponse response) {
    http_.reply(path(method), std::move(response));
}

void BotApiStandIn::answerSequence(const std::string& method, std::vector<StandInResponse> responses) {
    http_.replySequence(path(method), std::move(responses));
}

void BotApiStandIn::answerMessageOk(const std::string& method) { http_.on(path(method), messageAnswer_); }

void BotApiStandIn::queueUpdates(const std::vector<nlohmann::json>& batches) {
    std::vector<StandInResponse> responses;
    for (const nlohmann::json& batch : batches) responses.emplace_back(200, okBody(batch));
    // The last response repeats, so this empty one keeps the final batch from being delivered
    // again. Two batches give three responses.
    responses.emplace_back(200, okBody(nlohmann::json::array()));
    answerSequence("getUpdates", std::move(responses));
}

std::vector<RecordedRequest> BotApiStandIn::calls(const std::string& method) const {
    return http_.requestsTo(path(method));
}

}  // namespace kelvo_test
