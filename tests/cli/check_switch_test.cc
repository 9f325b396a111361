/*
 * Calls writeCheckEnabled on real files in temporary directories and compares the complete text
 * left behind, not just the flag. The function takes a key path such as checks, cpu, enabled and a
 * value; the tables show what the rewritten document keeps, adds and drops. The failing calls must
 * throw and leave the old text in place. Two tests need root, to change the owner or to act as
 * another user, and are skipped without it.
 */
#include "cli/check_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_test::readText;

TEST(CheckSwitch, EditsOneFlagAndKeepsTheRestOfTheDocument) {
    struct Case {
        const char* name;
        std::string before;
        std::string check;
        bool enabled;
        std::string after;
    };
    // The expected texts hold neither comments nor a final newline: "# comment" and "# on" are
    // gone after the rewrite, while key order, unknown keys and "30s" survive. The last row shows
    // that a call that changes no value still rewrites the file.
    const std::vector<Case> cases = {
        {"flag of an existing block; other keys keep values and order",
         "# comment\nagent:\n  id: a1\nchecks:\n  cpu:\n    interval: 30s\n    enabled: true\n"
         "    warning:\n      usage_percent: 80\nunknown_key: kept\n",
         "cpu", false,
         "agent:\n  id: a1\nchecks:\n  cpu:\n    interval: 30s\n    enabled: false\n"
         "    warning:\n      usage_percent: 80\nunknown_key: kept"},
        {"missing block is added at the end of checks", "checks:\n  cpu:\n    enabled: true\n",
         "ram", true, "checks:\n  cpu:\n    enabled: true\n  ram:\n    enabled: true"},
        {"missing section is added at the end of the document", "agent:\n  id: a1\n", "swap", false,
         "agent:\n  id: a1\nchecks:\n  swap:\n    enabled: false"},
        {"null section becomes a mapping", "checks:\nagent:\n  id: a\n", "dns", true,
         "checks:\n  dns:\n    enabled: true\nagent:\n  id: a"},
        {"already enabled is rewritten all the same", "checks:\n  cpu:\n    enabled: true  # on\n", "cpu", true,
         "checks:\n  cpu:\n    enabled: true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvo_test::TempDir dir;
        // 0600 is narrower than the mode a new file usually gets, so the mode check below fails if
        // a rewrite falls back to the default.
        const std::string path = dir.write("config.yaml", c.before, 0600);
        writeCheckEnabled(path, {"checks", c.check, "enabled"}, c.enabled);
        EXPECT_EQ(readText(path), c.after);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(CheckSwitch, MissingFileStartsFromAnEmptyDocument) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("new.yaml");
    writeCheckEnabled(path, {"checks", "cpu", "enabled"}, false);
    EXPECT_EQ(readText(path), "checks:\n  cpu:\n    enabled: false");
}

TEST(CheckSwitch, ErrorsLeaveTheFileUntouched) {
    kelvo_test::TempDir dir;
    // This is valid YAML, but a plain text value cannot take a child key. It differs from the null
    // section above, which is turned into a mapping.
    const std::string scalar = dir.write("scalar.yaml", "checks: disabled\n");
    EXPECT_THROW(writeCheckEnabled(scalar, {"checks", "cpu", "enabled"}, true), YAML::Exception);
    EXPECT_EQ(readText(scalar), "checks: disabled\n");

    const std::string broken = dir.write("broken.yaml", "checks: [unclosed\n");
    EXPECT_THROW(writeCheckEnabled(broken, {"checks", "cpu", "enabled"}, true), YAML::Exception);
    EXPECT_EQ(readText(broken), "checks: [unclosed\n");

    // A file standing where a directory of the path must be: the status cannot be read.
    dir.write("plain", "x");
    EXPECT_THROW(writeCheckEnabled(dir.file("plain/config.yaml"), {"checks", "cpu", "enabled"}, true),
                 fs::filesystem_error);
}

TEST(CheckSwitch, RewriteKeepsTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
    kelvo_test::TempDir dir;
    const std::string path = dir.write("config.yaml", "checks: {}\n", 0640);
    // The new owner must differ from root, which runs the test: a file recreated without restoring
    // its owner would show 0 here.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    writeCheckEnabled(path, {"checks", "cpu", "enabled"}, true);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CheckSwitch, UnwritableDirectoryFailsWithTheWriteMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as another user";
    kelvo_test::TempDir dir;
    // The file is writable for everybody but its directory is not, so the failure comes from the
    // directory's permissions alone.
    const std::string path = dir.write("config.yaml", "checks: {}\n", 0666);
    ::chmod(dir.path().c_str(), 0755);
    // The result tells the outcomes apart: 0 for the expected message, 2 for another message, 1
    // when nothing was thrown.
    const int status = kelvo_test::runAsNobody([&] {
        try {
            writeCheckEnabled(path, {"checks", "cpu", "enabled"}, true);
        } catch (const std::runtime_error& error) {
            return std::string(error.what()) == "cannot write " + path ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readText(path), "checks: {}\n");
}

}  // namespace
}  // namespace kelvo_monitoring
