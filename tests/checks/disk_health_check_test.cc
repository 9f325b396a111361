/*
 * Tests the disk health check from its text parsers up to the single combined result it returns.
 * The parser tests feed captured-style smartctl and mount table text straight to the functions,
 * while the others start from a configuration with the parts switched off and enable what they
 * measure. Space and inode tests read the real file system first and set thresholds around the
 * reading, so they hold on different machines. SMART tests put a scripted smartctl in place,
 * driven by files in a scratch directory. Problems from the parts end up in one message, with the
 * worst of them setting the level and the labels giving details per part.
 */
#include "checks/disk_health_check.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using Labels = std::map<std::string, std::string>;

// Enabled with nothing to examine: no paths, no mount scan, no SMART, no probe.
AgentConfig bareConfig() {
    // Starts from the defaults and turns parts off, so settings not named here, such as
    // emergency_percent, keep their default until a test sets them.
    AgentConfig config;
    DiskHealthCheckConfig& section = config.checks.disk_health;
    section.enabled = true;
    section.paths.clear();
    section.auto_mounts = false;
    section.smart = false;
    section.inode = false;
    section.io_probe.enabled = false;
    return config;
}

// The default mount table does not exist, so a test that forgets to supply one cannot pick up the
// mounts of the machine it runs on. No store is passed, as the check works without one.
CheckResult runOne(const AgentConfig& config, const std::string& mounts = "/nonexistent-mounts") {
    auto results = checkDiskHealthWithMounts(CheckContext{&config, nullptr}, mounts);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? CheckResult{} : results[0];
}

// A healthy disk whose table header still contains the word WHEN_FAILED, so a plain search for
// "FAILED" would misjudge it. The temperature row carries extra figures after the raw value.
const char* const kAtaPassed =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)\n"
    "=== START OF READ SMART DATA SECTION ===\n"
    "SMART overall-health self-assessment test result: PASSED\n\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
    "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       0\n"
    "194 Temperature_Celsius     0x0022   036   052   000    Old_age   Always       -       36 (Min/Max 21/52)\n";
// The temperature row has three different numbers: normalized 028, worst 040 and raw 72. Only the
// last is in degrees, so reading the wrong column shows up in the tests.
const char* const kAtaFailed =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)\n"
    "SMART overall-health self-assessment test result: FAILED!\n"
    "Drive failure expected in less than 24 hours. SAVE ALL DATA.\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
    "  5 Reallocated_Sector_Ct   0x0033   001   001   010    Pre-fail  Always   FAILING_NOW 4000\n"
    "194 Temperature_Celsius     0x0022   028   040   000    Old_age   Always       -       72\n";
const char* const kOpenFailed =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)\n"
    "Smartctl open device: /dev/sdz failed: No such device\n";
// Contains the word "failed" about a command, not about the disk, and gives no verdict.
const char* const kNoSmart =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)\n"
    "SMART support is: Unavailable - device lacks SMART capability.\n"
    "A mandatory SMART command failed: exiting. To continue, add one or more '-T permissive' options.\n";
// SCSI disks word their verdict as a health status instead of a self-assessment result, so both
// phrases have to be recognised.
const char* const kScsiOk =
    "smartctl 7.3\n=== START OF READ SMART DATA SECTION ===\nSMART Health Status: OK\n"
    "Current Drive Temperature:     31 C\n";
const char* const kScsiFailing =
    "smartctl 7.3\nSMART Health Status: FAILURE PREDICTION THRESHOLD EXCEEDED [asc=5d, ascq=0]\n";
const char* const kNvmePassed =
    "smartctl 7.3\nSMART overall-health self-assessment test result: PASSED\n"
    "Critical Warning:                   0x00\nTemperature:                        42 Celsius\n";

