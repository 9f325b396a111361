#include "foundation/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stop_signal.h"
#include "support/temp_dir.h"

// While above 0, every allocation of at least that many bytes fails with std::bad_alloc: how a
// test makes the runner meet an exception midway. Only a forked child of a test sets it.
std::atomic<std::size_t> failAllocationsFrom{0};

void* operator new(std::size_t size) {
    const std::size_t from = failAllocationsFrom.load(std::memory_order_relaxed);
    if (from > 0 && size >= from) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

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

// What is wrong with the pids listed in the file (one a line): "" when it lists at least one and
// every one of them has ended.
std::string leftBehind(const std::string& pidFile) {
    const std::string written = kelvo_test::readText(pidFile);
    if (written.empty()) return "no pid was written";
    std::string running;
    std::size_t from = 0;
    while (from < written.size()) {
        const std::size_t end = written.find('\n', from);
        const std::string pid = written.substr(from, end - from);
        if (!pid.empty() && !processGone(pid)) running += " " + pid;
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return running.empty() ? "" : "still running:" + running;
}

// Every pid listed in the file (one a line) has ended; the file lists at least one.
void expectAllGone(const std::string& pidFile, const std::string& name) {
    EXPECT_EQ(leftBehind(pidFile), "") << name;
}

// Kills what the pids listed in the file (one a line) still run: what a failed case left behind.
void endListed(const std::string& pidFile) {
    const std::string written = kelvo_test::readText(pidFile);
    for (std::size_t from = 0; from < written.size();) {
        std::size_t end = written.find('\n', from);
        if (end == std::string::npos) end = written.size();
        const std::string pid = written.substr(from, end - from);
        from = end + 1;
        if (!pid.empty() && !processGone(pid)) ::kill(std::stoi(pid), SIGKILL);
    }
}

// A thread that sends this process SIGTERM (a stop request, with the stop handlers installed) once
// the file lists a pid: the run has started.
std::thread stopOnceListed(const std::string& pidFile) {
    return std::thread([pidFile] {
        while (kelvo_test::readText(pidFile).find('\n') == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(::getpid(), SIGTERM);
    });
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

// A stop request (SIGTERM to this process, with the stop handlers installed) ends a run that should
// end on it, whole and at once; a run that should not goes on to its end.
TEST(RunCommandWithTimeout, AStopRequestEndsOnlyARunThatShouldEndOnIt) {
    kelvo_test::TempDir dir;
    const std::string pids = dir.file("pids");
    installStopHandlers();
    clearStopRequest();
    std::thread stopper = stopOnceListed(pids);
    const CommandResult ended = runCommandWithTimeout(
        {"/bin/sh", "-c", "sleep 300 & echo $! >> \"$1\"; echo started; wait", "sh", pids}, 30, 1, kNoOutputCap,
        OutputHolders::EndAfterGrace, PastCap::Drain, OnStop::EndRun);
    stopper.join();
    EXPECT_TRUE(ended.stopped);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.output, "started\n");
    EXPECT_NE(ended.exit_code, 0);
    expectAllGone(pids, "ended by the stop");
    endListed(pids);

    ASSERT_TRUE(stopRequested());
    const CommandResult goesOn = runCommandWithTimeout({"/bin/sh", "-c", "sleep 0.2; echo done"}, 60);
    EXPECT_FALSE(goesOn.stopped);
    EXPECT_EQ(goesOn.exit_code, 0);
    EXPECT_EQ(goesOn.output, "done\n");
    clearStopRequest();
    uninstallStopHandlers();
}

// A process of the run outside its group that ignores SIGTERM and that the first kill round's scan
// passes over (as a scan outrun by a fork would) is ended by the rounds after it.
TEST(RunCommandWithTimeout, AProcessTheFirstKillRoundMissesIsEndedByTheRoundsAfterIt) {
    kelvo_test::TempDir dir;
    const std::string pids = dir.file("pids");
    struct MissOne {
        MissOne() { setFirstKillRoundMissesOneForTesting(true); }
        ~MissOne() { setFirstKillRoundMissesOneForTesting(false); }
    };
    CommandResult result;
    {
        const MissOne missOne;
        result = runCommandWithTimeout(
            {"/bin/sh", "-c",
             "setsid sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; exec sleep 300' sh \"$1\" & echo $$ >> \"$1\"; "
             "while [ \"$(wc -l < \"$1\")\" -lt 2 ]; do sleep 0.01; done; echo started; wait",
             "sh", pids},
            1, 0);
    }
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, 137);
    EXPECT_EQ(result.output, "started\n");
    expectAllGone(pids, "missed by the first kill round");
    endListed(pids);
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
    // A caller may have the run ended once more than the cap has arrived: an endless writer ends
    // at once, long before its limit, with the first cap bytes kept.
    const auto start = std::chrono::steady_clock::now();
    const CommandResult ended = runCommandWithTimeout({"/bin/sh", "-c", "echo first; exec cat /dev/zero"}, 60, 1,
                                                      1024, OutputHolders::EndAfterGrace, PastCap::EndRun);
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_TRUE(ended.output_truncated);
    EXPECT_EQ(ended.exit_code, SIGTERM);
    EXPECT_EQ(ended.output.size(), 1024u);
    EXPECT_EQ(ended.output.substr(0, 6), "first\n");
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

// The live (not zombie) processes whose environment carries `marker` among the words of the
// runner's marker variable; this process is never listed.
std::vector<pid_t> processesCarryingMarker(const std::string& marker) {
    std::vector<pid_t> found;
    const std::string prefix = "KELVO_COMMAND_RUN=";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid() || processGone(name)) continue;
        const std::string environment = kelvo_test::readText("/proc/" + name + "/environ");
        for (std::size_t start = 0; start < environment.size();) {
            std::size_t end = environment.find('\0', start);
            if (end == std::string::npos) end = environment.size();
            const std::string variable = environment.substr(start, end - start);
            start = end + 1;
            if (variable.compare(0, prefix.size(), prefix) != 0) continue;
            std::string words = " " + variable.substr(prefix.size()) + " ";
            if (words.find(" " + marker + " ") != std::string::npos) found.push_back(pid);
        }
    }
    return found;
}

// A process of the test's own, in a session of its own as a daemon would be: `sleep <seconds>`;
// -1 when it cannot be started.
pid_t startUnrelatedDaemon(const char* sleepSeconds = "300") {
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    char program[] = "sleep";
    std::string seconds = sleepSeconds;
    char* words[] = {program, seconds.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program, nullptr, &attributes, words, environment) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attributes);
    return pid;
}

