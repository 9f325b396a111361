/*
 * Carries JSON requests to the relay or the Bot API over libcurl and reduces each outcome to a
 * bool, an error text and an HttpExchange. Relay calls pass from relayRequest through
 * httpJsonRequest to jsonRequest; bot calls pass from botRequest through botApiRequest to the same
 * jsonRequest, which alone touches the network. The two client methods note a transport failure in
 * failures_, which copies of a client share, and look there before the next request. An answer
 * with a 2xx status that cannot be read as a success is marked unconfirmed, because the peer may
 * already have acted. The remaining helpers build URLs and read reply members without trusting
 * their types.
 */
#include "telegram/telegram_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>

#include "foundation/config.h"
#include "foundation/curl_write.h"
#include "foundation/json_reading.h"
#include "foundation/peer_text.h"
#include "store/history_event.h"  // compactJson

namespace kelvo_monitoring {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Accepts exactly four decimal parts, the first being 127. Short forms such as "127.1" are refused
// (two parts), and so is a name that merely starts with the number, such as "127.example", whose
// second part is too long.
bool isLoopbackIpv4(std::string_view host) {
    int parts = 0;
    std::size_t pos = 0;
    int first = -1;
    // The bound includes host.size() so that a trailing dot is seen: in "127.0.0.1." the last dot
    // is at index 9, pos becomes 10, and the empty fifth part is refused. Without that dot pos
    // ends at size + 1 and the loop stops.
    while (pos <= host.size()) {
        std::size_t end = host.find('.', pos);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view part = host.substr(pos, end - pos);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            // Cannot overflow: a part has at most three digits, so the value stays at or below 999
            // until the range check.
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        pos = end + 1;
    }
    return parts == 4 && first == 127;
}

// Host of an "http://" URL: the authority up to the first "/", "?" or "#", after its last "@",
// without the port; "" when it cannot be read plainly.
bool hasLoopbackHost(std::string_view url, std::size_t schemeLength) {
    std::string_view authority = url.substr(schemeLength);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Some URL readers take a backslash for a slash and would find another host than this function
    // does, so such an authority is never treated as loopback.
    if (authority.find('\\') != std::string_view::npos) return false;
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay part of the host, which is why the comparison below is with "[::1]".
        // An IPv6 address holds colons itself, so the port can be looked for only after the
        // closing bracket.
        host = std::string(authority.substr(0, close + 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == "localhost" || host == "[::1]" || isLoopbackIpv4(host);
}

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Checks a configured base URL before a request: "" when it may be used.
std::string baseUrlProblem(const std::string& key, const std::string& base) {
    if (base.empty()) return key + " is not set";
    if (!isSecureTransportUrl(base)) return key + " must use https://";
    return "";
}

// The wait a refusal's body asks for: the Bot API's "parameters"."retry_after", or 0.
std::int64_t retryAfterInBody(const std::string& text) {
    // An error body need not be JSON at all; text that does not parse gives a value that is no
    // object and so asks for no wait.
    const nlohmann::json answer = readBoundedJsonOrDiscarded(text);
    if (!answer.is_object()) return 0;
    const auto parameters = answer.find("parameters");
    if (parameters == answer.end() || !parameters->is_object()) return 0;
    const auto wait = parameters->find("retry_after");
    if (wait == parameters->end()) return 0;
    // A whole number past what an integer holds is read as a floating number: the longest wait.
    if (wait->is_number_float()) {
        const double value = wait->get<double>();
        // The constant is 2 to the power 63, one above INT64_MAX, so a floating value counts only
        // when no int64 could hold it. Smaller ones, even whole ones such as 5.0, give 0.
        return std::isfinite(value) && value == std::floor(value) && value >= 9223372036854775808.0 ? INT64_MAX : 0;
    }
    if (!wait->is_number_integer()) return 0;
    // The unsigned case is compared first, since converting a value above INT64_MAX to int64 would
    // turn a very long wait into a negative number, and then into 0.
    const std::int64_t seconds = wait->is_number_unsigned() && wait->get<std::uint64_t>() > INT64_MAX
                                     ? INT64_MAX
                                     : wait->get<std::int64_t>();
    return seconds > 0 ? seconds : 0;
}

// Whether the last Retry-After header is a whole number of seconds too large for libcurl, which
// then reads it as 0: such a wait is the longest there is.
bool retryAfterHeaderTooLarge(CURL* handle) {
    curl_header* header = nullptr;
    // Index 0 is asked for first only to learn `amount`, the number of headers of this name; the
    // last of them is then fetched by its own index.
    if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return false;
    if (header->amount > 1 &&
        curl_easy_header(handle, "Retry-After", header->amount - 1, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return false;
    std::string_view value = header->value != nullptr ? header->value : "";
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A date or a signed number is not this function's case and stays with what libcurl made of
    // it.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
    curl_off_t seconds = 0;
    // With digits only, the conversion can fail just by size: 9223372036854775807 still fits and
    // gives false, 9223372036854775808 gives true.
    return std::from_chars(value.data(), value.data() + value.size(), seconds).ec == std::errc::result_out_of_range;
}

// httpJsonRequest with `secret` masked as "<token>" in every error text before the peer's part is cut.
bool jsonRequest(const std::string& method, const std::string& url, const nlohmann::json* body,
                 nlohmann::json& reply, std::string* error, HttpExchange* exchange, std::int64_t timeoutMs,
                 std::size_t replyLimitBytes, const std::string& secret,
                 const JsonReadLimits& readLimits = JsonReadLimits{}) {
    HttpExchange seen;
    // Every return goes through here, so `exchange` is filled on success and failure alike.
    // Masking comes before peerText because a cut in the middle of the secret would leave a piece
    // that maskToken no longer recognises.
    auto finish = [&](bool ok, const std::string& text) {
        if (!ok) setError(error, peerText(maskToken(text, secret)));
        if (exchange != nullptr) *exchange = seen;
        return ok;
    };
    // Sets the flag by which the client later treats the peer as unreachable; failures after a
    // complete answer must use finish instead.
    auto failTransport = [&](const std::string& text) {
        seen.transport_failed = true;
        return finish(false, text);
    };
    // Tokens, commands and receipts never travel in clear text to another machine.
    if (!isSecureTransportUrl(url)) return failTransport("request refused: the URL must use https://");

    std::string bodyText;
    if (body != nullptr) {
        // Serialising can throw, while callers rely on a false return with an error text.
        try {
            bodyText = compactJson(*body);
        } catch (const std::exception& e) {
            return failTransport(std::string("cannot serialise the request body: ") + e.what());
        }
    }

    CURL* handle = curl_easy_init();
    if (handle == nullptr) return failTransport("curl init failed");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl reads a total time limit of 0 as no limit at all, so zero and negative values become
    // 1 ms.
    const long limit = static_cast<long>(timeoutMs < 1 ? 1 : timeoutMs);
    CappedText replyText;
    replyText.limit = replyLimitBytes;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // For another method nothing is set and libcurl does its default GET; a body passed along with
    // it is serialised but not sent.
    if (method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the text, so bodyText must stay alive and
        // unchanged until the transfer ends. Without a body it is an empty string of size 0, which
        // sends a POST with no content.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bodyText.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyText.size()));
    }
    // Keeps libcurl from using signals for its time limits, which would disturb a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curlAppendCapped);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &replyText);
    // Redirects are not enabled, so a 3xx answer comes back as it is and ends in the "HTTP
    // <status>" failure below.
    const CURLcode result = curl_easy_perform(handle);
    // Stays 0 when no status line arrived, which then counts as no success.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &retryAfter) != CURLE_OK || retryAfter < 0) retryAfter = 0;
    // Must run before curl_easy_cleanup, because the header texts belong to the handle.
    if (retryAfterHeaderTooLarge(handle)) retryAfter = std::numeric_limits<curl_off_t>::max();
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);

    seen.status = status;
    const bool success = status >= 200 && status <= 299;
    // Tested before `result`, because stopping an oversized reply also makes libcurl report an
    // error. In the other order a talkative but reachable peer would be noted as a transport
    // failure and shut out for the rest of the pass.
    if (replyText.too_large) {
        seen.unconfirmed = success;
        return finish(false, kReplyTooLarge);
    }
    if (result != CURLE_OK) {
        // Cut short (or out of time) after a 2xx status: the peer answered, what it said is lost.
        seen.unconfirmed = success;
        return failTransport(curl_easy_strerror(result));
    }
    if (!success) {
        // The longer wait wins: a header of 5 and a body asking for 30 give 30. The header value
        // alone would miss a peer that states the wait only in its JSON.
        seen.retry_after_sec = std::max<std::int64_t>(static_cast<std::int64_t>(retryAfter), retryAfterInBody(replyText.text));
        return finish(false, "HTTP " + std::to_string(status) + ": " + replyText.text);
    }
    // Handled apart because empty text is not valid JSON and would otherwise fail in the parser,
    // although an answer such as 204 is a success.
    if (replyText.text.empty()) {
        reply = nlohmann::json::object();
        return finish(true, "");
    }
    try {
        reply = readBoundedJson(replyText.text, readLimits);
    } catch (const JsonTooDeepError&) {
        // The status was already 2xx, so the request may have taken effect; the same holds for the
        // two handlers below. None is a transport failure, as the whole exchange took place.
        seen.unconfirmed = true;
        return finish(false, kReplyTooDeep);
    } catch (const JsonTooLargeError&) {
        seen.unconfirmed = true;
        return finish(false, kReplyTooLarge);
    } catch (const std::exception& e) {
        seen.unconfirmed = true;
        return finish(false, std::string("invalid JSON response: ") + e.what());
    }
    return finish(true, "");
}

}  // namespace

bool isBotTransport(const TelegramConfig& telegram) {
    return telegram.transport == "bot" || telegram.transport == "direct";
}

bool isSecureTransportUrl(std::string_view url) {
    if (startsWithNoCase(url, "https://")) return true;
    constexpr std::string_view kHttp = "http://";
    return startsWithNoCase(url, kHttp) && hasLoopbackHost(url, kHttp.size());
}

bool httpJsonRequest(const std::string& method, const std::string& url, const nlohmann::json* body,
                     nlohmann::json& reply, std::string* error, HttpExchange* exchange, std::int64_t timeoutMs,
                     std::size_t replyLimitBytes) {
    // The empty secret turns masking off, so a caller whose URL holds a token has to go through
    // botApiRequest.
    return jsonRequest(method, url, body, reply, error, exchange, timeoutMs, replyLimitBytes, "");
}

std::string escapeQueryValue(CURL* handle, const std::string& value) {
    char* escaped = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
    // The caller cannot tell this failure from an empty value, which also gives "".
    if (escaped == nullptr) return "";
    std::string out(escaped);
    // The buffer was allocated by libcurl and must go back through curl_free, after its text has
    // been copied.
    curl_free(escaped);
    return out;
}

std::string escapePathSegment(const std::string& value) {
    // Path segments "." and ".." mean "here" and "one level up", so they are encoded (".." gives
    // "%2E%2E"), while the dot in "v1.2" stays readable.
    const bool onlyDots = !value.empty() && value.find_first_not_of('.') == std::string::npos;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
        // isalnum depends on the locale and may accept bytes above 0x7F; this test makes sure that
        // they are encoded.
        if (plain && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second: "/" is 0x2F and
            // becomes "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string relayEndpointUrl(const std::string& base, const std::string& path) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out + path;
}

std::string telegramBotApiUrl(const std::string& base, const std::string& token, const std::string& method) {
    return relayEndpointUrl(base.empty() ? std::string(kDefaultBotApiBase) : base, "/bot" + token + "/" + method);
}

std::string configuredBotApiUrl(const TelegramConfig& telegram, const std::string& method) {
    return telegramBotApiUrl(telegram.bot_api_base, telegram.bot_token, method);
}

bool botApiRequest(const std::string& baseKey, const std::string& base, const std::string& token,
                   const std::string& method, const nlohmann::json* body, nlohmann::json& reply,
                   std::string* error, HttpExchange* exchange) {
    // An empty base is no problem here, unlike for the relay: telegramBotApiUrl puts the public
    // endpoint in its place.
    const std::string problem = base.empty() ? "" : baseUrlProblem(baseKey, base);
    if (!problem.empty()) {
        if (exchange != nullptr) *exchange = HttpExchange{};
        setError(error, problem);
        return false;
    }
    // Updates are read from the first ones on: the rest of an answer that holds more than the Bot
    // API ever sends is never built.
    if (!jsonRequest("POST", telegramBotApiUrl(base, token, method), body, reply, error, exchange,
                     kTelegramRequestTimeoutMs, kTelegramReplyLimitBytes, token,
                     method == "getUpdates" ? kBotUpdatesReadLimits : JsonReadLimits{}))
        return false;
    // Only a boolean true counts; "ok" as the number 1 or the text "true" falls through to the
    // failure.
    if (reply.is_object()) {
        const auto ok = reply.find("ok");
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return true;
    }
    // The Bot API's own refusal inside a 2xx answer: the whole answer. No success can be read.
    if (exchange != nullptr) exchange->unconfirmed = true;
    setError(error, peerText(maskToken(compactJson(reply), token)));
    return false;
}

namespace {

// The length of the token's occurrence at `pos`, each of its ":" also matching its percent-encoded
// forms "%3A" and "%3a"; 0 when the token does not start there.
std::size_t tokenLengthAt(std::string_view text, std::size_t pos, std::string_view token) {
    // `at` runs through the text separately from the token, since an encoded colon takes three
    // characters for one. For the token "1:a", the text "1%3Aa" gives 5 and "1:a" gives 3.
    std::size_t at = pos;
    for (const char c : token) {
        if (at < text.size() && text[at] == c) {
            ++at;
        } else if (c == ':' && text.substr(at, 2) == "%3" && at + 2 < text.size() &&
                   (text[at + 2] == 'A' || text[at + 2] == 'a')) {
            at += 3;
        } else {
            return 0;
        }
    }
    return at - pos;
}

}  // namespace

std::string maskToken(std::string text, const std::string& token) {
    if (token.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // Tried at each position, so several occurrences are found; after a match the scan goes on
        // behind it and does not look into the replaced text.
        const std::size_t length = tokenLengthAt(text, pos, token);
        if (length > 0) {
            out += "<token>";
            pos += length;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

void advanceUpdateOffset(const nlohmann::json& update, std::int64_t& offset) {
    if (!update.is_object()) return;
    const auto id = update.find("update_id");
    if (id == update.end() || !id->is_number_integer()) return;
    const std::int64_t value = id->get<std::int64_t>();
    // The first test keeps value + 1 from overflowing. The second lets the offset only grow, so
    // updates may come in any order: at offset 11, update 10 changes nothing and update 15 gives
    // 16. getUpdates then takes everything below the offset as confirmed.
    if (value < INT64_MAX && value + 1 > offset) offset = value + 1;
}

std::string trimWhitespace(std::string text) {
    // The cast is needed because isspace is undefined for the negative values a plain char can
    // have.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t end = text.size();
    while (end > 0 && space(text[end - 1])) --end;
    // Bounded by `end`, so text of white space only leaves both at 0 and gives an empty string.
    std::size_t begin = 0;
    while (begin < end && space(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

bool jsonFieldPresent(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (it->is_string()) return !trimWhitespace(it->get<std::string>()).empty();
    // Presence says nothing of truth: false, 0 and an empty object or array all count as present.
    return true;
}

std::string jsonFieldText(const nlohmann::json& object, const std::string& key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // Must come before the signed test, which is also true for unsigned numbers; a value above
    // INT64_MAX would otherwise be printed as negative.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return fallback;
}

std::string jsonFieldTextOrEmpty(const nlohmann::json& object, const std::string& key) {
    return jsonFieldText(object, key, "");
}

std::string messageChatId(const nlohmann::json& message) {
    if (!message.is_object()) return "";
    const auto chat = message.find("chat");
    if (chat == message.end() || !chat->is_object()) return "";
    return jsonFieldTextOrEmpty(*chat, "id");
}

std::string messageIdText(const nlohmann::json& message) {
    if (!message.is_object()) return "";
    const auto id = message.find("message_id");
    // Stricter than messageChatId: an id given as a string is not accepted.
    if (id == message.end() || !id->is_number_integer()) return "";
    return id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>()) : std::to_string(id->get<std::int64_t>());
}

std::int32_t jsonFieldCount(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // Compared in its own unsigned type before narrowing. A count out of range becomes 0 instead
    // of the nearest limit: 3000000000 gives 0, not INT32_MAX.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX) ? 0 : it->get<std::int32_t>();
    const std::int64_t value = it->get<std::int64_t>();
    return value < 0 || value > INT32_MAX ? 0 : static_cast<std::int32_t>(value);
}

bool jsonFieldFlag(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Numbers are no flags here, so the integer 1 gives false while the string "1" gives true.
    // Strings are not trimmed either: " true" gives false.
    if (!it->is_string()) return false;
    std::string text = it->get<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Looks at the configuration only: it sends nothing, and a relay base that is set but not secure
// still passes here and is refused by relayRequest.
bool TelegramClient::isReady() const {
    const TelegramConfig& telegram = config_->telegram;
    if (!telegram.enabled) return false;
    if (isBotTransport(telegram)) return !telegram.bot_token.empty() && !telegram.bot_chat_id.empty();
    return !telegram.api_base.empty();
}

bool TelegramClient::peerUnreachable() const {
    // The stored error texts serve as the flags too: a non-empty one means that the peer has
    // failed.
    return isBotTransport(config_->telegram) ? !failures_->bot.empty() : !failures_->relay.empty();
}

namespace {

// A request to a peer already known unreachable in this pass: its first failure again, at once.
bool failAsBefore(const std::string& failure, std::string* error, HttpExchange* exchange) {
    if (exchange != nullptr) {
        *exchange = HttpExchange{};
        exchange->transport_failed = true;
    }
    setError(error, failure);
    return false;
}

// Keeps the first transport failure of a peer.
void noteTransport(std::string& failure, const HttpExchange& exchange, const std::string& error) {
    // The substitute text matters because an empty string would read as "no failure". An HTTP
    // error status such as 500 is an answer and leaves the peer usable.
    if (exchange.transport_failed && failure.empty()) failure = error.empty() ? std::string("no answer") : error;
}

}  // namespace

bool TelegramClient::relayRequest(const std::string& method, const std::string& path, const nlohmann::json* body,
                                  nlohmann::json& reply, std::string* error, HttpExchange* exchange) const {
    const std::string& base = config_->telegram.api_base;
    // Checked ahead of the remembered failure, and returned without noting one, so a wrong setting
    // keeps its own message.
    const std::string problem = baseUrlProblem("telegram.api_base", base);
    if (!problem.empty()) {
        if (exchange != nullptr) *exchange = HttpExchange{};
        setError(error, problem);
        return false;
    }
    if (!failures_->relay.empty()) return failAsBefore(failures_->relay, error, exchange);
    // Local copies, because `error` and `exchange` may be null while noteTransport needs both the
    // text and the flag.
    HttpExchange seen;
    std::string text;
    const bool ok = httpJsonRequest(method, relayEndpointUrl(base, path), body, reply, &text, &seen);
    noteTransport(failures_->relay, seen, text);
    if (exchange != nullptr) *exchange = seen;
    if (!ok) setError(error, text);
    return ok;
}

bool TelegramClient::relayDeliveryRequest(const std::string& path, const nlohmann::json& body, nlohmann::json& reply,
                                          std::string& error, HttpExchange& exchange) const {
    // On false, relayRequest has already filled `error` and `exchange`, so they pass on unchanged.
    if (!relayRequest("POST", path, &body, reply, &error, &exchange)) return false;
    // The relay answered 2xx and may have delivered the message, but an answer without a member
    // tells nothing of it: the caller must not take it as delivered.
    if (reply.is_object() && !reply.empty()) return true;
    // An empty body reaches this point as well, since jsonRequest turned it into an empty object;
    // its error text is then "{}".
    exchange.unconfirmed = true;
    error = peerText(compactJson(reply));
    return false;
}

bool TelegramClient::botRequest(const std::string& method, const nlohmann::json* body, nlohmann::json& reply,
                                std::string* error, HttpExchange* exchange) const {
    const TelegramConfig& telegram = config_->telegram;
    // From the first transport failure on, no bot method reaches the network through this client,
    // whichever method had failed.
    if (!failures_->bot.empty()) return failAsBefore(failures_->bot, error, exchange);
    HttpExchange seen;
    std::string text;
    const bool ok = botApiRequest("telegram.bot_api_base", telegram.bot_api_base, telegram.bot_token, method, body,
                                  reply, &text, &seen);
    // A refusal with "ok" false is not a transport failure, so later bot requests are still sent.
    noteTransport(failures_->bot, seen, text);
    if (exchange != nullptr) *exchange = seen;
    if (!ok) setError(error, text);
    return ok;
}

}  // namespace kelvo_monitoring
