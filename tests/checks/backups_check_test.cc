#include "checks/backups_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

AgentConfig backupsConfig(std::vector<BackupCheckItem> items) {
    AgentConfig config;
    config.checks.backups.enabled = true;
    config.checks.backups.items = std::move(items);
    return config;
}

BackupCheckItem fileItem(const std::string& name, const std::string& path, const std::string& maxAge,
                         double minSizeMb, const std::string& type = "file") {
    BackupCheckItem item;
    item.name = name;
    item.type = type;
    item.path = path;
    item.max_age = maxAge;
    item.min_size_mb = minSizeMb;
    return item;
}

BackupCheckItem commandItem(const std::string& name, const std::string& command) {
    BackupCheckItem item;
    item.name = name;
    item.type = "command";
    item.command = command;
    return item;
}

// A file of `megabytes` MiB whose modification time lies `ageSeconds` in the past.
std::string agedFile(const kelvo_test::TempDir& dir, const std::string& name, double megabytes,
                     long long ageSeconds) {
    const std::string path = dir.write(name, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(megabytes * 1024 * 1024));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    return path;
}

TEST(BackupsCheck, FileItemsByAgeAndSize) {
    kelvo_test::TempDir dir;
    struct Case {
        const char* type;
        double sizeMb;
        long long age;
        const char* maxAge;
        double minSizeMb;
        Severity level;
        const char* title;
    } const cases[] = {
        {"file", 1, 25 * 3600, "24h", 0, Severity::Critical, "Backup is too old"},
        {"file", 5, 23 * 3600, "24h", 10, Severity::Critical, "Backup is too small"},
        {"file", 20, 23 * 3600, "24h", 10, Severity::Info, "Backup OK"},
        {"marker", 0, 25 * 3600, "24h", 10, Severity::Critical, "Backup is too old"},
        {"marker", 0, 100, "", 0, Severity::Info, "Backup OK"},           // default 24h
        {"Command", 0, 100, "nonsense", 0, Severity::Info, "Backup OK"},  // a file item
        {"file", 0, 2 * 86400, "1d", 0, Severity::Critical, "Backup is too old"},
        {"file", 0, 100, "24h", -5, Severity::Info, "Backup OK"},
        {"file", 1, 100, "24h", 1e300, Severity::Critical, "Backup is too small"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = agedFile(dir, "b" + std::to_string(n++), c.sizeMb, c.age);
        const auto config = backupsConfig({fileItem("db", path, c.maxAge, c.minSizeMb, c.type)});
        const auto results = checkBackups(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "backups");
        EXPECT_EQ(r.check_name, "db");
        EXPECT_EQ(r.target, path);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.title, c.title);
        EXPECT_NEAR(r.value, static_cast<double>(c.age), 2.0);
        EXPECT_EQ(r.unit, "s");
        const auto size = static_cast<std::uintmax_t>(c.sizeMb * 1024 * 1024);
        EXPECT_EQ(r.message.rfind("backup age=", 0), 0u) << r.message;
        EXPECT_NE(r.message.find("s size=" + std::to_string(size)), std::string::npos) << r.message;
        EXPECT_TRUE(r.labels.empty());
    }
}

TEST(BackupsCheck, LargeAgesUseTheExponentForm) {
    kelvo_test::TempDir dir;
    const std::string path = agedFile(dir, "old", 0, 1500000);
    const auto config = backupsConfig({fileItem("old", path, "30d", 0)});
    const auto results = checkBackups(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "backup age=1.5e+06s size=0");
    EXPECT_EQ(results[0].level, Severity::Info);
}

TEST(BackupsCheck, MissingPathsDirectoriesAndUnreadablePaths) {
    kelvo_test::TempDir dir;
    fs::create_directory(dir.file("dir"));
    const auto config = backupsConfig({
        fileItem("gone", dir.file("nothing-here"), "24h", 0),
        fileItem("empty", "", "24h", 0, "marker"),
        fileItem("folder", dir.file("dir"), "24h", 1),
    });
    const auto results = checkBackups(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(results[i].level, Severity::Critical);
        EXPECT_EQ(results[i].title, "Backup missing");
        EXPECT_EQ(results[i].message, "backup marker not found");
        EXPECT_EQ(results[i].value, 0);
        EXPECT_EQ(results[i].unit, "");
    }
    EXPECT_EQ(results[2].title, "Backup is too small");
    EXPECT_NE(results[2].message.find("size=0"), std::string::npos);
}

