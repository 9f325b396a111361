/*
 * Runs collectors against small tools made for each test and checks the two traces a run leaves:
 * the text file in the bundle and the JSON record appended to the context. The fixture ties a
 * temporary directory to that context, so a test calls the runner first and then reads the file
 * and the last record. The other tests call the command, quoting and journal helpers directly.
 * Real processes are started, so the time bounds are wide margins.
 */
#include "diagnostics/collector_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

const std::string kNote = "\n\n[output truncated by diagnostic bundle]\n";

// The order of the fields matters: context is built from config, result and the bundle path, so it
// must stay below all three.
class CollectorRunnerTest : public ::testing::Test {
protected:
    CollectorRunnerTest() {
        context.request.redaction = "strict";
        context.redaction_report = {{"mode", "strict"}, {"replacements", nlohmann::json::object()}};
    }
    std::string file(const std::string& name) const { return kelvo_test::readText((bundle.path() / name).string()); }
    // Needs a record to exist, so call it after a run or a skip, and call it again after the next
    // one instead of keeping the reference.
    const nlohmann::json& lastRecord() const { return context.collectors.back(); }

    kelvo_test::TempDir bundle;
    kelvo_test::FakeTools tools;
    AgentConfig config;
    DiagnosticResult result;
    BundleContext context{config, result, DiagnosticRequest{}, bundle.path()};
};

TEST_F(CollectorRunnerTest, OutputIsWrittenWithItsHeaderAndCutAtTheCap) {
    tools.addLargeOutput("big", 1024 * 1024);
    const std::string header = "$ 'big'\nexit_code=0\n\n";
    const std::size_t mib = 1024 * 1024;
    // The cap counts output bytes only, not the header or the note, and 0 means no cap. The tool
    // prints 1048576 bytes: a cap of exactly that adds no note, while 1048575 drops one byte and
    // adds it.
    struct Case {
        std::uint64_t cap;
        std::string expected;
    } cases[] = {
        {mib, header + std::string(mib, 'x')},
        {mib - 1, header + std::string(mib - 1, 'x') + kNote},
        {0, header + std::string(mib, 'x')},
        {10, header + std::string(10, 'x') + kNote},
    };
    for (const Case& c : cases) {
        runCollector(context, "system", "system/big.txt", {"big"}, 5, c.cap);
        EXPECT_EQ(file("system/big.txt"), c.expected) << c.cap;
    }
    // This record is from the last case, cap 10: cutting the output does not make a run fail.
    const nlohmann::json& record = lastRecord();
    EXPECT_EQ(record["collector"], "system");
    EXPECT_EQ(record["file"], "system/big.txt");
    EXPECT_EQ(record["command"], "'big'");
    EXPECT_EQ(record["status"], "ok");
    EXPECT_EQ(record["exit_code"], 0);
    EXPECT_TRUE(record.contains("started_at") && record.contains("finished_at"));
    EXPECT_FALSE(record.contains("error"));
    EXPECT_EQ(context.collectors.size(), 4u);
}

TEST_F(CollectorRunnerTest, FailuresAreResultsAndSecretsAreMasked) {
    tools.addPrinting("leaky", "token=abc123 ok\n", 3);
    runCollector(context, "logs", "logs/leaky.txt", {"leaky", "it's"}, 5, 0);
    // The header quotes each word for a shell, so the quote inside it's closes the word, adds an
    // escaped quote and opens it again. In the output the value after token= is masked and the
    // rest of the line stays.
    EXPECT_EQ(file("logs/leaky.txt"), "$ 'leaky' 'it'\\''s'\nexit_code=3\n\ntoken=[redacted] ok\n");
    EXPECT_EQ(lastRecord()["status"], "failed");
    EXPECT_EQ(lastRecord()["exit_code"], 3);
    EXPECT_EQ(context.redaction_report["replacements"]["secret_assignments"], 1);
}

