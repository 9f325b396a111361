#include "agent/relay_heartbeat.h"

#include <gtest/gtest.h>

#include "foundation/time_utils.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

class RelayState : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
};

TEST_F(RelayState, RetryBackoffSchedule) {
    const struct {
        std::int32_t failures;
        std::int64_t delaySeconds;
        const char* stored;
    } cases[] = {{-2, 0, "-2"}, {0, 0, "0"}, {1, 10, "1"}, {2, 30, "2"}, {3, 60, "3"}, {4, 300, "4"}, {7, 300, "7"}};
    for (const auto& c : cases) {
        const std::int64_t before = nowMicros();
        retryBackoff(store, "telegram.commands.poll", c.failures);
        const std::int64_t after = nowMicros();
        const std::int64_t next = std::stoll(store.getState("telegram.commands.poll.next_attempt_at", ""));
        EXPECT_GE(next, before + c.delaySeconds * 1000000) << c.failures;
        EXPECT_LE(next, after + c.delaySeconds * 1000000) << c.failures;
        EXPECT_EQ(store.getState("telegram.commands.poll.failures", ""), c.stored);
        EXPECT_EQ(readStateInt(store, "telegram.commands.poll.failures"), c.failures);
        EXPECT_EQ(readStateUInt64(store, "telegram.commands.poll.next_attempt_at"), static_cast<std::uint64_t>(next));
    }
}

TEST_F(RelayState, LenientNumberReaders) {
    const struct {
        const char* stored;
        std::int32_t asInt;
        std::int64_t asInt64;
        std::uint64_t asUInt64;
    } cases[] = {
        {"", 0, 0, 0},
        {"42abc", 42, 42, 42},
        {"   17", 17, 17, 17},
        {"+5", 5, 5, 5},
        {"x1", 0, 0, 0},
        {"3000000000", 0, 3000000000LL, 3000000000ULL},
        {"-2147483648", -2147483648, -2147483648LL, 18446744071562067968ULL},
        {"-1", -1, -1, 18446744073709551615ULL},
        {"18446744073709551615", 0, 0, 18446744073709551615ULL},
        {"18446744073709551616", 0, 0, 0},
        {"9223372036854775807", 0, 9223372036854775807LL, 9223372036854775807ULL},
        {"4102444800", 0, 4102444800LL, 4102444800ULL},  // 2100-01-01: needs 64 bits
    };
    for (const auto& c : cases) {
        store.setState("k", c.stored);
        EXPECT_EQ(readStateInt(store, "k"), c.asInt) << c.stored;
        EXPECT_EQ(readStateInt64(store, "k"), c.asInt64) << c.stored;
        EXPECT_EQ(readStateUInt64(store, "k"), c.asUInt64) << c.stored;
    }
    EXPECT_EQ(readStateInt(store, "absent"), 0);
    store.close();  // a failing store reads as 0
    EXPECT_EQ(readStateInt(store, "k"), 0);
    EXPECT_EQ(readStateUInt64(store, "k"), 0u);
}

TEST(IsoTimeOrNow, ParsesOrFallsBackToNow) {
    using std::chrono::system_clock;
    EXPECT_EQ(isoTimeOrNow("2024-02-29T23:59:59Z").time_since_epoch(), std::chrono::seconds(1709251199));
    EXPECT_EQ(isoTimeOrNow("2024-02-29T23:59:59Zmore").time_since_epoch(), std::chrono::seconds(1709251199));
    for (const char* text : {"", "2024-02-29 23:59:59Z", "2024-02-29T23:59:59"}) {
        const auto before = system_clock::now();
        const auto value = isoTimeOrNow(text);
        EXPECT_GE(value, before) << text;
        EXPECT_LE(value, system_clock::now()) << text;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
