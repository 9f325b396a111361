/*
 * Checks the gate that decides whether a named check should run again. isCheckDue compares the
 * time stored under the check's name with the interval, and when it answers yes it also records
 * the current time, so asking is itself the start of a new interval.
 */
#include "checks/due_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

class DueGateTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    // A missing entry reads as 0, but text that is not a number makes stoll throw, so this is for
    // entries the gate has written.
    std::int64_t storedMicros(const std::string& name) { return std::stoll(store.getState("checks.last_run." + name, "0")); }
};

TEST_F(DueGateTest, FirstRunIsDueAndRecordsNow) {
    const std::int64_t before = nowMicros();
    EXPECT_TRUE(isCheckDue(store, "cpu", "30s"));
    const std::int64_t stored = storedMicros("cpu");
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, nowMicros());

    // A refusal must not move the stored time, or frequent polling would put off the next run for
    // ever.
    EXPECT_FALSE(isCheckDue(store, "cpu", "30s"));
    EXPECT_EQ(storedMicros("cpu"), stored);
}

TEST_F(DueGateTest, PreSeededLastRunDecides) {
    const std::int64_t now = nowMicros();
    // Each row has its own name, so no row sees another's stored time. Rows d and e, at 20 and 40
    // seconds, lie on either side of the fallback interval.
    struct Case {
        const char* name;
        std::string stored;
        const char* interval;
        bool due;
    } cases[] = {
        {"a", std::to_string(now - 10000000), "30s", false},   // 10 s ago, 30 s interval
        {"b", std::to_string(now - 31000000), "30s", true},    // past the interval
        {"c", std::to_string(now - 10000000), "0s", true},     // interval 0: always due
        {"d", std::to_string(now - 20000000), "junk", false},  // unparsable interval: 30 s
        {"e", std::to_string(now - 40000000), "junk", true},
        {"f", std::to_string(now - 50000000), "1m", false},
        {"g", "garbage", "1h", true},                          // unparsable stored time
        {"h", std::to_string(now + 3600000000LL), "1h", true},  // stored time in the future
        {"i", "", "1h", true},
    };
    for (const Case& c : cases) {
        store.setState(std::string("checks.last_run.") + c.name, c.stored);
        EXPECT_EQ(isCheckDue(store, c.name, c.interval), c.due) << c.name;
        if (c.due) {
            EXPECT_GE(storedMicros(c.name), now) << c.name;
        } else {
            EXPECT_EQ(store.getState(std::string("checks.last_run.") + c.name, ""), c.stored) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelvo_monitoring
