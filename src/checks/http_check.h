#pragma once
// The HTTP endpoint check (section checks.http): one request per configured item, judged by the
// transfer, the status code, the response time, required and rejected body texts and one value of
// a JSON body.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One result per item, in order; empty when disabled. The request uses the URL as configured; the
// target, the "url" label and the messages show it through redactUrlForDisplay. Needs no store.
std::vector<CheckResult> checkHttp(const CheckContext& context);

// The URL with its user information and the values of secret-looking query parameters (names
// containing pass, pwd, token, secret, key, auth, sig, credential or session, in any letter case)
// replaced by "[redacted]". Always the same text for the same URL.
std::string redactUrlForDisplay(const std::string& url);

// The JSON test of an item: the body parses as JSON, `path` ("$." prefix optional, members
// separated by ".") leads through objects to a value, and that value (a string's text, else its
// compact JSON) equals `equals`.
bool jsonPathEquals(const std::string& body, const std::string& path, const std::string& equals);

}  // namespace kelvo_monitoring
