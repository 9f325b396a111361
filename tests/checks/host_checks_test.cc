/*
 * Checks the uptime, open files, temperature and synthetic incident checks. The first three are
 * tested through functions that take file text or a folder, so odd kernel values can be supplied
 * without touching the machine, and one smoke test then reads the real sources. The incident check
 * instead keeps run counters in the StateStore, so its results depend on how often it ran before.
 */
#include "checks/host_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::TempDir;

// The order of the members matters: the store lives in a file inside dir, and context points at
// config and store, so tests can change config after the context is built.
class HostChecksTest : public ::testing::Test {
protected:
    TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};
};

TEST_F(HostChecksTest, Uptime) {
    // An empty optional stands for a file that could not be read. A short uptime warns, as 120.5
    // seconds does, while 300 is already fine. A lone 0 counts as a failed reading, but 0 followed
    // by a second field is a real uptime of zero. The message rounds to six significant digits, so
    // 1234567.8 prints as 1.23457e+06 while the value keeps its full precision.
    struct Case {
        std::optional<std::string> text;
        Severity level;
        const char* title;
        const char* message;
        double value;
    } cases[] = {
        {"120.5 400.0\n", Severity::Warning, "System uptime", "System uptime is 120.5 seconds", 120.5},
        {"1234567.8 1.0\n", Severity::Info, "System uptime", "System uptime is 1.23457e+06 seconds", 1234567.8},
        {"300", Severity::Info, "System uptime", "System uptime is 300 seconds", 300},
        {"0 5\n", Severity::Warning, "System uptime", "System uptime is 0 seconds", 0},
        {"0", Severity::Warning, "Uptime check failed", "cannot read /proc/uptime", 0},
        {"garbage", Severity::Warning, "Uptime check failed", "cannot read /proc/uptime", 0},
        {std::nullopt, Severity::Warning, "Uptime check failed", "cannot read /proc/uptime", 0},
    };
    for (const Case& c : cases) {
        const CheckResult result = uptimeResult(context, c.text);
        EXPECT_EQ(result.check_type, "uptime");
        EXPECT_EQ(result.check_name, "uptime");
        EXPECT_EQ(result.target, "system");
        EXPECT_EQ(result.unit, "s");
        EXPECT_EQ(result.level, c.level) << c.message;
        EXPECT_EQ(result.title, c.title);
        EXPECT_EQ(result.message, c.message);
        EXPECT_DOUBLE_EQ(result.value, c.value);
        EXPECT_TRUE(result.labels.empty());
    }
}

TEST_F(HostChecksTest, OpenFiles) {
    config.checks.open_files.warning_percent = 80;
    config.checks.open_files.critical_percent = 95;
    // Usage is the first field less the second, as a share of the third: 8100 - 100 = 8000 of
    // 10000 is 80%, which already meets the warning limit. More free than allocated handles gives
    // 0 and not a negative number. The largest 64-bit maximum must not overflow, so the share is
    // worked out in floating point. Text without its final newline, a maximum of 0 and a missing
    // field are all failed readings.
    struct Case {
        std::optional<std::string> text;
        Severity level;
        const char* title;
        const char* message;
        double value;
    } cases[] = {
        {"1024\t0\t100000\n", Severity::Info, "Open files threshold", "Open file table usage is 1.024% (1024/100000)",
         1.024},
        {"8100\t100\t10000\n", Severity::Warning, "Open files threshold", "Open file table usage is 80% (8000/10000)", 80},
        {"9600\t0\t10000\n", Severity::Critical, "Open files threshold", "Open file table usage is 96% (9600/10000)", 96},
        {"5\t10\t100\n", Severity::Info, "Open files threshold", "Open file table usage is 0% (0/100)", 0},
        {"2048\t0\t9223372036854775807\n", Severity::Info, "Open files threshold",
         "Open file table usage is 2.22045e-14% (2048/9.22337e+18)", 2048 * 100.0 / 9223372036854775807.0},
        {"1024 0 100000", Severity::Warning, "Open files check failed", "cannot read /proc/sys/fs/file-nr", 0},
        {"1024 0 0\n", Severity::Warning, "Open files check failed", "cannot read /proc/sys/fs/file-nr", 0},
        {"1024 0\n", Severity::Warning, "Open files check failed", "cannot read /proc/sys/fs/file-nr", 0},
        {std::nullopt, Severity::Warning, "Open files check failed", "cannot read /proc/sys/fs/file-nr", 0},
    };
    for (const Case& c : cases) {
        const CheckResult result = openFilesResult(context, c.text);
        EXPECT_EQ(result.check_type, "open_files");
        EXPECT_EQ(result.check_name, "open_files");
        EXPECT_EQ(result.target, "system");
        EXPECT_EQ(result.unit, "%");
        EXPECT_EQ(result.level, c.level) << c.message;
        EXPECT_EQ(result.title, c.title);
        EXPECT_EQ(result.message, c.message);
        EXPECT_DOUBLE_EQ(result.value, c.value);
    }
    // A limit of 0 turns that level off, so even 99.99% is Info. A failed reading would be a
    // warning, so Info also shows that fields separated by spaces are accepted.
    config.checks.open_files.warning_percent = 0;
    config.checks.open_files.critical_percent = 0;
    EXPECT_EQ(openFilesResult(context, std::string("9999 0 10000\n")).level, Severity::Info);
}

