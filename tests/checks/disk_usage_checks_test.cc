/*
 * Checks the space and inode usage results, first as plain calculations and then on real
 * directories. The two table tests feed sizes to diskUsageResult and inodeUsageResult and compare
 * level, text and labels, with no file system involved. The last test runs checkDisk and
 * checkInodes, which read the sizes themselves, and shows that an unreadable path becomes a
 * warning at its own place in the list. These checks need no state from earlier runs, so the
 * context has no store.
 */
#include "checks/disk_usage_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::TempDir;

TEST(DiskUsageTest, LevelsAndTexts) {
    // Limits are inclusive: 80 % used is a warning and 90 % is critical. A limit of 0 turns its
    // level off, so /data at 50 % is Info and /full at 100 % is just a warning. A capacity of 0
    // gives 0 % instead of a division by zero.
    struct Case {
        DiskPathThreshold item;
        std::uint64_t capacity;
        std::uint64_t available;
        Severity level;
        // Percentages print with six significant digits: /var uses 421234560 of 1000000000 bytes,
        // 42.123456 %, shown as 42.1235.
        const char* message;
        // A gigabyte here is 1000000000 bytes, printed with two decimals, so tiny sizes show 0.00.
        const char* used;
        const char* total;
        const char* free;
    } cases[] = {
        {{"/", 80, 90}, 100000000000ULL, 20000000000ULL, Severity::Warning, "Disk usage for / is 80%", "80.00",
         "100.00", "20.00"},
        {{"/var", 80, 90}, 1000000000ULL, 578765440ULL, Severity::Info, "Disk usage for /var is 42.1235%", "0.42",
         "1.00", "0.58"},
        {{"/srv", 80, 90}, 1000, 100, Severity::Critical, "Disk usage for /srv is 90%", "0.00", "0.00", "0.00"},
        {{"/data", 0, 90}, 1000, 50, Severity::Critical, "Disk usage for /data is 95%", "0.00", "0.00", "0.00"},
        {{"/data", 0, 90}, 1000, 500, Severity::Info, "Disk usage for /data is 50%", "0.00", "0.00", "0.00"},
        {{"/full", 80, 0}, 5000000000ULL, 0, Severity::Warning, "Disk usage for /full is 100%", "5.00", "5.00", "0.00"},
        {{"/empty", 80, 90}, 0, 0, Severity::Info, "Disk usage for /empty is 0%", "0.00", "0.00", "0.00"},
    };
    for (const Case& c : cases) {
        const CheckResult result = diskUsageResult(c.item, c.capacity, c.available);
        EXPECT_EQ(result.check_type, "disk");
        EXPECT_EQ(result.check_name, "disk");
        EXPECT_EQ(result.target, c.item.path);
        EXPECT_EQ(result.title, "Disk usage threshold");
        EXPECT_EQ(result.unit, "%");
        EXPECT_EQ(result.level, c.level) << c.message;
        EXPECT_EQ(result.message, c.message);
        // Comparing the whole map also fails on an extra label, not just on a wrong one.
        const std::map<std::string, std::string> labels{
            {"threshold_warning", formatFixed(c.item.warning_percent, 1)},
            {"threshold_critical", formatFixed(c.item.critical_percent, 1)},
            {"used_gb", c.used},
            {"total_gb", c.total},
            {"free_gb", c.free}};
        EXPECT_EQ(result.labels, labels) << c.message;
    }
}

