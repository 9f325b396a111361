#include "checks/check_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "checks/backups_check.h"
#include "checks/containers_health_check.h"
#include "checks/content_check.h"
#include "checks/disk_health_check.h"
#include "checks/disk_io_check.h"
#include "checks/disk_trend_check.h"
#include "checks/disk_usage_checks.h"
#include "checks/dns_check.h"
#include "checks/docker_check.h"
#include "checks/domain_expiry_check.h"
#include "checks/host_checks.h"
#include "checks/http_check.h"
#include "checks/log_pattern_check.h"
#include "checks/logs_health_check.h"
#include "checks/network_check.h"
#include "checks/processes_check.h"
#include "checks/resource_checks.h"
#include "checks/ssl_check.h"
#include "checks/systemd_check.h"
#include "checks/ubuntu_health_check.h"
#include "checks/updates_check.h"
#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

constexpr std::int64_t kSecond = 1000000;

struct ExpectedEntry {
    const char* name;
    CheckFunction run;
    bool enabled;
    const char* interval;
};

const ExpectedEntry kTable[] = {
    {"cpu", &checkCpu, true, "30s"},
    {"ram", &checkRam, true, "30s"},
    {"swap", &checkSwap, true, "1m"},
    {"load", &checkLoad, true, "30s"},
    {"disk", &checkDisk, true, "1m"},
    {"inodes", &checkInodes, true, "5m"},
    {"disk_trend", &checkDiskTrend, false, "6h"},
    {"disk_io", &checkDiskIo, false, "1m"},
    {"network", &checkNetwork, false, "1m"},
    {"uptime", &checkUptime, false, "5m"},
    {"open_files", &checkOpenFiles, false, "1m"},
    {"temperatures", &checkTemperatures, false, "1m"},
    {"systemd", &checkSystemd, false, "30s"},
    {"ubuntu_health", &checkUbuntuHealth, false, "1m"},
    {"docker", &checkDocker, false, "30s"},
    {"containers_health", &checkContainersHealth, false, "1m"},
    {"processes", &checkProcesses, false, "1m"},
    {"ssl", &checkSsl, false, "6h"},
    {"dns", &checkDns, false, "10m"},
    {"domains", static_cast<CheckFunction>(&checkDomains), false, "24h"},
    {"os_updates", &checkOsUpdates, false, "12h"},
    {"logs", &checkLogs, false, "1m"},
    {"logs_health", static_cast<CheckFunction>(&checkLogsHealth), false, "5m"},
    {"disk_health", &checkDiskHealth, false, "1m"},
    {"http", &checkHttp, false, "1m"},
    {"content_change", &checkContentChange, false, "5m"},
    {"backups", &checkBackups, false, "10m"},
    {"test_incident", &checkTestIncident, false, "10s"},
};

void disableAll(ChecksConfig& c) {
    c.cpu.enabled = c.ram.enabled = c.swap.enabled = c.load.enabled = false;
    c.disk.enabled = c.inodes.enabled = c.disk_trend.enabled = c.disk_io.enabled = false;
    c.network.enabled = c.uptime.enabled = c.open_files.enabled = c.temperatures.enabled = false;
    c.systemd.enabled = c.ubuntu_health.enabled = c.docker.enabled = c.containers_health.enabled = false;
    c.processes.enabled = c.ssl.enabled = c.dns.enabled = c.domains.enabled = c.os_updates.enabled = false;
    c.logs.enabled = c.logs_health.enabled = c.disk_health.enabled = c.http.enabled = false;
    c.content_change.enabled = c.backups.enabled = c.test_incident.enabled = false;
}

class CheckRunnerTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};

    void SetUp() override { disableAll(config.checks); }

    std::string record(const std::string& name) { return store.getState("checks.last_run." + name, "<none>"); }
    std::int64_t recordTime(const std::string& name) { return std::stoll(record(name)); }
    static std::vector<std::string> types(const std::vector<CheckResult>& results) {
        std::vector<std::string> out;
        for (const CheckResult& r : results) out.push_back(r.check_type);
        return out;
    }
};

TEST_F(CheckRunnerTest, TableOrderAndDefaults) {
    const std::vector<CheckEntry> entries = checkEntries(AgentConfig{}.checks);
    ASSERT_EQ(entries.size(), std::size(kTable));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, kTable[i].name) << i;
        EXPECT_EQ(entries[i].run, kTable[i].run) << kTable[i].name;
        EXPECT_EQ(entries[i].enabled, kTable[i].enabled) << kTable[i].name;
        EXPECT_EQ(entries[i].interval, kTable[i].interval) << kTable[i].name;
    }
    // The entries follow the configuration, not only its defaults.
    config.checks.http.enabled = true;
    config.checks.http.interval = "7m";
    const CheckEntry http = checkEntries(config.checks)[24];
    EXPECT_TRUE(http.enabled);
    EXPECT_EQ(http.interval, "7m");
}

TEST_F(CheckRunnerTest, EverythingDisabled) {
    EXPECT_TRUE(runAllChecks(context).empty());
    EXPECT_TRUE(runDueChecks(context, store).empty());
    for (const ExpectedEntry& e : kTable) EXPECT_EQ(record(e.name), "<none>") << e.name;
}