// A tool whose loop in a session of its own ignores SIGTERM and forks `sleep 300` children (which
// inherit the ignored SIGTERM) as fast as it can, faster than a /proc scan finds them: at the limit
// every process of the run ends, within the limit and its grace, and a daemon of this test that
// was never part of the run lives on. The loop runs as `nobody` under a limit of 2000 processes of
// that user (when it is reached, the loop tries again every millisecond, respawning every child
// that ends), so that 20 copies of the test side by side never hold more than that between them.
TEST(RunCommandWithTimeout, EndsATreeThatForksFasterThanItIsScanned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the loop as nobody";
    kelvo_test::TempDir dir;
    const std::string markerFile = dir.file("marker");
    const pid_t unrelated = startUnrelatedDaemon();
    ASSERT_GT(unrelated, 0);
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = runCommandWithTimeout(
        {"/bin/sh", "-c",
         "printf '%s\\n' \"$KELVO_COMMAND_RUN\" > \"$1\"; "
         "setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=2000 setsid perl -e "
         "'$SIG{TERM} = \"IGNORE\"; while (1) { my $pid = fork; if (!defined $pid) { select(undef, undef, undef, 0.001); } "
         "elsif (!$pid) { exec \"sleep\", \"300\"; } }' "
         "2>/dev/null & echo started; wait",
         "sh", markerFile},
        1, 1);
    const double seconds = secondsSince(start);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, 137);
    EXPECT_EQ(result.output, "started\n");
    // The limit, its grace and the rounds of stopping and killing take a few seconds, half a minute
    // when the scans crawl on a machine loaded six times over; a run that waited for the loop's
    // children (300 s) or kept on killing what the loop respawns would pass this bound.
    EXPECT_LT(seconds, 120.0) << "the limit, its grace and the rounds of stopping and killing, with a wide margin";

    std::string markers = kelvo_test::readText(markerFile);
    while (!markers.empty() && markers.back() == '\n') markers.pop_back();
    const std::string marker = markers.substr(markers.rfind(' ') + 1);
    ASSERT_FALSE(marker.empty());
    const auto ended = std::chrono::steady_clock::now();
    std::vector<pid_t> left = processesCarryingMarker(marker);
    // What was killed is gone once the system has reaped it, at once on a quiet machine.
    while (!left.empty() && secondsSince(ended) < 10.0) {
        ::usleep(50000);
        left = processesCarryingMarker(marker);
    }
    EXPECT_EQ(left.size(), 0u) << "processes of the run still there 10 s after it ended";
    for (const pid_t pid : left) ::kill(pid, SIGKILL);  // what a failed run left behind

    EXPECT_EQ(::waitpid(unrelated, nullptr, WNOHANG), 0) << "the unrelated daemon was ended";
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
}

