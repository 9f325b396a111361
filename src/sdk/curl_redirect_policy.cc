/*
 * Recognises https URLs by their prefix and narrows where libcurl may follow redirects of such
 * requests.
 */
#include "sdk/curl_redirect_policy.h"

#include <cctype>

namespace kelvo {

bool isHttpsUrl(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    // Without this check a shorter text would be indexed past its end.
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

void restrictRedirects(CURL* handle, std::string_view url) {
    if (isHttpsUrl(url)) curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

}  // namespace kelvo
