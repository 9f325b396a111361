/*
 * Tests the CPU, RAM, swap and load checks in two layers. The result functions get readings parsed
 * from fixed text, which makes percentages, labels and messages exact, while the check functions
 * read the real machine and are held only to loose bounds. Threshold timers live in the state
 * store as microsecond timestamps, so a test can write an earlier start there instead of waiting
 * for minutes to pass. The process lists that go into the labels are tested from ps text and
 * through a fake ps.
 */
#include "checks/resource_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::FakeTools;
using kelvo_test::TempDir;

// In microseconds, the unit of nowMicros and of the stored timers.
constexpr std::int64_t kMinute = 60000000;

// Chosen for round results: 6000000 of 8000000 kB count as used, which is 75 %, and 512000 of
// 2048000 kB of swap, which is 25 %. The HugePages lines carry no kB unit and must not upset the
// parser.
const char* kMeminfo =
    "MemTotal:        8000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    2000000 kB\n"
    "Buffers:          102400 kB\n"
    "Cached:          3072000 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:       2048000 kB\n"
    "SwapFree:        1536000 kB\n"
    "HugePages_Total:       0\n"
    "HugePages_Free:        0\n"
    "Hugepagesize:       2048 kB\n";

class ResourceChecksTest : public ::testing::Test {
protected:
    // Declaration order matters: the store opens a file inside dir, and destruction runs in
    // reverse, so the store goes before its directory.
    TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    // Holds pointers to the two members above, so a test can change config later and the next
    // check sees the new values.
    CheckContext context{&config, &store};
};

TEST_F(ResourceChecksTest, ProcStatParsing) {
    const CpuTimes times = parseProcStatCpu("cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8\n");
    EXPECT_EQ(times.user, 10u);
    EXPECT_EQ(times.nice, 20u);
    EXPECT_EQ(times.system, 30u);
    EXPECT_EQ(times.iowait, 50u);
    EXPECT_EQ(times.steal, 8u);
    // Idle time includes iowait: 400 + 50.
    EXPECT_EQ(times.idle_all, 450u);
    // The last two columns, 9 and 10, are guest times. Linux already includes them in user and
    // nice, so adding them would count them twice.
    EXPECT_EQ(times.total, 10u + 20 + 30 + 6 + 7 + 8 + 400 + 50);
    // Columns that are not there read as 0, so a short line still gives a total of 5 + 6 = 11.
    const CpuTimes partial = parseProcStatCpu("cpu 5 6");
    EXPECT_EQ(partial.user, 5u);
    EXPECT_EQ(partial.total, 11u);
    EXPECT_EQ(parseProcStatCpu("").total, 0u);
}

TEST_F(ResourceChecksTest, CpuResultFromTwoSamples) {
    CpuReading reading;
    reading.first = parseProcStatCpu("cpu 100 0 100 700 100 0 0 0\n");
    // The totals are 1000 and 1100, and idle plus iowait goes from 800 to 830. That leaves 70 busy
    // out of 100, hence 70 %, and each share is its own difference over the same 100: user 50,
    // system 10, iowait 10, steal 10.
    reading.second = parseProcStatCpu("cpu 150 0 110 720 110 0 0 10\n");  // +100 total, +30 idle
    reading.load = {3, 1.234, 0.5, 0.25};
    reading.cores = 4;
    reading.uptime_sec = 3600.7;
    reading.top_processes = R"([{"cmd":"x"}])";
    const CheckResult result = cpuResult(context, reading);
    EXPECT_EQ(result.check_type, "cpu");
    EXPECT_EQ(result.check_name, "cpu");
    EXPECT_EQ(result.target, "system");
    EXPECT_EQ(result.title, "CPU usage threshold");
    EXPECT_EQ(result.message, "CPU usage is 70%");
    EXPECT_DOUBLE_EQ(result.value, 70.0);
    EXPECT_EQ(result.unit, "%");
    EXPECT_EQ(result.level, Severity::Info);
    EXPECT_EQ(result.labels.size(), 18u);
    // Labels are rounded text: 1.234 becomes 1.23 and an uptime of 3600.7 becomes 3601. The
    // thresholds shown are the configured defaults, and 70 stays below both, so no timer is
    // active.
    const std::map<std::string, std::string> facts{
        {"load_1m", "1.23"},   {"load_5m", "0.50"},     {"load_15m", "0.25"},    {"cores", "4"},
        {"cpu_user", "50.00"}, {"cpu_system", "10.00"}, {"cpu_iowait", "10.00"}, {"cpu_steal", "10.00"},
        {"uptime_sec", "3601"}, {"top_cpu_processes", R"([{"cmd":"x"}])"}, {"threshold_warning", "80.0"},
        {"threshold_critical", "95.0"}, {"threshold_active", "false"}};
    for (const auto& [key, value] : facts) EXPECT_EQ(result.labels.at(key), value) << key;

    // Two equal samples make the total difference 0; the result has to be 0 and not a division by
    // zero.
    reading.second = reading.first;
    const CheckResult idle = cpuResult(context, reading);
    EXPECT_DOUBLE_EQ(idle.value, 0.0);
    for (const char* key : {"cpu_user", "cpu_system", "cpu_iowait", "cpu_steal"}) EXPECT_EQ(idle.labels.at(key), "0.00");
}

