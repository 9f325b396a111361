#include "checks/log_pattern_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "foundation/config.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

LogPatternItem pattern(const std::string& regex, int threshold = 1, const std::string& level = "warning") {
    LogPatternItem item;
    item.regex = regex;
    item.threshold = threshold;
    item.level = level;
    return item;
}

class LogPatternCheckTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    AgentConfig config;
    CheckContext context{&config, nullptr};
    void SetUp() override { config.checks.logs.enabled = true; }
};

TEST_F(LogPatternCheckTest, CountsAndLevels) {
    const std::string log = dir.write("app.log", "Error one\nerror two\nfine\nERROR three\n");
    struct Case {
        LogPatternItem item;
        int level;
        long count;
    };
    const Case cases[] = {
        {pattern("missing"), 0, 0},                        // default threshold 1, no match
        {pattern("missing", 0), 1, 0},                     // 0 is not below 0
        {pattern("error", 4), 0, 3},                       // case-insensitive, below threshold
        {pattern("error", 3), 1, 3},                       // at the threshold
        {pattern("error", 3, "CriTical"), 2, 3},           // critical in any letter case
        {pattern("error", 3, ""), 1, 3},                   // any other level is a warning
        {pattern("error", 3, "urgent"), 1, 3},
        {pattern("^error"), 1, 1},                         // caret anchors at the file start only
        {pattern("^fine"), 0, 0},
        {pattern("x*", 1), 1, 38},  // empty matches count too: one per position of the 37 bytes and the end
        {pattern("one.error"), 0, 0},                      // dot does not match a line feed
    };
    for (const Case& c : cases) {
        config.checks.logs.files = {{log, {c.item}}};
        auto results = checkLogs(context);
        ASSERT_EQ(results.size(), 1u) << c.item.regex;
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "logs");
        EXPECT_EQ(r.check_name, log);
        EXPECT_EQ(r.target, log);
        EXPECT_EQ(r.title, "Log pattern threshold");
        EXPECT_EQ(static_cast<int>(r.level), c.level) << c.item.regex;
        EXPECT_EQ(r.message, "pattern " + c.item.regex + " matched " + std::to_string(c.count) + " times");
        EXPECT_DOUBLE_EQ(r.value, static_cast<double>(c.count));
        EXPECT_EQ(r.unit, "matches");
        EXPECT_TRUE(r.labels.empty());
    }
}

TEST_F(LogPatternCheckTest, InvalidRegexMissingFileAndSkippedPatterns) {
    const std::string log = dir.write("app.log", "(timeout)\n");
    const std::string missing = dir.file("gone.log");
    config.checks.logs.files = {
        {log, {pattern("(unbalanced"), pattern(""), pattern("timeout")}},
        {missing, {}},
        {log, {pattern(""), pattern("")}},
        {log, {pattern("TIMEOUT")}},
    };
    auto results = checkLogs(context);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].title, "Log regex invalid");
    EXPECT_EQ(static_cast<int>(results[0].level), 1);
    EXPECT_FALSE(results[0].message.empty());
    EXPECT_EQ(results[0].unit, "");
    EXPECT_EQ(results[1].message, "pattern timeout matched 1 times");
    EXPECT_EQ(results[2].title, "Log file unavailable");
    EXPECT_EQ(results[2].message, "cannot read log file");
    EXPECT_EQ(results[2].check_name, missing);
    EXPECT_EQ(static_cast<int>(results[2].level), 1);
    EXPECT_EQ(results[3].message, "pattern TIMEOUT matched 1 times");
}

TEST_F(LogPatternCheckTest, DisabledOrNoFiles) {
    config.checks.logs.files = {{dir.file("gone.log"), {pattern("x")}}};
    config.checks.logs.enabled = false;
    EXPECT_TRUE(checkLogs(context).empty());
    config.checks.logs.enabled = true;
    config.checks.logs.files.clear();
    EXPECT_TRUE(checkLogs(context).empty());
}

TEST(LogPatternCountTest, LinesAreMatchedOneByOneWithWholeTextAnchors) {
    const std::string longLine = std::string(kLogLineMaxBytes + 10, 'a') + "x";
    struct Case {
        std::string text;
        std::string regex;
        long count;
    } cases[] = {
        {"a\nb", "a\\sb", 0},       // a match never spans lines
        {"a\nb", "^a", 1},            // "^" only at the start of the text...
        {"a\nb", "^b", 0},
        {"a\nb", "a$", 0},            // ...and "$" only at its very end
        {"a\nb", "b$", 1},
        {"a\nb\n", "b$", 0},          // the end lies after the final line feed
        {"a\nb\n", "$", 1},
        {"", "^$", 1},
        {"a\nb", "\\bb", 1},         // a line start is a word boundary, as after a line feed
        {"ab\r\ncd", "b.", 0},        // the carriage return stays in its line, unmatched by "."
        {longLine + "\nx", "x", 1},     // the long line is cut before its "x"
        {longLine, "a", static_cast<long>(kLogLineMaxBytes)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(countLogPatternMatches(c.text, c.regex), c.count)
            << c.regex << " in " << c.text.substr(0, 12);
    }
    EXPECT_THROW(countLogPatternMatches("x", "(x"), std::regex_error);
}

// Peak resident memory of this process in KiB.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// Resets the peak to the current size and returns it.
long resetPeakRssKiB() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakRssKiB();
}

TEST_F(LogPatternCheckTest, TenMebibyteLineCountsWithoutCrash) {
    // Each of these recurses per character in the matcher; over the whole line it overflowed the
    // stack and ended the process.
    const std::string log = dir.write("long.log", std::string(10 << 20, 'a') + "\nerror here\n");
    config.checks.logs.files = {{log, {pattern("(a|b)+"), pattern("((a))+"), pattern("a+"), pattern("error")}}};
    const auto results = checkLogs(context);
    ASSERT_EQ(results.size(), 4u);
    for (const CheckResult& r : results) EXPECT_EQ(r.value, 1.0) << r.message;
}

TEST_F(LogPatternCheckTest, BigLogIsStreamedInBoundedMemory) {
    // 200 MiB: lines of 4 MiB, each cut before matching, so that the count stays quick.
    const std::string log = dir.file("big.log");
    {
        std::ofstream out(log, std::ios::binary);
        const std::string line = "error " + std::string(4 << 20, 'b') + "\n";
        for (int i = 0; i < 50; ++i) out << line;
    }
    config.checks.logs.files = {{log, {pattern("error"), pattern("^error")}}};
    const long before = resetPeakRssKiB();
    ASSERT_GT(before, 0);
    const auto results = checkLogs(context);
    const long added = peakRssKiB() - before;
    ASSERT_EQ(results.size(), 2u);
    RecordProperty("peak_rss_added_kib", static_cast<int>(added));
    EXPECT_EQ(results[0].value, 50.0);
    EXPECT_EQ(results[1].value, 1.0);
    EXPECT_LT(added, 16 * 1024) << "peak RSS grew by " << added << " KiB";
}

}  // namespace
}  // namespace kelvo_monitoring