TEST(BackupsCheck, AnUnsearchableDirectoryIsACheckFailure) {
    kelvo_test::TempDir dir;
    fs::create_directories(dir.file("locked/inner"));
    dir.write("locked/inner/backup.tar", "x");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(dir.file("locked"), fs::perms::owner_all);
    const std::string path = dir.file("locked/inner/backup.tar");
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    const int outcome = kelvo_test::runAsNobody([&] {
        const auto config = backupsConfig({fileItem("db", path, "24h", 0)});
        const auto results = checkBackups(CheckContext{&config, nullptr});
        if (results.size() != 1) return 1;
        const CheckResult& r = results[0];
        if (r.level != Severity::Warning || r.title != "Backup check failed") return 2;
        if (r.value != 0 || r.target != path) return 3;
        if (r.message.find("Permission denied") == std::string::npos) return 4;
        return 0;
    });
    EXPECT_EQ(outcome, 0);
}

TEST(BackupsCheck, CommandItemsByExitStatus) {
    kelvo_test::FakeTools tools;
    const auto config = backupsConfig({
        commandItem("ok", "true"),
        commandItem("bad", "false"),
        commandItem("loud", "echo 'dump failed'; echo 'retry later' >&2; exit 3"),
    });
    const auto results = checkBackups(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].check_type, "backups");
    EXPECT_EQ(results[0].check_name, "ok");
    EXPECT_EQ(results[0].target, "true");
    EXPECT_EQ(results[0].title, "Backup command failed");
    EXPECT_EQ(results[0].level, Severity::Info);
    EXPECT_EQ(results[0].message, "backup command OK");
    EXPECT_EQ(results[0].value, 0);
    EXPECT_EQ(results[1].level, Severity::Critical);
    EXPECT_EQ(results[1].title, "Backup command failed");
    EXPECT_EQ(results[1].message, "");
    EXPECT_EQ(results[1].value, 1);
    EXPECT_EQ(results[2].message, "dump failed retry later");
    EXPECT_EQ(results[2].value, 3);
}

TEST(BackupsCheck, CommandTextAndOutputAreRedacted) {
    kelvo_test::FakeTools tools;
    tools.add("pg-backup", "echo \"connecting with password=$1\"\necho \"token: ok\"\nexit 2\n");
    const auto config = backupsConfig({commandItem("pg", "pg-backup s3cr3t --token=abc123 --verbose")});
    const auto results = checkBackups(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target, "pg-backup s3cr3t --token=[redacted] --verbose");
    // The value runs to the next blank or tab, across the line break.
    EXPECT_EQ(results[0].message, "connecting with password=[redacted] ok");
    EXPECT_EQ(results[0].message.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(results[0].value, 2);
}

TEST(BackupsCheck, StuckCommandEndsAtTheTimeLimitAsAFailure) {
    kelvo_test::FakeTools tools;
    const QuickCheckCommands quick(2);
    const auto config = backupsConfig({commandItem("slow", "sleep 30")});
    const auto start = std::chrono::steady_clock::now();
    const auto results = checkBackups(CheckContext{&config, nullptr});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].value, 124);
    EXPECT_EQ(results[0].message, "sleep timed out after 2 s");
}

TEST(BackupsCheck, DisabledOrEmptyGivesNothing) {
    AgentConfig config;
    config.checks.backups.items = {commandItem("x", "touch /nonexistent-dir/x")};
    EXPECT_TRUE(checkBackups(CheckContext{&config, nullptr}).empty());
    config.checks.backups.enabled = true;
    config.checks.backups.items = {};
    EXPECT_TRUE(checkBackups(CheckContext{&config, nullptr}).empty());
}

TEST(BackupsCheck, SecretFormsInCommandsAndTheirOutput) {
    struct Case {
        const char* command;
        const char* output;
    } const cases[] = {
        {"bk curl -u backup:hunter2 https://store/", "curl: (22) -u backup:hunter2 refused"},
        {"bk --config 'api_key: hunter2'", "api_key: hunter2 is not valid"},
        {"bk --json '{\"token\":\"hunter2\"}'", "{\"error\":\"denied\",\"password\":\"hunter2\"}"},
        {"bk https://backup:hunter2@store/", "GET https://backup:hunter2@store/ 401"},
        {"bk -H 'Authorization: Bearer hunter2'", "sent Bearer hunter2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        kelvo_test::FakeTools tools;
        tools.add("bk", std::string("cat <<'EOF'\n") + c.output + "\nEOF\nexit 3\n");
        const auto config = backupsConfig({commandItem("b", c.command)});
        const auto results = checkBackups(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value, 3);
        EXPECT_EQ(results[0].target.find("hunter2"), std::string::npos) << results[0].target;
        EXPECT_EQ(results[0].message.find("hunter2"), std::string::npos) << results[0].message;
        EXPECT_NE(results[0].message.find("[redacted]"), std::string::npos) << results[0].message;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
