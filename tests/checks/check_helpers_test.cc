#include "checks/check_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::FakeTools;
using kelvo_test::TempDir;

TEST(CheckResultTest, ProblemFollowsLevelAndCreatedAtIsFilled) {
    const Severity levels[] = {Severity::Info, Severity::Warning, Severity::Critical};
    for (Severity level : levels) {
        const CheckResult result("cpu", "cpu", "system", level, "t", "m", 1.5, "%", {{"b", "2"}, {"a", "1"}});
        EXPECT_EQ(result.problem, level != Severity::Info);
        ASSERT_EQ(result.created_at.size(), 20u);
        EXPECT_EQ(result.created_at[10], 'T');
        EXPECT_EQ(result.created_at.back(), 'Z');
        EXPECT_EQ(result.labels.begin()->first, "a");
    }
}

TEST(TextHelpersTest, LowerTrimSplit) {
    EXPECT_EQ(toLowerCopy("MiXeD Ünï 42"), "mixed Ünï 42");
    EXPECT_EQ(trimCopy(" \t\n\v\f\rword and word\r\n "), "word and word");
    EXPECT_EQ(trimCopy(" \t "), "");
    EXPECT_EQ(splitLines("  a \n\n   \n b\t\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(splitLines("").empty());
}

TEST(TextHelpersTest, ParsePercent) {
    EXPECT_DOUBLE_EQ(parsePercent("42%"), 42.0);
    EXPECT_DOUBLE_EQ(parsePercent("  12.5 % used"), 12.5);
    EXPECT_DOUBLE_EQ(parsePercent("%7"), 7.0);
    EXPECT_THROW(parsePercent("n/a"), std::invalid_argument);
    EXPECT_THROW(parsePercent(""), std::invalid_argument);
    EXPECT_THROW(parsePercent("1e999"), std::out_of_range);
}

TEST(NumberTextTest, PlainAndFixedForms) {
    struct Case {
        double value;
        const char* plain;
    } plain[] = {{12.345678, "12.3457"}, {42.0, "42"}, {0.5, "0.5"}, {1234567.0, "1.23457e+06"},
                 {0.00001, "1e-05"},     {0.0, "0"},   {-3.25, "-3.25"}, {999999.0, "999999"}};
    for (const Case& c : plain) EXPECT_EQ(formatPlainNumber(c.value), c.plain) << c.value;

    struct Fixed {
        double value;
        int decimals;
        const char* text;
    } fixed[] = {{75, 1, "75.0"}, {0.123456, 2, "0.12"}, {299.7, 0, "300"}, {10, 4, "10.0000"}, {2.5, 2, "2.50"}};
    for (const Fixed& c : fixed) EXPECT_EQ(formatFixed(c.value, c.decimals), c.text);
}

TEST(NumberTextTest, IsoTimeFromMicrosTruncatesToSeconds) {
    EXPECT_EQ(isoTimeFromMicros(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(isoTimeFromMicros(1700000000999999ULL), "2023-11-14T22:13:20Z");
}

TEST(NumberTextTest, LeadingUnsignedNumbers) {
    EXPECT_EQ(parseLeadingU64("  42abc"), 42u);
    EXPECT_EQ(parseLeadingU64("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_FALSE(parseLeadingU64("18446744073709551616"));
    EXPECT_FALSE(parseLeadingU64("abc"));
    EXPECT_FALSE(parseLeadingU64("-5"));
    EXPECT_FALSE(parseLeadingU64(""));
    try {
        parseStoredU64("x");
        FAIL() << "no throw";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "stoull");
    }
}

class StateHelpersTest : public ::testing::Test {
protected:
    TempDir dir;
    StateStore store{dir.file("agent.db")};
};

TEST_F(StateHelpersTest, U64OrInit) {
    store.setState("k.bad", "abc");
    EXPECT_EQ(stateU64OrInit(&store, "k.bad", 5), 5u);
    EXPECT_EQ(store.getState("k.bad", "?"), "5");

    store.setState("k.good", "42");
    EXPECT_EQ(stateU64OrInit(&store, "k.good", 5), 42u);
    EXPECT_EQ(store.getState("k.good", "?"), "42");

    store.setState("k.empty", "");
    EXPECT_EQ(stateU64OrInit(&store, "k.empty", 9), 9u);
    EXPECT_EQ(store.getState("k.empty", "?"), "9");

    EXPECT_EQ(stateU64OrInit(nullptr, "k.none", 7), 7u);
    EXPECT_EQ(store.getState("k.none", "absent"), "absent");
}

TEST_F(StateHelpersTest, IncrementCounter) {
    EXPECT_EQ(incrementStateCounter(&store, "c"), 1);
    EXPECT_EQ(store.getState("c", ""), "1");
    store.setState("c", "7");
    EXPECT_EQ(incrementStateCounter(&store, "c"), 8);
    EXPECT_EQ(store.getState("c", ""), "8");
    store.setState("c", "x");
    EXPECT_EQ(incrementStateCounter(&store, "c"), 1);
    store.setState("c", " -3tail");
    EXPECT_EQ(incrementStateCounter(&store, "c"), -2);
    store.setState("c", "99999999999");
    EXPECT_EQ(incrementStateCounter(&store, "c"), 1);
    EXPECT_EQ(incrementStateCounter(nullptr, "c"), 1);
    EXPECT_EQ(incrementStateCounter(nullptr, "c"), 1);
}

TEST_F(StateHelpersTest, MovingBaseline) {
    EXPECT_DOUBLE_EQ(updateStateBaseline(&store, "b", 10), 10.0);
    EXPECT_EQ(store.getState("b", ""), "10.0000");
    EXPECT_DOUBLE_EQ(updateStateBaseline(&store, "b", 20), 10.0);
    EXPECT_EQ(store.getState("b", ""), "12.0000");
    store.setState("b", "junk");
    EXPECT_DOUBLE_EQ(updateStateBaseline(&store, "b", 5), 5.0);
    EXPECT_EQ(store.getState("b", ""), "5.0000");
    EXPECT_DOUBLE_EQ(updateStateBaseline(nullptr, "b", 3), 3.0);
}

TEST(HashAndListTest, SummarizeList) {
    const std::vector<std::string> seven{"a", "b", "c", "d", "e", "f", "g"};
    EXPECT_EQ(summarizeList(seven, 5), "a, b, c, d, e, +2");
    EXPECT_EQ(summarizeList(seven, 6), "a, b, c, d, e, f, +1");
    EXPECT_EQ(summarizeList({"a", "b", "c", "d", "e", "f"}, 6), "a, b, c, d, e, f");
    EXPECT_EQ(summarizeList({"a", "b", "c", "d", "e"}, 5), "a, b, c, d, e");
    EXPECT_EQ(summarizeList({}, 5), "");
}

TEST(HashAndListTest, JournalSinceText) {
    struct Case {
        const char* duration;
        const char* text;
    } cases[] = {{"0s", "1 seconds ago"}, {"", "10 minutes ago"}, {"junk", "10 minutes ago"},
                 {"1d", "1 days ago"},    {"36h", "36 hours ago"}, {"90", "90 seconds ago"},
                 {"7200", "2 hours ago"}, {"90000", "25 hours ago"}, {"5m", "5 minutes ago"}};
    for (const Case& c : cases) EXPECT_EQ(journalSinceText(c.duration), c.text) << c.duration;
}

TEST(ToolHelpersTest, CommandExistsThroughLoginShell) {
    FakeTools tools;
    tools.addPrinting("kelvo-fake-tool", "hi");
    EXPECT_TRUE(commandExists("kelvo-fake-tool"));
    EXPECT_FALSE(commandExists("kelvo-no-such-tool-anywhere"));
    EXPECT_FALSE(commandExists("x; touch " + tools.scratch("ran")));
    EXPECT_FALSE(std::filesystem::exists(tools.scratch("ran")));
}

TEST(ToolHelpersTest, OnePassAsksOnceOutsideEveryTime) {
    int computed = 0;
    const auto compute = [&] { return std::to_string(++computed); };
    EXPECT_EQ(passCached("k", compute), "1");
    EXPECT_EQ(passCached("k", compute), "2");  // no pass: asked again
    {
        const CheckPass pass;
        EXPECT_EQ(passCached("k", compute), "3");
        EXPECT_EQ(passCached("k", compute), "3");
        EXPECT_EQ(passCached("other", compute), "4");
        {
            const CheckPass inner;  // shares the outer pass
            EXPECT_EQ(passCached("k", compute), "3");
        }
        EXPECT_EQ(passCached("k", compute), "3");
        EXPECT_THROW(passCached("fails", [&]() -> std::string { throw std::runtime_error("x"); }),
                     std::runtime_error);
        EXPECT_EQ(passCached("fails", compute), "5");  // a failure is not kept
    }
    EXPECT_EQ(passCached("k", compute), "6");  // a new pass asks afresh

    FakeTools tools;
    {
        const CheckPass pass;
        EXPECT_FALSE(commandExists("kelvo-fake-tool"));
        tools.addPrinting("kelvo-fake-tool", "hi");
        EXPECT_FALSE(commandExists("kelvo-fake-tool"));  // the answer of this pass
    }
    EXPECT_TRUE(commandExists("kelvo-fake-tool"));
}

TEST(ToolHelpersTest, PathSizeDu) {
    TempDir dir;
    FakeTools tools;
    tools.add("du", "echo called >> '" + tools.scratch("du.log") + "'\nprintf '12345\\t%s\\n' \"$2\"\n");
    EXPECT_EQ(pathSizeDu(dir.file("missing")), 0u);
    EXPECT_FALSE(std::filesystem::exists(tools.scratch("du.log")));
    EXPECT_EQ(pathSizeDu(dir.path().string()), 12345u);

    tools.addPrinting("du", "du: cannot read", 1);
    EXPECT_EQ(pathSizeDu(dir.path().string()), 0u);
    tools.addPrinting("du", "no number here", 0);
    EXPECT_EQ(pathSizeDu(dir.path().string()), 0u);
}

TEST(ToolHelpersTest, ReadOptionalFile) {
    TempDir dir;
    EXPECT_EQ(readOptionalFile(dir.write("f", "text\n")), "text\n");
    EXPECT_FALSE(readOptionalFile(dir.file("missing")));
}

}  // namespace
}  // namespace kelvo_monitoring