TEST_F(HostChecksTest, TemperatureZones) {
    config.checks.temperatures.warning_celsius = 75;
    config.checks.temperatures.critical_celsius = 90;
    // A small copy of the kernel's thermal folder, with temperatures in thousandths of a degree,
    // so 45000 is 45C. The name is the first line of the type file with its blanks trimmed, or the
    // folder name when that line is empty or the file is missing.
    const std::string root = dir.file("thermal");
    dir.write("thermal/thermal_zone0/temp", "45000\n");
    dir.write("thermal/thermal_zone0/type", "  x86_pkg_temp \nsecond\n");
    dir.write("thermal/thermal_zone1/temp", "90000\n");
    dir.write("thermal/thermal_zone1/type", "\n");
    // Zero is a valid temperature and must be reported, unlike the text in the next zone, which is
    // skipped.
    dir.write("thermal/thermal_zone2/temp", "0\n");
    dir.write("thermal/thermal_zone3/temp", "not a number\n");
    dir.write("thermal/thermal_zone4/type", "no temp file\n");
    // This entry lacks the zone prefix, and the next has the prefix but is a plain file. Neither
    // may appear in the results.
    dir.write("thermal/cooling_device0/temp", "99000\n");
    dir.write("thermal/thermal_zone_file", "not a directory\n");
    dir.write("elsewhere/zone/temp", "80000\n");
    // Links to folders have to be followed, because Linux lists its thermal zones as symbolic
    // links.
    std::filesystem::create_directory_symlink(dir.file("elsewhere/zone"), dir.file("thermal/thermal_zone5"));

    std::vector<CheckResult> results = temperatureResults(context, root);
    // Folder entries come in no fixed order, so the results are sorted before they are compared by
    // position.
    std::sort(results.begin(), results.end(),
              [](const CheckResult& a, const CheckResult& b) { return a.target < b.target; });
    // Zones 0, 1, 2 and 5 remain. A different count has to stop the test here, because the loop
    // uses the same index for the expected table.
    ASSERT_EQ(results.size(), 4u);
    struct Expected {
        const char* name;
        const char* zone;
        double celsius;
        Severity level;
        const char* message;
    } expected[] = {
        {"x86_pkg_temp", "thermal_zone0", 45, Severity::Info, "x86_pkg_temp temperature is 45C"},
        {"thermal_zone1", "thermal_zone1", 90, Severity::Critical, "thermal_zone1 temperature is 90C"},
        {"thermal_zone2", "thermal_zone2", 0, Severity::Info, "thermal_zone2 temperature is 0C"},
        {"thermal_zone5", "thermal_zone5", 80, Severity::Warning, "thermal_zone5 temperature is 80C"},
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].check_type, "temperatures");
        EXPECT_EQ(results[i].check_name, expected[i].name);
        // The target is the path under the root, so a linked zone is reported by its link and not
        // by the folder it leads to.
        EXPECT_EQ(results[i].target, root + "/" + expected[i].zone);
        EXPECT_EQ(results[i].title, "Temperature threshold");
        EXPECT_EQ(results[i].message, expected[i].message);
        EXPECT_DOUBLE_EQ(results[i].value, expected[i].celsius);
        EXPECT_EQ(results[i].unit, "C");
        EXPECT_EQ(results[i].level, expected[i].level);
    }
}

