/*
 * Covers the recording and loading of traffic history, a JSON list of snapshots in the state store
 * that hold interface counters and tool outputs. The recorder checks the last epoch, adds a
 * snapshot to the stored list and writes both back, and the traffic command reads the same keys.
 * The tests set those keys by hand to force or block a snapshot. They fix the sampling interval,
 * the size limit, recovery from a damaged list, what a failed write leaves behind, and which
 * snapshot keeps its tool texts.
 */
#include "commands/traffic_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "commands/traffic_command.h"

#include "foundation/logger.h"
#include "foundation/utf8_text.h"
#include "support/busy_host_tools.h"
#include "support/child_process.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class TrafficHistory : public ::testing::Test {
protected:
    TrafficHistory() { config.agent.server_name = "web-1"; }
    json storedSamples() { return json::parse(store.getState("traffic.history.samples", "[]")); }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "cat", "head", "printf"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST(TrafficCounters, ParseNetDev) {
    // Bytes received are field 1 after the colon and bytes sent field 9, so eth1 with eight fields
    // is dropped while wg0 with ten is kept. lo, lines without a colon and an empty name are
    // skipped. The second eth0 line replaces the first. The wg0 counter is the largest unsigned
    // 64-bit value, which neither a signed type nor a double could hold exactly.
    const std::string netDev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo: 9999 10 0 0 0 0 0 0 9999 10 0 0 0 0 0 0\n"
        "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
        "  eth1: 5 1 0 0 0 0 0 0\n"
        "no colon here 1 2 3\n"
        "   : 1 2 3 4 5 6 7 8 9\n"
        "wg0:18446744073709551615 0 0 0 0 0 0 0 7 0\n"
        "  eth0: 3000 10 0 0 0 0 0 0 4000 20 0 0 0 0 0 0\n";
    const auto counters = parseTrafficCounters(netDev);
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters.at("eth0"), std::make_pair(std::uint64_t{3000}, std::uint64_t{4000}));
    EXPECT_EQ(counters.at("wg0"), std::make_pair(std::uint64_t{18446744073709551615ULL}, std::uint64_t{7}));
}

TEST_F(TrafficHistory, AtMostOneSnapshotAMinute) {
    // A zero, non-numeric or negative last epoch makes a snapshot due, while a future one blocks
    // it. Leading digits are read even when text follows, so the last row means 10 seconds ago.
    // The 58 leaves two seconds for the earlier cases to run before it would turn into 60.
    const struct {
        const char* name;
        std::string lastEpoch;
        bool taken;
    } cases[] = {
        {"never sampled", "", true},
        {"zero", "0", true},
        {"not a number", "soon", true},
        {"negative", "-5", true},
        {"58 seconds ago", std::to_string(nowSeconds() - 58), false},
        {"60 seconds ago", std::to_string(nowSeconds() - 60), true},
        {"in the future", std::to_string(nowSeconds() + 3600), false},
        {"digits then text", std::to_string(nowSeconds() - 10) + "abc", false},
    };
    for (const auto& c : cases) {
        // The list is emptied for each case so that its size tells whether this call took a
        // snapshot.
        store.setState("traffic.history.samples", "[]");
        store.setState("traffic.history.last_epoch", c.lastEpoch);
        recordTrafficHistory(store, config);
        EXPECT_EQ(storedSamples().size(), c.taken ? 1u : 0u) << c.name;
        if (c.taken) {
            const std::int64_t stored = std::stoll(store.getState("traffic.history.last_epoch", ""));
            EXPECT_NEAR(static_cast<double>(stored), static_cast<double>(nowSeconds()), 2.0) << c.name;
        }
    }
}

TEST_F(TrafficHistory, FirstSnapshotSetsTheStartOnceAndToolsStayOutWhenMissing) {
    recordTrafficHistory(store, config);
    const std::string started = store.getState("traffic.history.started_at", "");
    EXPECT_EQ(started.size(), 20u);
    const json samples = storedSamples();
    ASSERT_EQ(samples.size(), 1u);
    const json& sample = samples[0];
    // The four keys are ts, epoch, server and interfaces; a missing tool leaves its key out
    // altogether.
    EXPECT_EQ(sample.size(), 4u);  // no ss, docker or vnstat on this path
    EXPECT_EQ(sample.at("server"), "web-1");
    EXPECT_EQ(sample.at("ts").get<std::string>().size(), 20u);
    EXPECT_TRUE(sample.at("epoch").is_number_integer());
    EXPECT_TRUE(sample.at("interfaces").is_object());
    EXPECT_FALSE(sample.at("interfaces").contains("lo"));

    store.setState("traffic.history.started_at", "2020-01-01T00:00:00Z");
    // A last epoch of 0 makes a second snapshot due at once, which must append to the list and
    // leave the start date as it was.
    store.setState("traffic.history.last_epoch", "0");
    recordTrafficHistory(store, config);
    EXPECT_EQ(store.getState("traffic.history.started_at", ""), "2020-01-01T00:00:00Z");
    EXPECT_EQ(storedSamples().size(), 2u);
}

