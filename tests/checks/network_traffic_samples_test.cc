/*
 * Exercises networkTrafficSamples, which keeps a JSON list of timestamped byte counts in the state
 * store and returns the bytes inside a recent window divided by 1e9. A test may seed the list as
 * text, then calls with a fixed time and compares both the returned sum and the rewritten text.
 * The window decides what is summed and the retention what stays stored, so the two limits are
 * probed separately.
 */
#include "checks/network_traffic_samples.h"

#include <gtest/gtest.h>

#include <string>

#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

constexpr std::uint64_t kSecond = 1000000ULL;
// Timestamps are microseconds since the epoch. The time is passed in rather than read from the
// clock, so a sample can sit exactly on a limit.
constexpr std::uint64_t kNow = 1700000000ULL * kSecond;
const std::string kPrefix = "network.eth0";
const std::string kKey = "network.eth0.traffic_samples";

class TrafficSamplesTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};

    double call(std::uint64_t bytes, std::int64_t window = 60, std::int64_t retention = 3600) {
        return networkTrafficSamples(store, kPrefix, kNow, bytes, window, ".traffic_samples", retention);
    }
    std::string sample(std::uint64_t at, std::uint64_t bytes) {
        // Stored text is compared as one whole string, so this must match the written form
        // exactly: "at" before "bytes" and no spaces.
        return "{\"at\":" + std::to_string(at) + ",\"bytes\":" + std::to_string(bytes) + "}";
    }
};

TEST_F(TrafficSamplesTest, FirstSampleAndEmptyList) {
    EXPECT_DOUBLE_EQ(call(500), 0.0000005);
    EXPECT_EQ(store.getState(kKey, ""), "[" + sample(kNow, 500) + "]");

    // A count of 0 adds no sample, yet the list is still written, as [].
    EXPECT_DOUBLE_EQ(networkTrafficSamples(store, kPrefix, kNow, 0, 60, ".rx_traffic_samples", 3600), 0.0);
    EXPECT_EQ(store.getState("network.eth0.rx_traffic_samples", ""), "[]");
}

TEST_F(TrafficSamplesTest, StoredTextThatIsNotAListIsReplaced) {
    for (const std::string stored : {"{\"at\":1}", "not json", "[1,2] // comment"}) {
        store.setState(kKey, stored);
        EXPECT_DOUBLE_EQ(call(2000000000), 2.0) << stored;
        EXPECT_EQ(store.getState(kKey, ""), "[" + sample(kNow, 2000000000) + "]") << stored;
    }
}

TEST_F(TrafficSamplesTest, WindowAndRetentionBoundaries) {
    const std::uint64_t windowStart = kNow - 60 * kSecond;
    const std::uint64_t retentionStart = kNow - 3600 * kSecond;
    // Both limits are inclusive: windowStart counts, so the sum is 1000 + 10000 = 11000 bytes. The
    // sample at windowStart - 1 is kept but not summed, and the one at retentionStart - 1 is
    // dropped.
    store.setState(kKey, "[" + sample(retentionStart - 1, 1) + "," + sample(retentionStart, 10) + "," +
                             sample(windowStart - 1, 100) + "," + sample(windowStart, 1000) + "]");
    EXPECT_DOUBLE_EQ(call(10000), 11000 / 1e9);
    EXPECT_EQ(store.getState(kKey, ""), "[" + sample(retentionStart, 10) + "," + sample(windowStart - 1, 100) + "," +
                                            sample(windowStart, 1000) + "," + sample(kNow, 10000) + "]");
}

TEST_F(TrafficSamplesTest, RetentionShorterThanWindowIsTheWindow) {
    // Zero, negative and too short retention act alike: the sample 61 s old goes and the one
    // exactly 60 s old stays.
    for (std::int64_t retention : {0, -5, 30}) {
        store.setState(kKey, "[" + sample(kNow - 61 * kSecond, 7) + "," + sample(kNow - 60 * kSecond, 5) + "]");
        EXPECT_DOUBLE_EQ(call(0, 60, retention), 5 / 1e9) << retention;
        EXPECT_EQ(store.getState(kKey, ""), "[" + sample(kNow - 60 * kSecond, 5) + "]") << retention;
    }
}

TEST_F(TrafficSamplesTest, WindowBeyondTheEpochCountsEverything) {
    store.setState(kKey, "[" + sample(1, 3) + "]");
    // Ten seconds longer than the time since the epoch, so a plain unsigned subtraction would
    // wrap. The sample at 1 still counts, giving 3 + 4 = 7 bytes.
    const std::int64_t huge = static_cast<std::int64_t>(kNow / kSecond) + 10;
    EXPECT_DOUBLE_EQ(networkTrafficSamples(store, kPrefix, kNow, 4, huge, ".traffic_samples", 0), 7 / 1e9);
}

TEST_F(TrafficSamplesTest, ElementsAreReadAndRewrittenInTheStoredForm) {
    struct Case {
        std::string element;
        std::string rewritten;  // empty: dropped
    };
    const std::uint64_t at = kNow - 10 * kSecond;
    const std::string atText = std::to_string(at);
    const Case cases[] = {
        {"{\"at\":" + atText + ",\"bytes\":5,\"extra\":1}", sample(at, 5)},
        {"{\"at\":" + atText + ",\"bytes\":5.9}", sample(at, 5)},
        {"{\"at\":" + atText + ",\"bytes\":true}", sample(at, 1)},
        {"{\"at\":" + atText + "}", sample(at, 0)},
        {"{\"bytes\":5}", ""},  // "at" 0 lies before the retention start
        {"7", ""},
        // A sample made of something other than numbers is dropped instead of failing every run.
        {"{\"at\":" + atText + ",\"bytes\":\"12\"}", ""},
        {"{\"at\":null,\"bytes\":5}", ""},
        {"{\"at\":" + atText + ",\"bytes\":[1]}", ""},
    };
    for (const Case& c : cases) {
        store.setState(kKey, "[" + c.element + "]");
        EXPECT_NO_THROW(call(0)) << c.element;
        EXPECT_EQ(store.getState(kKey, ""), "[" + c.rewritten + "]") << c.element;
    }
}

TEST_F(TrafficSamplesTest, ElementWithoutAtIsKeptWhenRetentionReachesTheEpoch) {
    store.setState(kKey, "[{\"bytes\":5}]");
    const std::int64_t huge = static_cast<std::int64_t>(kNow / kSecond) + 10;
    EXPECT_DOUBLE_EQ(networkTrafficSamples(store, kPrefix, kNow, 0, huge, ".traffic_samples", huge), 5 / 1e9);
    EXPECT_EQ(store.getState(kKey, ""), "[" + sample(0, 5) + "]");
}

}  // namespace
}  // namespace kelvo_monitoring
