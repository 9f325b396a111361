/*
 * Tests the network check from parsing the interface table to rates, limits and the traffic quota.
 * The check compares current byte counters with those stored by the previous run, so most tests
 * seed the store with an earlier time and counters, pass in new counters and a fixed current time,
 * and compare both the result and the state left behind. Two tests go through the real interface
 * table of the host instead. Since a run moves the stored counters forward, a loop that measures
 * again has to seed again.
 */
#include "checks/network_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// Times are in microseconds. The fixed current time makes elapsed times, and so the rates, exact.
constexpr std::uint64_t kSecond = 1000000ULL;
constexpr std::uint64_t kNow = 1700000000ULL * kSecond;

// After the colon, the first number is bytes received and the ninth is bytes sent. Besides
// ordinary rows, the table has two header lines, a name that merely starts like the loopback, a
// line without a colon, an empty line and a row that breaks off after its first number.
const char* const kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "  eth0: 75000000 500 0 0 0 0 0 0 125 7 0 0 0 0 0 0\n"
    "   lo0: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
    "no colon here\n"
    "\n"
    " wlan0: 12 abc\n";

class NetworkCheckTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    // The database file lies in dir, which therefore has to be declared first.
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};

    void SetUp() override { config.checks.network.enabled = true; }

    // Writes the three keys that a run at the given time would have left, so the next check
    // measures from there.
    void seed(const std::string& name, std::uint64_t at, std::uint64_t rx, std::uint64_t tx) {
        store.setState("network." + name + ".at", std::to_string(at));
        store.setState("network." + name + ".rx_bytes", std::to_string(rx));
        store.setState("network." + name + ".tx_bytes", std::to_string(tx));
    }
    // Returns a marker for an absent key, which tells a value that was never stored from an empty
    // one.
    std::string state(const std::string& key) { return store.getState(key, "<none>"); }
};

TEST_F(NetworkCheckTest, ParsesInterfacesWithLoopbackAndListFilters) {
    struct Case {
        bool ignoreLoopback;
        std::vector<std::string> interfaces;
        std::string expected;  // name:rx:tx, ...
    };
    // Just the exact name "lo" counts as loopback, so "lo0" stays. The truncated wlan0 row is kept
    // with 0 for the missing sent bytes, and the lines without a colon yield nothing. Names in the
    // list are matched with letter case, so "ETH0" finds nothing.
    const Case cases[] = {
        {true, {}, "eth0:75000000:125,lo0:5:6,wlan0:12:0,"},
        {false, {}, "lo:1000:2000,eth0:75000000:125,lo0:5:6,wlan0:12:0,"},
        {true, {"eth0"}, "eth0:75000000:125,"},
        {true, {"ETH0"}, ""},
    };
    for (const Case& c : cases) {
        config.checks.network.ignore_loopback = c.ignoreLoopback;
        config.checks.network.interfaces = c.interfaces;
        std::string seen;
        for (const auto& entry : parseNetDev(kNetDev, config.checks.network)) {
            seen += entry.name + ":" + std::to_string(entry.rx_bytes) + ":" + std::to_string(entry.tx_bytes) + ",";
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(NetworkCheckTest, DisabledMissingStoreAndNoInterfaces) {
    config.checks.network.enabled = false;
    EXPECT_TRUE(checkNetwork(context).empty());
    // Disabled means no side effects either: no baseline is stored.
    EXPECT_EQ(state("network.lo.at"), "<none>");
    config.checks.network.enabled = true;

    // Rates need the counters of an earlier run, so without a store the check gives one warning
    // instead of results per interface.
    CheckContext noStore{&config, nullptr};
    auto results = checkNetwork(noStore);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].check_type, "network");
    EXPECT_EQ(results[0].check_name, "network");
    EXPECT_EQ(results[0].target, "state");
    EXPECT_EQ(static_cast<int>(results[0].level), 1);
    EXPECT_EQ(results[0].title, "Network baseline unavailable");
    EXPECT_EQ(results[0].message, "local store is not attached");

    // Relies on the test host having no interface of this name.
    config.checks.network.interfaces = {"eth1"};
    results = checkNetwork(context);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target, "system");
    EXPECT_EQ(static_cast<int>(results[0].level), 1);
    EXPECT_EQ(results[0].title, "Network check unavailable");
    EXPECT_EQ(results[0].message, "no matching interfaces found in /proc/net/dev");
}

