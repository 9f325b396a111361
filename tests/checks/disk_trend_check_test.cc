/*
 * Checks how a disk's growth since a stored baseline becomes a forecast of the days until it is
 * full. A table of cases takes diskTrendResult through its outcomes with made-up sizes and a fixed
 * clock: baseline, warming up, stable and forecast. The other tests cover the choice of paths,
 * runs on real directories, failures and a missing store. What links one run to the next is a pair
 * of stored values per path, the time and the used bytes of the baseline.
 */
#include "checks/disk_trend_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/config.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::TempDir;

// Stored times are in microseconds, while the minimum history is in seconds.
constexpr std::int64_t kSecond = 1000000;
constexpr std::int64_t kNow = 1700000000000000;
constexpr std::uint64_t kGb = 1000000000ULL;

class DiskTrendTest : public ::testing::Test {
protected:
    TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    // An alias into config, so changes made through it reach a context that points at config;
    // config must be declared first.
    DiskTrendCheckConfig& settings = config.checks.disk_trend;

    // Takes text rather than numbers so that a test can store a baseline that does not parse.
    void seed(const std::string& path, const std::string& firstAt, const std::string& firstUsed) {
        store.setState("disk_trend." + sanitizeIdentifier(path) + ".first_at", firstAt);
        store.setState("disk_trend." + sanitizeIdentifier(path) + ".first_used", firstUsed);
    }
    std::string key(const std::string& path, const char* suffix) {
        return store.getState("disk_trend." + sanitizeIdentifier(path) + suffix, "<absent>");
    }
};

TEST_F(DiskTrendTest, BaselineWarmingStableAndForecast) {
    settings.warning_days_left = 30;
    settings.critical_days_left = 7;
    const std::int64_t minHistory = 21600;
    // Capacity less available gives the bytes used now. /shrunk and /same are 7 hours old, past
    // the 6 hour minimum, and use 60 GB against baselines of 70 and 60, so neither shrinking nor
    // standing still counts as growth. /young has 1 hour and gets no forecast yet.
    struct Case {
        const char* name;
        std::string firstAt;  // empty: no baseline
        std::uint64_t firstUsed;
        std::uint64_t capacity;
        std::uint64_t available;
        // Even with a minimum of 0 the elapsed time must be above 0, since growth per second over
        // no time has no value; /now0 covers that.
        std::int64_t minHistory;
        Severity level;
        const char* title;
        // Messages show six significant digits while value keeps the full number: /slow gains
        // 86400 bytes in a day and has 1234567 times that free, printed as 1.23457e+06.
        const char* message;
        double value;
        const char* unit;
        // True where the run stores the present time and usage: on first sight and when usage has
        // not grown. A growing or young disk keeps its old starting point.
        bool rewritesBaseline;
    } cases[] = {
        {"/", "", 0, 100 * kGb, 40 * kGb, minHistory, Severity::Info, "Disk trend baseline",
         "baseline stored for disk trend", 0, "days", true},
        {"/young", std::to_string(kNow - 3600 * kSecond), 50 * kGb, 100 * kGb, 40 * kGb, minHistory, Severity::Info,
         "Disk trend warming up", "collecting disk trend history for 3600s", 3600, "s", false},
        {"/shrunk", std::to_string(kNow - 7 * 3600 * kSecond), 70 * kGb, 100 * kGb, 40 * kGb, minHistory,
         Severity::Info, "Disk trend stable", "disk usage is not growing", 0, "days", true},
        {"/same", std::to_string(kNow - 7 * 3600 * kSecond), 60 * kGb, 100 * kGb, 40 * kGb, minHistory,
         Severity::Info, "Disk trend stable", "disk usage is not growing", 0, "days", true},
        // 10 GB more over 10 days with 20 GB free: 20 days left.
        {"/grow", std::to_string(kNow - 864000 * kSecond), 70 * kGb, 100 * kGb, 20 * kGb, minHistory,
         Severity::Warning, "Disk fill forecast", "disk /grow may fill in 20 days at current growth rate", 20, "days",
         false},
        // 1000 bytes a second for one day, 7 days of room: exactly the critical limit.
        {"/fast", std::to_string(kNow - 86400 * kSecond), 1000000000ULL - 86400000ULL - 604800000ULL, 1000000000ULL,
         604800000ULL, minHistory, Severity::Critical, "Disk fill forecast",
         "disk /fast may fill in 7 days at current growth rate", 7, "days", false},
        {"/slow", std::to_string(kNow - 86400 * kSecond), 1000000000000ULL - 86400ULL - 1234567ULL * 86400ULL,
         1000000000000ULL, 1234567ULL * 86400ULL, minHistory, Severity::Info, "Disk fill forecast",
         "disk /slow may fill in 1.23457e+06 days at current growth rate", 1234567, "days", false},
        // A baseline from the future: warming up, even without a minimum history.
        {"/future", std::to_string(kNow + 3600 * kSecond), 1, 100 * kGb, 40 * kGb, minHistory, Severity::Info,
         "Disk trend warming up", "collecting disk trend history for 0s", 0, "s", false},
        {"/future0", std::to_string(kNow + 3600 * kSecond), 1, 100 * kGb, 40 * kGb, 0, Severity::Info,
         "Disk trend warming up", "collecting disk trend history for 0s", 0, "s", false},
        {"/now0", std::to_string(kNow), 1, 100 * kGb, 40 * kGb, 0, Severity::Info, "Disk trend warming up",
         "collecting disk trend history for 0s", 0, "s", false},
    };
    for (const Case& c : cases) {
        if (!c.firstAt.empty()) seed(c.name, c.firstAt, std::to_string(c.firstUsed));
        const CheckResult result =
            diskTrendResult(store, settings, c.name, c.capacity, c.available, kNow, c.minHistory);
        EXPECT_EQ(result.check_type, "disk_trend");
        EXPECT_EQ(result.check_name, "disk_trend");
        EXPECT_EQ(result.target, c.name);
        EXPECT_EQ(result.level, c.level) << c.name;
        EXPECT_EQ(result.title, c.title) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_NEAR(result.value, c.value, 1e-6) << c.name;
        EXPECT_EQ(result.unit, c.unit) << c.name;
        EXPECT_TRUE(result.labels.empty());
        if (c.rewritesBaseline) {
            EXPECT_EQ(key(c.name, ".first_at"), std::to_string(kNow)) << c.name;
            EXPECT_EQ(key(c.name, ".first_used"), std::to_string(c.capacity - c.available)) << c.name;
        } else {
            EXPECT_EQ(key(c.name, ".first_at"), c.firstAt) << c.name;
        }
    }
    // The root path becomes a single underscore in the key. Another spelling would lose baselines
    // already stored.
    EXPECT_EQ(store.getState("disk_trend._.first_at", ""), std::to_string(kNow));
}

