#include "checks/check_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checks/backups_check.h"
#include "checks/check_helpers.h"
#include "checks/dns_check.h"
#include "checks/resource_checks.h"
#include "checks/updates_check.h"
#include "foundation/config.h"
#include "support/fake_tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(CheckCommandTest, RunsTheToolAndKeepsItsStatusAndOutput) {
    kelvo_test::FakeTools tools;
    tools.add("kelvo-echo-args", "printf '%s|' \"$@\"; echo; exit 3\n");
    const CommandResult result = runCheckCommand({"kelvo-echo-args", "a b", "$(reboot)"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "a b|$(reboot)|\n");
    EXPECT_EQ(result.error, result.output);

    const CommandResult ok = runCheckCommand({"/bin/sh", "-c", "echo fine"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.output, "fine\n");
}

TEST(CheckCommandTest, OutputPastTheCapIsReadAndDropped) {
    // The tool prints on to its end and its own status is the result; only the first bytes stay.
    kelvo_test::FakeTools tools;
    const struct {
        std::size_t cap;  // 0: the default
        std::size_t printed;
        int exitCode;
    } cases[] = {
        {0, kCheckCommandOutputCapBytes, 0},
        {0, 3 * kCheckCommandOutputCapBytes, 3},
        {10, 11, 0},
    };
    for (const auto& c : cases) {
        tools.add("kelvo-big", kelvo_test::FakeTools::largeOutputLine(c.printed) + "\nexit " + std::to_string(c.exitCode));
        const CommandResult result = c.cap == 0 ? runCheckCommand({"kelvo-big"}) : runCheckCommand({"kelvo-big"}, 0, c.cap);
        const std::size_t cap = c.cap == 0 ? kCheckCommandOutputCapBytes : c.cap;
        EXPECT_EQ(result.exit_code, c.exitCode) << c.printed;
        EXPECT_EQ(result.output, std::string(std::min(cap, c.printed), 'x')) << c.printed;
        EXPECT_EQ(result.output_truncated, c.printed > cap) << c.printed;
        EXPECT_EQ(result.error, c.exitCode == 0 ? "" : result.output) << c.printed;
    }
}

TEST(CheckCommandTest, StuckToolEndsAtTheLimitAsAFailure) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = runCheckCommand({"/bin/sh", "-c", "sleep 30 | cat"}, 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exit_code, 124);
    EXPECT_LT(seconds, 10);
}

TEST(CheckCommandTest, ToolIgnoringTerminationIsKilled) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = runCheckCommand({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exit_code, 137);
    EXPECT_LT(seconds, 15);
}

// A tool that starts a setsid helper holding its output open, as daemonising tools do, prints
// "partial", then runs `ending`; run through runCheckCommand with `timeoutSeconds`.
struct DaemonisingRun {
    CommandResult result;
    double seconds = 0;
    std::string helperPid;
};
DaemonisingRun runDaemonisingTool(const std::string& ending, int timeoutSeconds) {
    kelvo_test::FakeTools tools;
    const std::string pidFile = tools.scratch("helper.pid");
    tools.add("kelvo-daemonising-tool",
              "setsid sh -c 'echo $$ > \"$1\"; sleep 60' sh '" + pidFile + "' &\necho partial\n" + ending + "\n");
    DaemonisingRun run;
    const auto start = std::chrono::steady_clock::now();
    run.result = runCheckCommand({"kelvo-daemonising-tool", "--flag"}, timeoutSeconds);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.helperPid = kelvo_test::readText(pidFile);
    while (!run.helperPid.empty() && run.helperPid.back() == '\n') run.helperPid.pop_back();
    return run;
}

void expectHelperGone(const std::string& pid) {
    ASSERT_FALSE(pid.empty());
    const std::string stat = kelvo_test::readText("/proc/" + pid + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "helper " << pid << " survived";
}

TEST(CheckCommandTest, TimeOutSaysWhichToolRanOutOfTime) {
    // The tool itself waits: a time-out.
    const DaemonisingRun run = runDaemonisingTool("wait", 1);
    EXPECT_TRUE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_code, 124);
    EXPECT_EQ(run.result.output, "partial\n");
    EXPECT_EQ(run.result.error, "kelvo-daemonising-tool timed out after 1 s");
    EXPECT_LT(run.seconds, 5.0);
    expectHelperGone(run.helperPid);
}

TEST(CheckCommandTest, AToolThatExitsAtOnceIsNoTimeOutThoughItsHelperHoldsTheOutput) {
    const DaemonisingRun run = runDaemonisingTool("exit 0", 30);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.output, "partial\n");
    EXPECT_EQ(run.result.error, "");
    EXPECT_LT(run.seconds, 10.0);
    expectHelperGone(run.helperPid);
}