TEST_F(TrafficHistory, ToolTextsAreStoredValidAndCut) {
    // The script saves its arguments, so the exact call, ss -tulpen, can be checked as well as the
    // stored output.
    tools.add("ss", "echo \"$*\" > '" + tools.scratch("ss.args") + "'\nprintf 'tcp LISTEN 0 128 *:22\\n'\n");
    // 2000 bytes of Cyrillic and a broken byte: the cut must keep whole letters.
    std::string vnstat = "\xFF";
    while (vnstat.size() < 3000) vnstat += "ж";
    tools.add("vnstat", "cat '" + dir.write("vnstat.out", vnstat) + "'\n");
    tools.addPrinting("docker", "daemon down", 1);
    recordTrafficHistory(store, config);

    const std::string text = store.getState("traffic.history.samples", "");
    EXPECT_EQ(validUtf8(text), text);
    const json sample = json::parse(text).at(0);
    EXPECT_EQ(sample.at("listening_ports_text"), "tcp LISTEN 0 128 *:22\n");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ss.args")), "-tulpen\n");
    // The key is left out, so the text daemon down cannot be shown as container traffic.
    EXPECT_FALSE(sample.contains("docker_net_io_text"));
    const std::string cut = sample.at("vnstat");
    EXPECT_LE(cut.size(), 2000u);
    EXPECT_EQ(cut.rfind("\xEF\xBF\xBD", 0), 0u);
    EXPECT_EQ(cut.substr(cut.size() - 20), "\n\n[output truncated]");
    EXPECT_EQ(validUtf8(cut), cut);
}

TEST_F(TrafficHistory, KeepsTheNewest2048) {
    json samples = json::array();
    // These rows fill the history exactly. The new snapshot pushes out epoch 0 alone, so epoch 1
    // moves to index 0 and the new row lands at index 2047.
    for (int i = 0; i < 2048; ++i) samples.push_back({{"epoch", i}});
    store.setState("traffic.history.samples", samples.dump());
    recordTrafficHistory(store, config);
    const json stored = storedSamples();
    ASSERT_EQ(stored.size(), 2048u);
    EXPECT_EQ(stored[0].at("epoch"), 1);
    EXPECT_EQ(stored[2046].at("epoch"), 2047);
    EXPECT_EQ(stored[2047].at("server"), "web-1");
}

TEST_F(TrafficHistory, LoadKeepsObjectsAndToleratesDamage) {
    // Entries that are not objects are dropped and the rest keep their order: of six, the two with
    // an epoch remain.
    store.setState("traffic.history.samples", R"([{"epoch":1},5,"x",{"epoch":2},null,[1]])");
    const std::vector<json> samples = loadTrafficSamples(store);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].at("epoch"), 2);
    // A well-formed JSON object is refused as well, since the history has to be a list.
    for (const char* damaged : {"not json", "{\"epoch\":1}", "", "[{\"epoch\":1}"}) {
        store.setState("traffic.history.samples", damaged);
        EXPECT_TRUE(loadTrafficSamples(store).empty()) << damaged;
    }
    // A damaged history is replaced by the new sample alone.
    store.setState("traffic.history.samples", "garbage");
    recordTrafficHistory(store, config);
    EXPECT_EQ(storedSamples().size(), 1u);
}

