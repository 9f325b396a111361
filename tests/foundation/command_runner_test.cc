#include "foundation/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(ShellQuote, WrapsEveryTextInOneSingleQuotedWord) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"$HOME", "'$HOME'"},
        {"line\nbreak", "'line\nbreak'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;
}

TEST(RunCommand, PassesEveryWordLiterallyAndRunsNothingHidden) {
    kelvo_test::TempDir dir;
    const std::string marker = dir.file("ran");
    const std::vector<std::string> words = {
        "a b",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "; touch " + marker,
        "&& touch " + marker + " #",
        "it's",
        "",
        "*",
        "back\\slash",
        "two\nlines",
        "$HOME",
        "> " + marker,
    };
    for (const std::string& word : words) {
        const CommandResult result = runCommand({"printf", "[%s]", word});
        EXPECT_EQ(result.output, "[" + word + "]");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.error, "");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, ProgramNameIsQuotedLikeAnyWord) {
    // The program word itself is never split or expanded by the shell.
    const CommandResult result = runCommand({"echo a", "b"});
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_NE(result.output.find("echo a"), std::string::npos) << result.output;
}

TEST(RunCommand, EchoOfOneWordWithABlank) {
    const CommandResult result = runCommand({"echo", "a b"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "a b\n");
    EXPECT_EQ(result.error, "");
}

TEST(RunCommand, ExitCodesOutputAndErrorText) {
    const struct {
        std::string script;
        int exitCode;
        std::string output;
    } cases[] = {
        {"exit 0", 0, ""},
        {"echo out; exit 3", 3, "out\n"},
        {"echo warn >&2", 0, "warn\n"},
        {"echo oops >&2; exit 3", 3, "oops\n"},
        {"echo a; echo b >&2; echo c", 0, "a\nb\nc\n"},
        {"exit 255", 255, ""},
        {"exit 256", 0, ""},
    };
    for (const auto& c : cases) {
        const CommandResult result = runCommand({"/bin/sh", "-c", c.script});
        EXPECT_EQ(result.exit_code, c.exitCode) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.error, c.exitCode == 0 ? "" : c.output) << c.script;
    }
}

