/*
 * Sends one request per configured endpoint and turns the outcome into a result that is fit to
 * display. checkHttp lets perform do the transfer with the real URL, then applies its tests in a
 * fixed order until one gives an error text. The URL shown in results comes from
 * redactUrlForDisplay, and an error text that quotes the configured URL is rewritten to that form.
 * Each item has its own curl handle, so a failing endpoint does not disturb the next one.
 */
#include "checks/http_check.h"

#include <curl/curl.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "checks/http_fetch.h"
#include "foundation/config.h"
#include "foundation/json_reading.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

constexpr const char* kRedacted = "[redacted]";

// A substring match, so "access_token" and "ApiKey" both count.
bool secretLookingName(const std::string& name) {
    static const char* const kParts[] = {"pass", "pwd", "token", "secret", "key", "auth", "sig", "credential", "session"};
    const std::string lowered = toLowerCopy(name);
    for (const char* part : kParts) {
        if (lowered.find(part) != std::string::npos) return true;
    }
    return false;
}

// Only the value is replaced; order, separators and empty values stay. "page=2&token=abc&sig="
// becomes "page=2&token=[redacted]&sig=".
std::string redactQuery(const std::string& query) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos && eq + 1 < pair.size() && secretLookingName(pair.substr(0, eq))) {
            pair = pair.substr(0, eq + 1) + kRedacted;
        }
        out += pair;
        if (amp == std::string::npos) break;
        out += '&';
        start = amp + 1;
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop forever. An empty search text would match at every position and is turned away
// first.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What is left of a request once its handle is gone. The status stays 0 when no response arrived,
// so the code has to be looked at first.
struct Transfer {
    CURLcode code = CURLE_OK;
    long status = 0;
    double totalSeconds = 0.0;
    std::string body;
};

// Redirects are followed, so status and body tests see the final answer, and the time limit covers
// the whole transfer. The body pointer given to curl refers to the local result and is used only
// while curl_easy_perform runs. The caller keeps ownership of the handle.
Transfer perform(CURL* curl, const HttpCheckItem& item) {
    Transfer transfer;
    curl_easy_setopt(curl, CURLOPT_URL, item.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(parseDurationSeconds(item.timeout, 5)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlAppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.body);
    if (item.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, item.method.c_str());
    // A HEAD answer announces a body it never sends: without this the transfer would wait for
    // it until the time limit and report a healthy endpoint as failing.
    if (item.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    transfer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &transfer.totalSeconds);
    return transfer;
}

}  // namespace

std::string redactUrlForDisplay(const std::string& url) {
    std::string out = url;
    const std::size_t scheme = out.find("://");
    const std::size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t authorityEnd = out.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = out.size();
    // Searching backwards from the end of the authority finds its last "@", so a password that
    // itself contains "@" is hidden whole: in "u:p@q@host" all of "u:p@q" is replaced. The
    // conditional keeps 0 - 1 from wrapping when the authority is empty at the very start.
    const std::size_t at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart && at < authorityEnd) {
        out.replace(authorityStart, at - authorityStart, kRedacted);
    }
    // Looked up only now because the replacement above may have changed the length and shifted the
    // positions. A fragment after "#" is left out of the query and stays as it is.
    const std::size_t question = out.find('?');
    if (question != std::string::npos) {
        std::size_t hash = out.find('#', question);
        std::size_t queryEnd = hash == std::string::npos ? out.size() : hash;
        std::string query = out.substr(question + 1, queryEnd - question - 1);
        out.replace(question + 1, query.size(), redactQuery(query));
    }
    return out;
}

