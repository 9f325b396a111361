/*
 * Performs one blocking GET on a fresh libcurl handle and turns the size-capped body into JSON.
 * The write callback fills a local CappedText, and after the transfer the outcome is judged in a
 * fixed order: size, transfer, status, then parsing.
 */
#include "sdk/discovery_http.h"

#include <curl/curl.h>

#include <mutex>

#include "foundation/curl_write.h"
#include "foundation/json_reading.h"
#include "foundation/peer_text.h"
#include "sdk/curl_redirect_policy.h"
#include "sdk/kelvo_error.h"

namespace kelvo {

void initCurlOnce() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

nlohmann::json httpGetJson(const std::string& url, std::int64_t timeoutMs, std::size_t replyLimitBytes) {
    using kelvo_monitoring::CappedText;
    initCurlOnce();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw KelvoError(KelvoError::Kind::network, "curl initialization failed");
    CappedText reply;
    reply.limit = replyLimitBytes;
    const std::string& body = reply.text;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, kelvo_monitoring::curlAppendCapped);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable with transfers
    // running on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    restrictRedirects(handle, url);
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Released before the first throw below, so no error path leaks the handle; the reply and the
    // two results outlive it.
    curl_easy_cleanup(handle);
    // Tested before the transfer result, because an aborted write also makes libcurl report an
    // error, which would surface as kind network.
    if (reply.too_large) throw KelvoError(KelvoError::Kind::protocol, kelvo_monitoring::kReplyTooLarge);
    if (result != CURLE_OK) throw KelvoError(KelvoError::Kind::network, curl_easy_strerror(result));
    if (status < 200 || status > 299)
        throw KelvoError(KelvoError::Kind::server,
                         kelvo_monitoring::peerText("HTTP " + std::to_string(status) + ": " + body));
    if (body.empty()) return nlohmann::json::object();
    try {
        return kelvo_monitoring::readBoundedJson(body);
    } catch (const kelvo_monitoring::JsonTooDeepError&) {
        throw KelvoError(KelvoError::Kind::protocol, kelvo_monitoring::kReplyTooDeep);
    }
}

}  // namespace kelvo
