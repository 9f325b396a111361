/*
 * Checks how cumulative disk counters turn into throughput and busy-time results, from parsing the
 * kernel's text up to the entry point that reads this machine. The rate tests hand made-up text
 * and a fixed clock to diskIoResults, which compares them with the sample in the state store and
 * replaces that sample. A device's first call therefore yields a baseline and a later one yields
 * rates, so the order of calls within a test matters.
 */
#include "checks/disk_io_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/config.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::TempDir;

// Times are in microseconds, so ten seconds is 10000000.
constexpr std::int64_t kNow = 1700000000000000;
constexpr std::int64_t kTenSeconds = 10000000;

// major minor name, then reads, reads merged, sectors read, ms reading, writes, writes merged,
// sectors written, ms writing, in flight, ms doing I/O, weighted ms.
std::string diskLine(const std::string& name, std::uint64_t sectorsRead, std::uint64_t sectorsWritten,
                     std::uint64_t ioMs) {
    // The first zero after ioMs is the weighted time; the other four stand for the extra fields
    // newer kernels append, so parsing must accept longer lines.
    return "   8       0 " + name + " 1 0 " + std::to_string(sectorsRead) + " 0 1 0 " + std::to_string(sectorsWritten) +
           " 0 0 " + std::to_string(ioMs) + " 0 0 0 0 0\n";
}

class DiskIoTest : public ::testing::Test {
protected:
    // Members are built in this order: the store needs the directory for its file, and the context
    // points at config and store, so later changes to config reach the next check.
    TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};

    // Writes a full previous sample, so the next diskIoResults call computes rates instead of
    // reporting a baseline.
    void seed(const std::string& device, std::int64_t at, std::uint64_t read, std::uint64_t write, std::uint64_t io) {
        const std::string prefix = "disk_io." + device;
        store.setState(prefix + ".at", std::to_string(at));
        store.setState(prefix + ".read_sectors", std::to_string(read));
        store.setState(prefix + ".write_sectors", std::to_string(write));
        store.setState(prefix + ".io_ms", std::to_string(io));
    }
};

TEST_F(DiskIoTest, ParsesDiskstatsLines) {
    const std::vector<DiskStatLine> lines = parseDiskstats(diskLine("sda", 2048, 4096, 500) +
                                                           "   8       1 sda1 5\n"
                                                           "garbage line\n"
                                                           "\n"
                                                           " 259 0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "sda");
    EXPECT_EQ(lines[0].read_sectors, 2048u);
    EXPECT_EQ(lines[0].write_sectors, 4096u);
    EXPECT_EQ(lines[0].io_ms, 500u);
    EXPECT_EQ(lines[1].name, "sda1");
    // A line cut short still counts as a device, with the counters it lacks read as 0.
    EXPECT_EQ(lines[1].read_sectors, 0u);
    EXPECT_EQ(lines[2].name, "nvme0n1");
    // Each counter on this line equals its own position, so 3, 7 and 10 prove that the right
    // columns are picked.
    EXPECT_EQ(lines[2].read_sectors, 3u);
    EXPECT_EQ(lines[2].write_sectors, 7u);
    EXPECT_EQ(lines[2].io_ms, 10u);
}

TEST_F(DiskIoTest, DeviceFilter) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(diskIoDeviceFilter({"sda"}, Names{"nvme0n1"}), (std::set<std::string>{"sda"}));
    // Without a configured list, names starting with loop, ram or zram are left out. The match is
    // on the prefix, so ramdisk0 goes too.
    EXPECT_EQ(diskIoDeviceFilter({}, Names{"sda", "loop0", "ram1", "zram0", "ramdisk0", "nvme0n1"}),
              (std::set<std::string>{"sda", "nvme0n1"}));
    // Only virtual devices listed: nothing is selected.
    const auto virtualOnly = diskIoDeviceFilter({}, Names{"loop0", "loop1", "ram0", "zram0"});
    ASSERT_TRUE(virtualOnly);
    EXPECT_TRUE(virtualOnly->empty());
    // Unknown names give no filter at all, which differs from an empty one: diskIoResults still
    // reports devices without a filter, but finds none under an empty filter.
    EXPECT_FALSE(diskIoDeviceFilter({}, std::nullopt));
}