TEST_F(DiskTrendTest, PathsFallBackToTheDiskPaths) {
    // The disk check's paths serve as the fallback even when that check is off.
    config.checks.disk.enabled = false;
    config.checks.disk.paths = {{"/", 80, 90}, {"/var", 80, 90}};
    EXPECT_EQ(diskTrendPaths(config.checks), (std::vector<std::string>{"/", "/var"}));
    settings.paths = {"/srv"};
    EXPECT_EQ(diskTrendPaths(config.checks), (std::vector<std::string>{"/srv"}));
}

TEST_F(DiskTrendTest, CheckOnRealPathsWithFailures) {
    settings.enabled = true;
    const std::string good = dir.path().string();
    const std::string corrupt = dir.file("corrupt");
    const std::string missing = dir.file("missing");
    // This directory exists, so its size can be read and the failure comes from the stored
    // baseline alone.
    std::filesystem::create_directory(corrupt);
    settings.paths = {good, missing, corrupt};
    seed(corrupt, "not-a-number", "5");
    const CheckContext context{&config, &store};
    // A failure becomes a result for its own path, in the configured order, so the missing path in
    // the middle does not keep the last one from being checked.
    const std::vector<CheckResult> results = checkDiskTrend(context);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].title, "Disk trend baseline");
    EXPECT_NE(key(good, ".first_at"), "<absent>");
    EXPECT_EQ(results[1].title, "Disk trend check failed");
    EXPECT_EQ(results[1].level, Severity::Warning);
    EXPECT_EQ(results[1].unit, "");
    EXPECT_NE(results[1].message.find(missing), std::string::npos) << results[1].message;
    EXPECT_EQ(key(missing, ".first_at"), "<absent>");
    EXPECT_EQ(results[2].title, "Disk trend check failed");
    EXPECT_EQ(results[2].message, "stoull");
    // The unreadable baseline is left as it was, not replaced by a new one.
    EXPECT_EQ(key(corrupt, ".first_at"), "not-a-number");

    // The second run an instant later is still warming up with the default minimum history.
    settings.paths = {good};
    const std::vector<CheckResult> again = checkDiskTrend(context);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].title, "Disk trend warming up");
    EXPECT_EQ(again[0].unit, "s");
}

TEST_F(DiskTrendTest, NoStoreDisabledAndNoPaths) {
    settings.enabled = true;
    settings.paths = {"/", "/var", "/home"};
    const CheckContext noStore{&config, nullptr};
    const std::vector<CheckResult> results = checkDiskTrend(noStore);
    // Three paths but one result: a missing store is reported once for the whole check.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target, "state");
    EXPECT_EQ(results[0].level, Severity::Warning);
    EXPECT_EQ(results[0].title, "Disk trend baseline unavailable");
    EXPECT_EQ(results[0].message, "local store is not attached");
    EXPECT_EQ(results[0].unit, "");

    const CheckContext context{&config, &store};
    settings.paths.clear();
    // Both lists must be empty, or the fallback would supply paths.
    config.checks.disk.paths.clear();
    EXPECT_TRUE(checkDiskTrend(context).empty());
    settings.enabled = false;
    // The enabled switch comes before the store, so a disabled check stays silent even without
    // one.
    EXPECT_TRUE(checkDiskTrend(noStore).empty());
}

}  // namespace
}  // namespace kelvo_monitoring
