/*
 * Covers the readings taken from the host: the process list, disk usage, CPU share and memory
 * figures, along with the lookup of a stored check result. Where a parser or formula can be fed
 * directly, the tests pass fixed text or counters and expect exact values. Readings of the live
 * machine are checked only for their bounds, since their values change from run to run.
 */
#include "commands/host_probes.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"

namespace kelvo_monitoring {
namespace {

TEST(HostProbes, TopProcessesFromAFakePs) {
    kelvo_test::FakeTools tools;
    // The single > overwrites the file, so it holds the arguments of the latest call only. The
    // quoted 'EOF' keeps the shell from expanding anything in the sample rows.
    tools.add("ps", "echo \"$*\" > '" + tools.scratch("ps.args") + "'\n"
                    "cat <<'EOF'\n"
                    "    1 root      12.5  0.3 /usr/sbin/nginx -g daemon off;\n"
                    "  abc root       1.0  0.1 not-a-pid\n"
                    "   22 www-data   3.0  1.5   php-fpm: pool www   \n"
                    "   23 www-data   x    1.5 php\n"
                    "   24 root       0.0  0.0   \n"
                    "   30 mysql      2.0 25.0 /usr/sbin/mysqld\n"
                    "   31 a          1.0  1.0 a\n"
                    "   32 b          1.0  1.0 b\n"
                    "   33 c          1.0  1.0 c\n"
                    "EOF\n");
    AgentConfig config;
    const std::vector<ProcessInfo> processes = listTopProcesses(config, "mem");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ps.args")),
              "-eo pid=,user=,pcpu=,pmem=,args= --sort=-pmem\n");
    // Of the nine rows, three are skipped: a PID that is not a number, a CPU value of "x" and an
    // empty command. The first five of the remaining six are kept, with PIDs 1, 22, 30, 31 and 32,
    // and 33 falls past the limit. Sorting is left to ps: PID 30 has the most memory yet stays
    // third.
    ASSERT_EQ(processes.size(), 5u);
    EXPECT_EQ(processes[0].pid, 1);
    EXPECT_EQ(processes[0].user, "root");
    EXPECT_DOUBLE_EQ(processes[0].cpu_percent, 12.5);
    EXPECT_DOUBLE_EQ(processes[0].mem_percent, 0.3);
    EXPECT_EQ(processes[0].command, "/usr/sbin/nginx -g daemon off;");
    // Spaces around the command are trimmed, while those inside it stay.
    EXPECT_EQ(processes[1].command, "php-fpm: pool www");
    EXPECT_EQ(processes[2].pid, 30);
    EXPECT_EQ(processes[4].pid, 32);

    listTopProcesses(config, "cpu");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ps.args")), "-eo pid=,user=,pcpu=,pmem=,args= --sort=-pcpu\n");