TEST_F(CheckRunnerTest, ResultsInTableOrderAndDueRecordsOnlyFromTheDueRunner) {
    config.checks.test_incident.enabled = true;
    config.checks.disk.enabled = true;
    config.checks.logs.enabled = true;
    const std::string log = dir.write("app.log", "error\n");
    LogPatternItem first, second;
    first.regex = "error";
    second.regex = "warn";
    config.checks.logs.files = {{log, {first, second}}};
    const std::vector<std::string> expected{"disk", "logs", "logs", "test_incident"};

    EXPECT_EQ(types(runAllChecks(context)), expected);
    EXPECT_EQ(record("disk"), "<none>");
    EXPECT_EQ(record("test_incident"), "<none>");
    CheckContext noStore{&config, nullptr};
    EXPECT_EQ(types(runAllChecks(noStore)), expected);

    const std::int64_t before = nowMicros();
    EXPECT_EQ(types(runDueChecks(context, store)), expected);
    const std::int64_t after = nowMicros();
    for (const char* name : {"disk", "logs", "test_incident"}) {
        EXPECT_GE(recordTime(name), before) << name;
        EXPECT_LE(recordTime(name), after) << name;
    }
    EXPECT_EQ(record("cpu"), "<none>");  // disabled checks never reach the gate

    // Right after: nothing is due, and the records keep the first pass's time.
    const std::string diskRecord = record("disk");
    EXPECT_TRUE(runDueChecks(context, store).empty());
    EXPECT_EQ(record("disk"), diskRecord);
    // A single pass runs them all anyway and leaves the records alone.
    EXPECT_EQ(types(runAllChecks(context)), expected);
    EXPECT_EQ(record("disk"), diskRecord);
}

TEST_F(CheckRunnerTest, DueGateCases) {
    config.checks.test_incident.enabled = true;
    struct Case {
        std::string interval;
        std::string stored;  // "now-<seconds>" / "now+<seconds>" relative, or literal text
        bool due;
    };
    const Case cases[] = {
        {"0s", "now-0", true},          // interval 0: due at every pass
        {"30s", "now-10", false},       // second pass 10 s after the first
        {"30s", "now-31", true},
        {"soon", "now-20", false},      // an interval that does not parse counts as 30 s
        {"5x", "now-31", true},
        {"30s", "abc", true},           // a record that is not a number
        {"30s", "now+3600", true},      // a record in the future (clock set back)
        {"30s", "", true},
    };
    for (const Case& c : cases) {
        config.checks.test_incident.interval = c.interval;
        std::string stored = c.stored;
        if (stored.rfind("now", 0) == 0) {
            stored = std::to_string(nowMicros() + std::stoll(stored.substr(3)) * kSecond);
        }
        store.setState("checks.last_run.test_incident", stored);
        const std::int64_t before = nowMicros();
        const auto results = runDueChecks(context, store);
        EXPECT_EQ(results.size(), c.due ? 1u : 0u) << c.interval << " " << c.stored;
        if (c.due) {
            EXPECT_GE(recordTime("test_incident"), before) << c.interval << " " << c.stored;
        } else {
            EXPECT_EQ(record("test_incident"), stored) << c.interval << " " << c.stored;
        }
    }
}

TEST_F(CheckRunnerTest, SwitchedOnLaterIsDueAtOnce) {
    config.checks.test_incident.enabled = false;
    EXPECT_TRUE(runDueChecks(context, store).empty());
    EXPECT_EQ(record("test_incident"), "<none>");
    config.checks.test_incident.enabled = true;
    EXPECT_EQ(types(runDueChecks(context, store)), std::vector<std::string>{"test_incident"});
}

TEST_F(CheckRunnerTest, OnePsRunPerSortKeyPerPass) {
    kelvo_test::FakeTools tools;
    tools.add("ps", "echo \"$*\" >> '" + tools.scratch("ps.calls") + "'\necho '7 root busy 90.0 1.0 busy --loop'\n");
    config.checks.cpu.enabled = config.checks.ram.enabled = config.checks.load.enabled = true;
    for (int pass = 1; pass <= 2; ++pass) {
        const std::vector<CheckResult> results = runAllChecks(context);
        ASSERT_EQ(types(results), (std::vector<std::string>{"cpu", "ram", "load"}));
        EXPECT_EQ(results[0].labels.at("top_cpu_processes"), results[2].labels.at("top_cpu_processes"));
        EXPECT_NE(results[0].labels.at("top_cpu_processes").find("busy --loop"), std::string::npos);
        std::vector<std::string> calls;
        std::istringstream in(kelvo_test::readText(tools.scratch("ps.calls")));
        for (std::string line; std::getline(in, line);) calls.push_back(line.substr(line.rfind(' ') + 1));
        // Two runs per pass: one sorted by CPU (cpu and load), one by memory (ram).
        EXPECT_EQ(calls.size(), 2u * pass);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "--sort=-pcpu"), pass);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "--sort=-pmem"), pass);
    }
}

TEST_F(CheckRunnerTest, ThrowingCheckEndsThePass) {
    config.checks.disk.enabled = true;
    config.checks.network.enabled = true;  // ninth: throws on a stored counter that is not a number
    config.checks.network.ignore_loopback = false;
    config.checks.network.interfaces = {"lo"};
    config.checks.test_incident.enabled = true;
    store.setState("network.lo.at", "1");
    store.setState("network.lo.rx_bytes", "1");
    store.setState("network.lo.tx_bytes", "1");
    store.setState("network.lo.at", "not a time");
    store.setState("checks.last_run.test_incident", "1");

    const std::int64_t before = nowMicros();
    EXPECT_THROW(runDueChecks(context, store), std::invalid_argument);
    EXPECT_GE(recordTime("disk"), before);
    EXPECT_GE(recordTime("network"), before);  // the throwing check's own record is written too
    EXPECT_EQ(record("test_incident"), "1");   // later checks keep their older records

    store.setState("network.lo.at", "not a time");
    EXPECT_THROW(runAllChecks(context), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo_monitoring