TEST(InodeUsageTest, LevelsAndTexts) {
    // A total of 0 is what btrfs reports, as it has no fixed number of inodes; that must read as 0
    // % used. A total of 3 with 2 free gives 1 used, 33.3333 %.
    struct Case {
        DiskPathThreshold item;
        double total;
        double free;
        Severity level;
        const char* message;
        const char* used;
    } cases[] = {
        {{"/", 80, 90}, 1000, 100, Severity::Critical, "Inode usage for / is 90%", "900"},
        {{"/", 80, 90}, 1000, 200, Severity::Warning, "Inode usage for / is 80%", "800"},
        {{"/", 80, 90}, 3, 2, Severity::Info, "Inode usage for / is 33.3333%", "1"},
        {{"/btrfs", 80, 90}, 0, 0, Severity::Info, "Inode usage for /btrfs is 0%", "0"},
    };
    for (const Case& c : cases) {
        const CheckResult result = inodeUsageResult(c.item, c.total, c.free);
        EXPECT_EQ(result.check_type, "inodes");
        EXPECT_EQ(result.check_name, "inodes");
        EXPECT_EQ(result.title, "Inode usage threshold");
        EXPECT_EQ(result.level, c.level) << c.message;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.labels.at("used"), c.used);
        EXPECT_EQ(result.labels.at("threshold_warning"), "80.0");
        EXPECT_EQ(result.labels.at("threshold_critical"), "90.0");
        EXPECT_EQ(result.labels.size(), 5u);
    }
    const CheckResult none = inodeUsageResult({"/btrfs", 80, 90}, 0, 0);
    EXPECT_EQ(none.labels.at("total"), "0");
    EXPECT_EQ(none.labels.at("free"), "0");
}

TEST(DiskChecksTest, RealPathsMissingPathsAndOrder) {
    TempDir dir;
    AgentConfig config;
    const CheckContext context{&config, nullptr};
    const std::string missing = dir.file("no/such/dir");
    // The same directory stands on both sides of the missing one, to show that repeats are kept
    // and that a failure does not end the loop.
    config.checks.disk.paths = {{dir.path().string(), 80, 90}, {missing, 80, 90}, {dir.path().string(), 80, 90}};
    // This is a copy, so clearing the disk paths further down leaves the inode paths filled, and
    // the last assertion tests the enabled switch alone.
    config.checks.inodes.paths = config.checks.disk.paths;

    const std::vector<CheckResult> disk = checkDisk(context);
    ASSERT_EQ(disk.size(), 3u);
    EXPECT_EQ(disk[0].title, "Disk usage threshold");
    EXPECT_EQ(disk[0].target, dir.path().string());
    EXPECT_EQ(disk[0].labels.size(), 5u);
    EXPECT_EQ(disk[2].target, dir.path().string());
    EXPECT_EQ(disk[1].target, missing);
    EXPECT_EQ(disk[1].title, "Disk check failed");
    EXPECT_EQ(disk[1].level, Severity::Warning);
    EXPECT_EQ(disk[1].unit, "");
    EXPECT_TRUE(disk[1].labels.empty());
    EXPECT_NE(disk[1].message.find(missing), std::string::npos) << disk[1].message;
    EXPECT_NE(disk[1].message.find("No such file or directory"), std::string::npos) << disk[1].message;

    const std::vector<CheckResult> inodes = checkInodes(context);
    ASSERT_EQ(inodes.size(), 3u);
    EXPECT_EQ(inodes[0].title, "Inode usage threshold");
    EXPECT_EQ(inodes[1].title, "Inode check failed");
    // Unlike the disk failure text, this one names neither the path nor the system's reason.
    EXPECT_EQ(inodes[1].message, "statvfs failed");
    EXPECT_EQ(inodes[1].level, Severity::Warning);
    EXPECT_EQ(inodes[1].unit, "");
    // The same path again (its usage may move between the two reads: other tests share the disk).
    EXPECT_EQ(inodes[2].target, inodes[0].target);
    EXPECT_EQ(inodes[2].title, inodes[0].title);
    EXPECT_TRUE(inodes[2].message.starts_with("Inode usage for " + dir.path().string() + " is "))
        << inodes[2].message;

    config.checks.disk.paths.clear();
    EXPECT_TRUE(checkDisk(context).empty());
    config.checks.inodes.enabled = false;
    EXPECT_TRUE(checkInodes(context).empty());
}

}  // namespace
}  // namespace kelvo_monitoring