TEST_F(CollectorRunnerTest, TheLimitIsAtLeastOneSecondAndAStuckToolEndsAtIt) {
    const std::string real = tools.add("stuck", "while :; do sleep 1; done\n");
    (void)real;
    const auto started = std::chrono::steady_clock::now();
    // The two zeros differ: a limit of 0 is raised to one second, a cap of 0 means no cap.
    runCollector(context, "system", "system/stuck.txt", {"stuck"}, 0, 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(lastRecord()["exit_code"], 124);
    EXPECT_EQ(lastRecord()["status"], "failed");

    // The wrapper sees the limit the collector asked for, raised to one second.
    tools.add("timeout", "printf '[%s]' \"$@\" >> '" + tools.callsFile("timeout") + "'\necho >> '" +
                             tools.callsFile("timeout") + "'\nshift\nexec \"$@\"\n");
    // The fake timeout logs its arguments as one line, drops the first and runs the rest. The
    // limit must therefore be the first word, and the status that comes back is the one quick
    // gave.
    tools.addPrinting("quick", "done");
    for (int seconds : {0, -5, 1, 20}) EXPECT_EQ(runWithTimeout({"quick", "a b"}, seconds).exit_code, 0);
    EXPECT_EQ(tools.calls("timeout"), "[1s][quick][a b]\n[1s][quick][a b]\n[1s][quick][a b]\n[20s][quick][a b]\n");
}

TEST_F(CollectorRunnerTest, AHelperHoldingTheOutputOpenCannotHoldTheRun) {
    // A tool that exits at once and leaves a child holding the output: its own status, not a time-out.
    tools.add("daemonish", "sleep 60 &\necho started\n");
    const auto daemonStarted = std::chrono::steady_clock::now();
    const CommandResult daemonish = runWithTimeout({"daemonish"}, 30);
    // Ten seconds is below both the limit of 30 and the helper's 60, so waiting for either would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - daemonStarted, std::chrono::seconds(10));
    EXPECT_EQ(daemonish.exit_code, 0);
    EXPECT_FALSE(daemonish.timed_out);
    EXPECT_EQ(daemonish.output, "started\n");

    // The sleeps inherit the ignored TERM, so ending this tool takes KILL; 137 is 128 plus signal
    // 9.
    tools.add("stubborn", "trap '' TERM\nwhile :; do sleep 1; done\n");
    const auto started = std::chrono::steady_clock::now();
    const CommandResult run = runWithTimeout({"stubborn"}, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(run.exit_code == 124 || run.exit_code == 137) << run.exit_code;
}

// A shell also gives 127 for a command it cannot find, so the code alone does not tell whether the
// tool ran. Repeating the command on that code would leave two lines in the call log.
TEST_F(CollectorRunnerTest, ExitCode127IsAResultAndNeverARerun) {
    tools.addRecording("gone-soon", "sh: 1: helper: not found", 127);
    const CommandResult run = runWithTimeout({"gone-soon", "x"}, 5);
    EXPECT_EQ(run.exit_code, 127);
    EXPECT_EQ(tools.calls("gone-soon"), "[x]\n");  // ran once

    runCollector(context, "system", "system/missing.txt", {"kelvo-no-such-tool"}, 5, 0);
    EXPECT_EQ(lastRecord()["status"], "failed");
    EXPECT_EQ(lastRecord()["exit_code"], 127);
    EXPECT_NE(file("system/missing.txt").find("exit_code=127\n\n"), std::string::npos);
}

TEST(CollectorRunnerWithoutTimeoutTest, CommandsRunBareWhenTimeoutIsMissing) {
    std::vector<std::string> tools = kelvo_test::basicShellTools();
    tools.erase(std::remove(tools.begin(), tools.end(), "timeout"), tools.end());
    tools.push_back("sh");
    kelvo_test::RestrictedPath path(tools);
    kelvo_test::FakeTools fakes;
    fakes.addRecording("probe", "fine", 0);
    // Checks the premise: were timeout still found, the rest would pass without running a command
    // bare.
    EXPECT_FALSE(toolAvailable("timeout"));
    const CommandResult run = runWithTimeout({"probe", "--flag"}, 3);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "fine\n");
    EXPECT_EQ(fakes.calls("probe"), "[--flag]\n");

    // Still under a limit: the runner's own deadline.
    fakes.addNeverEnding("stuck");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runWithTimeout({"stuck"}, 1).exit_code, 124);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(CollectorRunnerTest, SkippedRecordsAndWriteFailures) {
    skipCollector(context, "docker", "docker/skipped.txt", "docker command is not installed");
    EXPECT_EQ(file("docker/skipped.txt"), "skipped: docker command is not installed\n");
    // The finish time differs from run to run, so the expected object takes it from the record
    // itself. Comparing whole objects also shows that no other key, such as exit_code, is present.
    EXPECT_EQ(lastRecord(), nlohmann::json({{"collector", "docker"},
                                            {"file", "docker/skipped.txt"},
                                            {"status", "skipped"},
                                            {"reason", "docker command is not installed"},
                                            {"finished_at", lastRecord()["finished_at"]}}));

    // The output cannot be written (file size limit), the short failure note can.
    tools.addLargeOutput("big", 64 * 1024);
    {
        // 4096 bytes is too little for the 65536 of output but enough for the short note. The
        // block ends the limit before the checks.
        kelvo_test::FileSizeLimit limit(4096);
        runCollector(context, "disk", "disk/big.txt", {"big"}, 5, 0);
    }
    const std::string path = (bundle.path() / "disk/big.txt").string();
    EXPECT_EQ(file("disk/big.txt"), "collector failed: cannot write " + path + "\n");
    EXPECT_EQ(lastRecord()["status"], "failed");
    EXPECT_EQ(lastRecord()["error"], "cannot write " + path);
    EXPECT_FALSE(lastRecord().contains("exit_code"));
}

TEST(CollectorRunnerUtilitiesTest, WordsWindowsAndToolProbes) {
    // No words give an empty text, while an empty word gives '' and so stays an argument.
    EXPECT_EQ(joinShellWords({}), "");
    EXPECT_EQ(joinShellWords({"uname", "-a"}), "'uname' '-a'");
    EXPECT_EQ(joinShellWords({"it's", ""}), "'it'\\''s' ''");

    struct Case {
        std::string since, until;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "", {"journalctl", "-p", "err", "--since", "-30 minutes", "--no-pager"}},
        {"", "2026-01-02", {"journalctl", "-p", "err", "--since", "-30 minutes", "--until", "2026-01-02", "--no-pager"}},
        {"-1 day", "", {"journalctl", "-p", "err", "--since", "-1 day", "--no-pager"}},
    };
    // An empty since takes the default window, an empty until adds no option, and --no-pager comes
    // last.
    for (const Case& c : cases) {
        DiagnosticRequest request;
        request.since = c.since;
        request.until = c.until;
        EXPECT_EQ(journalWindowArgs(request, {"journalctl", "-p", "err"}, "-30 minutes"), c.expected);
    }

    kelvo_test::FakeTools tools;
    tools.addPrinting("odd name", "");
    EXPECT_TRUE(toolAvailable("odd name"));
    EXPECT_TRUE(toolAvailable("sh"));
    EXPECT_FALSE(toolAvailable("kelvo-no-such-tool"));
    // Pasted between single quotes as it is, this name would end the quoting and run touch; the
    // absent file shows that it did not.
    EXPECT_FALSE(toolAvailable("x'; touch " + tools.scratch("pwned") + "; '"));
    EXPECT_FALSE(std::filesystem::exists(tools.scratch("pwned")));
}

}  // namespace
}  // namespace kelvo_monitoring
