#include "checks/systemd_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

// One scripted systemctl answer (output and exitCode) followed by the result fields it must lead
// to.
struct UnitCase {
    const char* output;
    int exitCode;
    Severity level;
    const char* message;
    double value;
    const char* status;
};

TEST(SystemdCheck, ReportsEachUnitFromIsActive) {
    // Info needs both the word "active" and exit code 0: the third row prints "active" but exits 1
    // and is Critical with value 0. With empty output the message ends after "is ", while the
    // status label falls back to "unknown".
    const UnitCase cases[] = {
        {"active", 0, Severity::Info, "unit is active", 1, "active"},
        {"inactive", 3, Severity::Critical, "unit status is inactive", 0, "inactive"},
        {"active", 1, Severity::Critical, "unit status is active", 0, "active"},
        {"failed", 3, Severity::Critical, "unit status is failed", 0, "failed"},
        {"", 4, Severity::Critical, "unit status is ", 0, "unknown"},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.output);
        kelvo_test::FakeTools tools;
        // The script exits 99 without printing unless it is called as "is-active nginx.service",
        // so a changed command line breaks the rows. The newline printed after the status must be
        // gone from the expected message and label.
        tools.add("systemctl", "[ \"$1 $2\" = \"is-active nginx.service\" ] || exit 99\n"
                               "printf '%s\\n' '" + std::string(c.output) + "'\nexit " +
                                   std::to_string(c.exitCode) + "\n");
        AgentConfig config;
        config.checks.systemd.enabled = true;
        config.checks.systemd.units = {"nginx.service"};
        const auto results = checkSystemd(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "systemd");
        EXPECT_EQ(r.check_name, "nginx.service");
        EXPECT_EQ(r.target, "nginx.service");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.problem, c.level != Severity::Info);
        // The title is the same for healthy units; only level, problem, message, value and label
        // tell the outcomes apart.
        EXPECT_EQ(r.title, "Systemd unit is not active");
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, "");
        EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"status", c.status}}));
    }
}

TEST(SystemdCheck, DisabledOrEmptyRunsNothingAndKeepsOrder) {
    kelvo_test::FakeTools tools;
    // Each call leaves a line in the calls file, which makes even an ignored call visible.
    tools.add("systemctl", "echo called >> '" + tools.scratch("calls") + "'\necho \"$2\"\n");
    AgentConfig config;
    // Units are listed but the check is not enabled, which must be enough to give no results; the
    // next block tries the reverse.
    config.checks.systemd.units = {"a", "b"};
    EXPECT_TRUE(checkSystemd(CheckContext{&config, nullptr}).empty());
    config.checks.systemd.enabled = true;
    config.checks.systemd.units = {};
    EXPECT_TRUE(checkSystemd(CheckContext{&config, nullptr}).empty());
    // Must be read before the enabled run below, because that run does call the tool and fills the
    // file.
    EXPECT_EQ(kelvo_test::readText(tools.scratch("calls")), "");

    // Reverse alphabetical on purpose: results follow the configured order, and a sorted list
    // would fail here.
    config.checks.systemd.units = {"b", "a"};
    const auto results = checkSystemd(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].check_name, "b");
    EXPECT_EQ(results[1].check_name, "a");
}

TEST(SystemdCheck, MissingSystemctlIsCritical) {
    kelvo_test::FakeTools tools;
    tools.addMissing("systemctl");
    AgentConfig config;
    config.checks.systemd.enabled = true;
    config.checks.systemd.units = {"cron"};
    const auto results = checkSystemd(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, Severity::Critical);
    // The shell's own error text takes the place of the status, so the operator sees why the query
    // failed.
    EXPECT_EQ(results[0].message, "unit status is sh: 1: systemctl: not found");
}

TEST(SystemdCheck, StuckSystemctlEndsAtTheTimeLimitAsAFailure) {
    kelvo_test::FakeTools tools;
    // Has to be a named object, since a temporary would be destroyed at the end of this statement,
    // before the check runs.
    const QuickCheckCommands quick(2);
    // "active" would be printed only after 30 seconds. The 10 second bound below lies between the
    // 2 second limit and that sleep, so it tells a stopped command from one that was waited for.
    tools.add("systemctl", "sleep 30\necho active\n");
    AgentConfig config;
    config.checks.systemd.enabled = true;
    config.checks.systemd.units = {"stuck"};
    const auto start = std::chrono::steady_clock::now();
    const auto results = checkSystemd(CheckContext{&config, nullptr});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].labels.at("status"), "unknown");
    EXPECT_EQ(results[0].message, "systemctl timed out after 2 s");
}

TEST(NormalizeUnitName, StripsDirectoryAndServiceSuffix) {
    // Surrounding blanks go, then everything up to the last slash, then one ".service" suffix:
    // "/etc/systemd/system/ssh.service" becomes "ssh.service", then "ssh". A name that is nothing
    // but the suffix stays whole, other suffixes and letter case are kept, and a trailing slash
    // leaves an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"nginx.service", "nginx"},
        {"/etc/systemd/system/ssh.service", "ssh"},
        {".service", ".service"},
        {"cron.timer", "cron.timer"},
        {"  Redis-Server.service \t", "Redis-Server"},
        {"a/b/", ""},
        {"x.service.service", "x.service"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeUnitName(in), out) << in;
}

TEST(SystemdCheck, ToolOutputInTheMessageIsRedacted) {
    kelvo_test::FakeTools tools;
    // Exit code 1 sends the printed text into the failure message, where the value after "token="
    // must be masked while the rest stays readable.
    tools.add("systemctl", "echo 'Failed to connect to bus: token=hunter2'\nexit 1\n");
    AgentConfig config;
    config.checks.systemd.enabled = true;
    config.checks.systemd.units = {"nginx.service"};
    const auto results = checkSystemd(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "unit status is Failed to connect to bus: token=[redacted]");
}

}  // namespace
}  // namespace kelvo_monitoring