TEST_F(ResourceChecksTest, MeminfoAndRamResult) {
    const MemInfo memory = parseMeminfo(kMeminfo);
    EXPECT_EQ(memory.mem_total, 8000000u);
    EXPECT_EQ(memory.swap_free, 1536000u);
    const CheckResult result = ramResult(context, memory, "[]");
    EXPECT_EQ(result.check_type, "ram");
    EXPECT_EQ(result.check_name, "ram");
    EXPECT_EQ(result.title, "RAM usage threshold");
    EXPECT_EQ(result.message, "RAM usage is 75%");
    EXPECT_EQ(result.labels.size(), 17u);
    // Sizes are kB divided by 1024 with one decimal: 6000000 / 1024 = 5859.375, shown as 5859.4.
    const std::map<std::string, std::string> facts{
        {"used_mb", "5859.4"},      {"total_mb", "7812.5"},      {"available_mb", "1953.1"},
        {"free_mb", "976.6"},       {"buffers_mb", "100.0"},     {"cached_mb", "3000.0"},
        {"swap_used_mb", "500.0"},  {"swap_total_mb", "2000.0"}, {"top_mem_processes", "[]"}};
    for (const auto& [key, value] : facts) EXPECT_EQ(result.labels.at(key), value) << key;

    // Without a MemAvailable line the available memory is 0, and MemFree does not stand in for it.
    // All memory then counts as used, which gives 100 %.
    const CheckResult noAvailable = ramResult(context, parseMeminfo("MemTotal: 1024 kB\nMemFree: 10 kB\n"), "[]");
    EXPECT_DOUBLE_EQ(noAvailable.value, 100.0);
    EXPECT_EQ(noAvailable.labels.at("used_mb"), noAvailable.labels.at("total_mb"));
    EXPECT_EQ(noAvailable.labels.at("swap_used_mb"), "0.0");
    EXPECT_EQ(noAvailable.labels.at("swap_total_mb"), "0.0");

    // Empty input leaves the total at 0, which gives 0 % and no alarm.
    const CheckResult unreadable = ramResult(context, parseMeminfo(""), "[]");
    EXPECT_DOUBLE_EQ(unreadable.value, 0.0);
    EXPECT_EQ(unreadable.level, Severity::Info);
}

TEST_F(ResourceChecksTest, SwapResult) {
    const CheckResult result = swapResult(context, parseMeminfo(kMeminfo));
    EXPECT_EQ(result.check_type, "swap");
    EXPECT_EQ(result.check_name, "swap");
    EXPECT_EQ(result.title, "SWAP usage threshold");
    EXPECT_EQ(result.message, "SWAP usage is 25%");
    EXPECT_EQ(result.labels.size(), 8u);
    // A machine without swap has a total of 0 and must read as 0 %, not as full or as a failure.
    const CheckResult none = swapResult(context, parseMeminfo("SwapTotal: 0 kB\nSwapFree: 0 kB\n"));
    EXPECT_DOUBLE_EQ(none.value, 0.0);
    EXPECT_EQ(none.level, Severity::Info);
}

