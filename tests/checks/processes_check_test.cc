/*
 * Checks that checkProcesses counts the processes matching a pattern through pgrep and rates the
 * count against a lower and an upper limit. One test starts real shell processes that carry a
 * marker in their command line; the others put a fake pgrep in place, so that its output, absence
 * or hanging can be chosen. Configurations come from processesConfig, and the context has no state
 * store because this check is run without one. Integer parsing and the redaction of patterns in
 * results are covered separately.
 */
#include "checks/processes_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

extern char** environ;

namespace kelvo_monitoring {
namespace {

AgentConfig processesConfig(std::vector<ProcessCheckItem> items) {
    AgentConfig config;
    config.checks.processes.enabled = true;
    config.checks.processes.items = std::move(items);
    return config;
}

// Real background processes whose command line carries a marker, stopped on destruction.
class MarkedProcesses {
public:
    MarkedProcesses(const std::string& marker, int count) {
        // The marker is the file name of the script, so it becomes part of the path that the shell
        // gets as its argument and that pgrep -f can match.
        script_ = dir_.write(marker, "#!/bin/sh\nsleep 30\n", 0755);
        // Each in its own process group with its output on /dev/null, so that stopping the group
        // also ends its sleep and nothing keeps the test's output open.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The group id set below takes effect only with this flag. Group 0 means that each child
        // leads a group whose id equals its own pid, which the destructor relies on.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            // The command line becomes /bin/sh followed by the script path, the text that
            // allStarted looks for.
            char* argv[] = {const_cast<char*>("/bin/sh"), script_.data(), nullptr};
            // Only children that really started are recorded, so the destructor never signals a
            // pid of 0, which would stand for the test's own group.
            if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0) pids_.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // Wait until every shell runs the script (its command line is set at exec).
        for (int tries = 0; tries < 200 && !allStarted(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~MarkedProcesses() {
        for (pid_t pid : pids_) {
            // The negative pid addresses the whole group, so the shell's sleep child ends too. The
            // waitpid after it reaps the shell, which would otherwise stay behind as a zombie.
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    bool allStarted() const {
        for (pid_t pid : pids_) {
            // Until exec has happened, /proc shows the command line of the parent, which lacks the
            // script path. An unreadable entry yields no match either and means another round of
            // waiting.
            if (kelvo_test::readText("/proc/" + std::to_string(pid) + "/cmdline").find(script_) ==
                std::string::npos) {
                return false;
            }
        }
        return true;
    }
    kelvo_test::TempDir dir_;
    std::string script_;
    std::vector<pid_t> pids_;
};

TEST(ProcessesCheck, CountsRealProcessesWithoutTheAgentsOwnHelpers) {
    MarkedProcesses running("kelvo-marker-daemon-7f3a", 2);
    // Limits of 2 and 2 demand an exact count, so a helper shell that has the pattern in its own
    // command line would push the result to Critical. An upper limit of -1 means none, while 0 and
    // 0 require that nothing matches.
    const auto config = processesConfig({
        {"daemon", "kelvo-marker-daemon-7f3a", 2, 2},
        {"absent", "kelvo-no-such-process-9c1e", 1, -1},
        {"optional", "kelvo-no-such-process-9c1e", 0, 0},
    });
    const auto results = checkProcesses(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 3u);

    EXPECT_EQ(results[0].check_type, "processes");
    EXPECT_EQ(results[0].check_name, "daemon");
    EXPECT_EQ(results[0].target, "kelvo-marker-daemon-7f3a");
    EXPECT_EQ(results[0].title, "Process count threshold");
    EXPECT_EQ(results[0].message, "process count for daemon is 2");
    EXPECT_EQ(results[0].value, 2);
    EXPECT_EQ(results[0].level, Severity::Info);
    EXPECT_TRUE(results[0].labels.empty());

    // A pattern that matches nothing counts 0, so a missing process fails.
    EXPECT_EQ(results[1].message, "process count for absent is 0");
    EXPECT_EQ(results[1].value, 0);
    EXPECT_EQ(results[1].level, Severity::Critical);
    EXPECT_EQ(results[2].value, 0);
    EXPECT_EQ(results[2].level, Severity::Info);
}

struct CountCase {
    const char* pgrepOutput;
    int minCount;
    int maxCount;
    double count;
    Severity level;
};

TEST(ProcessesCheck, ComparesTheCountWithTheLimits) {
    std::string twelve;
    // Twelve pids, one per line. The cases below keep pointers into this string, so it must not
    // change once they are built.
    for (int i = 0; i < 12; ++i) twelve += std::to_string(4000 + i) + "\n";
    const CountCase cases[] = {
        {"", 1, -1, 0, Severity::Critical},
        {twelve.c_str(), 1, -1, 12, Severity::Info},
        {twelve.c_str(), 1, 10, 12, Severity::Critical},
        {twelve.c_str(), 12, 12, 12, Severity::Info},
        {twelve.c_str(), 13, -1, 12, Severity::Critical},
        {"pgrep: something odd\n", 0, -1, 0, Severity::Info},
        {"pgrep: something odd\n", 1, -1, 0, Severity::Critical},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(std::string(c.pgrepOutput) + " min " + std::to_string(c.minCount) + " max " +
                     std::to_string(c.maxCount));
        kelvo_test::FakeTools tools;
        // The fake refuses any other arguments with status 99, which proves that the pattern
        // arrives as one word after the -- separator. Each output is empty or ends in a newline,
        // so the closing EOF stands on its own line.
        tools.add("pgrep", "[ \"$1 $2 $3\" = \"-f -- nginx: worker\" ] || exit 99\ncat <<'EOF'\n" +
                               std::string(c.pgrepOutput) + "EOF\nexit 0\n");
        const auto config = processesConfig({{"nginx", "nginx: worker", c.minCount, c.maxCount}});
        const auto results = checkProcesses(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value, c.count);
        EXPECT_EQ(results[0].level, c.level);
    }
}

TEST(ProcessesCheck, MissingPgrepCountsZeroAndDisabledRunsNothing) {
    kelvo_test::FakeTools tools;
    // No pgrep at all gives the same count of 0 as a pattern without matches, and the lower limit
    // of 1 turns that into Critical.
    tools.addMissing("pgrep");
    auto config = processesConfig({{"web", "nginx", 1, -1}});
    auto results = checkProcesses(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value, 0);
    EXPECT_EQ(results[0].level, Severity::Critical);

    config.checks.processes.enabled = false;
    EXPECT_TRUE(checkProcesses(CheckContext{&config, nullptr}).empty());
}

TEST(ProcessesCheck, StuckPgrepFailsEvenWithoutALowerLimit) {
    kelvo_test::FakeTools tools;
    const QuickCheckCommands quick(2);
    // A count of 0 would satisfy the limits 0 and -1, so Critical can only come from the timeout,
    // which is rated apart from the count.
    tools.add("pgrep", "sleep 30\n");
    const auto config = processesConfig({{"any", "nginx", 0, -1}});
    const auto results = checkProcesses(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value, 0);
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].message, "sh timed out after 2 s");
}

TEST(ParseProcessCount, ReadsTheLeadingInteger) {
    // Text after the number is ignored and a sign is kept. Text without a leading number gives 0,
    // and so does a value beyond the int range, such as 99999999999; 2147483647 is the largest
    // that passes.
    const std::pair<const char*, int> cases[] = {
        {"0\n", 0}, {" 12 \n", 12}, {"7 extra", 7}, {"-3", -3}, {"abc", 0}, {"", 0},
        {"99999999999", 0}, {"2147483647", 2147483647},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(parseProcessCount(text), count) << text;
}

TEST(ProcessesCheck, PatternsAreShownRedacted) {
    kelvo_test::FakeTools tools;
    tools.add("pgrep", "echo 4000\n");
    // Four ways to write a secret: option, user:password pair, JSON field and labelled word. The
    // fake prints one pid, so the value 1 counts lines and is not the number 4000 itself.
    const char* patterns[] = {"mysqld --password=hunter2", "sync -u admin:hunter2 x",
                              "app {\"token\": \"hunter2\"}", "worker secret: hunter2"};
    for (const char* pattern : patterns) {
        const auto config = processesConfig({{"p", pattern, 1, -1}});
        const auto results = checkProcesses(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value, 1) << pattern;
        EXPECT_EQ(results[0].target.find("hunter2"), std::string::npos) << results[0].target;
        EXPECT_NE(results[0].target.find("[redacted]"), std::string::npos) << results[0].target;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
