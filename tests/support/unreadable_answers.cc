/*
 * Supplies server replies that a client cannot take as a proper success, each with a label and the
 * text expected for it. The botApi flag picks the reply shape: the "ok" and "result" envelope, or
 * an object with "mode" and "send_id". unreadableAnswers covers malformed, too deep and too large
 * bodies, and unconfirmedAnswers adds transfers cut short and replies that parse without
 * confirming anything.
 */
#include "support/unreadable_answers.h"

#include <memory>

#include <nlohmann/json.hpp>

namespace kelvo_test {
namespace {

constexpr std::size_t kReplyCapBytes = 4u << 20;

// What a client reports for `text`: "invalid JSON response: " and the JSON parser's message.
std::string notJson(const std::string& text) {
    // Runs the real parser, so the expected text follows the wording of the library in use. Valid
    // input returns a marked text instead, which makes a badly chosen sample show up in the
    // comparison.
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text);
        return "(valid JSON: " + parsed.dump() + ")";
    } catch (const nlohmann::json::parse_error& error) {
        return std::string("invalid JSON response: ") + error.what();
    }
}

// A body of exactly kReplyCapBytes + 1 bytes: `head`, filler, `tail`.
StandInResponse pastTheCap(const std::string& head, const std::string& tail) {
    // head must end inside an open JSON string and tail must close it, so that the filler keeps
    // the body valid JSON and its size is the only problem. Together they must be no longer than
    // the body, or the unsigned filler length would wrap around.
    auto body = std::make_shared<std::string>(head);
    body->append(kReplyCapBytes + 1 - head.size() - tail.size(), 'x');
    body->append(tail);
    return sharedBodyResponse(200, std::move(body));
}

}  // namespace

// Depth 2 gives "[[]]", and depth 0 gives an empty text.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<UnreadableAnswer> unreadableAnswers(bool botApi) {
    const std::string html = "<html><body><h1>Message sent</h1></body></html>";
    std::vector<UnreadableAnswer> answers;
    answers.push_back({"HTML page", StandInResponse(200, html, "text/html"), notJson(html)});
    if (botApi) {
        // The object is complete and reports success; only the bytes after it spoil the reply.
        const std::string trailing = R"({"ok":true,"result":{"message_id":7}} <!-- cached -->)";
        answers.push_back({"trailing bytes", StandInResponse(200, trailing), notJson(trailing)});
        // The answer and its result are two levels: 127 more make 129.
        answers.push_back({"129 levels",
                           StandInResponse(200, R"({"ok":true,"result":{"message_id":7,"entities":)" +
                                                    nestedArrays(127) + "}}"),
                           "reply too deeply nested"});
        // The arrays sit directly in the answer, one level, so 128 of them make 129. The expected
        // text is the depth error, not the description of the refusal.
        answers.push_back({"a refusal 129 levels deep",
                           StandInResponse(200, R"({"ok":false,"description":"x","result":)" + nestedArrays(128) + "}"),
                           "reply too deeply nested"});
        // The tail closes the string, the result and the answer.
        answers.push_back(
            {"one byte past the cap", pastTheCap(R"({"ok":true,"result":{"message_id":7,"text":")", "\"}}"),
             "reply too large"});
    } else {
        const std::string trailing = R"({"mode":"created","send_id":"s1"} x)";
        answers.push_back({"trailing bytes", StandInResponse(200, trailing), notJson(trailing)});
        // Only the outer object surrounds the arrays here, so 1 and 128 make 129.
        answers.push_back({"129 levels",
                           StandInResponse(200, R"({"mode":"created","send_id":"s1","action_buttons":)" +
                                                    nestedArrays(128) + "}"),
                           "reply too deeply nested"});
        answers.push_back({"one byte past the cap", pastTheCap(R"({"mode":"created","send_id":"s1","text":")", "\"}"),
                           "reply too large"});
    }
    return answers;
}

std::vector<UnreadableAnswer> unconfirmedAnswers(bool botApi) {
    const std::string html = "<html><body><h1>Message sent</h1></body></html>";
    // This is libcurl's message for a body that ends too early.
    const std::string cut = "Transferred a partial file";
    if (!botApi) {
        // Valid on its own, and the spaces added below are allowed after a JSON value, so only the
        // cut makes that reply fail.
        const std::string created = R"({"mode":"created","send_id":"s1"})";
        return {
            {"empty 200", StandInResponse(200, ""), "{}"},
            {"mode of another type", StandInResponse(200, R"({"mode":1,"send_id":"s1"})"), R"({"mode":1,"send_id":"s1"})"},
            {"HTML page", StandInResponse(200, html, "text/html"), notJson(html)},
            {"cut after its Content-Length", cutResponse(StandInResponse(200, created + std::string(4096, ' ')), 10), cut},
        };
    }
    // Where a reply parses, the expected text is its JSON as the library prints it, with keys in
    // alphabetical order: the "ok false" reply is sent with "ok" first and expected with
    // "description" first. An empty body is expected as "{}".
    const std::string sent = R"({"ok":true,"result":{"message_id":7,"chat":{"id":"42"}}})";
    return {
        {"HTML page", StandInResponse(200, html, "text/html"), notJson(html)},
        {"cut after its Content-Length", cutResponse(StandInResponse(200, sent + std::string(4096, ' ')), 10), cut},
        {"chunked, cut in a chunk", chunkedCutResponse(StandInResponse(200, sent), 10), cut},
        {"empty 200", StandInResponse(200, ""), "{}"},
        {"ok as a text", StandInResponse(200, R"({"ok":"true","result":{"message_id":7}})"),
         R"({"ok":"true","result":{"message_id":7}})"},
        {"ok false", StandInResponse(200, R"({"ok":false,"error_code":400,"description":"Bad Request"})"),
         R"({"description":"Bad Request","error_code":400,"ok":false})"},
    };
}

}  // namespace kelvo_test
