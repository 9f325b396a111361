// The overview's printing helpers and its systemd probe; the whole view is checked through the
// real program in tests/cli/status_commands_test.cc.
#include "agent/overview_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "support/checks_off.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// A failing colour comparison here means the escape framing or the choice of colour changed. Both
// functions are checked with colour on and off, because plain output must carry no escape bytes.
TEST(OverviewHelpers, ColoursAndBadges) {
    EXPECT_EQ(ansiColor("Kelvo", "1", true), "\x1b[1mKelvo\x1b[0m");
    EXPECT_EQ(ansiColor("Kelvo", "1", false), "Kelvo");
    // One row per decision: the state word, whether the caller counts it as a problem, and the
    // escape code expected between "\x1b[" and "m".
    struct Case {
        std::string text;
        bool problem;
        std::string code;
    };
    // The problem flag outranks the word: "not_installed" is yellow (33;1) without it and red
    // (31;1) with it. Without a problem, the exact words "disabled" and "not_installed" are yellow
    // and the other words here are green (32;1). Matching is case-sensitive, so "Disabled" comes
    // out green.
    for (const Case& c : std::vector<Case>{{"ok", false, "32;1"},
                                           {"ok", true, "31;1"},
                                           {"disabled", false, "33;1"},
                                           {"not_installed", false, "33;1"},
                                           {"not_installed", true, "31;1"},
                                           {"Disabled", false, "32;1"},
                                           {"not_required", true, "31;1"}}) {
        EXPECT_EQ(statusBadge(c.text, c.problem, true), "\x1b[" + c.code + "m" + c.text + "\x1b[0m") << c.text;
        // With colour off the problem flag leaves no trace in the text, so both values of it give
        // the bare word.
        EXPECT_EQ(statusBadge(c.text, c.problem, false), c.text);
    }
}

// The order of the names is part of the contract, so the whole string is compared instead of
// searching it for each name.
TEST(OverviewHelpers, EnabledChecksInTheRunnersOrder) {
    AgentConfig config = defaultConfig();
    // The defaults may have checks switched on; clearing them all first makes the text depend only
    // on the flags set below.
    kelvo_test::disableAllChecks(config.checks);
    EXPECT_EQ(enabledChecksText(config), "none");
    // Set before cpu and disk_io yet expected last, which shows that the output follows a fixed
    // order and not the order of assignment.
    config.checks.test_incident.enabled = true;
    config.checks.cpu.enabled = true;
    config.checks.disk_io.enabled = true;
    EXPECT_EQ(enabledChecksText(config), "cpu,disk_io,test_incident");
    // These 25 flags and the three set above make up the 28 names expected below. A check added to
    // the agent needs its flag here and its name at the right place in the expected string.
    for (bool* flag : {&config.checks.ram.enabled, &config.checks.swap.enabled, &config.checks.load.enabled,
                       &config.checks.disk.enabled, &config.checks.inodes.enabled,
                       &config.checks.disk_trend.enabled, &config.checks.network.enabled,
                       &config.checks.uptime.enabled, &config.checks.open_files.enabled,
                       &config.checks.temperatures.enabled, &config.checks.systemd.enabled,
                       &config.checks.ubuntu_health.enabled, &config.checks.docker.enabled,
                       &config.checks.containers_health.enabled, &config.checks.processes.enabled,
                       &config.checks.ssl.enabled, &config.checks.dns.enabled, &config.checks.domains.enabled,
                       &config.checks.os_updates.enabled, &config.checks.logs.enabled,
                       &config.checks.logs_health.enabled, &config.checks.disk_health.enabled,
                       &config.checks.http.enabled, &config.checks.content_change.enabled,
                       &config.checks.backups.enabled}) {
        *flag = true;
    }
    EXPECT_EQ(enabledChecksText(config),
              "cpu,ram,swap,load,disk,inodes,disk_trend,disk_io,network,uptime,open_files,temperatures,"
              "systemd,ubuntu_health,docker,containers_health,processes,ssl,dns,domains,os_updates,logs,"
              "logs_health,disk_health,http,content_change,backups,test_incident");
}

