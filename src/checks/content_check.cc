/*
 * Fetches each configured page and turns it into exactly one result. An entry passes through up to
 * three stages: the fetch, the text rules, and the comparison of the body's hash with a baseline
 * kept in the store. A failed fetch ends the entry early, and so does an entry that does not track
 * the hash. The outcome of the text rules is carried into the comparison, so a page with an
 * unchanged hash can still be critical.
 */
#include "checks/content_check.h"

#include <cstdint>
#include <map>
#include <string>

#include "checks/check_helpers.h"
#include "checks/http_check.h"
#include "checks/http_fetch.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

using Labels = std::map<std::string, std::string>;

// "expected text not found", "rejected text found: <text>" or "" for a page that passes.
std::string textProblem(const ContentChangeItem& item, const std::string& body) {
    // An empty expected text switches this rule off. When both rules are broken, only the missing
    // text is reported.
    if (!item.expect_text.empty() && body.find(item.expect_text) == std::string::npos) {
        return "expected text not found";
    }
    for (const std::string& rejected : item.reject_text) {
        // The empty test is needed because find locates an empty string at position 0 of any page,
        // so a blank entry would reject them all.
        if (!rejected.empty() && body.find(rejected) != std::string::npos) {
            return "rejected text found: " + rejected;
        }
    }
    return "";
}

CheckResult entryResult(StateStore& store, const ContentChangeItem& item) {
    // The state key keeps the configured subject; what is shown carries the URL as the HTTP
    // check shows it (user information and secret-looking query values replaced).
    const std::string subject = item.name.empty() ? item.url : item.name;
    const std::string shownUrl = redactUrlForDisplay(item.url);
    const std::string shownSubject = item.name.empty() ? shownUrl : item.name;
    auto result = [&](Severity level, const std::string& title, const std::string& message,
                      double value, const std::string& unit) {
        return CheckResult("content_change", shownSubject, shownUrl, level, title, message, value,
                           unit, Labels{});
    };

    std::string body;
    std::int64_t status = 0;
    std::string error;
    // A failed fetch returns before the store is touched, so an outage neither replaces the
    // baseline nor counts as a change.
    if (!httpGet(item.url, item.timeout, body, status, error)) {
        return result(Severity::Critical, "Content fetch failed", error, static_cast<double>(status),
                      "status");
    }

    const std::string problem = textProblem(item, body);
    const Severity problemLevel = problem.empty() ? Severity::Info : Severity::Critical;
    // Entries without hash tracking stop here and neither read nor write a baseline.
    if (!item.track_hash) {
        return result(problemLevel, "Content text check", problem.empty() ? "content text OK" : problem,
                      0.0, "");
    }

    const std::string hash = fnv1aHex(body);
    // The baseline belongs to the subject: a named entry keeps it when its URL changes, while a
    // renamed entry starts without one.
    const std::string key = "content.baseline." + sanitizeIdentifier(subject);
    const std::string baseline = store.getState(key, "");
    if (baseline.empty()) {
        if (!item.baseline_auto_accept) {
            return result(Severity::Warning, "Content baseline missing",
                          "baseline is not set; enable baseline_auto_accept to store first hash", 0.0,
                          "");
        }
        // The only place that writes a baseline. Later runs compare with this first hash, not with
        // the page of the previous run.
        store.setState(key, hash);
        return result(problemLevel, "Content baseline accepted",
                      problem.empty() ? "baseline stored" : problem, 0.0, "");
    }
    if (baseline == hash) {
        return result(problemLevel, "Content change check",
                      problem.empty() ? "content hash unchanged" : problem, 0.0, "changed");
    }
    // A text problem outranks the hash change in level and message; the value 1 still records that
    // the hash differs.
    if (!problem.empty()) return result(Severity::Critical, "Content change check", problem, 1.0, "changed");
    // The baseline is not moved, so the same finding returns on each run until the page matches
    // the stored hash again or that state is replaced.
    return result(item.alert_on_hash_change ? Severity::Warning : Severity::Info, "Content change check",
                  "content hash changed from " + baseline + " to " + hash, 1.0, "changed");
}

}  // namespace

std::vector<CheckResult> checkContentChange(const CheckContext& context) {
    const ContentChangeCheckConfig& section = context.config->checks.content_change;
    if (!section.enabled) return {};
    // Tested once for all entries, because entryResult takes the store by reference and cannot do
    // without it.
    if (context.store == nullptr) {
        return {CheckResult("content_change", "content_change", "state", Severity::Warning,
                            "Content baseline unavailable", "local store is not attached", 0.0, "",
                            Labels{})};
    }
    std::vector<CheckResult> results;
    for (const ContentChangeItem& item : section.items) {
        results.push_back(entryResult(*context.store, item));
    }
    return results;
}

}  // namespace kelvo_monitoring