// A history row of a damaged or hand-edited database, nested far too deep or cut short: the pass
// ends normally, a WARN names the row's key, and the next snapshot starts the history again.
TEST_F(TrafficHistory, ADamagedRowStartsTheHistoryAgainWithAWarning) {
    const std::string log = dir.file("agent.log");
    setLogFile(log);
    // The first row has balanced brackets, so it is the depth that rejects it. The second breaks
    // off inside its last sample, and the complete sample before that is not rescued.
    const struct {
        const char* name;
        std::string row;
    } cases[] = {
        {"nested 200 000 deep", R"([{"epoch":1,"interfaces":)" + std::string(200000, '[') + std::string(200000, ']') +
                                    "}]"},
        {"cut short", R"([{"ts":"2024-05-01T10:00:00Z","epoch":1,"interfaces":{}},{"ts":"2024-05-01T10:01)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log first means the WARN found below was written for this row, not for the
        // previous one.
        std::filesystem::remove(log);
        store.setState("traffic.history.samples", c.row);
        store.setState("traffic.history.last_epoch", "0");
        EXPECT_TRUE(loadTrafficSamples(store).empty());
        ASSERT_NO_THROW(recordTrafficHistory(store, config));
        const json stored = storedSamples();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_GE(stored[0].at("epoch").get<std::int64_t>(), nowSeconds() - 600);
        EXPECT_EQ(stored[0].at("server"), "web-1");
        const std::string written = kelvo_test::readText(log);
        EXPECT_NE(written.find("WARN traffic history traffic.history.samples is "), std::string::npos) << written;
        EXPECT_EQ(loadTrafficSamples(store).size(), 1u);
    }
    setLogFile("");
}

TEST_F(TrafficHistory, AStoreFailurePropagatesAndLeavesTheLastEpoch) {
    store.setState("traffic.history.last_epoch", "0");
    // Both triggers are there because the list may reach the table as a new row or as a change to
    // an existing one; the WHEN clause lets the other keys through.
    store.exec("CREATE TRIGGER refuse_samples BEFORE INSERT ON agent_state WHEN NEW.key = 'traffic.history.samples' "
               "BEGIN SELECT RAISE(ABORT, 'samples refused'); END;");
    store.exec("CREATE TRIGGER refuse_samples_update BEFORE UPDATE ON agent_state WHEN NEW.key = "
               "'traffic.history.samples' BEGIN SELECT RAISE(ABORT, 'samples refused'); END;");
    EXPECT_THROW(recordTrafficHistory(store, config), std::runtime_error);
    // The last epoch must not move when the list was not stored. If it did, a failed write would
    // also block the next attempt for a minute; at 0 the next pass tries again.
    EXPECT_EQ(store.getState("traffic.history.last_epoch", ""), "0");
}