TEST(AssessSmartOutput, FailsOnlyOnTheVerdictOrTheFailingBits) {
    // The smartctl exit status is a bit mask: 24 is 8 + 16, bits 3 and 4, and either one means
    // failing even beside a PASSED text. 192 is 64 + 128, the log bits, which do not count. The
    // codes 124, 127 and 137 come from the time limit or the shell and must be recognised before
    // the bits are tested: 137 is 128 + 8 + 1, so its bit 3 would otherwise turn a killed command
    // into a failing disk.
    struct Case {
        const char* what;
        int exitCode;
        const char* output;
        SmartVerdict verdict;
    } const cases[] = {
        {"ATA passed, WHEN_FAILED header", 0, kAtaPassed, SmartVerdict::Ok},
        {"ATA failed verdict", 24, kAtaFailed, SmartVerdict::Failing},
        {"failed verdict, status 0", 0, kAtaFailed, SmartVerdict::Failing},
        {"bit 3 without verdict text", 8, "smartctl 7.3\n", SmartVerdict::Failing},
        {"bit 4: prefail at threshold", 16, kAtaPassed, SmartVerdict::Failing},
        {"bit 5: usage attribute in the past", 32, kAtaPassed, SmartVerdict::Ok},
        {"bits 6 and 7: error and self-test logs", 192, kAtaPassed, SmartVerdict::Ok},
        {"open failed (bit 1)", 2, kOpenFailed, SmartVerdict::Unreadable},
        {"SMART command failed (bit 2)", 4, kNoSmart, SmartVerdict::Unreadable},
        {"command line error (bit 0)", 1, "smartctl: unknown option\n", SmartVerdict::Unreadable},
        {"time limit", 124, "", SmartVerdict::Unreadable},
        {"killed after the time limit", 137, "", SmartVerdict::Unreadable},
        {"not found", 127, "sh: 1: smartctl: not found\n", SmartVerdict::Unreadable},
        {"SCSI ok", 0, kScsiOk, SmartVerdict::Ok},
        {"SCSI failure prediction", 8, kScsiFailing, SmartVerdict::Failing},
        {"NVMe passed", 0, kNvmePassed, SmartVerdict::Ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assessSmartOutput(c.exitCode, c.output), c.verdict) << c.what;
    }
}

TEST(ParseSmartTemperature, FindsTheFirstTemperature) {
    EXPECT_EQ(parseSmartTemperature(kAtaPassed), 36.0);
    // 72 is the raw value of the row; the normalized column would have given 28.
    EXPECT_EQ(parseSmartTemperature(kAtaFailed), 72.0);
    EXPECT_EQ(parseSmartTemperature(kNvmePassed), 42.0);
    EXPECT_EQ(parseSmartTemperature("Temperature: 72 Celsius\n"), 72.0);
    EXPECT_EQ(parseSmartTemperature(kOpenFailed), std::nullopt);
    // A reading as low as 5 is treated as no temperature, so callers must handle an empty result
    // even when a temperature line is present.
    EXPECT_EQ(parseSmartTemperature("Temperature: 5 Celsius\n"), std::nullopt);
}

TEST(ParseSmartScan, TakesTheFirstWordOfEachLine) {
    // Blank lines give no entry and leading spaces are skipped. The device type and the remark
    // after the hash sign are dropped along with the rest of the line.
    EXPECT_EQ(parseSmartScan("/dev/sda -d scsi # /dev/sda, SCSI device\n\n  /dev/nvme0 -d nvme # NVMe\n"),
              (std::vector<std::string>{"/dev/sda", "/dev/nvme0"}));
    EXPECT_TRUE(parseSmartScan("").empty());
}

TEST(ParseExaminedMounts, SkipsPseudoTypesAndSystemPrefixes) {
    const std::string mounts =
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "tmpfs /run tmpfs rw,nosuid 0 0\n"
        "/dev/sda2 /boot ext4 rw 0 0\n"
        "/dev/sdb1 /devdata ext4 rw 0 0\n"
        "/dev/sdb2 /running xfs rw 0 0\n"
        "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
        "proc /proc proc rw 0 0\n"
        "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
        "/dev/sdc1 /mnt/my\\040disk xfs rw 0 0\n"
        "/dev/sdd1 /srv btrfs rw 0 0\n";
    // Both the type and the path decide. /devdata and /running have ordinary disk types but are
    // left out, because the prefix comparison does not stop at a path separator. The escaped space
    // in /mnt/my\040disk is kept as the table writes it, and the order of the table is preserved.
    EXPECT_EQ(parseExaminedMounts(mounts),
              (std::vector<std::string>{"/", "/boot", "/mnt/my\\040disk", "/srv"}));
    EXPECT_TRUE(parseExaminedMounts("").empty());
}

TEST(ProbeSizeBytes, ClampsToOneToSixtyFourMegabytes) {
    // A megabyte is 1048576 bytes, so 8 gives 8388608. Zero and negative sizes rise to one
    // megabyte, and 65 or 100 fall to 64, which is 67108864 bytes.
    const std::pair<int, std::uint64_t> cases[] = {
        {-3, 1048576}, {0, 1048576}, {1, 1048576}, {8, 8388608}, {64, 67108864}, {65, 67108864}, {100, 67108864},
    };
    for (const auto& [mb, bytes] : cases) EXPECT_EQ(probeSizeBytes(mb), bytes) << mb;
}