// Runs `body` in a forked child; the text it returned, or "" when the child gave none within a
// minute.
std::string textFromChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("fail: ") + e.what();
        }
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd ready = {fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ended = true;
        }
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);  // still this test's own unreaped child
        text.clear();
    }
    ::waitpid(pid, nullptr, 0);
    return text;
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when there is none.
char processState(pid_t pid) {
    const std::string stat = kelvo_test::readText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(") ");
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

struct NumberReuseCase {
    std::string name;
    OutputHolders holders;
    int timeoutSeconds;
    bool timedOut;
    int exitCode;
};

// A run whose command exits at once and leaves a holder of its output behind in a session of its
// own; the holder tells the run's process group id once it has left the group. That id is the pid
// of the command's own process (the shell the runner started). Once that process has ended (and,
// if the runner reaps it, is gone) an unrelated process is started with the next pid steered to
// that number, in a session of its own as a daemon would be. Returns "ok", "fail: ..." or "unavailable: ..." when
// the next pid cannot be steered.
std::string runBesideAProcessAskingForTheCommandsNumber(const NumberReuseCase& c, const std::string& dir) {
    const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (lastPid < 0) return std::string("unavailable: cannot write ns_last_pid: ") + std::strerror(errno);
    const std::string groupFile = dir + "/leader";
    CommandResult result;
    std::string runError;
    std::atomic<bool> runOver{false};
    std::thread runner([&] {
        try {
            result = runCommandWithTimeout(
                {"/bin/sh", "-c",
                 "read -r _ _ _ _ group _ < /proc/$$/stat; "
                 "setsid sh -c 'echo \"$1\" > \"$2\"; exec sleep 30' sh \"$group\" \"$1\" & "
                 "while [ ! -s \"$1\" ]; do sleep 0.01; done; echo done",
                 "sh", groupFile},
                c.timeoutSeconds, 1, kNoOutputCap, c.holders);
        } catch (const std::exception& e) {
            runError = e.what();
        }
        runOver = true;
    });
    const auto waitFor = [](const std::function<bool()>& condition, int milliseconds) {
        for (int waited = 0; waited < milliseconds && !condition(); waited += 5) ::usleep(5000);
        return condition();
    };
    pid_t leader = 0;
    waitFor([&] {
        const std::string text = kelvo_test::readText(groupFile);
        if (text.empty() || text.back() != '\n') return false;
        leader = static_cast<pid_t>(std::stol(text));
        return true;
    }, 20000);
    std::string unavailable;
    std::string failures;  // "; " before each
    pid_t victim = -1;
    if (leader <= 1) {
        failures += "; the command did not tell its process group";
    } else {
        waitFor([&] { return processState(leader) == 0 || processState(leader) == 'Z'; }, 20000);
        // A runner that reaps its command at once does it within moments.
        waitFor([&] { return processState(leader) == 0; }, 300);
        const bool runWentOnBefore = !runOver;
        const std::string steer = std::to_string(leader - 1);
        if (::pwrite(lastPid, steer.data(), steer.size(), 0) != static_cast<ssize_t>(steer.size())) {
            unavailable = std::string("unavailable: cannot write ns_last_pid: ") + std::strerror(errno);
        } else {
            victim = startUnrelatedDaemon("30");
            if (victim < 0) failures += "; cannot start the unrelated process";
        }
        if (victim > 0 && victim == leader && runWentOnBefore && !runOver) {
            failures += "; the command's number " + std::to_string(leader) +
                        " went to another process while its run went on";
        }
    }
    runner.join();
    ::close(lastPid);
    if (victim > 0) {
        int status = 0;
        if (::waitpid(victim, &status, WNOHANG) == victim) {
            failures += "; the unrelated process " + std::to_string(victim) +
                        (victim == leader ? " (given the command's number)" : "") + " was ended, status " +
                        std::to_string(status);
        } else {
            ::kill(victim, SIGKILL);  // this test's own unreaped child
            ::waitpid(victim, nullptr, 0);
        }
    }
    if (!runError.empty()) {
        failures += "; " + runError;
    } else if (result.timed_out != c.timedOut || result.exit_code != c.exitCode || result.output != "done\n") {
        failures += "; run result " + std::to_string(result.exit_code) + (result.timed_out ? " timed out" : "") +
                    " output [" + result.output + "]";
    }
    if (!failures.empty()) return "fail:" + failures.substr(1);
    return unavailable.empty() ? "ok" : unavailable;
}

// The command's number must not pass to another process while the run can still signal its
// group: in a pid namespace made for the test (or, where none can be made, in this one) the next
// pid is steered to it after the command has ended, and the process that asks for it must live.
TEST(RunCommandWithTimeout, NeverSignalsAProcessThatAskedForTheNumberOfItsEndedCommand) {
    const NumberReuseCase cases[] = {
        {"holder ended after the grace", OutputHolders::EndAfterGrace, 20, false, 0},
        {"holder keeps the run to its limit", OutputHolders::WaitUntilDeadline, 3, true, 124},
    };
    for (const auto& c : cases) {
        kelvo_test::TempDir dir;
        const std::string dirPath = dir.path().string();
        std::string outcome = textFromChild([&]() -> std::string {
            if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
                return std::string("unavailable: cannot make a pid namespace: ") + std::strerror(errno);
            }
            // Pid 1 of the new namespace, with a /proc of its own (the mount stays in this child).
            return textFromChild([&]() -> std::string {
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    return std::string("unavailable: cannot mount /proc in a pid namespace: ") +
                           std::strerror(errno);
                }
                return runBesideAProcessAskingForTheCommandsNumber(c, dirPath);
            });
        });
        if (outcome.rfind("unavailable: ", 0) == 0) {
            const std::string inNamespace = outcome;
            outcome = textFromChild([&] { return runBesideAProcessAskingForTheCommandsNumber(c, dirPath); });
            if (outcome.rfind("unavailable: ", 0) == 0) {
                GTEST_SKIP() << "the next pid cannot be steered: " << inNamespace << "; " << outcome;
            }
        }
        EXPECT_EQ(outcome, "ok") << c.name;
    }
}

