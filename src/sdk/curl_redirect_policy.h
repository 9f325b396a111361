#pragma once
// Redirect rule for every libcurl request of the SDK: a request made over https may only be
// redirected to https; other requests keep libcurl's defaults.
#include <curl/curl.h>

#include <string_view>

namespace kelvo {

// True when `url` begins with "https://" (scheme compared without regard to case).
bool isHttpsUrl(std::string_view url);
// Sets the redirect protocols of `handle` for a request to `url`.
void restrictRedirects(CURL* handle, std::string_view url);

}  // namespace kelvo
