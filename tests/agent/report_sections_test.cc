// The daily report's pieces in both languages: signals and the overall level, health lines, the
// attention section, the header, traffic figures and the interfaces they cover. Local times are
// read with TZ="UTC0".
#include "agent/report_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "support/scoped_env.h"

namespace kelvo_monitoring {
namespace {

// Each test feeds hand-built configs and check results to the report's building blocks and
// compares the produced text or list exactly, mostly row by row through case tables. Signals are
// the shared thread: health lines and peaks add to one list while raising one overall level, the
// attention section prints the list, and the header turns the level into a verdict. The helpers
// here supply a default config in a chosen language and a check result with fixed filler fields,
// so a row states only what it varies. Tests that print local time use the fixture that pins the
// zone; the others don't depend on it.
AgentConfig language(const std::string& lang) {
    AgentConfig config = defaultConfig();
    config.reports.daily.language = lang;
    return config;
}

// The level is cast to Severity without a range check, so callers pass 0, 1 or 2. Title and value
// are the same for every result, which means no expectation here can tell results apart by them.
CheckResult result(const std::string& type, const std::string& name, const std::string& target, int level,
                   const std::string& message, std::map<std::string, std::string> labels = {}) {
    return CheckResult(type, name, target, static_cast<Severity>(level), "title", message, 1.0, "", std::move(labels));
}

// Local time is UTC for the test's duration.
class UtcZone : public ::testing::Test {
protected:
    // tzset() has to follow the change of TZ, because the C library may otherwise go on using the
    // zone it has already loaded.
    void SetUp() override {
        zone_.emplace("TZ", "UTC0");
        tzset();
    }
    void TearDown() override {
        // The override ends before tzset() runs, so the library rereads the zone without it. Left
        // to the member's destructor, the override would end after the last tzset() and later
        // tests in this process could still see UTC.
        zone_.reset();
        tzset();
    }

private:
    std::optional<kelvo_test::ScopedEnv> zone_;
};

TEST(ReportSignals, OverallLevelRisesAsAllowed) {
    struct Case {
        int overall;
        int level;
        bool allowCritical;
        bool added;
        int expected;
    };
    // Level 0 adds nothing and leaves the overall level alone, and a lower level never pulls it
    // down: 2 with a new 1 stays 2. Without permission for critical, the contribution is capped at
    // 1, so 0 with a 2 gives 1. The last two rows pin level 3: dropped when critical is allowed,
    // but added and counted as 1 when it is not.
    const std::vector<Case> cases = {
        {0, 0, true, false, 0},  {1, 0, false, false, 1}, {2, 0, true, false, 2},
        {0, 1, true, true, 1},   {0, 1, false, true, 1},  {0, 2, true, true, 2},
        {0, 2, false, true, 1},  // a critical peak raises the report to warning only
        {1, 2, false, true, 1},  {2, 1, false, true, 2},  {2, 1, true, true, 2},
        {1, 2, true, true, 2},   {0, 3, true, true, 0},  {0, 3, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.overall) + " + " + std::to_string(c.level) +
                     (c.allowCritical ? " may be critical" : ""));
        std::vector<ReportSignal> signals;
        std::int32_t overall = c.overall;
        addReportSignal(signals, c.level, "text", true, overall, c.allowCritical);
        EXPECT_EQ(overall, c.expected);
        // Fatal on a wrong size, since signals[0] is read right after.
        ASSERT_EQ(signals.size(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(signals[0].level, c.level);  // the signal keeps its own level
            EXPECT_EQ(signals[0].text, "text");
            EXPECT_TRUE(signals[0].is_peak);
        }
    }
}

TEST(ReportSignals, AttentionSectionInBothLanguages) {
    // With no signals the third argument has no effect on the text: the Russian call passes 3 and
    // still gets the green line.
    EXPECT_EQ(renderAttentionSection(language("en"), {}, 0),
              "<b>Summary</b>\n<pre>🟢 No critical or warning signals in the report period.\n</pre>\n");
    EXPECT_EQ(renderAttentionSection(language("ru"), {}, 3),
              "<b>Сводка</b>\n<pre>🟢 Критичных и warning-сигналов за отчётный период нет.\n</pre>\n");

    std::vector<ReportSignal> nine;
    // Odd numbers are warnings and even ones critical, so the expected text also proves that
    // signals keep their insertion order and are not sorted by severity. Eight are printed and the
    // ninth is only counted.
    for (int i = 1; i <= 9; ++i) nine.push_back({i % 2 == 0 ? 2 : 1, "s" + std::to_string(i), false});
    EXPECT_EQ(renderAttentionSection(language("en"), nine, 0),
              "<b>What needs attention</b>\n<pre>🟠 s1\n🔴 s2\n🟠 s3\n🔴 s4\n🟠 s5\n🔴 s6\n🟠 s7\n🔴 s8\n"
              "... more signals: 1\n</pre>\n");

    // A peak beyond the eight shown still brings the note, unless an incident is active.
    std::vector<ReportSignal> ten = nine;
    // The tenth signal is hidden too, so the remainder grows from 1 to 2. It is the only peak in
    // the list, so the note can come from nothing that is printed.
    ten.push_back({1, "cpu peak", true});
    const std::string ru = renderAttentionSection(language("ru"), ten, 0);
    EXPECT_EQ(ru.substr(0, ru.find("<pre>")), "<b>Что требует внимания</b>\n");
    EXPECT_NE(ru.find("🔴 s8\n... ещё сигналов: 2\nℹ️ Активных инцидентов нет: пики за 24ч могли уже пройти, "
                      "но их стоит проверить.\n</pre>\n"),
              std::string::npos)
        << ru;
    EXPECT_NE(renderAttentionSection(language("en"), ten, 0)
                  .find("ℹ️ No active incidents: 24h peaks may have passed, but should be checked.\n"),
              std::string::npos);
    // Same ten signals, but one active incident: the note would contradict it and must be absent.
    EXPECT_EQ(renderAttentionSection(language("en"), ten, 1).find("ℹ️"), std::string::npos);
}

TEST(ReportSignals, LongSignalIsClippedBeforeEscaping) {
    // 139 bytes of text then "<" at byte 139: the clip keeps 139 bytes, the dots follow.
    std::string text(139, 'a');
    // The text is now 139 + 1 + 60 = 200 bytes, well past the limit.
    text += "<" + std::string(60, 'b');
    const std::string shown = renderAttentionSection(language("en"), {{2, text, false}}, 0);
    EXPECT_NE(shown.find("🔴 " + std::string(139, 'a') + "...\n"), std::string::npos) << shown;

    // A "<" inside the kept part is escaped after the clip, so the line may exceed 142 bytes.
    const std::string early = "<&>" + std::string(197, 'c');
    const std::string escaped = renderAttentionSection(language("en"), {{1, early, false}}, 0);
    // Three special characters plus 136 c's make the 139 bytes kept. Escaping then turns those
    // three into 13 bytes, so the text is 13 + 136 + 3 = 152 bytes long. Escaping first would
    // count the 13 bytes against the limit and leave only 126 c's.
    EXPECT_NE(escaped.find("🟠 &lt;&amp;&gt;" + std::string(136, 'c') + "...\n"), std::string::npos) << escaped;
}

TEST(ReportSignals, HealthLines) {
    struct Case {
        std::string lang;
        std::string label;
        std::optional<CheckResult> result;
        std::string line;
        std::vector<std::string> signalTexts;
    };
    // The summary label is used for both the line and the signal. When it is missing or empty, the
    // line ends after the status word and the signal falls back to the message. Line text is
    // escaped but signal text stays raw, because the attention section escapes it later; escaping
    // here as well would do it twice. An OK result or a missing one adds no signal. The last row
    // shows the line's own limit: 100 x's become 85 and three dots.
    const std::vector<Case> cases = {
        {"en", "Logs", result("logs_health", "logs_health", "system", 0, "m", {{"summary", "all fine"}}),
         "🟢 Logs: OK all fine\n", {}},
        {"en", "Ubuntu", result("ubuntu_health", "ubuntu_health", "system", 1, "2 failed services"),
         "🟠 Ubuntu: WARN\n", {"Ubuntu: 2 failed services"}},
        {"ru", "Disk health",
         result("disk_health", "disk_health", "system", 2, "m", {{"summary", "sda <SMART> failed & more"}}),
         "🔴 Disk health: CRIT sda &lt;SMART&gt; failed &amp; more\n", {"Disk health: sda <SMART> failed & more"}},
        {"ru", "Ubuntu", result("ubuntu_health", "ubuntu_health", "system", 1, "msg", {{"summary", ""}}),
         "🟠 Ubuntu: WARN\n", {"Ubuntu: msg"}},
        {"en", "Containers", std::nullopt, "Containers: no data yet\n", {}},
        {"ru", "Containers", std::nullopt, "Containers: данных пока нет\n", {}},
        {"en", "Logs", result("logs_health", "logs_health", "system", 0, "m", {{"summary", std::string(100, 'x')}}),
         "🟢 Logs: OK " + std::string(85, 'x') + "...\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang + " " + c.line);
        const AgentConfig config = language(c.lang);
        std::ostringstream out;
        // Text already in the stream must survive, which shows that the line is appended.
        out << "before\n";
        std::vector<ReportSignal> signals;
        std::int32_t overall = 0;
        // The context writes through to these locals: the stream, signals and overall level are
        // all checked on the originals after the call.
        ReportSectionContext context{out, config, signals, overall};
        appendSummaryLine(context, c.label, c.result);
        EXPECT_EQ(out.str(), "before\n" + c.line);
        ASSERT_EQ(signals.size(), c.signalTexts.size());
        for (std::size_t i = 0; i < signals.size(); ++i) {
            EXPECT_EQ(signals[i].text, c.signalTexts[i]);
            EXPECT_FALSE(signals[i].is_peak);
        }
        // Health lines may raise the report to critical.
        EXPECT_EQ(overall, c.result ? static_cast<int>(c.result->level) : 0);
    }
}

TEST(ReportSignals, HeaderLines) {
    struct Case {
        std::string lang;
        int level;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {"en", 0, "🟢 Kelvo Monitoring daily report - All clear"},
             {"en", 1, "🟠 Kelvo Monitoring daily report - Needs attention"},
             {"en", 2, "🔴 Kelvo Monitoring daily report - Problems detected"},
             {"ru", 0, "🟢 Ежедневный отчёт Kelvo Monitoring - Всё в норме"},
             {"ru", 1, "🟠 Ежедневный отчёт Kelvo Monitoring - Требует внимания"},
             {"ru", 2, "🔴 Ежедневный отчёт Kelvo Monitoring - Есть проблемы"},
         }) {
        EXPECT_EQ(reportHeaderText(language(c.lang), c.level), c.text);
    }
}

TEST_F(UtcZone, TrafficFiguresInBothLanguages) {
    // 2025-03-07 14:05:00 UTC in microseconds.
    const std::uint64_t since = 1741356300ULL * 1000000ULL;
    struct Case {
        TrafficTotals totals;
        const char* english;
        const char* russian;
    };
    // With both flags set, the printed total is the sum of the two directions, not the third
    // field: 1.50GB + 500MB gives 2.00GB although that field holds 1GB. In the collecting rows the
    // third field is the total, so 1000 in and 2000 out still print 5KB. The start time appears
    // only when it is not zero. Units step by 1000, and only the GB figures carry decimals.
    const std::vector<Case> cases = {
        {{}, "no data yet", "данных пока нет"},
        {{0, 0, 5000000000ULL, false, false, 0}, "total 5.00GB; RX/TX collecting", "всего 5.00GB; вход/исход копятся"},
        {{1500000000ULL, 500000000ULL, 1000000000ULL, true, true, 0}, "in 1.50GB / out 500MB / total 2.00GB",
         "вход 1.50GB / исход 500MB / всего 2.00GB"},
        // RX/TX began inside the window: only the total, with the start time.
        {{1000, 2000, 5000, true, false, since}, "total 5KB; RX/TX collecting since 07.03 14:05",
         "всего 5KB; вход/исход копятся с 07.03 14:05"},
        // A window covered without any directional bytes shows only the total.
        {{0, 0, 999, false, true, since}, "total 999B; RX/TX collecting since 07.03 14:05",
         "всего 999B; вход/исход копятся с 07.03 14:05"},
        // Two huge counters are added without wrapping around.
        {{18000000000000000000ULL, 18000000000000000000ULL, 1, true, true, 0},
         "in 18000000TB / out 18000000TB / total 36000000TB", "вход 18000000TB / исход 18000000TB / всего 36000000TB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trafficSummaryText(c.totals, language("en")), c.english);
        EXPECT_EQ(trafficSummaryText(c.totals, language("ru")), c.russian);
    }
    // Zero means no time is known and gives an empty string, not the epoch's date.
    EXPECT_EQ(shortLocalTime(0), "");
    EXPECT_EQ(shortLocalTime(since + 999999), "07.03 14:05");
}

TEST(ReportInterfaces, PhysicalNamesFirstAndConfiguredListsUnchanged) {
    // Every list also gets a disk result whose target looks like an interface. No expected list
    // holds eth9, so each row checks the filter on the result type as well.
    auto network = [](const std::vector<std::string>& targets) {
        std::vector<CheckResult> results;
        for (const std::string& target : targets) results.push_back(result("network", "rx", target, 0, "m"));
        results.push_back(result("disk", "/", "eth9", 0, "not a network result"));
        return results;
    };
    struct Case {
        std::string name;
        std::vector<std::string> configured;
        bool ignoreLoopback;
        std::vector<std::string> targets;
        std::vector<std::string> expected;
    };
    // Virtual names and loopback are a fallback, used only when no other name is left. That is why
    // lo is missing from the first row although loopback is not ignored, and why the second row
    // returns both, sorted. A configured list skips all of this, including the loopback setting
    // and the sorting. Empty targets are dropped. In the prefix row only wg0 counts as physical.
    const std::vector<Case> cases = {
        {"virtual and loopback left out", {}, false, {"veth12", "lo", "eth0", "docker0"}, {"eth0"}},
        {"only virtual ones: all of them", {}, false, {"lo", "docker0"}, {"docker0", "lo"}},
        {"loopback ignored", {}, true, {"lo", "docker0"}, {"docker0"}},
        {"configured list as written", {"wan0", "lo"}, true, {"eth0"}, {"wan0", "lo"}},
        {"each name once, sorted", {}, true, {"ens3", "ens3", "eth1", "", "eno1"}, {"eno1", "ens3", "eth1"}},
        {"every virtual prefix", {}, false,
         {"veth1", "br-x", "docker1", "virbr0", "cni0", "flannel.1", "kube-ipvs0", "calico1", "tap0", "tun0", "wg0"},
         {"wg0"}},
        {"prefixes are case-sensitive", {}, false, {"Docker0", "docker0"}, {"Docker0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config = defaultConfig();
        config.checks.network.interfaces = c.configured;
        config.checks.network.ignore_loopback = c.ignoreLoopback;
        EXPECT_EQ(selectReportInterfaces(config, network(c.targets)), c.expected);
    }
}

TEST(ReportInterfaces, WithoutNetworkResultsTheKernelListIsRead) {
    // This host's own interfaces: loopback is always there, so with it kept the list is never empty.
    AgentConfig config = defaultConfig();
    config.checks.network.ignore_loopback = false;
    // The results are not empty, they just hold no network entry, and that alone must lead to the
    // kernel's list.
    const std::vector<std::string> names = selectReportInterfaces(config, {result("cpu", "cpu", "eth9", 0, "m")});
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // eth9 is the target of the cpu result; finding it would mean that targets are taken without
    // looking at the type.
    EXPECT_EQ(std::find(names.begin(), names.end(), "eth9"), names.end());
}

TEST(ReportText, EscapingAndLookup) {
    // Only the ampersand and angle brackets change, and quotes pass through. Each ampersand of the
    // input is escaped once, and those of the new entities are left alone.
    EXPECT_EQ(escapeReportHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
    // Results are listed newest first, and the lookup relies on that order: it returns the first
    // match and compares no times.
    const std::vector<CheckResult> results = {
        result("load", "load5", "system", 0, "newest load5"),
        result("load", "load1", "system", 1, "newest load1"),
        result("load", "load1", "system", 0, "older load1"),
    };
    ASSERT_TRUE(findCheckResultByType(results, "load", "load1"));
    EXPECT_EQ(findCheckResultByType(results, "load", "load1")->message, "newest load1");
    // An empty name matches any name of the type, so the first load result wins, here load5.
    EXPECT_EQ(findCheckResultByType(results, "load", "")->message, "newest load5");
    // No match gives an empty result, whether the type is absent or only the name, so callers must
    // test it before reading a field.
    EXPECT_FALSE(findCheckResultByType(results, "cpu", ""));
    EXPECT_FALSE(findCheckResultByType(results, "load", "load15"));
}

}  // namespace
}  // namespace kelvo_monitoring