// For the body {"data":{"ready":true}}, the path "$.data.ready" equals "true". Numbers and
// booleans compare by their JSON text, strings without quotes. An array on the way ends the walk
// with false, since only objects are searched. Unreadable or too deeply nested JSON also counts as
// not equal.
bool jsonPathEquals(const std::string& body, const std::string& path, const std::string& equals) {
    try {
        const nlohmann::json document = readBoundedJson(body);
        std::string rest = path;
        if (rest.size() > 1 && rest.rfind("$.", 0) == 0) rest = rest.substr(2);
        const nlohmann::json* current = &document;
        std::istringstream segments(rest);
        std::string segment;
        while (std::getline(segments, segment, '.')) {
            if (!current->is_object()) return false;
            auto member = current->find(segment);
            if (member == current->end()) return false;
            current = &*member;
        }
        if (current->is_string()) return current->get<std::string>() == equals;
        return current->dump() == equals;
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const JsonTooDeepError&) {
        return false;
    }
}

std::vector<CheckResult> checkHttp(const CheckContext& context) {
    const HttpCheckConfig& section = context.config->checks.http;
    if (!section.enabled) return {};
    // Must come before the first handle is created; repeated calls in one process are allowed.
    curl_global_init(CURL_GLOBAL_ALL);

    std::vector<CheckResult> results;
    for (const HttpCheckItem& item : section.items) {
        const std::string shownUrl = redactUrlForDisplay(item.url);
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            results.emplace_back("http", item.name, shownUrl, Severity::Warning, "HTTP check failed", "curl init failed",
                                 0.0, "", Labels{});
            continue;
        }
        Transfer transfer = perform(curl, item);
        // The handle can go at once: status, time and body were already copied into the transfer,
        // and curl_easy_strerror needs only the code.
        curl_easy_cleanup(curl);
        const double totalMs = transfer.totalSeconds * 1000.0;

        std::string error;
        // The first failing test supplies the only error text, and a failed transfer hides the
        // rest because its status and body may be incomplete. An expected status or time limit of
        // 0 switches that test off. With a limit of 1000, a transfer of 1.25 s counts as 1250 ms
        // and is too slow.
        if (transfer.code != CURLE_OK) {
            error = curl_easy_strerror(transfer.code);
        } else if (item.expect_status > 0 && transfer.status != item.expect_status) {
            error = "unexpected status " + std::to_string(transfer.status);
        } else if (item.max_response_ms > 0 && totalMs > item.max_response_ms) {
            error = "response is too slow";
        } else if (!item.expect_text.empty() && transfer.body.find(item.expect_text) == std::string::npos) {
            error = "expected text not found";
        } else {
            for (const std::string& rejected : item.reject_text) {
                // An empty entry is skipped because it would be found in every body.
                if (!rejected.empty() && transfer.body.find(rejected) != std::string::npos) {
                    error = "rejected text found: " + rejected;
                    break;
                }
            }
            if (error.empty() && !item.expect_json.path.empty() &&
                !jsonPathEquals(transfer.body, item.expect_json.path, item.expect_json.equals)) {
                error = "expected JSON value not found";
            }
        }
        // A configured text quoted in the error may contain the full URL, so it is swapped for the
        // display form before the error reaches the label and the message.
        error = replaceAll(error, item.url, shownUrl);

        Labels labels{
            {"url", shownUrl},
            {"method", item.method},
            {"status_code", std::to_string(transfer.status)},
            {"expected_status", std::to_string(item.expect_status)},
            {"response_ms", formatFixed(totalMs, 1)},
            {"max_response_ms", std::to_string(item.max_response_ms)},
        };
        // Part of the answer is shown only on failure, when it helps to find the cause; passing
        // results carry neither of these labels.
        if (!error.empty()) {
            labels["error"] = redactCheckText(error, 160);
            labels["response_preview"] = redactCheckText(transfer.body, 200);
        }
        if (!item.expect_text.empty()) labels["expect_text"] = redactCheckText(item.expect_text, 80);

        results.emplace_back("http", item.name, shownUrl, error.empty() ? Severity::Info : Severity::Critical,
                             "HTTP check failed", error.empty() ? "HTTP check OK" : error, totalMs, "ms",
                             std::move(labels));
    }
    return results;
}

}  // namespace kelvo_monitoring
