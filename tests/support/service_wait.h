#pragma once
// Waiting for the state a test of the running service asserts (a row sent, a pass done). The time
// limit is a safety net against a state that never comes, not the thing waited for: generous, so
// that a loaded machine (twenty copies of a test side by side) always gets there first.
#include <functional>

namespace kelvo_test {

// The safety net of a wait, in seconds.
inline constexpr int kServiceWaitSeconds = 180;

// Asks `done` every 50 ms until it holds or `seconds` have passed; whether it holds.
bool waitUntil(const std::function<bool()>& done, int seconds = kServiceWaitSeconds);

}  // namespace kelvo_test