TEST(RunCommand, MissingOrNotExecutableProgram) {
    kelvo_test::TempDir dir;
    const std::string plain = dir.write("plain-file", "echo should not run\n", 0644);
    const CommandResult missing = runCommand({"kelvo-no-such-program-7f3a", "x"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.output.find("kelvo-no-such-program-7f3a"), std::string::npos) << missing.output;
    EXPECT_EQ(missing.error, missing.output);

    const CommandResult notExecutable = runCommand({plain});
    EXPECT_EQ(notExecutable.exit_code, 126);
    EXPECT_EQ(notExecutable.error, notExecutable.output);
}

TEST(RunCommand, KilledShellGivesTheRawSignalStatus) {
    // The script ends the shell that runs the command line (its parent), never this process.
    const std::string self = std::to_string(::getpid());
    const struct {
        std::string signal;
        int exitCode;
    } cases[] = {{"KILL", 9}, {"TERM", 15}};
    for (const auto& c : cases) {
        const CommandResult result = runCommand(
            {"/bin/sh", "-c", "[ \"$PPID\" != \"$1\" ] && echo before && kill -" + c.signal + " $PPID",
             "sh", self});
        EXPECT_EQ(result.exit_code, c.exitCode) << c.signal;
        EXPECT_EQ(result.output, "before\n");
        EXPECT_EQ(result.error, result.output);
    }
}

TEST(RunCommand, EmptyVectorRunsNothing) {
    const CommandResult result = runCommand({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "empty command");
}

TEST(RunCommand, LongLinesAndBinaryBytesArriveWhole) {
    const CommandResult longLine =
        runCommand({"/bin/sh", "-c", "head -c 10000 /dev/zero | tr '\\000' x; echo; echo tail"});
    EXPECT_EQ(longLine.exit_code, 0);
    EXPECT_EQ(longLine.output, std::string(10000, 'x') + "\ntail\n");

    const CommandResult binary = runCommand({"printf", "a\\000b\\000"});
    EXPECT_EQ(binary.output, std::string("a\0b\0", 4));
}

// Whether the process is over: no longer in /proc, or a zombie waiting for its parent.
bool processGone(const std::string& pidText) {
    const std::string stat = kelvo_test::readText("/proc/" + pidText + "/stat");
    const std::size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Every pid listed in the file (one a line) has ended; the file lists at least one.
void expectAllGone(const std::string& pidFile, const std::string& name) {
    const std::string written = kelvo_test::readText(pidFile);
    EXPECT_FALSE(written.empty()) << name;
    std::size_t from = 0;
    while (from < written.size()) {
        const std::size_t end = written.find('\n', from);
        const std::string pid = written.substr(from, end - from);
        if (!pid.empty()) {
            EXPECT_TRUE(processGone(pid)) << name << ": process " << pid << " is still running";
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the script (its $1 is a pid file in a fresh directory) under the limit with a 1 s kill
// grace; its result, how long it took, and whether every pid it wrote has ended.
struct ScriptRun {
    CommandResult result;
    double seconds = 0;
};
ScriptRun runScriptLeavingNoProcess(const std::string& name, const std::string& script, int timeoutSeconds,
                                    OutputHolders holders = OutputHolders::EndAfterGrace) {
    kelvo_test::TempDir dir;
    const std::string pids = dir.file("pids");
    ScriptRun run;
    const auto start = std::chrono::steady_clock::now();
    run.result = runCommandWithTimeout({"/bin/sh", "-c", script, "sh", pids}, timeoutSeconds, 1, kNoOutputCap, holders);
    run.seconds = secondsSince(start);
    expectAllGone(pids, name);
    return run;
}

TEST(RunCommandWithTimeout, EndsLikeRunCommandWithinTheLimit) {
    const std::vector<std::vector<std::string>> commands = {
        {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
        {"printf", "[%s]", "$(reboot) it's"},
        {"kelvo-no-such-program-7f3a"},
        {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\000' x"},
        {"/bin/sh", "-c", "kill -TERM $$"},
    };
    for (const auto& argv : commands) {
        const CommandResult plain = runCommand(argv);
        const CommandResult limited = runCommandWithTimeout(argv, 20);
        EXPECT_EQ(limited.exit_code, plain.exit_code) << argv.back();
        EXPECT_EQ(limited.output, plain.output) << argv.back();
        EXPECT_EQ(limited.error, plain.error) << argv.back();
        EXPECT_FALSE(limited.timed_out) << argv.back();
    }
    // Standard input is empty: a tool that reads it cannot wait for a terminal.
    EXPECT_EQ(runCommandWithTimeout({"/bin/sh", "-c", "read line; echo \"[$line]\""}, 20).output, "[]\n");
    const CommandResult empty = runCommandWithTimeout({}, 5);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.error, "empty command");
}

// Tools that outlive their limit in different ways; each writes the pids of its processes to a
// file so that the test can see that none is left afterwards.
TEST(RunCommandWithTimeout, StopsAtTheLimitAndLeavesNoProcess) {
    const struct {
        std::string name;
        std::string script;  // $1 is the pid file
        int exitCode;
    } cases[] = {
        {"plain sleep", "echo $$ >> \"$1\"; echo started; sleep 60", 124},
        {"closed its output and kept running", "echo $$ >> \"$1\"; echo started; exec >&- 2>&-; sleep 60", 124},
        {"ignores TERM", "trap '' TERM; echo $$ >> \"$1\"; echo started; while :; do sleep 1; done", 137},
        {"setsid child ignoring TERM",
         "setsid sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; while :; do sleep 1; done' sh \"$1\" & "
         "echo $$ >> \"$1\"; echo started; wait",
         137},
    };
    for (const auto& c : cases) {
        const auto [result, seconds] = runScriptLeavingNoProcess(c.name, c.script, 1);
        EXPECT_TRUE(result.timed_out) << c.name;
        EXPECT_EQ(result.exit_code, c.exitCode) << c.name;
        EXPECT_EQ(result.output.substr(0, 8), "started\n") << c.name;
        EXPECT_EQ(result.error, result.output) << c.name;
        EXPECT_GE(seconds, 0.9) << c.name;
        EXPECT_LT(seconds, c.exitCode == 137 ? 6.0 : 5.0) << c.name;
    }
}

// The command's own process exits at once and leaves something holding its output: after a grace
// of 1 s that holder is ended and the result is the command's own, never a time-out.
TEST(RunCommandWithTimeout, ABackgroundChildHoldingTheOutputGetsAShortGrace) {
    const struct {
        std::string name;
        std::string script;  // $1 is the pid file
        int exitCode;
        std::string output;
    } cases[] = {
        {"background sleep", "sleep 30 & echo $! >> \"$1\"; echo done", 0, "done\n"},
        {"own status kept", "sleep 30 & echo $! >> \"$1\"; echo done; exit 3", 3, "done\n"},
        {"what the holder prints in the grace is kept",
         "( sleep 0.2; echo late; exec sleep 30 ) & echo $! >> \"$1\"; echo done", 0, "done\nlate\n"},
        {"holder ignores TERM", "( trap '' TERM; while :; do sleep 1; done ) & echo $! >> \"$1\"; echo done", 0,
         "done\n"},
        {"setsid child holding the pipe, parent gone",
         "setsid sh -c 'echo $$ >> \"$1\"; sleep 60' sh \"$1\" & echo started; exit 0", 0, "started\n"},
        {"daemonised double fork holding the pipe",
         "( setsid sh -c '( echo $$ >> \"$1\"; sleep 60 ) & echo $! >> \"$1\"; exit 0' sh \"$1\" & ); "
         "echo started; exit 0",
         0, "started\n"},
    };
    for (const auto& c : cases) {
        const auto [result, seconds] = runScriptLeavingNoProcess(c.name, c.script, 20);
        EXPECT_FALSE(result.timed_out) << c.name;
        EXPECT_EQ(result.exit_code, c.exitCode) << c.name;
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_EQ(result.error, c.exitCode == 0 ? "" : c.output) << c.name;
        EXPECT_GE(seconds, 0.9) << c.name;
        EXPECT_LT(seconds, 8.0) << c.name;
    }
    // The real shell line from the report: exits 0 at once, "done", within a few seconds.
    const auto start = std::chrono::steady_clock::now();
    const CommandResult done = runCommandWithTimeout({"sh", "-c", "sleep 30 & echo done"}, 15);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.output, "done\n");
    EXPECT_FALSE(done.timed_out);
    EXPECT_LT(secondsSince(start), 8.0);

    // A caller that asks for it keeps the old rule: the holder keeps the run to its limit.
    const auto [waited, seconds] = runScriptLeavingNoProcess("waits", "sleep 30 & echo $! >> \"$1\"; echo done", 2,
                                                             OutputHolders::WaitUntilDeadline);
    EXPECT_GE(seconds, 1.9);
    EXPECT_TRUE(waited.timed_out);
    EXPECT_EQ(waited.exit_code, 124);
}

TEST(RunCommandWithTimeout, KeepsTheFirstCapBytesAndDrainsTheRest) {
    const std::vector<std::string> hundredK = {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\000' x"};
    const struct {
        std::size_t cap;
        std::size_t kept;
        bool truncated;
    } cases[] = {
        {kNoOutputCap, 100000, false}, {100000, 100000, false}, {99999, 99999, true}, {10, 10, true}, {1, 1, true},
    };
    for (const auto& c : cases) {
        const CommandResult result = runCommandWithTimeout(hundredK, 20, 1, c.cap);
        EXPECT_EQ(result.exit_code, 0) << c.cap;
        EXPECT_EQ(result.output, std::string(c.kept, 'x')) << c.cap;
        EXPECT_EQ(result.output_truncated, c.truncated) << c.cap;
    }
    // The writer is never cut off: it prints 200 MB to the end and its own status is the result.
    const CommandResult drained =
        runCommandWithTimeout({"/bin/sh", "-c", "echo first; head -c 200000000 /dev/zero && exit 7"}, 60, 1, 1024);
    EXPECT_EQ(drained.exit_code, 7);
    EXPECT_FALSE(drained.timed_out);
    EXPECT_TRUE(drained.output_truncated);
    EXPECT_EQ(drained.output.size(), 1024u);
    EXPECT_EQ(drained.output.substr(0, 6), "first\n");
    EXPECT_EQ(drained.error, drained.output);
    // A time-out keeps the capped output read so far.
    const CommandResult stuck =
        runCommandWithTimeout({"/bin/sh", "-c", "head -c 100000 /dev/zero; exec sleep 60"}, 1, 1, 4096);
    EXPECT_TRUE(stuck.timed_out);
    EXPECT_EQ(stuck.exit_code, 124);
    EXPECT_EQ(stuck.output, std::string(4096, '\0'));
    EXPECT_TRUE(stuck.output_truncated);
}

TEST(RunCommandWithTimeout, DoesNotTouchProcessesOfOtherRuns) {
    // A finished run's daemon is left alone; only a run that times out is ended.
    kelvo_test::TempDir dir;
    const std::string pid = dir.file("pid");
    const CommandResult started = runCommandWithTimeout(
        {"/bin/sh", "-c", "setsid sh -c 'echo $$ > \"$1\"; exec sleep 30' sh \"$1\" >/dev/null 2>&1 &", "sh", pid},
        10);
    EXPECT_EQ(started.exit_code, 0);
    EXPECT_FALSE(started.timed_out);
    for (int i = 0; i < 100 && kelvo_test::readText(pid).empty(); ++i) ::usleep(20000);
    std::string daemon = kelvo_test::readText(pid);
    while (!daemon.empty() && daemon.back() == '\n') daemon.pop_back();
    ASSERT_FALSE(daemon.empty());

    const CommandResult stuck = runCommandWithTimeout({"/bin/sh", "-c", "sleep 60"}, 1, 1);
    EXPECT_TRUE(stuck.timed_out);
    EXPECT_FALSE(processGone(daemon));
    ::kill(std::stoi(daemon), SIGKILL);
}

TEST(SystemExitCode, DecodesStatusAndLeavesOutputUncaptured) {
    testing::internal::CaptureStdout();
    const int code = systemExitCode("echo straight-through; exit 5");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "straight-through\n");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(systemExitCode("true"), 0);
    EXPECT_EQ(systemExitCode("kill -TERM $$"), 15);
    EXPECT_EQ(systemExitCode("kelvo-no-such-program-7f3a 2>/dev/null"), 127);
}

}  // namespace
}  // namespace kelvo_monitoring
