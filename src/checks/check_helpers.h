#pragma once
// Small helpers shared by the checks: text handling, the two number forms of check messages and
// labels, key/value state helpers (read-or-initialise, counter, moving baseline), the content
// hash (fnv1aHex, from foundation/fnv1a_digest.h), list summaries, a journal time phrase, a program-presence test and a directory size probe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fnv1a_digest.h"

namespace kelvo_monitoring {

class StateStore;

// Copy with ASCII A-Z lowered; other bytes unchanged.
std::string toLowerCopy(const std::string& text);
// Copy without leading/trailing blank, tab, newline, vertical tab, form feed, carriage return.
std::string trimCopy(const std::string& text);
// Pieces between "\n", each trimmed; empty pieces dropped.
std::vector<std::string> splitLines(const std::string& text);
// Removes every '%' and reads the leading decimal number. Throws std::invalid_argument when
// there is none and std::out_of_range beyond the double range.
double parsePercent(const std::string& text);

// Fixed-point text with exactly `decimals` digits after the point (0: no point), rounded.
std::string formatFixed(double value, int decimals);
// The plain number of check messages: six significant digits, exponent form below 1e-4 and from
// 1e6 up, trailing zeros dropped (12.345678 -> 12.3457, 42.0 -> 42, 1234567.0 -> 1.23457e+06).
std::string formatPlainNumber(double value);
// Whole seconds of the microseconds as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string isoTimeFromMicros(std::uint64_t micros);

// The unsigned decimal number at the start of the text (leading white space skipped, the rest
// ignored); nothing when there are no digits or the number does not fit in 64 bits.
std::optional<std::uint64_t> parseLeadingU64(const std::string& text);
// As parseLeadingU64, but a text without such a number throws std::invalid_argument("stoull").
std::uint64_t parseStoredU64(const std::string& text);

// The stored number under `key`; a missing, empty or unparsable value is replaced by `def`
// (stored) and `def` returned. Without a store: `def`, nothing stored. Store errors propagate.
std::uint64_t stateU64OrInit(StateStore* store, const std::string& key, std::uint64_t def);
// Stores and returns the stored count plus 1 (1 when absent, unparsable or unreadable).
// Without a store: 1. Write errors propagate.
int incrementStateCounter(StateStore* store, const std::string& key);
// Exponential baseline: returns the previous baseline (the value itself when none was stored)
// and stores previous * 0.8 + value * 0.2 with 4 decimals. Without a store: the value.
double updateStateBaseline(StateStore* store, const std::string& key, double value);

// The first `shown` items joined by ", ", then ", +<rest>" when more remain; "" for none.
std::string summarizeList(const std::vector<std::string>& items, std::size_t shown);
// A journal "--since" phrase: "<n> days ago", "<n> hours ago", "<n> minutes ago" or
// "<n> seconds ago" for the duration (default 600 seconds).
std::string journalSinceText(const std::string& duration);

// The whole file, or nothing when it cannot be read (the checks' view of /proc and /sys files).
std::optional<std::string> readOptionalFile(const std::string& path);

// What the checks of one pass of the check runner share instead of asking again in every check:
// the answers of commandExists and the top-process lists. While a CheckPass lives, passCached
// answers from it; a CheckPass made while another lives (on the same thread) adds nothing.
class CheckPass {
public:
    CheckPass();
    ~CheckPass();
    CheckPass(const CheckPass&) = delete;
    CheckPass& operator=(const CheckPass&) = delete;

private:
    friend std::string passCached(const std::string& key, const std::function<std::string()>& compute);
    std::map<std::string, std::string> values_;
    CheckPass* outer_ = nullptr;
};
// Within a CheckPass: the text kept under `key`, computed by `compute` on its first use in the
// pass (an exception is not kept). Outside one: compute().
std::string passCached(const std::string& key, const std::function<std::string()>& compute);

// True when a login shell finds the program ("command -v"); asked once per pass. Throws "cannot
// run command" when the shell cannot be started.
bool commandExists(const std::string& program);
// Bytes that "du -sb" reports for the path; 0 when the path does not exist (du is not run), du
// fails or prints no number. Status errors other than "not found" throw filesystem_error.
std::uint64_t pathSizeDu(const std::string& path);

}  // namespace kelvo_monitoring
