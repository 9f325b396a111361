/*
 * Checks the traffic command's 24h, week and now views over histories written straight into the
 * store, and the helpers that read totals and epoch from one sample. seed replaces the stored
 * history and run sends the command text, so the expected figures can be worked out from the
 * seeded rows.
 */
#include "commands/traffic_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

MonitoringCommand commandOf(const std::string& text) {
    MonitoringCommand command;
    command.command = text;
    return command;
}

json sample(std::int64_t epoch, double eth0Rx, double eth0Tx, double wlanRx = 0, double wlanTx = 0) {
    return {{"ts", "2024-05-01T10:00:00Z"},
            {"epoch", epoch},
            {"server", "web-1"},
            {"interfaces",
             {{"eth0", {{"rx_bytes", eth0Rx}, {"tx_bytes", eth0Tx}}}, {"wlan0", {{"rx_bytes", wlanRx}, {"tx_bytes", wlanTx}}}}}};
}

class TrafficCommand : public ::testing::Test {
protected:
    TrafficCommand() {
        // A recent sample time keeps the handler's own sampling out of the seeded history.
        store.setState("traffic.history.last_epoch", "99999999999");
        store.setState("traffic.history.started_at", "2024-05-01T08:00:00Z");
    }
    void seed(const json& samples) { store.setState("traffic.history.samples", samples.dump()); }
    CommandReply run(const std::string& text) { return handleTrafficCommand(config, store, commandOf(text)); }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "cat"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(TrafficCommand, EmptyHistory) {
    // 1h is not a known window, so the 24h view answers, but the button repeats the command as
    // typed.
    const CommandReply reply = run("traffic 1h");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "🌐 <b>Traffic 24h</b>\n\nИстории пока мало: агент только начал собирать traffic history.\n");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "traffic 1h");
}

TEST_F(TrafficCommand, WindowViewsOverPreSeededCounters) {
    // Windows are measured back from the newest sample, not from the clock, which is why a fixed
    // epoch in the past works.
    const std::int64_t base = 1714557600;
    json samples = json::array();
    samples.push_back(sample(base - 8 * 86400, 1, 1));                 // older than the week
    samples.push_back(sample(base - 3 * 86400, 1000, 2000));            // first inside the week
    samples.push_back(sample(base - 86400 + 60, 1048576, 10 * 1048576, 1024, 0));  // first inside 24h
    samples.push_back(sample(base, 3 * 1048576, 5 * 1048576, 2048, 0));  // tx went down: 0
    seed(samples);

    // Coverage is (86400 - 60) / 60 = 1439 minutes. RX sums both interfaces: 3147776 - 1049600 =
    // 2098176 bytes, shown as 2.0 MB. TX fell from 10 MB to 5 MB, so it is held at 0 B. Samples
    // counts the whole stored history, not the window.
    EXPECT_EQ(run("traffic 24h").text,
              "🌐 <b>Traffic 24h</b>\n\nПериод покрытия: 1439 мин\nRX delta: 2.0 MB\nTX delta: 0 B\nSamples: 4\n");
    // Just the first and last samples of the week are compared, so the drop in between does not
    // matter: TX is 5242880 - 2000 bytes, shown as 5.0 MB.
    EXPECT_EQ(run("TRAFFIC  week").text,
              "🌐 <b>Traffic week</b>\n\nПериод покрытия: 4320 мин\nRX delta: 3.0 MB\nTX delta: 5.0 MB\nSamples: 4\n");
    EXPECT_EQ(run("traffic week").buttons.at(0).at("payload").at("command"), "traffic week");
}

TEST_F(TrafficCommand, ShortHistoryNamesItsStart) {
    // A single sample is both ends of the window, which gives zero coverage and zero deltas.
    seed(json::array({sample(1714557600, 5, 5)}));
    store.setState("traffic.history.started_at", "2024-05-01T10:00:00Z<");
    EXPECT_EQ(run("traffic 24h").text,
              "🌐 <b>Traffic 24h</b>\n\nИстории пока мало: агент начал собирать traffic history "
              "2024-05-01T10:00:00Z&lt;.\nПериод покрытия: 0 мин\nRX delta: 0 B\nTX delta: 0 B\nSamples: 1\n");
}

