/*
 * Tests the check that folds three signals into one result: recent journal errors, certain 5xx
 * answers at the end of the web server access logs, and the disk space used by journald. A fake
 * journalctl on a restricted search path prints as many lines as a file in the temporary folder
 * asks for, so a test sets that file and the logs, then runs the check on those paths. The error
 * baseline lives in the state store and carries over from run to run within a test, so the order
 * of runs matters. The level, message, value and labels are then compared.
 */
#include "checks/logs_health_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using Labels = std::map<std::string, std::string>;

// The check measures journal directories with du, so the restricted path has to offer it besides
// the basic tools.
std::vector<std::string> shellTools() {
    std::vector<std::string> tools = kelvo_test::basicShellTools();
    tools.insert(tools.end(), {"wc", "du"});
    return tools;
}

// One access log line with the status between the quoted request and the size. It ends in a line
// feed, so lines can simply be joined into a log.
std::string accessLine(int status) {
    return "203.0.113.9 - - [21/Dec/2026:10:00:00 +0000] \"GET /api HTTP/1.1\" " + std::to_string(status) + " 512\n";
}

// A host whose journalctl prints as many error lines as the file "errors" says, with web
// server logs and journal directories in a temporary folder.
class LogsHealthTest : public ::testing::Test {
protected:
    // Members are built in the order written: the search path is restricted before the fake tools
    // are set up, and dir must exist before the store and the paths that lie in it.
    kelvo_test::RestrictedPath path{shellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};
    LogsHealthPaths paths{{dir.file("nginx/access.log"), dir.file("apache2/access.log")},
                          {dir.file("journal"), dir.file("run-journal")}};

    void SetUp() override {
        config.checks.logs_health.enabled = true;
        // The fake writes its arguments to "args", replacing those of an earlier call, and then
        // reads the wanted count afresh. Without an "errors" file it prints nothing, which counts
        // as zero errors.
        tools.add("journalctl", "echo \"$@\" > '" + dir.file("args") + "'\n"
                                "n=$(cat '" + dir.file("errors") + "' 2>/dev/null || echo 0)\n"
                                "awk -v n=\"$n\" 'BEGIN{for(i=0;i<n;i++) print \"kernel: I/O error\"}'\n");
    }
    void errors(int n) { dir.write("errors", std::to_string(n)); }
    CheckResult run(const CheckContext& ctx) {
        auto results = checkLogsHealthAt(ctx, paths);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult() : results[0];
    }
    CheckResult run() { return run(context); }
};

TEST_F(LogsHealthTest, QuietHost) {
    errors(12);
    dir.write("journal/system.journal", std::string(200000, 'j'));
    CheckResult r = run();
    EXPECT_EQ(r.check_type, "logs_health");
    EXPECT_EQ(r.check_name, "logs_health");
    EXPECT_EQ(r.target, "system");
    EXPECT_EQ(r.title, "Logs health");
    EXPECT_EQ(r.unit, "events");
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.message, "Logs health ok");
    // The value adds journal errors and counted 5xx answers; here the latter are 0.
    EXPECT_DOUBLE_EQ(r.value, 12.0);
    // du -sb counts the directory entry too.
    const std::uint64_t journalBytes = pathSizeDu(dir.file("journal"));
    EXPECT_GE(journalBytes, 200000u);
    // Comparing the whole map also proves that there is no further label. With nothing stored
    // before, the baseline starts at the current count, 12.
    EXPECT_EQ(r.labels, (Labels{{"journal_errors", "12"},
                                {"journal_errors_baseline", "12.0"},
                                {"http_5xx_tail", "0"},
                                {"journald_bytes", std::to_string(journalBytes)},
                                {"summary", "Logs health ok"}}));
    EXPECT_EQ(kelvo_test::readText(dir.file("args")), "-p err..alert --since 10 minutes ago --no-pager\n");
    // The store keeps four decimals, while the label shows one.
    EXPECT_EQ(store.getState("logs_health.error_count.baseline", ""), "12.0000");

    config.checks.logs_health.enabled = false;
    EXPECT_TRUE(checkLogsHealthAt(context, paths).empty());
}

TEST_F(LogsHealthTest, JournalErrorsAgainstLimitsAndBaseline) {
    struct Case {
        std::string baseline;  // stored before the run; empty: none
        int errors;
        int level;
        std::string message;
    };
    // The level depends on the count and on its ratio to the baseline. Against 10, 60 errors are
    // six times as many and warn, and 160 are sixteen times as many and critical. 250 is critical
    // even at a quarter of its baseline. 49 stays quiet although it is almost five times the
    // baseline, because the count itself is too low.
    const Case cases[] = {
        {"", 60, 0, "journal errors=60"},  // listed although the ratio 1 keeps the level at 0
        {"10.0", 60, 1, "journal errors=60"},
        {"10.0", 160, 2, "journal errors=160"},
        {"1000.0", 250, 2, "journal errors=250"},
        {"0.8", 60, 2, "journal errors=60"},  // a baseline below 1 compares the raw count
        {"10.0", 49, 0, "Logs health ok"},
    };
    for (const Case& c : cases) {
        // A run stores a baseline of its own, so every case has to overwrite what the case before
        // it left behind.
        if (c.baseline.empty()) store.setState("logs_health.error_count.baseline", "");
        else store.setState("logs_health.error_count.baseline", c.baseline);
        errors(c.errors);
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), c.level) << c.baseline << " " << c.errors;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.labels["summary"], c.message);
    }
}