// A run that meets an exception midway (here: memory for its output cannot be had while the
// command still runs) leaves nothing behind: the command, its background child and a daemon of its
// own that ignores SIGTERM are ended, and the command is reaped.
TEST(RunCommandWithTimeout, ARunLeftByAnExceptionEndsItsProcessesAndReapsItsCommand) {
    kelvo_test::TempDir dir;
    const std::string pids = dir.file("pids");
    const std::string outcome = textFromChild([&]() -> std::string {
        const auto start = std::chrono::steady_clock::now();
        std::string failures;
        failAllocationsFrom = 1 << 20;
        try {
            runCommandWithTimeout(
                {"/bin/sh", "-c",
                 "echo $$ >> \"$1\"; setsid sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; exec sleep 300' sh \"$1\" & "
                 "sleep 300 & echo $! >> \"$1\"; while [ \"$(wc -l < \"$1\")\" -lt 3 ]; do sleep 0.01; done; "
                 "head -c 4000000 /dev/zero; wait",
                 "sh", pids},
                60, 1);
            failures += "; the run did not meet the exception";
        } catch (const std::bad_alloc&) {
        }
        failAllocationsFrom = 0;
        if (secondsSince(start) > 10) failures += "; leaving took " + std::to_string(secondsSince(start)) + " s";
        const std::string left = leftBehind(pids);
        if (!left.empty()) failures += "; " + left;
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) failures += "; the command was not reaped";
        endListed(pids);
        return failures.empty() ? "ok" : failures.substr(2);
    });
    EXPECT_EQ(outcome, "ok");
}