TEST_F(TrafficCommand, NowViewOfTheNewestSample) {
    json latest = sample(1714557600, 1536, 2048);
    // The missing rx_bytes reads as 0, and this name is listed first because < sorts before
    // letters.
    latest["interfaces"]["<tun>"] = {{"tx_bytes", 5}};
    latest["docker_net_io_text"] = "web\t1.2kB / 3kB\n" + std::string(900, 'd') + " secret abc";
    latest["vnstat"] = "1;eth0;<x>";
    latest["listening_ports_text"] = "never shown";
    seed(json::array({sample(1, 1, 1), latest}));
    const CommandReply reply = run("traffic now");
    // The limit of 800 keeps 32 bytes back for the marker; the first line takes 16 of the
    // remaining 768, leaving 752 letters.
    const std::string dockerCut = "web\t1.2kB / 3kB\n" + std::string(800 - 32 - 16, 'd') + "\n\n[output truncated]";
    EXPECT_EQ(reply.text, "🌐 <b>Traffic now</b>\n\n"
                          "- &lt;tun&gt;: rx=0 B, tx=5 B\n"
                          "- eth0: rx=1.5 KB, tx=2.0 KB\n"
                          "- wlan0: rx=0 B, tx=0 B\n"
                          "\nDocker NetIO:\n<pre>" + dockerCut + "</pre>\n"
                          "\nvnstat: <pre>1;eth0;&lt;x&gt;</pre>\n");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "traffic now");

    // A sample with nothing but an epoch gives the heading alone, not an error.
    seed(json::array({json{{"epoch", 3}}}));
    EXPECT_EQ(run("traffic now").text, "🌐 <b>Traffic now</b>\n\n");
}

TEST_F(TrafficCommand, MalformedSamplesThrow) {
    // The samples carry a number for ts, a number for an interface and a string for a counter. The
    // exception leaves the handler instead of becoming a reply.
    for (const char* stored : {R"([{"ts":1,"epoch":1}])", R"([{"epoch":1,"interfaces":{"eth0":5}}])",
                               R"([{"epoch":1,"interfaces":{"eth0":{"rx_bytes":"many"}}}])"}) {
        store.setState("traffic.history.samples", stored);
        EXPECT_THROW(run("traffic 24h"), json::exception) << stored;
    }
    store.setState("traffic.history.samples", R"([{"epoch":1,"vnstat":7}])");
    EXPECT_THROW(run("traffic now"), json::exception);
}

TEST(TrafficSamples, TotalsAndEpoch) {
    EXPECT_EQ(trafficSampleTotals(sample(1, 10, 20, 1, 2)), std::make_pair(11.0, 22.0));
    // Missing or list-shaped interfaces and absent counters give zero totals rather than an
    // exception.
    EXPECT_EQ(trafficSampleTotals(json::array()), std::make_pair(0.0, 0.0));
    EXPECT_EQ(trafficSampleTotals(json{{"interfaces", json::array()}}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(trafficSampleTotals(json{{"interfaces", {{"eth0", json::object()}}}}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(trafficSampleEpoch(json{{"epoch", 5}}), 5);
    EXPECT_EQ(trafficSampleEpoch(json{{"epoch", -5}}), -5);
    // An epoch is accepted only as an integer, so a fraction and a numeric string both read as 0.
    EXPECT_EQ(trafficSampleEpoch(json{{"epoch", 5.5}}), 0);
    EXPECT_EQ(trafficSampleEpoch(json{{"epoch", "5"}}), 0);
    EXPECT_EQ(trafficSampleEpoch(json::array({5})), 0);
}

}  // namespace
}  // namespace kelvo_monitoring
