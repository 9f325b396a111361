/*
 * Drives logMessage through its settings (JSON form, verbosity, log file) and compares what
 * reaches standard error with what reaches the file. The settings outlive a single call, so each
 * test sets what it needs and the fixture resets them afterwards. Most tests capture standard
 * error around a call, cut off the time and compare the rest. The later tests cover files that
 * cannot be opened, directories that cannot be made, and several threads logging at once.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// The settings are shared by the whole process, so TearDown resets them even when a test stops at
// a failed ASSERT; otherwise JSON form or a path in a removed temporary directory would leak into
// the next test.
class Logger : public testing::Test {
protected:
    void TearDown() override {
        setLogJson(false);
        setLogVerbose(false);
        setLogFile("");
    }

    // Standard error written while `fn` runs.
    template <typename Fn>
    static std::string stderrOf(Fn fn) {
        // googletest allows one capture of standard error at a time. If fn threw, the capture
        // would stay open and the next one would abort the run, so callers that expect an
        // exception must catch it inside fn or capture by hand.
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Logger, TextLinesCarryTimeLevelAndMessage) {
    const struct {
        int level;
        std::string message;
        std::string expected;  // after the time
    } cases[] = {
        {1, "disk check failed", " INFO disk check failed\n"},
        {2, "disk check failed", " WARN disk check failed\n"},
        {3, "x", " ERROR x\n"},
        {7, "seven", " INFO seven\n"},
        {-1, "negative", " INFO negative\n"},
        {1, "", " INFO \n"},
        {2, "two\nlines", " WARN two\nlines\n"},
    };
    for (const auto& c : cases) {
        // The cast lets the table pass numbers that name no level: 7 and -1 must both be logged as
        // INFO.
        const std::string out = stderrOf([&] { logMessage(static_cast<LogLevel>(c.level), c.message); });
        // The time, such as 2026-01-01T00:00:00Z, is 20 characters long. The ASSERT stops the test
        // on shorter output, where substr(20) could throw instead of reporting a plain failure.
        ASSERT_GT(out.size(), 20u);
        EXPECT_TRUE(std::regex_match(out.substr(0, 20), std::regex(kTime))) << out;
        EXPECT_EQ(out.substr(20), c.expected);
    }
}

TEST_F(Logger, LevelNames) {
    EXPECT_EQ(logLevelName(LogLevel::Debug), "DEBUG");
    EXPECT_EQ(logLevelName(LogLevel::Info), "INFO");
    EXPECT_EQ(logLevelName(LogLevel::Warn), "WARN");
    EXPECT_EQ(logLevelName(LogLevel::Error), "ERROR");
    EXPECT_EQ(logLevelName(static_cast<LogLevel>(4)), "INFO");
}

TEST_F(Logger, DebugOnlyWhileVerbose) {
    kelvo_test::TempDir dir;
    const std::string file = dir.file("logs/agent.log");
    setLogFile(file);
    EXPECT_EQ(stderrOf([] { logMessage(LogLevel::Debug, "hidden"); }), "");
    // A suppressed line must leave no trace on disk: not even the parent directory of the log file
    // is made.
    EXPECT_FALSE(fs::exists(dir.file("logs")));
    setLogVerbose(true);
    const std::string out = stderrOf([] { logMessage(LogLevel::Debug, "shown"); });
    EXPECT_EQ(out.substr(20), " DEBUG shown\n");
    EXPECT_EQ(kelvo_test::readText(file), out);
}

TEST_F(Logger, JsonLinesAreCompactSortedAndOneLine) {
    setLogJson(true);
    const struct {
        LogLevel level;
        std::string message;
        std::string encoded;
    } cases[] = {
        {LogLevel::Warn, "disk check failed", R"("disk check failed")"},
        {LogLevel::Info, "", R"("")"},
        {LogLevel::Error, "two\nlines \"q\" \\", R"("two\nlines \"q\" \\")"},
        {LogLevel::Info, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x9c\x85",
         "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x9c\x85\""},
        {static_cast<LogLevel>(7), "tab\there", R"("tab\there")"},
    };
    for (const auto& c : cases) {
        const std::string out = stderrOf([&] { logMessage(c.level, c.message); });
        // The expected line is itself a regex because the time varies, so special characters in
        // the encoded message are escaped first; $& stands for the matched character. The JSON
        // escape \n, a backslash and an n, thus becomes \\n in the pattern. The keys are expected
        // in sorted order: level, message, ts.
        const std::string expected = "\\{\"level\":\"" + logLevelName(c.level) + "\",\"message\":" +
                                     std::regex_replace(c.encoded, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                                     ",\"ts\":\"" + kTime + "\"\\}\n";
        EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
        EXPECT_EQ(nlohmann::json::parse(out)["message"], c.message);
    }
}

TEST_F(Logger, JsonFormReplacesInvalidUtf8) {
    setLogJson(true);
    std::string out;
    EXPECT_NO_THROW(out = stderrOf([] { logMessage(LogLevel::Warn, "bad \xff\xfe bytes \xc3"); }));
    const nlohmann::json line = nlohmann::json::parse(out);
    // \xff and \xfe can never occur in UTF-8 and \xc3 lacks its second byte, so each of the three
    // becomes one U+FFFD.
    EXPECT_EQ(line["message"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd");
    EXPECT_EQ(line["level"], "WARN");
}

TEST_F(Logger, FileGetsTheSameLinesAndIsCreatedAgain) {
    kelvo_test::TempDir dir;
    const std::string file = dir.file("missing/dir/agent.log");
    setLogFile(file);
    const std::string first = stderrOf([] { logMessage(LogLevel::Info, "first"); });
    const std::string second = stderrOf([] { logMessage(LogLevel::Error, "second"); });
    // The missing parent directories are made on the first write, and the second line is appended
    // rather than replacing the first.
    EXPECT_EQ(kelvo_test::readText(file), first + second);
    fs::remove(file);
    const std::string third = stderrOf([] { logMessage(LogLevel::Warn, "third"); });
    // Holding only the third line shows that the path is opened again after the removal; a handle
    // kept from before would go on writing to the deleted file.
    EXPECT_EQ(kelvo_test::readText(file), third);
}

TEST_F(Logger, UnopenableFileIsSkippedSilently) {
    // A directory standing at the file's path cannot be opened for appending, not even by root.
    kelvo_test::TempDir dir;
    const std::string file = dir.file("agent.log");
    fs::create_directory(file);
    setLogFile(file);
    std::string out;
    EXPECT_NO_THROW(out = stderrOf([] { logMessage(LogLevel::Info, "still on stderr"); }));
    EXPECT_EQ(out.substr(20), " INFO still on stderr\n");
}

TEST_F(Logger, ADanglingLinkIsSkippedAndItsTargetNotMade) {
    kelvo_test::TempDir dir;
    fs::create_directory(dir.file("targets"));
    const std::string file = dir.file("agent.log");
    // The link's target directory exists, so an ordinary open for appending would follow the link
    // and create the target. The empty directory checked at the end shows that this does not
    // happen.
    fs::create_symlink(dir.file("targets/agent.log"), file);
    setLogFile(file);
    std::string out;
    EXPECT_NO_THROW(out = stderrOf([] { logMessage(LogLevel::Info, "still on stderr"); }));
    EXPECT_EQ(out.substr(20), " INFO still on stderr\n");
    EXPECT_TRUE(fs::is_empty(dir.file("targets")));
}

TEST_F(Logger, FileInAReadOnlyDirectoryIsSkippedSilently) {
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string readOnly = dir.file("read-only");
    fs::create_directory(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    setLogFile(readOnly + "/agent.log");
    // Root ignores the 0555 mode, so the logging is done as an unprivileged user, who needs the
    // 0755 on the outer directory to get this far. The result comes back as a number: 0 for the
    // expected line, 1 for other text, 2 for an exception.
    const int code = kelvo_test::runAsNobody([] {
        std::string out;
        try {
            out = stderrOf([] { logMessage(LogLevel::Warn, "no file"); });
        } catch (...) {
            return 2;
        }
        return out.substr(20) == " WARN no file\n" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(readOnly + "/agent.log"));
}

TEST_F(Logger, UncreatableDirectoryRaisesAfterStandardError) {
    kelvo_test::TempDir dir;
    // A regular file where a directory is needed makes creating the path fail for root too, so no
    // change of user is needed here.
    const std::string blocker = dir.write("blocker", "a file, not a directory");
    setLogFile(blocker + "/logs/agent.log");
    for (int i = 0; i < 2; ++i) {
        // Captured by hand around the throwing call. The line must be present although the call
        // throws, and the second round shows that the failure is raised each time, not just once.
        testing::internal::CaptureStderr();
        EXPECT_THROW(logMessage(LogLevel::Error, "lost file line"), fs::filesystem_error);
        EXPECT_EQ(testing::internal::GetCapturedStderr().substr(20), " ERROR lost file line\n");
    }
    // The lock was released: logging goes on once the file is reachable again.
    setLogFile(dir.file("agent.log"));
    EXPECT_NO_THROW(stderrOf([] { logMessage(LogLevel::Info, "again"); }));
}

TEST_F(Logger, ConcurrentLinesNeverInterleave) {
    kelvo_test::TempDir dir;
    const std::string file = dir.file("agent.log");
    setLogFile(file);
    setLogJson(true);
    const std::string out = stderrOf([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                // Each thread repeats its own letter, a to d, 300 times, so a line mixed from two
                // threads would show a foreign letter or fail to parse.
                for (int i = 0; i < 100; ++i) logMessage(LogLevel::Info, std::string(300, static_cast<char>('a' + t)));
            });
        }
        for (auto& thread : threads) thread.join();
    });
    // Equal text means both outputs hold the lines in the same order, so no other thread's line
    // may come between one line's two writes.
    EXPECT_EQ(kelvo_test::readText(file), out);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        const std::string message = nlohmann::json::parse(line)["message"];
        EXPECT_EQ(message, std::string(300, message[0]));
        ++count;
    }
    // Four threads with 100 lines each: none lost, none split.
    EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace kelvo_monitoring