TEST(CheckCommandTest, ToolNameForMessages) {
    const struct {
        std::vector<std::string> argv;
        std::string tool;
    } cases[] = {
        {{"docker", "inspect", "x"}, "docker"},
        {{"/usr/sbin/smartctl", "--scan"}, "smartctl"},
        {{"/bin/bash", "-lc", "apt list --upgradable 2>/dev/null | tail -n +2"}, "apt"},
        {{"/bin/sh", "-c", "  /usr/bin/dig +short A example.org"}, "dig"},
        {{"/bin/sh", "-lc", "restic check;echo done"}, "restic"},
        // Not a plain program name (an assignment may hold a secret, a keyword is no tool): the shell.
        {{"/bin/bash", "-lc", "PGPASSWORD=secret pg_dump db"}, "bash"},
        {{"/bin/bash", "-lc", "cert=$(echo | openssl s_client)"}, "bash"},
        {{"/bin/sh", "-c", "if true; then :; fi"}, "sh"},
        {{"/bin/sh", "-c", ""}, "sh"},
        {{"/bin/sh", "script.sh"}, "sh"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(checkCommandToolName(c.argv), c.tool) << c.tool;
}

TEST(CheckCommandTest, EmptyCommandAndMissingTool) {
    const CommandResult empty = runCheckCommand({});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.error, "empty command");
    EXPECT_EQ(runCheckCommand({"kelvo-no-such-tool-anywhere"}).exit_code, 127);
}

// Root's own start-up files for the tests below: each one that a shell reads appends its name to
// the marker file (and puts the fake tools first on PATH, so that even a shell that reads them
// meets no real tool).
struct MarkingHome {
    explicit MarkingHome(const kelvo_test::FakeTools& tools) {
        for (const char* name : {".bashrc", ".bash_profile", ".bash_login", ".profile"}) {
            home.write(name, std::string("echo ") + name + " >> '" + marker() + "'\nPATH='" + tools.binDir() +
                                 "':\"$PATH\"; export PATH\n");
        }
    }
    std::string path() const { return home.path().string(); }
    std::string marker() const { return home.file("read-by"); }
    kelvo_test::TempDir home;
};

// The checks' login shells read the system profile only: with root's HOME holding start-up files
// that leave a mark, no check's shell reads them (the shells get a HOME of their own, here the
// fake tools' one), whereas the operator's backup command still runs with root's HOME and files.
TEST(CheckCommandTest, ChecksLoginShellsReadNoneOfRootsOwnStartupFiles) {
    kelvo_test::FakeTools tools;
    tools.addRecording("ps", "  1 root init 0.5 0.1 /sbin/init\n");
    tools.addRecording("dig", "192.0.2.7\n");
    tools.addRecording("apt", "");
    tools.addRecording("kelvo-present-tool", "");
    const MarkingHome root(tools);
    kelvo_test::ScopedEnv rootHome("HOME", root.path());

    AgentConfig config;
    config.checks.dns.enabled = true;
    config.checks.dns.items = {DnsCheckItem{"example", "example.test", "A", {}, false}};
    config.checks.os_updates.enabled = true;
    config.checks.backups.enabled = true;
    BackupCheckItem backup;
    backup.name = "home";
    backup.type = "command";
    backup.command = "printf '%s' \"$HOME\" > '" + tools.scratch("backup-home") + "'";
    config.checks.backups.items = {backup};
    const CheckContext context{&config, nullptr};
    kelvo_test::TempDir flags;

    const struct {
        std::string name;
        std::function<void()> run;
        std::string tool;  // the fake tool that the check's shell found first on its PATH
    } cases[] = {
        {"top processes", [] { topProcesses("cpu"); }, "ps"},
        {"DNS", [&] { checkDns(context); }, "dig"},
        {"OS updates", [&] { checkOsUpdatesWithFlag(context, flags.file("reboot-required")); }, "apt"},
        {"presence test", [] { EXPECT_TRUE(commandExists("kelvo-present-tool")); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(kelvo_test::readText(root.marker()), "");
        if (!c.tool.empty()) {
            EXPECT_NE(tools.calls(c.tool), "");
        }
    }

    const std::vector<CheckResult> backups = checkBackups(context);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].message, "backup command OK");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("backup-home")), root.path());
    EXPECT_EQ(kelvo_test::readText(root.marker()), ".profile\n") << "the backup command's shell reads root's .profile";
}

// Without the tests' folder the checks' login shells get a HOME that does not exist; shells that
// are not login shells, and the operator's, keep the agent's HOME.
TEST(CheckCommandTest, TheChecksLoginShellsHomeDoesNotExist) {
    kelvo_test::FakeTools tools;
    const MarkingHome root(tools);
    kelvo_test::ScopedEnv env("HOME", root.path());
    env.unset("KELVO_CHECK_SHELL_HOME");
    ASSERT_FALSE(std::filesystem::exists("/nonexistent"));
    EXPECT_EQ(checkShellHome(), "/nonexistent");
    const std::string printHome = "printf '%s' \"$HOME\"";
    const struct {
        std::vector<std::string> argv;
        ShellStartup startup;
        std::string home;
    } cases[] = {
        {{"/bin/bash", "-lc", printHome}, ShellStartup::SystemProfileOnly, "/nonexistent"},
        {{"/bin/sh", "-lc", printHome}, ShellStartup::SystemProfileOnly, "/nonexistent"},
        {{"/bin/bash", "--login", "-c", printHome}, ShellStartup::SystemProfileOnly, "/nonexistent"},
        {{"/bin/bash", "-c", printHome}, ShellStartup::SystemProfileOnly, root.path()},
        {{"/bin/sh", "-lc", printHome}, ShellStartup::Operators, root.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1] + (c.startup == ShellStartup::Operators ? " operator's" : ""));
        const CommandResult result = runCheckCommand(c.argv, 0, kCheckCommandOutputCapBytes, c.startup);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // A login shell may print what the system profile prints before the script's own text.
        ASSERT_GE(result.output.size(), c.home.size()) << result.output;
        EXPECT_EQ(result.output.substr(result.output.size() - c.home.size()), c.home) << result.output;
        EXPECT_EQ(kelvo_test::readText(root.marker()).empty(), c.startup == ShellStartup::SystemProfileOnly)
            << kelvo_test::readText(root.marker());
        std::filesystem::remove(root.marker());
    }
}

}  // namespace
}  // namespace kelvo_monitoring