TEST_F(DiskIoTest, BaselineThenRates) {
    config.checks.disk_io.warning_util_percent = 40;
    config.checks.disk_io.critical_util_percent = 95;
    const std::string stats = diskLine("sda", 1000, 2000, 300) + diskLine("sda1", 10, 20, 30) + diskLine("nvme0n1", 5, 5, 5);
    const std::set<std::string> filter{"sda", "nvme0n1"};

    // Nothing is stored yet, so each selected device gets a baseline, in the order of the text
    // rather than the sorted order of the set.
    const std::vector<CheckResult> first = diskIoResults(context, stats, filter, kNow);
    ASSERT_EQ(first.size(), 2u);
    for (const CheckResult& r : first) {
        EXPECT_EQ(r.check_type, "disk_io");
        EXPECT_EQ(r.title, "Disk I/O baseline");
        EXPECT_EQ(r.message, "baseline stored for disk I/O rate checks");
        EXPECT_EQ(r.level, Severity::Info);
        EXPECT_EQ(r.unit, "%");
    }
    EXPECT_EQ(first[0].check_name, "sda");
    EXPECT_EQ(first[0].target, "sda");
    EXPECT_EQ(first[1].check_name, "nvme0n1");
    EXPECT_EQ(store.getState("disk_io.sda.at", ""), std::to_string(kNow));
    EXPECT_EQ(store.getState("disk_io.sda.read_sectors", ""), "1000");
    EXPECT_EQ(store.getState("disk_io.sda.write_sectors", ""), "2000");
    EXPECT_EQ(store.getState("disk_io.sda.io_ms", ""), "300");
    EXPECT_EQ(store.getState("disk_io.sda1.at", "<absent>"), "<absent>");

    // Ten seconds later: 20480 sectors read (1 MB/s), 5000 ms busy (50 %); nvme counters went back.
    const std::string later = diskLine("sda", 1000 + 20480, 2000, 5300) + diskLine("nvme0n1", 1, 1, 1);
    const std::vector<CheckResult> second = diskIoResults(context, later, filter, kNow + kTenSeconds);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].title, "Disk I/O threshold");
    // 20480 sectors of 512 bytes are 10485760 bytes, or 1048576 a second over ten seconds, so a MB
    // here is 1024 * 1024 bytes.
    EXPECT_EQ(second[0].message, "disk sda read=1MB/s write=0MB/s util=50%");
    EXPECT_DOUBLE_EQ(second[0].value, 50.0);
    EXPECT_EQ(second[0].level, Severity::Warning);
    EXPECT_TRUE(second[0].labels.empty());
    // Counters below the stored ones count as no activity; a plain unsigned subtraction would wrap
    // to a huge rate.
    EXPECT_EQ(second[1].message, "disk nvme0n1 read=0MB/s write=0MB/s util=0%");
    EXPECT_EQ(second[1].level, Severity::Info);
    EXPECT_EQ(store.getState("disk_io.sda.at", ""), std::to_string(kNow + kTenSeconds));
}