TEST_F(ResourceChecksTest, LoadResult) {
    // The leading 3 is the number of averages obtained. The thresholds apply to the load per core,
    // 3.0 / 4 = 0.75, so the same load weighs less on a machine with more cores.
    const CheckResult result = loadResult(context, {3, 3.0, 2.0, 1.0}, 4, "[]");
    EXPECT_EQ(result.check_type, "load");
    EXPECT_EQ(result.check_name, "load1");
    EXPECT_EQ(result.title, "Load average threshold");
    EXPECT_EQ(result.message, "Load average 1m is 3 (0.75 per core)");
    EXPECT_DOUBLE_EQ(result.value, 0.75);
    EXPECT_EQ(result.unit, "per_core");
    EXPECT_EQ(result.labels.size(), 14u);
    EXPECT_EQ(result.labels.at("load_1m_per_core"), "0.75");
    EXPECT_EQ(result.labels.at("cores"), "4");
    EXPECT_EQ(result.labels.at("threshold_warning"), "1.5");
    EXPECT_EQ(result.labels.at("threshold_critical"), "3.0");

    // Default values stand for a failed getloadavg. The result is then a Warning without unit or
    // labels, rather than a load of 0 that would look healthy.
    const CheckResult failed = loadResult(context, LoadAverages{}, 4, "[]");
    EXPECT_EQ(failed.title, "Load average check failed");
    EXPECT_EQ(failed.message, "getloadavg failed");
    EXPECT_EQ(failed.level, Severity::Warning);
    EXPECT_EQ(failed.unit, "");
    EXPECT_TRUE(failed.labels.empty());
}

// Each threshold check driven through pending, warning and critical with pre-seeded timers.
TEST_F(ResourceChecksTest, ThresholdChecksThroughWarningAndCritical) {
    // Every limit lies below its fixed reading (CPU 70, RAM 75, swap 25, load 0.75), so both
    // conditions hold throughout the loop and only the age of the timers decides the level.
    config.checks.cpu.warning = {60.0, "5m"};
    config.checks.cpu.critical = {65.0, "2m"};
    config.checks.ram.warning = {70.0, "5m"};
    config.checks.ram.critical = {74.0, "2m"};
    config.checks.swap.warning = {20.0, "5m"};
    config.checks.swap.critical = {24.0, "2m"};
    config.checks.load.warning = {0.5, "5m"};
    config.checks.load.critical = {0.7, "2m"};
    CpuReading reading;
    reading.first = parseProcStatCpu("cpu 0 0 0 0 0 0 0 0\n");
    reading.second = parseProcStatCpu("cpu 70 0 0 30 0 0 0 0\n");  // 70 %
    const MemInfo memory = parseMeminfo(kMeminfo);                  // RAM 75 %, swap 25 %

    // The check is stored as a callable because it has to run again after each change to the
    // timers. The prefix joins check type, check name and target, so these keys must match what
    // the check itself builds.
    struct Check {
        const char* name;
        std::string prefix;
        std::function<CheckResult()> run;
    } checks[] = {
        {"cpu", "checks.threshold.cpu.cpu.system", [&] { return cpuResult(context, reading); }},
        {"ram", "checks.threshold.ram.ram.system", [&] { return ramResult(context, memory, "[]"); }},
        {"swap", "checks.threshold.swap.swap.system", [&] { return swapResult(context, memory); }},
        {"load", "checks.threshold.load.load1.system", [&] { return loadResult(context, {3, 3.0, 1, 1}, 4, "[]"); }},
    };
    for (const Check& check : checks) {
        // The checks take no time argument, so the 360 and 180 second labels below rest on each
        // run following this reading promptly.
        const std::int64_t now = nowMicros();
        const std::string warningKey = check.prefix + ".warning_since";
        const std::string criticalKey = check.prefix + ".critical_since";

        // Both timers just started: level 0, but the timer is running and keeps an incident open.
        store.setState(warningKey, std::to_string(now - kMinute));
        store.setState(criticalKey, std::to_string(now - kMinute));
        CheckResult result = check.run();
        EXPECT_EQ(result.level, Severity::Info) << check.name;
        EXPECT_FALSE(result.problem) << check.name;
        EXPECT_EQ(result.labels.at("threshold_active"), "true") << check.name;
        // While neither duration has been reached, the critical one is shown, although the warning
        // timer is running as well.
        EXPECT_EQ(result.labels.at("required_duration"), "2m") << check.name;

        // Warning held for 6 minutes, critical for 1: warning.
        store.setState(warningKey, std::to_string(now - 6 * kMinute));
        result = check.run();
        EXPECT_EQ(result.level, Severity::Warning) << check.name;
        EXPECT_EQ(result.labels.at("condition_started_at"), isoTimeFromMicros(now - 6 * kMinute)) << check.name;
        EXPECT_EQ(result.labels.at("required_duration"), "5m") << check.name;
        EXPECT_EQ(result.labels.at("condition_duration_sec"), "360") << check.name;

        // Critical held for 3 minutes: critical, reported with the critical start.
        store.setState(criticalKey, std::to_string(now - 3 * kMinute));
        result = check.run();
        EXPECT_EQ(result.level, Severity::Critical) << check.name;
        EXPECT_TRUE(result.problem) << check.name;
        EXPECT_EQ(result.labels.at("condition_started_at"), isoTimeFromMicros(now - 3 * kMinute)) << check.name;
        EXPECT_EQ(result.labels.at("condition_duration_sec"), "180") << check.name;
        EXPECT_EQ(result.labels.at("critical_duration"), "2m") << check.name;
        // Reaching critical does not touch the warning timer; its start is still there should the
        // value fall back to the warning range.
        EXPECT_EQ(store.getState(warningKey, ""), std::to_string(now - 6 * kMinute)) << check.name;
    }
    // Back below every threshold: timers cleared, nothing active.
    config.checks.cpu.warning.usage_percent = 90.0;
    config.checks.cpu.critical.usage_percent = 99.0;
    const CheckResult calm = cpuResult(context, reading);
    EXPECT_EQ(calm.level, Severity::Info);
    EXPECT_EQ(calm.labels.at("threshold_active"), "false");
    // A cleared timer is an empty string and not a missing key: the default "?" would come back if
    // the key were gone.
    EXPECT_EQ(store.getState("checks.threshold.cpu.cpu.system.warning_since", "?"), "");
    EXPECT_EQ(store.getState("checks.threshold.cpu.cpu.system.critical_since", "?"), "");
}

