/*
 * Decides from a stored time in microseconds whether a check may run again. isCheckDue both
 * answers and records, so a true answer uses up the interval even if the caller's check then
 * fails; forgetCheckRun undoes that.
 */
#include "checks/due_gate.h"

#include <cstdint>
#include <limits>

#include "checks/check_helpers.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

std::string dueKey(const std::string& name) { return "checks.last_run." + name; }

}  // namespace

bool isCheckDue(StateStore& store, const std::string& name, const std::string& interval) {
    const std::int64_t now = nowMicros();
    const std::int64_t seconds = parseDurationSeconds(interval, 30);
    // The limit avoids overflow when seconds are turned into microseconds.
    const std::int64_t intervalMicros =
        seconds > std::numeric_limits<std::int64_t>::max() / 1000000 ? std::numeric_limits<std::int64_t>::max()
                                                                      : seconds * 1000000;
    const std::string key = dueKey(name);
    const std::string text = store.getState(key, "");
    if (!text.empty() && intervalMicros != 0) {
        if (const auto last = parseLeadingU64(text)) {
            const auto nowU = static_cast<std::uint64_t>(now);
            // Testing the order first keeps the unsigned subtraction from wrapping. With a 30 s
            // interval, 29 s is too early and exactly 30 s is due.
            if (nowU >= *last && static_cast<std::int64_t>(nowU - *last) < intervalMicros) return false;
        }
    }
    store.setState(key, std::to_string(now));
    return true;
}

// isCheckDue treats the empty text as no time.
void forgetCheckRun(StateStore& store, const std::string& name) { store.setState(dueKey(name), ""); }

}  // namespace kelvo_monitoring
