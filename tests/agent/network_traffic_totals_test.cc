// Traffic sums over the sample lists the network check keeps, in a real SQLite store.
#include "agent/network_traffic_totals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// dir_ has to stay ahead of store_: members are built in declaration order, and the store opens a
// file inside that directory.
class TrafficTotalsTest : public ::testing::Test {
protected:
    TrafficTotalsTest() : store_(dir_.file("agent.db")) {}
    void set(const std::string& key, const std::string& value) { store_.setState(key, value); }

    kelvo_test::TempDir dir_;
    StateStore store_;
};

TEST_F(TrafficTotalsTest, SumOfOneList) {
    struct Case {
        const char* name;
        // nullptr leaves the key unset, which differs from storing a text that cannot be used.
        const char* stored;
        std::uint64_t expected;
    };
    // Every case sums from 100 on. true counts as 1, so 6.7 and true give 6 + 1 = 7. An absent at
    // reads as 0 and falls before 100, an absent bytes adds 0. A member of the wrong type costs
    // the whole list, so the readable 6 beside a text is not returned as a partial sum.
    const std::vector<Case> cases = {
        {"missing", nullptr, 0},
        {"not json", "[{\"at\":", 0},
        {"not an array", "{\"at\":100,\"bytes\":5}", 0},
        {"at equal to since counts", "[{\"at\":100,\"bytes\":5},{\"at\":99,\"bytes\":7}]", 5},
        {"unordered, duplicate times", "[{\"at\":300,\"bytes\":1},{\"at\":100,\"bytes\":2},{\"at\":300,\"bytes\":4}]", 7},
        {"non-objects skipped", "[3,\"x\",{\"at\":150,\"bytes\":6}]", 6},
        {"fraction truncated, booleans", "[{\"at\":150.9,\"bytes\":6.7},{\"at\":200,\"bytes\":true}]", 7},
        {"missing members are 0", "[{\"bytes\":6},{\"at\":200}]", 0},
        {"one text member voids the list", "[{\"at\":150,\"bytes\":6},{\"at\":200,\"bytes\":\"9\"}]", 0},
        {"null at voids the list", "[{\"at\":150,\"bytes\":6},{\"at\":null,\"bytes\":1}]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("network.eth0.") + c.name;
        if (c.stored != nullptr) set(key, c.stored);
        EXPECT_EQ(sumTrafficSamplesSince(store_, key, 100), c.expected);
    }
}

TEST_F(TrafficTotalsTest, InterfacesAddUpWithTheLargerOfDirectionalAndCombined) {
    set("network.eth0.traffic_samples", "[{\"at\":1000,\"bytes\":5000}]");
    set("network.eth0.rx_traffic_samples", "[{\"at\":1000,\"bytes\":1000}]");
    set("network.eth0.tx_traffic_samples", "[{\"at\":1000,\"bytes\":2000}]");
    set("network.eth1.traffic_samples", "[{\"at\":1000,\"bytes\":5000}]");
    set("network.eth1.rx_traffic_samples", "[{\"at\":1000,\"bytes\":4000}]");
    set("network.eth1.tx_traffic_samples", "[{\"at\":1000,\"bytes\":3000},{\"at\":1,\"bytes\":99}]");
    // A name the check stores sanitised.
    set("network.wl_x.rx_traffic_samples", "[{\"at\":1000,\"bytes\":\"bad\"}]");
    set("network.wl_x.tx_traffic_samples", "[{\"at\":1000,\"bytes\":10}]");

    // Per interface the larger of combined and rx + tx counts: eth0 has 5000 against 3000, eth1
    // 5000 against 7000, wl/x 0 against 10, together 12010. The tx sample at time 1 lies before
    // 500, so its 99 bytes drop out and tx is 2000 + 3000 + 10. The unreadable rx list of wl_x
    // adds 0 without spoiling its tx list.
    const TrafficTotals totals = networkTrafficTotals(store_, {"eth0", "eth1", "wl/x"}, 500);
    EXPECT_EQ(totals.rx_bytes, 5000u);
    EXPECT_EQ(totals.tx_bytes, 5010u);
    EXPECT_EQ(totals.total_bytes, 5000u + 7000u + 10u);
    EXPECT_TRUE(totals.has_directional);
    EXPECT_FALSE(totals.directional_covers_window);  // no start time known
    EXPECT_EQ(totals.directional_started_at, 0u);
}

TEST_F(TrafficTotalsTest, WindowCoverageFromTheLatestStart) {
    // Times here are microseconds: 600000000 is ten minutes, 60000000 one.
    const std::uint64_t since = 1700000000000000ULL;
    const std::uint64_t tenMinutes = 600000000ULL;
    struct Case {
        const char* name;
        std::vector<std::string> starts;  // per interface; "" leaves the key out
        std::uint64_t expectedStart;
        bool covered;
    };
    // The latest start among the interfaces decides, and it may lie up to ten minutes after the
    // window's beginning: 600000000 passes, 660000000 does not. A text without leading digits or a
    // number beyond 64 bits gives 0, which stands for no known start and so covers nothing.
    const std::vector<Case> cases = {
        {"ten and eleven minutes in", {std::to_string(since + tenMinutes), std::to_string(since + tenMinutes + 60000000)},
         since + tenMinutes + 60000000, false},
        {"exactly ten minutes in", {std::to_string(since + tenMinutes), std::to_string(since - 5)}, since + tenMinutes,
         true},
        {"blanks before, text after the digits", {"  " + std::to_string(since) + "xyz"}, since, true},
        {"no leading digits", {"abc123"}, 0, false},
        {"beyond 64 bits", {"99999999999999999999999"}, 0, false},
        {"no key", {""}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // if0 occurs in every case, so a shared store would carry its start time into the next
        // one.
        kelvo_test::TempDir dir;
        StateStore store(dir.file("agent.db"));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            const std::string name = "if" + std::to_string(i);
            names.push_back(name);
            if (!c.starts[i].empty()) store.setState("network." + name + ".directional_started_at", c.starts[i]);
        }
        const TrafficTotals totals = networkTrafficTotals(store, names, since);
        EXPECT_EQ(totals.directional_started_at, c.expectedStart);
        EXPECT_EQ(totals.directional_covers_window, c.covered);
        EXPECT_FALSE(totals.has_directional);
    }
    // With a window from 0 on, an unknown start of 0 must not pass for one that covers it.
    EXPECT_FALSE(networkTrafficTotals(store_, {}, 0).directional_covers_window);
}

}  // namespace
}  // namespace kelvo_monitoring