TEST_F(LogsHealthTest, WithoutJournalctlOrStore) {
    errors(60);
    // Without a store there is no history, so the current count serves as its own baseline and 60
    // errors do not raise the level.
    CheckResult r = run(CheckContext{&config, nullptr});
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.labels["journal_errors_baseline"], "60.0");

    // These locals put a fresh path without the fake journalctl in front until the test ends.
    kelvo_test::RestrictedPath bare{shellTools()};
    kelvo_test::FakeTools none;
    r = run();
    EXPECT_EQ(r.labels["journal_errors"], "0");
    EXPECT_EQ(r.labels.count("journal_errors_baseline"), 0u);
    // A missing journalctl must not be learned as a quiet period, so no baseline is written. The
    // run before had no store and could not have left one either.
    EXPECT_EQ(store.getState("logs_health.error_count.baseline", "<none>"), "<none>");
}

TEST_F(LogsHealthTest, WebServerErrorsAtTheEndOfTheAccessLogs) {
    std::string nginx;
    // Three lines count, those with 502. 503 is not among the counted codes, and 5020 must not
    // match by its first three digits.
    for (int status : {502, 502, 503, 200, 502, 5020}) nginx += accessLine(status);
    dir.write("nginx/access.log", nginx);
    CheckResult r = run();
    EXPECT_EQ(r.labels["http_5xx_tail"], "3");
    EXPECT_EQ(static_cast<int>(r.level), 0);

    std::string apache;
    // Gives 24 lines with 500 and 23 with 504. Together with the 3 from nginx that makes 50, the
    // count that warns; the 5 journal errors then bring the value to 55 but stay out of the
    // message.
    for (int i = 0; i < 47; ++i) apache += accessLine(i % 2 == 0 ? 500 : 504);
    dir.write("apache2/access.log", apache);
    errors(5);
    r = run();
    EXPECT_EQ(r.labels["http_5xx_tail"], "50");
    EXPECT_EQ(static_cast<int>(r.level), 1);
    EXPECT_EQ(r.message, "HTTP 500/502/504=50");
    EXPECT_DOUBLE_EQ(r.value, 55.0);

    std::string old(accessLine(500));
    for (int i = 0; i < 5000; ++i) old += accessLine(200);
    dir.write("apache2/access.log", old);  // the 500 lies before the last 5000 lines
    // The 3 that remain come from the nginx log, which is unchanged.
    EXPECT_EQ(run().labels["http_5xx_tail"], "3");
}

TEST_F(LogsHealthTest, JournalSize) {
    std::filesystem::create_directories(dir.file("journal"));
    std::filesystem::create_directories(dir.file("run-journal"));
    // Measured while both directories are still empty, so that their own size can be taken off the
    // file size below and the total hits the limit to the byte.
    const std::uint64_t directories = pathSizeDu(dir.file("journal")) + pathSizeDu(dir.file("run-journal"));
    struct Case {
        std::uintmax_t persistent, volatileBytes;
        int level;
        std::string message;
    };
    // The limits are binary and the message is decimal: 1073741824 bytes, or 1 GiB, warn as
    // 1.07GB, and 5 GiB are critical as 5.37GB. The first case reaches its limit only as the sum
    // of both directories; the last is one byte short of it.
    const Case cases[] = {
        {1073741824ULL - 4096, 4096, 1, "journald size=1.07GB"},
        {5368709120ULL, 0, 2, "journald size=5.37GB"},
        {1073741823ULL, 0, 0, "Logs health ok"},
    };
    for (const Case& c : cases) {
        // resize_file needs an existing file, so both are created empty first.
        dir.write("journal/j", "");
        dir.write("run-journal/j", "");
        // Sparse files: du -sb counts their apparent size, plus the two directory entries.
        std::filesystem::resize_file(dir.file("journal/j"), c.persistent - directories);
        std::filesystem::resize_file(dir.file("run-journal/j"), c.volatileBytes);
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), c.level) << c.message;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.labels["journald_bytes"], std::to_string(c.persistent + c.volatileBytes));
        // The size affects the level and the message but is not an event, so the value stays 0.
        EXPECT_DOUBLE_EQ(r.value, 0.0);
    }
}

TEST_F(LogsHealthTest, AccessLogBehindAClosedDirectoryCountsAsAbsent) {
    // Holds one line that would count if it could be read, so a count of 0 proves that the log was
    // skipped. The modes below shut its directory to other users but keep the folder above
    // passable, so that it is this directory that refuses access.
    const std::string closed = dir.write("closed/access.log", accessLine(500));
    ::chmod(dir.file("closed").c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    paths.access_logs = {closed};
    paths.journal_dirs = {};
    const AgentConfig* cfg = &config;
    // The outcome is passed back as a number, 0 for success, and judged by the expectation below.
    // The size is tested first, so the index is valid.
    int status = kelvo_test::runAsNobody([&] {
        auto results = checkLogsHealthAt(CheckContext{cfg, nullptr}, paths);
        return results.size() == 1 && results[0].labels.at("http_5xx_tail") == "0" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelvo_monitoring