// A busy host: 120 listening sockets and 150 containers. A day and a half of snapshots as they were
// stored with every snapshot's tool texts shrink on the next write to the newest one's texts, and
// every view of the traffic command reads the same as over the history with all its texts.
TEST_F(TrafficHistory, OnlyTheNewestSnapshotKeepsItsToolTexts) {
    tools.add("ss", "cat '" + dir.write("ss.out", kelvo_test::busyHostListeningSockets(120)) + "'\n");
    tools.add("docker", "cat '" + dir.write("docker.out", kelvo_test::busyHostContainerNetIo(150)) + "'\n");
    tools.addPrinting("vnstat", kelvo_test::kBusyHostVnstatLine);
    // Takes a copy, so the snapshot passed in keeps its texts.
    const auto withoutTexts = [](json snapshot) {
        for (const char* text : {"listening_ports_text", "docker_net_io_text", "vnstat"}) snapshot.erase(text);
        return snapshot;
    };

    // One snapshot taken by the writer gives the texts each of the old snapshots carried; the old
    // ones are put together as text, which is quicker than building and dumping them.
    recordTrafficHistory(store, config);
    const json taken = storedSamples().at(0);
    ASSERT_TRUE(taken.contains("listening_ports_text") && taken.contains("docker_net_io_text") && taken.contains("vnstat"));
    const std::string texts = "\"docker_net_io_text\":" + taken.at("docker_net_io_text").dump() +
                              ",\"listening_ports_text\":" + taken.at("listening_ports_text").dump() +
                              ",\"vnstat\":" + taken.at("vnstat").dump();
    const std::int64_t now = nowSeconds();
    // Epochs step by a minute and end 60 seconds before now, so the real snapshot that follows is
    // the newest. Counters grow with i, so a shifted or swapped row would fail the comparison.
    const auto oldSnapshot = [&](std::int64_t i) {
        return json{{"ts", "2024-05-01T10:00:00Z"},
                    {"epoch", now - (static_cast<std::int64_t>(kMaxTrafficSamples) - i) * 60},
                    {"server", "web-1"},
                    {"interfaces",
                     {{"docker0", {{"rx_bytes", 3 * i}, {"tx_bytes", 2 * i}}},
                      {"eth0", {{"rx_bytes", 10 * i}, {"tx_bytes", 5 * i}}}}}};
    };
    const auto withTexts = [&](const json& snapshot) {
        std::string text = snapshot.dump();
        // Position 1 is just behind the opening brace, and the comma joins the texts to the
        // snapshot's own keys.
        text.insert(1, texts + ",");
        return text;
    };
    std::string full = "[";
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kMaxTrafficSamples); ++i) {
        full += (i == 0 ? "" : ",") + withTexts(oldSnapshot(i));
    }
    full += "]";
    // Makes sure the input really is large, so that staying below 1000000 bytes after the rewrite
    // shows the old texts are gone.
    ASSERT_GT(full.size(), 30u * 1000 * 1000);
    // A snapshot, and the history read back: the stored text is the compact dump of the list.
    const auto snapshotAndRead = [&] {
        // Without this reset a snapshot taken less than a minute ago would stop the next one.
        store.setState("traffic.history.last_epoch", "0");
        recordTrafficHistory(store, config);
        const std::string text = store.getState("traffic.history.samples", "");
        EXPECT_LT(text.size(), 1000u * 1000);
        json read = json::parse(text);
        EXPECT_EQ(read.dump(), text);
        return read;
    };
    store.setState("traffic.history.samples", full);
    const json kept = snapshotAndRead();
    ASSERT_EQ(kept.size(), kMaxTrafficSamples);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        // Index i holds old snapshot i + 1 because the full history lost its oldest row. Equality
        // also proves that no text key was left behind.
        ASSERT_EQ(kept[i], oldSnapshot(static_cast<std::int64_t>(i) + 1)) << "snapshot " << i;
    }
    const json& newest = kept.back();
    // Erasing the texts takes away exactly three keys, so the newest snapshot has all of them.
    EXPECT_EQ(withoutTexts(newest).size() + 3, newest.size());
    EXPECT_EQ(newest.at("listening_ports_text"), taken.at("listening_ports_text"));

    // The next snapshot takes the texts from this one and drops the oldest.
    const json rolled = snapshotAndRead();
    ASSERT_EQ(rolled.size(), kMaxTrafficSamples);
    EXPECT_EQ(rolled[0], kept[1]);
    // The former newest now sits one before the end, without its texts but with its counters
    // unchanged.
    EXPECT_EQ(rolled[kMaxTrafficSamples - 2], withoutTexts(newest));
    EXPECT_EQ(rolled.back().at("listening_ports_text"), taken.at("listening_ports_text"));
    // Puts back the list from before the second snapshot, so the two histories compared below
    // differ only in their older texts.
    store.setState("traffic.history.samples", kept.dump());
    store.setState("traffic.history.last_epoch", "99999999999");  // no snapshot of the views' own

    // The same history with texts in every snapshot, in a database of its own. The older ones
    // carry texts of their own, so that a view reading any but the newest one's would differ.
    json unstrippedSamples = kept;
    // Stops before the last snapshot, whose texts must stay equal in both databases because the
    // now view prints from it.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        unstrippedSamples[i]["listening_ports_text"] = "tcp LISTEN 0 128 *:" + std::to_string(i) + "\n";
        unstrippedSamples[i]["docker_net_io_text"] = "old-" + std::to_string(i) + "\t1kB / 2kB\n";
        unstrippedSamples[i]["vnstat"] = "1;eth0;old " + std::to_string(i) + "\n";
    }
    StateStore unstripped(dir.file("unstripped.db"));
    // The far-off last epoch keeps the handler from sampling into the second database too, and the
    // start date is copied because a reply can quote it.
    for (const char* key : {"traffic.history.last_epoch", "traffic.history.started_at"}) {
        unstripped.setState(key, store.getState(key, ""));
    }
    unstripped.setState("traffic.history.samples", unstrippedSamples.dump());
    for (const char* view : {"traffic now", "traffic 24h", "traffic week"}) {
        MonitoringCommand command;
        command.command = view;
        EXPECT_EQ(handleTrafficCommand(config, store, command).text,
                  handleTrafficCommand(config, unstripped, command).text)
            << view;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