// Each row runs the probe against its own unit paths, runtime directory and fake systemctl. The
// rows cover both what is reported and whether the tool may be started at all.
TEST(AgentServiceState, UnitFilesAndTheSystemctlWord) {
    kelvo_test::TempDir dir;
    const std::string unit = dir.write("etc/kelvo-monitoring-agent.service", "[Unit]\n");
    // Only the path is built; nothing is written there, so this unit file does not exist.
    const std::string absent = dir.file("lib/kelvo-monitoring-agent.service");
    // systemd's runtime directory: present while systemd is the init system.
    const std::filesystem::path booted = dir.path() / "run-systemd-system";
    std::filesystem::create_directory(booted);
    // The link leads to a real directory, so a test that follows links would accept it. The last
    // row expects it to be refused.
    const std::filesystem::path linked = dir.path() / "linked-run-systemd-system";
    std::filesystem::create_directory_symlink(booted, linked);
    struct Case {
        std::string name;
        std::vector<std::filesystem::path> units;
        std::string systemctl;  // body of the fake tool
        std::string expected;
        std::filesystem::path runtimeDirectory;
    };
    // A missing unit file is decided first: it gives "not_installed" even where the runtime
    // directory is missing too. One existing path in the list is enough, in either position. Only
    // then does the printed word count, trimmed, so " active\n" becomes "active", while empty
    // standard output gives "unknown" whatever the exit status.
    const std::vector<Case> cases = {
        {"no unit file: systemctl is not asked", {absent}, "echo active; touch \"$0.called\"", "not_installed", booted},
        {"no unit file and no systemd", {absent}, "echo active; touch \"$0.called\"", "not_installed", dir.file("none")},
        {"active", {absent, unit}, "echo \"$1 $2\" >\"$0.args\"; printf ' active\\n'", "active", booted},
        {"inactive, exit status ignored", {unit}, "echo inactive; exit 3", "inactive", booted},
        {"failed", {unit, absent}, "echo failed; exit 3", "failed", booted},
        {"nothing printed", {unit}, "exit 0", "unknown", booted},
        {"errors are not the word", {unit}, "echo 'Failed to connect to bus' >&2; exit 1", "unknown", booted},
        {"systemd not the init system: systemctl is not asked", {unit}, "echo active; touch \"$0.called\"",
         "no_systemd", dir.file("none")},
        {"a link is not systemd's directory", {unit}, "echo active; touch \"$0.called\"", "no_systemd", linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set of tools for each row keeps a marker or argument file of one row from being
        // seen by the next.
        kelvo_test::FakeTools tools;
        const std::string tool = tools.add("systemctl", c.systemctl);
        EXPECT_EQ(agentServiceState(defaultConfig(), c.units, c.runtimeDirectory), c.expected);
        // Checked for every row, though only the scripts that must not run create the marker: "$0"
        // is the script's own path, so the file would appear beside the tool.
        EXPECT_FALSE(std::filesystem::exists(tool + ".called"));
        // Only the "active" script records its arguments, so the other rows have no such file to
        // read.
        if (c.expected == "active") {
            EXPECT_EQ(kelvo_test::readText(tool + ".args"), "is-active kelvo-monitoring-agent\n");
        }
    }
}

// The probe must come back on its own when the tool hangs, and must not trust a word from a run
// that was cut short.
TEST(AgentServiceState, StuckSystemctlEndsAtTheTimeLimit) {
    kelvo_test::TempDir dir;
    const std::string unit = dir.write("kelvo-monitoring-agent.service", "[Unit]\n");
    // Any real directory passes as the runtime directory, so the one holding the unit file serves
    // for both.
    const std::filesystem::path booted = dir.path();
    AgentConfig config = defaultConfig();
    config.monitoring_commands.timeout_sec = 1;
    for (const std::string body : {
             // It would print its word only after the limit, and a child of its own keeps the output open.
             "sleep 30 & sleep 30; echo active",
             // What a run that the limit ended printed is no state word.
             "echo active; sleep 30",
         }) {
        SCOPED_TRACE(body);
        kelvo_test::FakeTools tools;
        tools.add("systemctl", body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(agentServiceState(config, {unit}, booted), "unknown");
        // Twenty seconds leaves a slow machine ample room over the one-second limit, yet is below
        // the 30 seconds of the sleeps. Waiting for the background child to close the output would
        // therefore fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

}  // namespace
}  // namespace kelvo_monitoring
