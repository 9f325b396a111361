/*
 * Performs a single GET request, following redirects, and succeeds only for a final status from
 * 200 to 299. Every failure leaves a text in `error`.
 */
#include "checks/http_fetch.h"

#include <curl/curl.h>

#include "foundation/time_utils.h"

namespace kelvo_monitoring {

// Start with an empty body, since received data goes straight into it, also for a status that is
// then refused. `status` is left untouched if no handle can be created, and is 0 when no response
// came.
bool httpGet(const std::string& url, const std::string& timeout, std::string& body,
             std::int64_t& status, std::string& error) {
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "curl init failed";
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(parseDurationSeconds(timeout, 5)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlAppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    const CURLcode code = curl_easy_perform(curl);
    long responseCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    status = responseCode;
    curl_easy_cleanup(curl);

    if (code != CURLE_OK) {
        error = curl_easy_strerror(code);
        return false;
    }
    if (status >= 200 && status <= 299) return true;
    error = "unexpected status " + std::to_string(status);
    return false;
}

}  // namespace kelvo_monitoring