// Makes the pidfd calls fail with ENOSYS in this process and its children, as on a kernel that
// has none; whether that worked.
bool forbidPidfds() {
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    const sock_fprog program = {static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return false;
    }
    return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

// Where the kernel gives no pidfds the runner still sees its command end and ends what the run
// leaves behind, with the same results.
TEST(RunCommandWithTimeout, EndsItsRunsWhereTheKernelGivesNoPidfds) {
    const struct {
        std::string name;
        std::string script;  // $1 is the pid file
        int timeoutSeconds;
        bool timedOut;
        int exitCode;
        std::string output;
    } cases[] = {
        {"plain exit", "echo $$ >> \"$1\"; echo done; exit 3", 20, false, 3, "done\n"},
        {"background child holding the output", "sleep 30 & echo $! >> \"$1\"; echo done", 20, false, 0, "done\n"},
        {"daemonised double fork holding the output",
         "( setsid sh -c '( echo $$ >> \"$1\"; sleep 60 ) & echo $! >> \"$1\"; exit 0' sh \"$1\" & ); "
         "echo done; exit 0",
         20, false, 0, "done\n"},
        {"setsid child ignoring TERM at the limit",
         "setsid sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; while :; do sleep 1; done' sh \"$1\" & "
         "echo $$ >> \"$1\"; echo done; wait",
         1, true, 137, "done\n"},
    };
    kelvo_test::TempDir dir;
    const std::string dirPath = dir.path().string();
    const std::string outcome = textFromChild([&]() -> std::string {
        if (!forbidPidfds()) return "unavailable";
        std::string failures;
        int index = 0;
        for (const auto& c : cases) {
            const std::string pids = dirPath + "/pids-" + std::to_string(index++);
            const CommandResult result = runCommandWithTimeout({"/bin/sh", "-c", c.script, "sh", pids},
                                                               c.timeoutSeconds, 1, kNoOutputCap);
            const std::string left = leftBehind(pids);
            if (result.timed_out != c.timedOut || result.exit_code != c.exitCode || result.output != c.output ||
                !left.empty()) {
                failures += c.name + ": " + std::to_string(result.exit_code) +
                            (result.timed_out ? " timed out" : "") + " [" + result.output + "] " + left + "\n";
            }
        }
        return failures.empty() ? "ok" : failures;
    });
    if (outcome == "unavailable") GTEST_SKIP() << "a system call filter cannot be installed here";
    EXPECT_EQ(outcome, "ok");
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

// A command with its own output (an installer writing to the terminal): the output is not taken,
// the status is the command's, the deadline and a stop request end the whole run as they end a
// captured one.
TEST(RunCommandWithOwnOutput, PassesTheOutputOnAndEndsAtTheDeadlineOrAStop) {
    testing::internal::CaptureStdout();
    const CommandResult plain = runCommandWithOwnOutput({"/bin/sh", "-c", "echo straight-through; exit 5"}, 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "straight-through\n");
    EXPECT_EQ(plain.exit_code, 5);
    EXPECT_EQ(plain.output, "");
    EXPECT_FALSE(plain.timed_out || plain.stopped);

    kelvo_test::TempDir dir;
    const std::string pids = dir.file("pids");
    const std::string stalled = "sleep 300 & echo $! >> \"$1\"; wait";
    const CommandResult late = runCommandWithOwnOutput({"/bin/sh", "-c", stalled, "sh", pids}, 1, OnStop::RunOn, 1);
    EXPECT_TRUE(late.timed_out);
    EXPECT_TRUE(late.exit_code == 124 || late.exit_code == 137) << late.exit_code;
    expectAllGone(pids, "ended at the deadline");
    endListed(pids);

    std::filesystem::remove(pids);
    installStopHandlers();
    clearStopRequest();
    std::thread stopper = stopOnceListed(pids);
    const CommandResult stopped = runCommandWithOwnOutput({"/bin/sh", "-c", stalled, "sh", pids}, 120, OnStop::EndRun, 1);
    stopper.join();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_NE(stopped.exit_code, 0);
    expectAllGone(pids, "ended by the stop");
    endListed(pids);
    clearStopRequest();
    uninstallStopHandlers();
}

}  // namespace
}  // namespace kelvo_monitoring
