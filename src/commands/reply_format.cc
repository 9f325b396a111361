/*
 * Turns numbers, periods, names and incident records into the text pieces that replies are built
 * from. The functions keep no state and can be called in any order; only incidentDurationSeconds
 * depends on the current time. Of those that take outside text, escapeReplyHtml and
 * rankedCountList return it escaped, while the others, such as actorLabel and normalizeToken,
 * leave that to the caller.
 */
#include "commands/reply_format.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "checks/check_helpers.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

// Compares bytes directly, so the locale has no say and the negative char values of UTF-8 text are
// no problem, as they would be for std::isspace.
bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string twoDecimals(double value) { return formatFixed(value, 2); }
std::string oneDecimal(double value) { return formatFixed(value, 1); }
std::string fixedDecimals(int precision, double value) { return formatFixed(value, precision); }

// Steps are of 1024: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The units end at TB, so
// larger values just get a larger number, such as "5120.0 TB".
std::string formatSize(double bytes) {
    if (bytes < 1024.0) return fixedDecimals(0, bytes) + " B";
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = bytes / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fixedDecimals(1, value) + " " + kUnits[unit];
}

// Once days are shown the hours are too, even when zero: 86700 gives "1d 0h 5m", 3660 gives "1h
// 1m" and 59 gives "0m". Negative input counts as 0.
std::string durationText(std::int64_t seconds) {
    const std::int64_t n = seconds < 0 ? 0 : seconds;
    const std::int64_t days = n / 86400;
    const std::int64_t rest = n % 86400;
    std::string text;
    if (n >= 86400) text += std::to_string(days) + "d ";
    if (n >= 86400 || rest >= 3600) text += std::to_string(rest / 3600) + "h ";
    text += std::to_string((rest % 3600) / 60) + "m";
    return text;
}

std::string levelText(std::uint32_t level) {
    if (level == 2) return "critical";
    if (level == 1) return "warning";
    return "ok";
}

// Must be applied exactly once: a second pass would turn "&lt;" into "&amp;lt;" and show the
// entity to the reader. Single quotes stay as they are, so the result suits text and double-quoted
// attributes.
std::string escapeReplyHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string lowerText(const std::string& text) { return toLowerCopy(text); }

std::string trimText(const std::string& text) { return trimCopy(text); }

// Brings typed commands to one form: " //Restart   Nginx " becomes "restart nginx". Only leading
// slashes are dropped, and only ASCII letters are lowered, so UTF-8 bytes pass unchanged.
std::string normalizeToken(const std::string& text) {
    const std::string trimmed = trimText(text);
    std::size_t at = 0;
    while (at < trimmed.size() && trimmed[at] == '/') ++at;
    std::string out;
    bool pendingBlank = false;
    for (; at < trimmed.size(); ++at) {
        const char c = trimmed[at];
        if (isSpaceByte(c)) {
            // A blank is held back until a visible byte follows, which folds runs into one space
            // and drops a blank right after the slashes.
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out.push_back(' ');
        pendingBlank = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string actorLabel(const MonitoringCommand& command) {
    if (!command.telegram_user_id.empty()) return "telegram_user:" + command.telegram_user_id;
    if (!command.recipient_ref.empty()) return command.recipient_ref;
    return "unknown";
}

// "15m" becomes "-15 minutes". Text that is not digits plus m, h or d, such as "m" or "today", is
// returned unchanged.
std::string periodToSince(const std::string& period) {
    if (period.size() < 2) return period;
    const char unit = period.back();
    const char* word = unit == 'm' ? "minutes" : unit == 'h' ? "hours" : unit == 'd' ? "days" : nullptr;
    if (word == nullptr) return period;
    const std::string digits = period.substr(0, period.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return period;
    return "-" + digits + " " + word;
}

// Only the last path component is used, and trailing slashes of the base are dropped so that
// exactly one separates the two.
std::string publicFileUrl(const std::string& base, const std::filesystem::path& path) {
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return trimmed + "/" + path.filename().string();
}

std::string rankedCountList(const std::map<std::string, std::int32_t>& counts, std::uint32_t limit) {
    if (counts.empty()) return "нет данных\n";
    std::vector<std::pair<std::string, std::int32_t>> ranked(counts.begin(), counts.end());
    // The map supplies the names in order and the stable sort keeps that order for ties: a=2, b=5,
    // c=2 ranks as b, a, c.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    std::uint32_t written = 0;
    for (const auto& [name, count] : ranked) {
        // A limit of 0 means no limit.
        if (limit != 0 && written >= limit) break;
        ++written;
        text += std::to_string(written) + ". " + escapeReplyHtml(name) + " — " + std::to_string(count) + "\n";
    }
    return text;
}

std::int64_t incidentDurationSeconds(const Incident& incident) {
    const std::optional<std::int64_t> start = epochSecondsFromIso8601(incident.first_seen_at);
    if (!start) return 0;
    std::int64_t end = 0;
    if (!incident.resolved_at.empty()) {
        // A resolve time wins over the status; one that cannot be parsed is replaced by the
        // current time.
        end = epochSecondsFromIso8601(incident.resolved_at).value_or(nowSeconds());
    } else if (static_cast<std::int32_t>(incident.status) >= 0 && static_cast<std::int32_t>(incident.status) <= 4) {
        // The range test relies on the numeric values of IncidentStatus: 0 to 4 count as still
        // running, others end at the last sighting. Renumbering the enum changes the durations.
        end = nowSeconds();
    } else {
        end = epochSecondsFromIso8601(incident.last_seen_at).value_or(nowSeconds());
    }
    // An end before the start, for instance after a clock change, gives 0 instead of a negative
    // duration.
    return end > *start ? end - *start : 0;
}

}  // namespace kelvo_monitoring