TEST(DiskHealthCheck, NothingToExamineIsHealthy) {
    const CheckResult r = runOne(bareConfig());
    EXPECT_EQ(r.check_type, "disk_health");
    EXPECT_EQ(r.check_name, "disk_health");
    EXPECT_EQ(r.target, "system");
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.title, "Disk health");
    EXPECT_EQ(r.message, "Disk health ok");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "%");
    // The whole map is compared, so the labels are present even when nothing was examined, and
    // adding one to the check means adding it here. A part that is off still reports a word such
    // as "skipped" or "disabled".
    EXPECT_EQ(r.labels, (Labels{{"paths_checked", "0"},
                                {"worst_disk_percent", "0.0"},
                                {"worst_disk_path", ""},
                                {"worst_inode_percent", "0.0"},
                                {"smart", "skipped"},
                                {"smart_devices", "0"},
                                {"io_probe_ms", "disabled"},
                                {"summary", "Disk health ok"}}));

    AgentConfig disabled;
    EXPECT_TRUE(checkDiskHealth(CheckContext{&disabled, nullptr}).empty());
}

// The real usage of the file system that holds the temporary directory, as the check computes it.
double usagePercent(const std::string& path) {
    const fs::space_info space = fs::space(path);
    // Blocks reserved for the superuser count as used, because available leaves them out. With a
    // capacity of 100, 10 free and 5 of those available, the result is 95 percent, not 90.
    return static_cast<double>(space.capacity - space.available) * 100.0 / static_cast<double>(space.capacity);
}

TEST(DiskHealthCheck, SpaceThresholdsAndTheEmergencyLevel) {
    kelvo_test::TempDir dir;
    const std::string path = dir.path().string();
    const double p = usagePercent(path);
    // One case below uses p - 1.0 as its warning threshold. It has to stay above zero, since a
    // zero threshold is off and the case would then test something else.
    if (p <= 1.0) GTEST_SKIP() << "the temporary file system reports almost no usage";
    // Thresholds keep half a percent away from the usage, which other writers may move a little.
    const double below = p - 0.5;
    const double above = p + 0.5;
    // With a usage of 50, below is 49.5 and above is 50.5. The first row reaches the warning but
    // not the emergency level; the second reaches both and becomes critical. A zero in the warning
    // or critical column switches that threshold off, and an emergency level of 101 cannot be
    // reached.
    struct Case {
        double warning;
        double critical;
        double emergency;
        Severity level;
    } const cases[] = {
        {below, 0, above, Severity::Warning},
        {below, 0, below, Severity::Critical},  // warning reached and at the emergency level
        {0, 0, below, Severity::Critical},      // the emergency level alone
        {0, 0, above, Severity::Info},
        {below - 0.5, below, above, Severity::Critical},
        {above, above + 0.5, 101, Severity::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.warning) + "/" + std::to_string(c.critical) + "/" +
                     std::to_string(c.emergency));
        AgentConfig config = bareConfig();
        config.checks.disk_health.paths = {{path, c.warning, c.critical}};
        config.checks.disk_health.emergency_percent = c.emergency;
        const CheckResult r = runOne(config);
        EXPECT_EQ(r.level, c.level);
        // The expected text is built from the value in the result, not from p, because the usage
        // may have moved since p was read. The tolerance on the value covers that drift.
        EXPECT_EQ(r.message, c.level == Severity::Info ? "Disk health ok"
                                                       : path + " usage=" + formatFixed(r.value, 1) + "%");
        EXPECT_NEAR(r.value, p, 0.2);
        EXPECT_EQ(r.labels.at("paths_checked"), "1");
        EXPECT_EQ(r.labels.at("worst_disk_percent"), formatFixed(r.value, 1));
        EXPECT_EQ(r.labels.at("worst_disk_path"), path);
    }
}

