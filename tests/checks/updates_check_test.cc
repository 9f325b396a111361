/*
 * Tests the OS update check, which gives a reboot result first and, when apt is available, a
 * package count second. Most tests call checkOsUpdatesWithFlag with a path in a temporary folder,
 * so the host's own reboot marker has no influence. A fake apt supplies listings or hangs, and
 * countUpgradable is also tested directly on text.
 */
#include "checks/updates_check.h"

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

// Returns an enabled configuration. Callers keep it in a named variable because CheckContext
// stores its address, which must stay valid during the check.
AgentConfig updatesConfig(bool rebootCritical) {
    AgentConfig config;
    config.checks.os_updates.enabled = true;
    config.checks.os_updates.reboot_required_critical = rebootCritical;
    return config;
}

TEST(OsUpdatesCheck, RebootFlagGivesTheFirstResult) {
    // With apt out of reach the check returns the reboot result alone, which is what the size of 1
    // below depends on.
    kelvo_test::RestrictedPath path(kelvo_test::basicShellTools());  // no apt
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    const std::string flag = dir.file("reboot-required");

    // The critical setting matters only when the flag exists: without it both rows stay Info.
    struct Case {
        bool flagPresent;
        bool critical;
        Severity level;
        const char* message;
        double value;
    } const cases[] = {
        {false, false, Severity::Info, "no reboot required", 0},
        {false, true, Severity::Info, "no reboot required", 0},
        {true, false, Severity::Warning, "system reboot is required", 1},
        {true, true, Severity::Critical, "system reboot is required", 1},
    };
    for (const Case& c : cases) {
        // Labels a failure with two digits, flag then setting: "10" is flag present, not critical.
        SCOPED_TRACE(std::to_string(c.flagPresent) + std::to_string(c.critical));
        // Removing a file that does not exist is not an error, so this also works in the first
        // round and clears the flag left by an earlier one.
        std::filesystem::remove(flag);
        // Written empty: presence decides, not content.
        if (c.flagPresent) dir.write("reboot-required", "");
        const auto config = updatesConfig(c.critical);
        const auto results = checkOsUpdatesWithFlag(CheckContext{&config, nullptr}, flag);
        ASSERT_EQ(results.size(), 1u);  // apt missing: no second result
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "os_updates");
        EXPECT_EQ(r.check_name, "reboot_required");
        EXPECT_EQ(r.target, "system");
        EXPECT_EQ(r.title, "Reboot required");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, "");
        EXPECT_TRUE(r.labels.empty());
    }
    // Any kind of file system entry counts, a directory too.
    std::filesystem::create_directory(flag + ".d");
    const auto config = updatesConfig(false);
    EXPECT_EQ(checkOsUpdatesWithFlag(CheckContext{&config, nullptr}, flag + ".d")[0].value, 1);
}

TEST(OsUpdatesCheck, CountsUpgradablePackagesFromApt) {
    struct Case {
        const char* aptOutput;
        Severity level;
        const char* message;
        double value;
    } const cases[] = {
        {"Listing... Done\n", Severity::Info, "upgradable packages=0 security=0", 0},
        {"Listing... Done\n"
         "curl/noble-updates 8.5.0-2ubuntu10.6 amd64 [upgradable from: 8.5.0-2ubuntu10.5]\n"
         "openssl/noble-security 3.0.13-0ubuntu3.5 amd64 [upgradable from: 3.0.13-0ubuntu3.4]\n",
         Severity::Warning, "upgradable packages=2 security=1", 2},
        {"Listing...\nlibc6/jammy-Security 2.35 amd64\n\n   \nzlib/jammy 1.2 amd64\n", Severity::Warning,
         "upgradable packages=2 security=1", 2},
    };
    kelvo_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aptOutput);
        kelvo_test::FakeTools tools;
        // Other arguments exit with 99 and print no list. The warning goes to stderr and must not
        // be counted as a package. Quoting 'EOF' stops the shell from expanding anything in the
        // listing, and each listing ends in a newline so that the closing EOF stands on its own
        // line.
        tools.add("apt", "[ \"$1 $2\" = \"list --upgradable\" ] || exit 99\n"
                         "echo 'WARNING: apt does not have a stable CLI interface.' >&2\n"
                         "cat <<'EOF'\n" + std::string(c.aptOutput) + "EOF\n");
        const auto config = updatesConfig(false);
        // "none" is never created, so the first result is the quiet reboot one and the apt result
        // sits at index 1.
        const auto results = checkOsUpdatesWithFlag(CheckContext{&config, nullptr}, dir.file("none"));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].check_name, "reboot_required");
        const CheckResult& r = results[1];
        EXPECT_EQ(r.check_type, "os_updates");
        EXPECT_EQ(r.check_name, "apt_upgradable");
        EXPECT_EQ(r.target, "system");
        EXPECT_EQ(r.title, "OS updates available");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, "packages");
    }
}

TEST(OsUpdatesCheck, StuckAptIsAWarningNotAnEmptyList) {
    kelvo_test::FakeTools tools;
    // Named so that it lives until the test ends; the limit of 2 appears again in the expected
    // message.
    const QuickCheckCommands quick(2);
    tools.add("apt", "sleep 30\n");
    kelvo_test::TempDir dir;
    const auto config = updatesConfig(false);
    const auto results = checkOsUpdatesWithFlag(CheckContext{&config, nullptr}, dir.file("none"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].title, "OS updates available");
    // A command cut short has printed nothing, which would otherwise read as "upgradable
    // packages=0" at Info and hide the failure.
    EXPECT_EQ(results[1].level, Severity::Warning);
    EXPECT_EQ(results[1].message, "apt timed out after 2 s");
}

TEST(OsUpdatesCheck, DisabledReadsNothing) {
    // Left at its defaults, where the check is off, so even the entry point without a flag path
    // returns nothing.
    AgentConfig config;
    EXPECT_TRUE(checkOsUpdates(CheckContext{&config, nullptr}).empty());
}

TEST(CountUpgradable, CountsLinesAndSecurityPockets) {
    // Three non-empty lines make three packages. "x-security" and "SECURITY" both count as
    // security, so the match ignores case and needs no release name before it.
    const UpgradableCount count = countUpgradable("a/x-security 1\nb/y 2\n\nc/SECURITY 3\n");
    EXPECT_EQ(count.packages, 3u);
    EXPECT_EQ(count.security, 2u);
    EXPECT_EQ(countUpgradable("").packages, 0u);
}

}  // namespace
}  // namespace kelvo_monitoring