TEST(TopProcessesTest, PsLinesBecomeRedactedJson) {
    // Covers a row whose pid is not a number, which is skipped, a row without arguments, where cmd
    // falls back to the process name, and a byte that is invalid in UTF-8, which becomes the
    // replacement character EF BF BD so that the JSON stays valid.
    const std::string ps =
        "  101 root     nginx            12.5  1.0 nginx: master process /usr/sbin/nginx\n"
        "  abc root     bad               1.0  1.0 skipped\n"
        "  202 app      mysqld            3.0 20.5 /usr/sbin/mysqld --password=hunter2 --port 3306\n"
        "  303 app      kworker           0.0  0.0\n"
        "  404 app      odd               0.0  0.0 bad\xff\n";
    EXPECT_EQ(topProcessesFromPs(ps),
              R"([{"cmd":"nginx: master process /usr/sbin/nginx","cpu":12.5,"mem":1.0,"name":"nginx","pid":101,"user":"root"},)"
              R"({"cmd":"/usr/sbin/mysqld --password=[redacted] --port 3306","cpu":3.0,"mem":20.5,"name":"mysqld","pid":202,"user":"app"},)"
              R"({"cmd":"kworker","cpu":0.0,"mem":0.0,"name":"kworker","pid":303,"user":"app"},)"
              "{\"cmd\":\"bad\xEF\xBF\xBD\",\"cpu\":0.0,\"mem\":0.0,\"name\":\"odd\",\"pid\":404,\"user\":\"app\"}]");
    EXPECT_EQ(topProcessesFromPs("x y z\n"), "[]");
    EXPECT_EQ(topProcessesFromPs(""), "[]");
    // The 300 characters are cut to 120. The expected size is that of the same object with an
    // empty cmd, plus those 120.
    EXPECT_EQ(topProcessesFromPs(std::string("1 u c 0 0 ") + std::string(300, 'a')).size(),
              std::string(R"([{"cmd":"","cpu":0.0,"mem":0.0,"name":"c","pid":1,"user":"u"}])").size() + 120);
}