TEST_F(NetworkCheckTest, FirstRunStoresTheBaseline) {
    // With no earlier counters there is no difference to measure, so the run reports level 0,
    // stores time and counters, and adds no traffic sample.
    auto results = checkNetworkCounters(context, {{"eth0", 100, 200}}, kNow);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].check_name, "eth0");
    EXPECT_EQ(results[0].target, "eth0");
    EXPECT_EQ(static_cast<int>(results[0].level), 0);
    EXPECT_EQ(results[0].title, "Network baseline");
    EXPECT_EQ(results[0].message, "baseline stored for network traffic checks");
    EXPECT_EQ(results[0].unit, "Mbps");
    EXPECT_EQ(state("network.eth0.at"), std::to_string(kNow));
    EXPECT_EQ(state("network.eth0.rx_bytes"), "100");
    EXPECT_EQ(state("network.eth0.tx_bytes"), "200");
    EXPECT_EQ(state("network.eth0.directional_started_at"), std::to_string(kNow));
    EXPECT_EQ(state("network.eth0.traffic_samples"), "<none>");
}

TEST_F(NetworkCheckTest, RatesFromPreSeededCountersAndSamples) {
    // 75000000 bytes in 60 seconds are 600000000 bits in 60 seconds, or 10 Mbps received. The sent
    // counter does not move.
    seed("eth0", kNow - 60 * kSecond, 1000, 5000);
    // An existing start time has to survive the run; it is written when absent, as the first run
    // shows.
    store.setState("network.eth0.directional_started_at", "42");
    auto results = checkNetworkCounters(context, {{"eth0", 1000 + 75000000, 5000}}, kNow);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Network traffic threshold");
    EXPECT_EQ(results[0].message, "interface eth0 rx=10Mbps tx=0Mbps");
    EXPECT_DOUBLE_EQ(results[0].value, 10.0);
    EXPECT_EQ(static_cast<int>(results[0].level), 0);
    EXPECT_TRUE(results[0].labels.empty());
    const std::string sample = "[{\"at\":" + std::to_string(kNow) + ",\"bytes\":75000000}]";
    EXPECT_EQ(state("network.eth0.traffic_samples"), sample);
    EXPECT_EQ(state("network.eth0.rx_traffic_samples"), sample);
    // A direction without traffic gets no sample, but its list is still stored, empty.
    EXPECT_EQ(state("network.eth0.tx_traffic_samples"), "[]");
    EXPECT_EQ(state("network.eth0.directional_started_at"), "42");
    EXPECT_EQ(state("network.eth0.rx_bytes"), "75001000");
}

TEST_F(NetworkCheckTest, RateLevelsPerDirection) {
    struct Case {
        double rxMbps, txMbps;
        double warning, critical;
        int level;
        std::string message;
    };
    // A limit is reached at equality, so 100 warns and 500 is critical. The worse direction sets
    // the level: 600 received is critical although 150 sent would just warn. Limits of 0 switch
    // the levels off, as 900 in both directions shows. The message prints six significant digits,
    // so 12.345678 appears as 12.3457.
    const Case cases[] = {
        {100, 0, 100, 500, 1, "interface eth0 rx=100Mbps tx=0Mbps"},
        {500, 0, 100, 500, 2, "interface eth0 rx=500Mbps tx=0Mbps"},
        {600, 150, 100, 500, 2, "interface eth0 rx=600Mbps tx=150Mbps"},
        {0, 100, 100, 500, 1, "interface eth0 rx=0Mbps tx=100Mbps"},
        {900, 900, 0, 0, 0, "interface eth0 rx=900Mbps tx=900Mbps"},
        {12.345678, 0, 100, 500, 0, "interface eth0 rx=12.3457Mbps tx=0Mbps"},
    };
    for (const Case& c : cases) {
        auto& n = config.checks.network;
        n.warning_rx_mbps = n.warning_tx_mbps = c.warning;
        n.critical_rx_mbps = n.critical_tx_mbps = c.critical;
        // Needed in every round, because the run before stored its own counters and the current
        // time.
        seed("eth0", kNow - kSecond, 0, 0);  // one second: bytes = Mbps * 125000
        auto results = checkNetworkCounters(
            context, {{"eth0", static_cast<std::uint64_t>(c.rxMbps * 125000), static_cast<std::uint64_t>(c.txMbps * 125000)}},
            kNow);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(static_cast<int>(results[0].level), c.level) << c.message;
        EXPECT_EQ(results[0].message, c.message);
    }
}

TEST_F(NetworkCheckTest, CounterGoingBackAndClockSetBack) {
    // The received counter falls from 5000000 to 10, as after a restart, and counts as no traffic
    // rather than wrapping to a huge number. The sent one grows by 1250000 bytes in 10 seconds,
    // which is 1 Mbps.
    seed("eth0", kNow - 10 * kSecond, 5000000, 100);
    auto results = checkNetworkCounters(context, {{"eth0", 10, 1250100}}, kNow);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "interface eth0 rx=0Mbps tx=1Mbps");

    // The stored time lies one second ahead of the current one, so no rate can be formed and no
    // result is given. Time and counters are stored all the same, which lets the next run measure
    // normally.
    seed("eth0", kNow + kSecond, 0, 0);
    EXPECT_TRUE(checkNetworkCounters(context, {{"eth0", 99, 99}}, kNow).empty());
    EXPECT_EQ(state("network.eth0.at"), std::to_string(kNow));
    EXPECT_EQ(state("network.eth0.rx_bytes"), "99");
}