TEST(DiskHealthCheck, InodeThresholds) {
    kelvo_test::TempDir dir;
    const std::string path = dir.path().string();
    struct statvfs stats {};
    ASSERT_EQ(statvfs(path.c_str(), &stats), 0);
    // Some file systems report no inode total, which would mean dividing by zero. With all inodes
    // free the usage is 0, and half of that would be a threshold that is off.
    if (stats.f_files == 0 || stats.f_files == stats.f_ffree) GTEST_SKIP() << "no inode figures";
    const double ip = (static_cast<double>(stats.f_files) - static_cast<double>(stats.f_ffree)) * 100.0 /
                      static_cast<double>(stats.f_files);
    AgentConfig config = bareConfig();
    config.checks.disk_health.paths = {{path, 0, 0}};
    // Zero thresholds and an emergency level out of reach silence the space check, so the level
    // below can only come from the inodes.
    config.checks.disk_health.emergency_percent = 101;
    config.checks.disk_health.inode = true;
    // Half the measured usage leaves wide room for files that other programs create or delete
    // between the two readings.
    config.checks.disk_health.inode_warning_percent = ip * 0.5;
    config.checks.disk_health.inode_critical_percent = 100;
    CheckResult r = runOne(config);
    EXPECT_EQ(r.level, Severity::Warning);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the path.
    EXPECT_EQ(r.message.rfind(path + " inode=", 0), 0u) << r.message;
    EXPECT_NE(r.labels.at("worst_inode_percent"), "0.0");

    config.checks.disk_health.inode_critical_percent = ip * 0.5;
    EXPECT_EQ(runOne(config).level, Severity::Critical);
    // Zero turns inode thresholds off as well, although inodes are still examined.
    config.checks.disk_health.inode_warning_percent = 0;
    config.checks.disk_health.inode_critical_percent = 0;
    EXPECT_EQ(runOne(config).level, Severity::Info);
}

TEST(DiskHealthCheck, MountScanOrderAndUnreadablePaths) {
    kelvo_test::TempDir dir;
    const std::string mounts = dir.write("mounts",
                                         "/dev/sda1 /kelvo-missing-a ext4 rw 0 0\n"
                                         "tmpfs /kelvo-missing-t tmpfs rw 0 0\n"
                                         "/dev/sdb1 /devdata ext4 rw 0 0\n"
                                         "/dev/sdb2 /kelvo-missing-c xfs rw 0 0\n"
                                         "/dev/sdb3 /kelvo-missing-z xfs rw 0 0\n");
    AgentConfig config = bareConfig();
    config.checks.disk_health.auto_mounts = true;
    // The configured paths are listed with z before b, and z also stands in the mount table. The
    // result is expected in path order across both sources.
    config.checks.disk_health.paths = {{"/kelvo-missing-z", 1, 2}, {"/kelvo-missing-b", 80, 90}};
    const CheckResult r = runOne(config, mounts);
    EXPECT_EQ(r.level, Severity::Warning);
    const std::vector<std::string> order{"/kelvo-missing-a", "/kelvo-missing-b", "/kelvo-missing-c",
                                         "/kelvo-missing-z"};
    std::size_t at = 0;
    for (const std::string& path : order) {
        // Each search starts after the previous hit, so a path that appears too early in the
        // message is not found and the test fails. This is what checks the order.
        const std::size_t found = r.message.find(path + " unreadable: ", at);
        ASSERT_NE(found, std::string::npos) << path << " in " << r.message;
        at = found + 1;
    }
    EXPECT_NE(r.message.find("No such file or directory"), std::string::npos);
    // The tmpfs mount is filtered out before it is examined, so it does not even appear as
    // unreadable.
    EXPECT_EQ(r.message.find("missing-t"), std::string::npos);
    // Only paths whose usage could be read are counted. An unreadable one adds a problem to the
    // message but nothing to this number.
    EXPECT_EQ(r.labels.at("paths_checked"), "0");
    EXPECT_EQ(r.labels.at("summary"), r.message);

    // Without the scan, an unreadable mount table or none adds nothing.
    config.checks.disk_health.auto_mounts = false;
    EXPECT_EQ(runOne(config, mounts).message.find("missing-a"), std::string::npos);
}

TEST(DiskHealthCheck, MoreThanSixProblemsAreSummarised) {
    AgentConfig config = bareConfig();
    // The letters a to g make seven unreadable paths. Six are written out, and the seventh is
    // replaced by the count ", +1".
    for (char c = 'a'; c <= 'g'; ++c) {
        const std::string path = std::string("/kelvo-none-") + c;
        config.checks.disk_health.paths.push_back({path, 80, 90});
    }
    const CheckResult r = runOne(config);
    EXPECT_TRUE(r.message.ends_with(", +1")) << r.message;
    EXPECT_NE(r.message.find("/kelvo-none-f unreadable: "), std::string::npos);
    EXPECT_EQ(r.message.find("/kelvo-none-g"), std::string::npos);
    EXPECT_EQ(r.labels.at("summary"), r.message);
}