    // The row is valid, but the exit code is 1, so the output is not used at all.
    tools.addPrinting("ps", "    1 root 1.0 1.0 init\n", 1);
    EXPECT_TRUE(listTopProcesses(config, "cpu").empty());
}

TEST(HostProbes, ManyProcessesGiveExactlyFive) {
    std::string output;
    for (int pid = 1; pid <= 200; ++pid) output += std::to_string(pid) + " root 1.0 1.0 worker " + std::to_string(pid) + "\n";
    const std::vector<ProcessInfo> processes = parseProcessList(output);
    ASSERT_EQ(processes.size(), 5u);
    EXPECT_EQ(processes[4].command, "worker 5");
}

TEST(HostProbes, DiskUsageOfRealAndMissingPaths) {
    const DiskUsage missing = readDiskUsage("/kelvo-no-such-path/x");
    EXPECT_FALSE(missing.ok);
    // A failed reading has zeroed figures, so ok has to be checked before they are taken as a real
    // disk size.
    EXPECT_EQ(missing.total_bytes, 0u);
    EXPECT_EQ(missing.used_percent, 0.0);

    const DiskUsage root = readDiskUsage("/");
    ASSERT_TRUE(root.ok);
    EXPECT_GT(root.total_bytes, 0u);
    EXPECT_LE(root.free_bytes, root.total_bytes);
    // Available can be lower than free because a file system may reserve blocks for the superuser.
    EXPECT_LE(root.available_bytes, root.free_bytes);
    EXPECT_GE(root.used_percent, 0.0);
    EXPECT_LE(root.used_percent, 100.0);
}

// The list is expected newest first, so the first match is the latest result. An empty target
// accepts any target of that check, and a target that is absent gives no value.
TEST(HostProbes, LookupTakesTheFirstMatch) {
    std::vector<CheckResult> results{
        CheckResult("disk", "/", "/", Severity::Info, "", "newest root", 1, "", {}),
        CheckResult("disk_health", "disk_health", "system", Severity::Warning, "", "health", 1, "", {}),
        CheckResult("disk", "/var", "/var", Severity::Info, "", "var", 1, "", {}),
        CheckResult("disk", "/", "/", Severity::Info, "", "older root", 1, "", {}),
    };
    EXPECT_EQ(lookupCheckResult(results, "disk", "")->message, "newest root");
    EXPECT_EQ(lookupCheckResult(results, "disk", "/var")->message, "var");
    EXPECT_EQ(lookupCheckResult(results, "disk", "/")->message, "newest root");
    EXPECT_FALSE(lookupCheckResult(results, "disk", "/home").has_value());
    EXPECT_FALSE(lookupCheckResult(results, "cpu", "").has_value());
}

// The busy share is the part of the total's growth that was not idle. From 1000 to 1100 the total
// grows by 100 and idle by 50, giving 50%. With no growth the answer is 0, which avoids dividing
// by zero. Counters that run backwards are brought into the range 0 to 100 instead of wrapping
// round as unsigned differences.
TEST(HostProbes, CpuBusyShareOfTwoReadings) {
    const auto times = [](std::uint64_t idle, std::uint64_t total) {
        CpuTimes t;
        t.idle_all = idle;
        t.total = total;
        return t;
    };
    const struct {
        CpuTimes first, second;
        double percent;
    } cases[] = {
        {times(0, 0), times(0, 0), 0.0},            // unreadable /proc/stat both times
        {times(100, 1000), times(150, 1100), 50.0},
        {times(100, 1000), times(100, 1100), 100.0},
        {times(100, 1000), times(50, 1100), 100.0},  // idle went down: all busy
        {times(100, 1000), times(400, 1100), 0.0},   // idle grew more than the total
        {times(100, 1000), times(200, 900), 0.0},    // total went down
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuBusyPercent(c.first, c.second), c.percent);
    const double live = sampleCpuPercent();
    EXPECT_GE(live, 0.0);
    EXPECT_LE(live, 100.0);
}

TEST(HostProbes, MemoryFiguresFallBackToFreeWithoutMemAvailable) {
    // There is no MemAvailable line here, so the 300 kB of MemFree stands in for it.
    const MemInfo old = memoryInfoFromText("MemTotal: 1000 kB\nMemFree: 300 kB\nSwapTotal: 50 kB\nSwapFree: 20 kB\n");
    EXPECT_EQ(old.mem_total, 1000u);
    EXPECT_EQ(old.mem_available, 300u);
    EXPECT_EQ(old.swap_total, 50u);
    EXPECT_EQ(old.swap_free, 20u);
    // MemAvailable wins over MemFree when present, and a repeated key takes its last value, 310
    // instead of 300.
    const MemInfo current = memoryInfoFromText("MemTotal: 1000 kB\nMemFree: 300 kB\nMemAvailable: 600 kB\nMemFree: 310 kB\n");
    EXPECT_EQ(current.mem_available, 600u);
    EXPECT_EQ(current.mem_free, 310u);
    EXPECT_EQ(memoryInfoFromText("").mem_total, 0u);
}

}  // namespace
}  // namespace kelvo_monitoring