TEST_F(HostChecksTest, TemperatureSummaries) {
    dir.write("empty/thermal_zone0/type", "acpitz\n");  // a zone without a temp file
    // Both cases give one Info result instead of an empty list, and the message tells a missing
    // folder from one whose zones have no reading.
    struct Case {
        std::string root;
        const char* message;
    } cases[] = {
        {dir.file("missing"), "no thermal sensor path found"},
        {dir.file("empty"), "no readable thermal sensors found"},
    };
    for (const Case& c : cases) {
        const std::vector<CheckResult> results = temperatureResults(context, c.root);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].check_name, "thermal");
        EXPECT_EQ(results[0].target, "system");
        EXPECT_EQ(results[0].title, "Temperature sensors");
        EXPECT_EQ(results[0].message, c.message);
        EXPECT_EQ(results[0].level, Severity::Info);
        EXPECT_EQ(results[0].unit, "C");
    }
}

TEST_F(HostChecksTest, TestIncidentModes) {
    config.checks.test_incident.enabled = true;
    // The runs list holds the expected level of each call in turn.
    struct Case {
        const char* mode;
        const char* level;
        std::vector<Severity> runs;
    } cases[] = {
        {"always_fail", "critical", {Severity::Critical, Severity::Critical}},
        {"ALWAYS_OK", "critical", {Severity::Info, Severity::Info}},
        {"flap", "Critical", {Severity::Critical, Severity::Info, Severity::Critical, Severity::Info}},
        {"Fail_Then_Recover", "warning", {Severity::Warning, Severity::Info, Severity::Info}},
        {"something else", "loud", {Severity::Warning}},
    };
    for (const Case& c : cases) {
        config.checks.test_incident.mode = c.mode;
        config.checks.test_incident.level = c.level;
        // The store is shared by these calls, so the counter moves on with each one, and the
        // stateful modes need that to change their answer.
        for (Severity want : c.runs) {
            const std::vector<CheckResult> results = checkTestIncident(context);
            ASSERT_EQ(results.size(), 1u);
            const CheckResult& r = results[0];
            EXPECT_EQ(r.check_type, "test_incident");
            EXPECT_EQ(r.check_name, "test_incident");
            EXPECT_EQ(r.target, "synthetic");
            EXPECT_EQ(r.title, "Synthetic incident check");
            EXPECT_EQ(r.unit, "state");
            EXPECT_EQ(r.level, want) << c.mode;
            EXPECT_EQ(r.message, want == Severity::Info ? "synthetic incident is OK" : "synthetic incident is failing");
            EXPECT_DOUBLE_EQ(r.value, want == Severity::Info ? 0.0 : 1.0);
        }
    }
    // The counters equal the number of runs above, 4 and 3. The key uses the mode in lower case,
    // although the config spelled the second one "Fail_Then_Recover".
    EXPECT_EQ(store.getState("checks.test_incident.flap.count", ""), "4");
    EXPECT_EQ(store.getState("checks.test_incident.fail_then_recover.count", ""), "3");

    // Without a store both stateful modes fail on every run.
    CheckContext noStore{&config, nullptr};
    config.checks.test_incident.mode = "fail_then_recover";
    EXPECT_EQ(checkTestIncident(noStore)[0].level, Severity::Warning);
    EXPECT_EQ(checkTestIncident(noStore)[0].level, Severity::Warning);
}

TEST_F(HostChecksTest, SmokeOnThisMachineAndDisabled) {
    // The checks are off by default, and each returns an empty list until its own switch is set.
    EXPECT_TRUE(checkUptime(context).empty());
    EXPECT_TRUE(checkOpenFiles(context).empty());
    EXPECT_TRUE(checkTemperatures(context).empty());
    EXPECT_TRUE(checkTestIncident(context).empty());

    config.checks.uptime.enabled = true;
    config.checks.open_files.enabled = true;
    config.checks.temperatures.enabled = true;
    // From here the real system files are read, so this part needs a Linux machine with /proc. The
    // titles tell success from failure, because an unreadable file would give a "check failed"
    // title.
    const std::vector<CheckResult> uptime = checkUptime(context);
    ASSERT_EQ(uptime.size(), 1u);
    EXPECT_EQ(uptime[0].title, "System uptime");
    EXPECT_GT(uptime[0].value, 0.0);
    const std::vector<CheckResult> files = checkOpenFiles(context);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].title, "Open files threshold");
    const std::vector<CheckResult> temperatures = checkTemperatures(context);
    // A machine without sensors still passes, because the check then returns its single summary
    // result. For the same reason only the type is compared and not a temperature.
    ASSERT_FALSE(temperatures.empty());
    for (const CheckResult& r : temperatures) EXPECT_EQ(r.check_type, "temperatures");
}

}  // namespace
}  // namespace kelvo_monitoring