// A fake smartctl: "--scan" prints scratch/scan (status in scratch/scan.rc); "-H -A <device>"
// prints scratch/<device name>.out with the status in scratch/<device name>.rc.
void addFakeSmartctl(kelvo_test::FakeTools& tools) {
    // Arguments other than the two known forms exit with 1, which the check takes as unreadable,
    // so a changed command line makes the SMART tests fail instead of passing unnoticed. A missing
    // status file means 0, so healthy devices need only their output.
    tools.add("smartctl",
              "d='" + tools.scratch("") + "'\n"
              "if [ \"$1\" = --scan ]; then cat \"$d/scan\"; exit $(cat \"$d/scan.rc\" 2>/dev/null || echo 0); fi\n"
              "[ \"$1 $2\" = \"-H -A\" ] || exit 1\n"
              "n=$(basename \"$3\")\ncat \"$d/$n.out\"\nexit $(cat \"$d/$n.rc\" 2>/dev/null || echo 0)\n");
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the check starts the script. Writing to an existing path replaces its content.
void putFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DiskHealthCheck, SmartVerdictsTemperaturesAndUnreadableDevices) {
    kelvo_test::FakeTools tools;
    addFakeSmartctl(tools);
    putFile(tools.scratch("scan"), "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"
                                   "/dev/sdb -d sat # /dev/sdb [SAT], ATA device\n"
                                   "/dev/nvme0 -d nvme # /dev/nvme0, NVMe device\n"
                                   "/dev/sdz -d scsi # /dev/sdz, SCSI device\n");
    putFile(tools.scratch("sda.out"), kAtaPassed);
    putFile(tools.scratch("sdb.out"), kAtaFailed);
    // The status 24 agrees with the FAILED text in the output, as bits 3 and 4 are both set.
    putFile(tools.scratch("sdb.rc"), "24");
    putFile(tools.scratch("nvme0.out"), std::string(kNvmePassed));
    putFile(tools.scratch("sdz.out"), kOpenFailed);
    putFile(tools.scratch("sdz.rc"), "2");

    AgentConfig config = bareConfig();
    config.checks.disk_health.smart = true;
    // At a limit of 40 the 36 degrees of sda pass, while the 42 of nvme0 and the 72 of sdb are
    // reported.
    config.checks.disk_health.temperature_warning_celsius = 40;
    CheckResult r = runOne(config);
    EXPECT_EQ(r.level, Severity::Critical);
    // Problems follow the order of the scan, and within a device the verdict comes before the
    // temperature. sdz has no temperature entry because its output holds none.
    EXPECT_EQ(r.message,
              "/dev/sdb SMART failure, /dev/sdb temperature=72C, /dev/nvme0 temperature=42C, "
              "/dev/sdz SMART unreadable");
    EXPECT_EQ(r.labels.at("smart"), "problem");
    // The unreadable device is counted too: this is the number of devices found by the scan, not
    // of those that answered.
    EXPECT_EQ(r.labels.at("smart_devices"), "4");

    // Healthy disks; temperatures off.
    putFile(tools.scratch("scan"), "/dev/sda -d sat\n/dev/nvme0 -d nvme\n");
    config.checks.disk_health.temperatures = false;
    // sdb and sdz keep their bad output files, but the shorter scan no longer lists them, so they
    // are not queried.
    r = runOne(config);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.message, "Disk health ok");
    EXPECT_EQ(r.labels.at("smart"), "ok");
    EXPECT_EQ(r.labels.at("smart_devices"), "2");

    // A temperature alone does not change the SMART state.
    config.checks.disk_health.temperatures = true;
    config.checks.disk_health.temperature_warning_celsius = 60;
    // The critical limit lies below the warning limit on purpose: 42 reaches 40 but not 60, and
    // the result is still critical. The critical limit is therefore tested without the warning
    // having to be met first.
    config.checks.disk_health.temperature_critical_celsius = 40;
    r = runOne(config);
    EXPECT_EQ(r.level, Severity::Critical);
    EXPECT_EQ(r.message, "/dev/nvme0 temperature=42C");
    EXPECT_EQ(r.labels.at("smart"), "ok");

    // A failing scan is a warning.
    putFile(tools.scratch("scan.rc"), "2");
    // The scan still prints both devices, but its status of 2 makes the check ignore the list.
    // With no device queried, the critical temperature of the previous run disappears and only the
    // scan warning remains.
    r = runOne(config);
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.message, "smartctl scan failed");
    EXPECT_EQ(r.labels.at("smart"), "problem");
    EXPECT_EQ(r.labels.at("smart_devices"), "0");
}