TEST(TopProcessesTest, RunsPsThroughTheLoginShell) {
    FakeTools tools;
    // The fake writes down its arguments and prints seven rows. Only the first five may appear in
    // the result, so the choice of the top processes relies on the order that ps delivers.
    tools.add("ps", "echo \"$@\" > '" + tools.scratch("ps.args") +
                        "'\nfor i in 1 2 3 4 5 6 7; do echo \"$i root p$i 1.0 2.0 /bin/p$i\"; done\n");
    const std::string byCpu = topProcesses("cpu");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ps.args")), "-eo pid=,user=,comm=,pcpu=,pmem=,args= --sort=-pcpu\n");
    EXPECT_NE(byCpu.find("\"pid\":5"), std::string::npos);
    EXPECT_EQ(byCpu.find("\"pid\":6"), std::string::npos);
    topProcesses("mem");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ps.args")), "-eo pid=,user=,comm=,pcpu=,pmem=,args= --sort=-pmem\n");
    // The name is compared with case, and anything other than "mem" sorts by CPU.
    topProcesses("MEM");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("ps.args")), "-eo pid=,user=,comm=,pcpu=,pmem=,args= --sort=-pcpu\n");

    // A failing or absent ps yields an empty JSON list, so the label stays valid and the check
    // itself goes on.
    tools.addPrinting("ps", "ps: error: unsupported option", 1);
    EXPECT_EQ(topProcesses("cpu"), "[]");
    tools.addMissing("ps");
    EXPECT_EQ(topProcesses("cpu"), "[]");
}

// The checks on this machine's own kernel files.
TEST_F(ResourceChecksTest, SmokeOnThisMachine) {
    // Values differ from machine to machine, so only the label counts, the range of the percentage
    // and the start of the JSON list are fixed.
    const std::vector<CheckResult> cpu = checkCpu(context);
    ASSERT_EQ(cpu.size(), 1u);
    EXPECT_EQ(cpu[0].labels.size(), 18u);
    EXPECT_GE(cpu[0].value, 0.0);
    EXPECT_LE(cpu[0].value, 100.0);
    EXPECT_EQ(cpu[0].labels.at("top_cpu_processes").front(), '[');

    const std::vector<CheckResult> ram = checkRam(context);
    ASSERT_EQ(ram.size(), 1u);
    EXPECT_EQ(ram[0].labels.size(), 17u);
    EXPECT_GT(ram[0].value, 0.0);
    EXPECT_NE(ram[0].labels.at("total_mb"), "0.0");

    ASSERT_EQ(checkSwap(context).size(), 1u);
    const std::vector<CheckResult> load = checkLoad(context);
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].labels.size(), 14u);
    EXPECT_EQ(load[0].labels.at("cores"), std::to_string(onlineCpuCount()));

    EXPECT_GT(readProcStatCpu().total, 0u);
    EXPECT_GT(readMeminfo().mem_total, 0u);
    // getloadavg may return fewer than three averages, and one is enough for the check.
    EXPECT_GE(readLoadAverages().count, 1);
}

TEST_F(ResourceChecksTest, DisabledChecksTouchNothing) {
    config.checks.cpu.enabled = false;
    config.checks.ram.enabled = false;
    config.checks.swap.enabled = false;
    config.checks.load.enabled = false;
    EXPECT_TRUE(checkCpu(context).empty());
    EXPECT_TRUE(checkRam(context).empty());
    EXPECT_TRUE(checkSwap(context).empty());
    EXPECT_TRUE(checkLoad(context).empty());
    // Even a calm check leaves an empty string under this key, so getting the default back proves
    // that nothing was written.
    EXPECT_EQ(store.getState("checks.threshold.cpu.cpu.system.warning_since", "absent"), "absent");
}

}  // namespace
}  // namespace kelvo_monitoring
