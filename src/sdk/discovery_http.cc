#include "sdk/discovery_http.h"

#include <curl/curl.h>

#include <mutex>

#include "sdk/curl_redirect_policy.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

std::size_t curlWriteToString(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    body->append(data, size * count);
    return size * count;
}

}  // namespace

void initCurlOnce() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

nlohmann::json httpGetJson(const std::string& url, std::int64_t timeoutMs) {
    initCurlOnce();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw KelvoError(KelvoError::Kind::network, "curl initialization failed");
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curlWriteToString);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    restrictRedirects(handle, url);
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    if (result != CURLE_OK) throw KelvoError(KelvoError::Kind::network, curl_easy_strerror(result));
    if (status < 200 || status > 299)
        throw KelvoError(KelvoError::Kind::server, "HTTP " + std::to_string(status) + ": " + body);
    if (body.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(body);
}

}  // namespace kelvo