TEST_F(DiskIoTest, LevelsCapAndMetrics) {
    DiskIoCheckConfig& io = config.checks.disk_io;
    io.warning_util_percent = 80;
    io.critical_util_percent = 95;
    io.warning_write_mb_s = 1;
    io.critical_write_mb_s = 2;
    // A limit of 0 switches that level off: the last case reads 100 MB/s and stays at Info.
    io.warning_read_mb_s = 0;
    io.critical_read_mb_s = 0;
    // Over ten seconds, 12000 ms busy would be 120 %, so the result is capped at 100 %. 40960
    // sectors written make 2 MB/s, which meets the critical limit and outweighs a utilisation of
    // 85 % that alone is a warning. 20480 sectors make 1 MB/s and meet the warning limit.
    struct Case {
        std::uint64_t read;
        std::uint64_t write;
        std::uint64_t io;
        Severity level;
        const char* message;
    } cases[] = {
        {0, 0, 12000, Severity::Critical, "disk sda read=0MB/s write=0MB/s util=100%"},
        {0, 40960, 8500, Severity::Critical, "disk sda read=0MB/s write=2MB/s util=85%"},
        {0, 20480, 1000, Severity::Warning, "disk sda read=0MB/s write=1MB/s util=10%"},
        {2048000, 0, 0, Severity::Info, "disk sda read=100MB/s write=0MB/s util=0%"},
    };
    for (const Case& c : cases) {
        // Each diskIoResults call stores a sample taken at kNow. Without a new seed the second
        // case would find no time elapsed and return nothing.
        seed("sda", kNow - kTenSeconds, 0, 0, 0);
        const std::vector<CheckResult> results =
            diskIoResults(context, diskLine("sda", c.read, c.write, c.io), std::nullopt, kNow);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].message, c.message);
        EXPECT_EQ(results[0].level, c.level) << c.message;
    }
}

TEST_F(DiskIoTest, UnavailableSkippedAndCorrupt) {
    const std::set<std::string> none;
    for (const std::optional<std::string>& stats : {std::optional<std::string>(diskLine("loop0", 1, 1, 1)),
                                                    std::optional<std::string>()}) {
        const std::vector<CheckResult> results = diskIoResults(context, stats, none, kNow);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].check_name, "disk_io");
        EXPECT_EQ(results[0].target, "system");
        EXPECT_EQ(results[0].level, Severity::Warning);
        EXPECT_EQ(results[0].title, "Disk I/O unavailable");
        EXPECT_EQ(results[0].message, "no block devices found in /proc/diskstats");
        EXPECT_EQ(results[0].unit, "");
    }

    // A stored time not before now gives no result for that device.
    seed("sda", kNow, 0, 0, 0);
    // Zero elapsed time leaves nothing to divide by, yet the new counters still replace the old
    // ones.
    EXPECT_TRUE(diskIoResults(context, diskLine("sda", 5, 5, 5), std::nullopt, kNow).empty());
    EXPECT_EQ(store.getState("disk_io.sda.read_sectors", ""), "5");

    // A stored counter that is not a number leaves the check; the new sample is already stored.
    seed("sda", kNow - kTenSeconds, 0, 0, 0);
    store.setState("disk_io.sda.io_ms", "oops");
    try {
        diskIoResults(context, diskLine("sda", 7, 7, 7), std::nullopt, kNow);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "stoull");
    }
    // Storing before parsing means the bad value is already overwritten when the exception leaves,
    // so it cannot fail the next run as well.
    EXPECT_EQ(store.getState("disk_io.sda.io_ms", ""), "7");
}

TEST_F(DiskIoTest, CheckEntryPoints) {
    EXPECT_TRUE(checkDiskIo(context).empty());
    config.checks.disk_io.enabled = true;
    const CheckContext noStore{&config, nullptr};
    const std::vector<CheckResult> detached = checkDiskIo(noStore);
    // Rates need a stored sample; with no store the whole check gives one warning, not one per
    // device.
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].target, "state");
    EXPECT_EQ(detached[0].title, "Disk I/O baseline unavailable");
    EXPECT_EQ(detached[0].message, "local store is not attached");
    EXPECT_EQ(detached[0].level, Severity::Warning);

    // On this machine: a baseline per real block device, or "unavailable" where there is none.
    const std::vector<CheckResult> real = checkDiskIo(context);
    ASSERT_FALSE(real.empty());
    for (const CheckResult& r : real) {
        EXPECT_TRUE(r.title == "Disk I/O baseline" || r.title == "Disk I/O unavailable") << r.title;
        EXPECT_NE(r.check_name.rfind("loop", 0), 0u);
    }
    config.checks.disk_io.devices = {"kelvo-no-such-device"};
    const std::vector<CheckResult> unknown = checkDiskIo(context);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].title, "Disk I/O unavailable");
}

}  // namespace
}  // namespace kelvo_monitoring
