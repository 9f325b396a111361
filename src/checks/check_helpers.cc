/*
 * Gives the checks their common text parsing, number formatting, stored counters and host lookups.
 * The leading-number parsers report bad input as an empty optional, and the state helpers build on
 * them to replace unusable stored text with a fresh value. Without a store the state helpers still
 * return a usable value and save nothing. A live CheckPass turns on caching for its thread, which
 * passCached consults and commandExists relies on to avoid starting a shell for each repeated
 * question.
 */
#include "checks/check_helpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "checks/check_command.h"
#include "foundation/command_runner.h"
#include "foundation/files.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed 32-bit decimal at the start of the text (white space skipped, the rest ignored).
std::optional<int> parseLeadingI32(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digitsStart = i;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        // Stops one past INT_MAX, so that the magnitude of INT_MIN still gets through for a
        // negative number and value cannot overflow on a long run of digits.
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
        ++i;
    }
    if (i == digitsStart) return std::nullopt;
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::string toLowerCopy(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trimCopy(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The last line needs no line feed: its end is set to the text size, and the next start then
    // lies past it and ends the loop. Blank lines are dropped, so positions in the result are not
    // line numbers of the text.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = trimCopy(text.substr(start, end - start));
        if (!piece.empty()) lines.push_back(std::move(piece));
        start = end + 1;
    }
    return lines;
}

// "85.5%" gives 85.5. Text without a leading number makes std::stod throw, which callers must
// expect.
double parsePercent(const std::string& text) {
    std::string stripped;
    stripped.reserve(text.size());
    for (char c : text) {
        if (c != '%') stripped.push_back(c);
    }
    return std::stod(stripped);
}

std::string formatFixed(double value, int decimals) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals < 0 ? 0 : decimals) << value;
    return out.str();
}

// Uses the stream's default of six significant digits: 86400 stays "86400", while 1234567 becomes
// "1.23457e+06".
std::string formatPlainNumber(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Integer division drops the fraction of a second: 1999999 gives second 1.
std::string isoTimeFromMicros(std::uint64_t micros) {
    return iso8601FromEpochSeconds(static_cast<std::int64_t>(micros / 1000000ULL));
}

// Takes no sign, so "-5" and "+5" both give nothing, while "12abc" gives 12.
std::optional<std::uint64_t> parseLeadingU64(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t digitsStart = i;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap without notice: value *
        // 10 + digit fits exactly when value is at most (kMax - digit) / 10.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    if (i == digitsStart) return std::nullopt;
    return value;
}

// For callers that treat an unreadable number as an error: empty, non-numeric or overflowing text
// throws instead of falling back to a default.
std::uint64_t parseStoredU64(const std::string& text) {
    const auto value = parseLeadingU64(text);
    if (!value) throw std::invalid_argument("stoull");
    return *value;
}

std::uint64_t stateU64OrInit(StateStore* store, const std::string& key, std::uint64_t def) {
    if (store == nullptr) return def;
    const std::string text = store->getState(key, "");
    if (!text.empty()) {
        // Text that does not parse falls through and is overwritten with the default, just like a
        // missing key.
        if (const auto value = parseLeadingU64(text)) return *value;
    }
    store->setState(key, std::to_string(def));
    return def;
}

int incrementStateCounter(StateStore* store, const std::string& key) {
    if (store == nullptr) return 1;
    int next = 1;
    try {
        const std::string text = store->getState(key, "");
        if (!text.empty()) {
            const auto value = parseLeadingI32(text);
            // A stored "4" gives 5. INT_MAX is not incremented, since that would overflow; the
            // count starts again at 1, as it does for unreadable text.
            if (value && *value < INT_MAX) next = *value + 1;
        }
    } catch (const std::exception&) {
        next = 1;
    }
    // Outside the try, so a failed read restarts the count but a failed write reaches the caller.
    store->setState(key, std::to_string(next));
    return next;
}

// Returns the baseline from before this value, so that the caller can compare the two, and stores
// the blend for the next call. With 10 stored and a new value of 20, it returns 10 and stores
// 12.0000. The first call returns the value itself.
double updateStateBaseline(StateStore* store, const std::string& key, double value) {
    if (store == nullptr) return value;
    const std::string text = store->getState(key, "");
    if (text.empty()) {
        store->setState(key, formatFixed(value, 4));
        return value;
    }
    double previous = value;
    try {
        previous = std::stod(text);
    } catch (const std::exception&) {
        // Unreadable text makes the new value its own baseline, so the blend below stores that
        // value again.
        previous = value;
    }
    store->setState(key, formatFixed(previous * 0.8 + value * 0.2, 4));
    return previous;
}

std::string summarizeList(const std::vector<std::string>& items, std::size_t shown) {
    std::string out;
    const std::size_t count = items.size() < shown ? items.size() : shown;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    // Five items with three shown end in ", +2".
    if (items.size() > shown) out += ", +" + std::to_string(items.size() - shown);
    return out;
}

// Picks the largest unit that divides the duration exactly, so nothing is rounded: 7200 s gives "2
// hours ago", 5400 s "90 minutes ago" and 90 s "90 seconds ago". Durations below one second become
// 1.
std::string journalSinceText(const std::string& duration) {
    const std::int64_t seconds = parseDurationSeconds(duration, 600);
    if (seconds >= 86400 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + " days ago";
    if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " hours ago";
    if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes ago";
    return std::to_string(seconds < 1 ? 1 : seconds) + " seconds ago";
}

std::optional<std::string> readOptionalFile(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
// One pointer per thread, so a pass on one thread is not seen by others and its values need no
// lock.
thread_local CheckPass* currentPass = nullptr;
}  // namespace

CheckPass::CheckPass() : outer_(currentPass) {
    // Only the outermost pass is installed; a nested one leaves it in place, so both share one set
    // of cached values.
    if (outer_ == nullptr) currentPass = this;
}

CheckPass::~CheckPass() {
    // A nested pass is not the current one, so its end leaves the outer cache working.
    if (currentPass == this) currentPass = nullptr;
}

std::string passCached(const std::string& key, const std::function<std::string()>& compute) {
    if (currentPass == nullptr) return compute();
    const auto found = currentPass->values_.find(key);
    if (found != currentPass->values_.end()) return found->second;
    // An exception from compute leaves nothing cached, so the next call with this key tries again.
    std::string value = compute();
    currentPass->values_.emplace(key, value);
    return value;
}

bool commandExists(const std::string& program) {
    return passCached("command_exists " + program, [&] {
               // The login shell makes the lookup use the PATH that the system profile sets.
               // Either answer is cached, so a program installed during a pass is noticed only in
               // a later one.
               const CommandResult result = runCheckCommand(
                   {"/bin/sh", "-lc", "command -v " + shellQuote(program) + " >/dev/null 2>&1"});
               return std::string(result.exit_code == 0 ? "1" : "0");
           }) == "1";
}

std::uint64_t pathSizeDu(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because a missing path can set ec as well and would otherwise throw
    // instead of giving 0.
    if (status.type() == std::filesystem::file_type::not_found) return 0;
    if (ec) throw std::filesystem::filesystem_error("cannot get status", path, ec);
    const CommandResult result = runCheckCommand({"du", "-sb", path});
    if (result.exit_code != 0) return 0;
    // du prints the size before the path, so only the leading number is read.
    return parseLeadingU64(trimCopy(result.output)).value_or(0);
}

}  // namespace kelvo_monitoring