TEST_F(NetworkCheckTest, StoredCounterThatIsNotANumberThrowsOnceThenMeasures) {
    seed("eth0", kNow - kSecond, 0, 0);
    store.setState("network.eth0.rx_bytes", "garbage");
    // The new counters are already stored when the exception leaves the call. Otherwise the bad
    // value would stay and every later run would throw again.
    EXPECT_THROW(checkNetworkCounters(context, {{"eth0", 10, 10}}, kNow), std::invalid_argument);
    EXPECT_EQ(state("network.eth0.rx_bytes"), "10");
    // One second and 125000 bytes later gives 1 Mbps, which shows that the time was stored along
    // with the counters.
    auto results = checkNetworkCounters(context, {{"eth0", 10 + 125000, 10}}, kNow + kSecond);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "interface eth0 rx=1Mbps tx=0Mbps");
}

TEST_F(NetworkCheckTest, QuotaFromPreSeededSamples) {
    struct Case {
        double totalGb;
        int level;
    };
    auto& n = config.checks.network;
    n.traffic_quota_enabled = true;
    // Against the limit of 250 GB, 260 is over and critical, 230 is 92 percent and warns, and 200
    // is 80 percent and passes.
    for (const Case c : {Case{260, 2}, Case{230, 1}, Case{200, 0}}) {
        // Earlier traffic inside the window, plus 1 GB moved since the previous run.
        const std::uint64_t earlier = static_cast<std::uint64_t>((c.totalGb - 1) * 1e9);
        // Replaces the whole list, which also drops the sample added by the previous round. For
        // 260 it holds 259000000000 bytes dated one day back.
        store.setState("network.eth0.traffic_samples",
                       "[{\"at\":" + std::to_string(kNow - 86400 * kSecond) + ",\"bytes\":" + std::to_string(earlier) + "}]");
        seed("eth0", kNow - 100 * kSecond, 0, 0);
        // Both directions count towards the quota: 600000000 and 400000000 bytes make the
        // remaining 1 GB.
        auto results = checkNetworkCounters(context, {{"eth0", 600000000, 400000000}}, kNow);
        // The rate result comes first and the quota result second.
        ASSERT_EQ(results.size(), 2u);
        const CheckResult& quota = results[1];
        EXPECT_EQ(quota.check_name, "eth0_quota");
        EXPECT_EQ(quota.target, "eth0");
        EXPECT_EQ(quota.title, "Network traffic quota");
        EXPECT_EQ(static_cast<int>(quota.level), c.level);
        EXPECT_DOUBLE_EQ(quota.value, c.totalGb);
        EXPECT_EQ(quota.unit, "GB");
        // A default stream writes whole totals without decimals, such as 260, which is the form
        // the message uses.
        std::ostringstream total;
        total << c.totalGb;
        EXPECT_EQ(quota.message, "interface eth0 traffic_30d=" + total.str() + "GB limit=250GB");
    }
}

TEST_F(NetworkCheckTest, UnparsableQuotaWindowUsesThirtyDaysAndRetentionOfThirtyFive) {
    config.checks.network.traffic_quota_window = "soon";
    const std::uint64_t day = 86400 * kSecond;
    // Three samples, 36, 34 and 29 days old, with distinct byte counts that tell them apart
    // afterwards.
    store.setState("network.eth0.traffic_samples",
                   "[{\"at\":" + std::to_string(kNow - 36 * day) + ",\"bytes\":1},{\"at\":" +
                       std::to_string(kNow - 34 * day) + ",\"bytes\":2},{\"at\":" + std::to_string(kNow - 29 * day) +
                       ",\"bytes\":4}]");
    seed("eth0", kNow - kSecond, 0, 0);
    checkNetworkCounters(context, {{"eth0", 8, 0}}, kNow);
    // The 36 day old sample is past the retention and gone. The 34 day old one is kept although it
    // is older than thirty days, and the 8 new bytes are appended at the end.
    EXPECT_EQ(state("network.eth0.traffic_samples"),
              "[{\"at\":" + std::to_string(kNow - 34 * day) + ",\"bytes\":2},{\"at\":" + std::to_string(kNow - 29 * day) +
                  ",\"bytes\":4},{\"at\":" + std::to_string(kNow) + ",\"bytes\":8}]");
}

TEST_F(NetworkCheckTest, ReadsTheHostInterfaceTable) {
    // The loopback interface is the one to expect on any Linux host, so its filter has to be off
    // here even though the name is listed.
    config.checks.network.ignore_loopback = false;
    config.checks.network.interfaces = {"lo"};
    auto results = checkNetwork(context);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Network baseline");
    // The counter depends on the host, so the test checks that it was stored and not its value.
    EXPECT_NE(state("network.lo.rx_bytes"), "<none>");
}

}  // namespace
}  // namespace kelvo_monitoring