TEST(DiskHealthCheck, StuckSmartctlIsUnreadable) {
    kelvo_test::FakeTools tools;
    const QuickCheckCommands quick(2);
    // The script answers the scan at once and hangs only when asked about the device. The scan
    // therefore succeeds, and the time limit is charged to /dev/sda as unreadable, which is a
    // warning and not a disk failure.
    tools.add("smartctl", "if [ \"$1\" = --scan ]; then echo '/dev/sda -d sat'; exit 0; fi\nsleep 30\n");
    AgentConfig config = bareConfig();
    config.checks.disk_health.smart = true;
    const CheckResult r = runOne(config);
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.message, "/dev/sda SMART unreadable");
}

TEST(DiskHealthCheck, MissingSmartctlIsSkipped) {
    // The command path is narrowed to basic shell tools, so a smartctl installed on the machine is
    // not found. A missing tool is no problem and stays at Info, unlike one that is present but
    // fails its scan.
    kelvo_test::RestrictedPath path(kelvo_test::basicShellTools());
    kelvo_test::FakeTools tools;
    AgentConfig config = bareConfig();
    config.checks.disk_health.smart = true;
    const CheckResult r = runOne(config);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.labels.at("smart"), "skipped");
}

TEST(DiskHealthCheck, WriteProbe) {
    kelvo_test::TempDir dir;
    AgentConfig config = bareConfig();
    // A reference into config, so the later changes to probe reach the next runOne call without
    // being copied back.
    DiskIoProbeConfig& probe = config.checks.disk_health.io_probe;
    probe.enabled = true;
    // Neither directory level exists yet. The check has to create both, which is verified after
    // the first run.
    probe.test_file_dir = dir.file("probe/inner");
    probe.max_test_size_mb = 1;
    // Zero switches the limits off, but the probe still runs and reports its time in the label.
    probe.warning_ms = 0;
    probe.critical_ms = 0;
    CheckResult r = runOne(config);
    EXPECT_EQ(r.level, Severity::Info);
    const std::string ms = r.labels.at("io_probe_ms");
    EXPECT_NE(ms.find('.'), std::string::npos) << ms;
    // Parsing the label and formatting it again must give the same text, which holds only if it
    // was written with exactly one decimal.
    EXPECT_EQ(ms, formatFixed(std::stod(ms), 1));
    EXPECT_TRUE(fs::is_directory(probe.test_file_dir));
    EXPECT_TRUE(fs::is_empty(probe.test_file_dir));  // the probe file is removed

    // A thousandth of a millisecond is less than writing a megabyte takes, so the limit is reached
    // whatever the speed of the disk.
    probe.warning_ms = 0.001;
    r = runOne(config);
    EXPECT_EQ(r.level, Severity::Warning);
    EXPECT_EQ(r.message, "IO probe=" + r.labels.at("io_probe_ms") + "ms");
    // Both limits are now reached by the same time, and the higher level wins.
    probe.critical_ms = 0.001;
    EXPECT_EQ(runOne(config).level, Severity::Critical);

    // A file where the directory must be: the probe cannot run, which is no problem.
    dir.write("blocked", "x");
    // The parent is a regular file, so creating the directory fails even for the superuser, whom
    // missing permissions would not stop.
    probe.test_file_dir = dir.file("blocked/probe");
    r = runOne(config);
    EXPECT_EQ(r.level, Severity::Info);
    EXPECT_EQ(r.labels.at("io_probe_ms"), "skipped");
}

TEST(DiskHealthCheck, RealMachineSmoke) {
    // Paths and the mount scan keep their defaults here, so the check reads the real machine. The
    // level is not compared because it depends on how full the disks are; one result and at least
    // one readable path is all that can be expected everywhere.
    AgentConfig config;
    config.checks.disk_health.enabled = true;
    config.checks.disk_health.smart = false;
    const auto results = checkDiskHealth(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Disk health");
    EXPECT_GE(std::stoi(results[0].labels.at("paths_checked")), 1);
}

}  // namespace
}  // namespace kelvo_monitoring
