/*
 * Exercises checkUbuntuHealth, which folds failed units, service restarts, pending updates, dpkg
 * state, SSH login failures and fail2ban into one result. The fixture restricts the tool path and
 * installs fake commands that read their answers from a temporary folder, so a test changes the
 * host by writing a file and calling run() again. Settings and the store live in the fixture, and
 * the SSH baseline and cooldown carry over from one run to the next within a test. Severities are
 * compared as numbers: 0 is fine, 1 a warning, 2 critical. The last test covers the number parser
 * firstInteger.
 */
#include "checks/ubuntu_health_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using Labels = std::map<std::string, std::string>;

// Shared by the fixture and by the bare path in AbsentAndFailingTools, so both offer the same
// basic commands and differ only in the fakes.
std::vector<std::string> shellTools() {
    std::vector<std::string> tools = kelvo_test::basicShellTools();
    tools.push_back("wc");
    return tools;
}

// A host whose systemctl, apt, dpkg, journalctl and fail2ban-client are scripts reading their
// answers from files of the test's folder.
class UbuntuHealthTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the path is restricted before the
    // fakes are set up and released after they are gone.
    kelvo_test::RestrictedPath path{shellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    // Holds the addresses of config and store, so a setting changed in a test body is seen by the
    // next run without building a new context.
    CheckContext context{&config, &store};

    void SetUp() override {
        config.checks.ubuntu_health.enabled = true;
        // The folder is written into the scripts as text, while its files are read at each call.
        // That is why a later writeScratch changes the answer without reinstalling a tool.
        const std::string d = dir.path().string();
        // Answers two subcommands and fails on others. A missing "failed" file means no failed
        // units, and a missing "restarts.<unit>" file means 0 restarts.
        tools.add("systemctl",
                  "d='" + d + "'\n"
                  "if [ \"$1\" = --failed ]; then cat \"$d/failed\" 2>/dev/null; exit 0; fi\n"
                  "if [ \"$1\" = show ]; then cat \"$d/restarts.$2\" 2>/dev/null || echo 0; exit 0; fi\n"
                  "exit 1\n");
        // The header line is always printed and must not be counted as a package.
        tools.add("apt", "echo 'Listing... Done'\ncat '" + d + "/apt' 2>/dev/null\n");
        tools.add("dpkg", "exit 0\n");
        // Saves its arguments for QuietHost to inspect, then prints as many failed-login lines as
        // the "ssh" file says, or none without that file.
        tools.add("journalctl", "echo \"$@\" > '" + d + "/journal_args'\n"
                                "n=$(cat '" + d + "/ssh' 2>/dev/null || echo 0)\n"
                                "awk -v n=\"$n\" 'BEGIN{for(i=0;i<n;i++) print \"sshd: Failed password for root\"}'\n");
        tools.addPrinting("fail2ban-client", "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, nginx");
    }

    void writeScratch(const std::string& name, const std::string& text) { dir.write(name, text); }
    // Sets how many failed logins the next journalctl call prints.
    void sshCount(int n) { writeScratch("ssh", std::to_string(n)); }

    CheckResult run(const CheckContext& ctx) {
        auto results = checkUbuntuHealth(ctx);
        // EXPECT is used because gtest's fatal assertions need a function returning void. The line
        // after it returns a blank result for an empty vector, so a failure is reported instead of
        // indexing out of range.
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult() : results[0];
    }
    CheckResult run() { return run(context); }
};

TEST_F(UbuntuHealthTest, QuietHost) {
    // Two upgradable packages, neither from a security pocket: they show up in the label but leave
    // the level at 0.
    writeScratch("apt", "curl/stable 7.88 amd64 [upgradable from: 7.87]\nvim/stable 9.0 amd64\n");
    CheckResult r = run();
    EXPECT_EQ(r.check_type, "ubuntu_health");
    EXPECT_EQ(r.check_name, "ubuntu_health");
    EXPECT_EQ(r.target, "system");
    EXPECT_EQ(r.title, "Ubuntu health");
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.message, "Ubuntu health is ok");
    EXPECT_DOUBLE_EQ(r.value, 0.0);
    EXPECT_EQ(r.unit, "");
    // The whole map is compared, so an added or lost label fails here. No cooldown label may
    // appear on a quiet host.
    EXPECT_EQ(r.labels, (Labels{{"failed_services", "0"},
                                {"failed_important_services", "0"},
                                {"max_service_restarts", "0"},
                                {"max_service_restarts_name", ""},
                                {"upgradable_packages", "2"},
                                {"security_updates", "0"},
                                {"dpkg_audit", "ok"},
                                {"ssh_failed_logins", "0"},
                                {"ssh_failed_logins_baseline", "0.0"},
                                {"fail2ban", "ok"},
                                {"fail2ban_jails", "2"},
                                {"summary", "ok"}}));
    // The fake echoes its arguments joined by single spaces, which pins both unit names and the
    // ten minute window.
    EXPECT_EQ(kelvo_test::readText(dir.file("journal_args")),
              "-u ssh -u sshd --since 10 minutes ago --no-pager\n");
    // A missing store must not suppress the result.
    EXPECT_TRUE(checkUbuntuHealth(CheckContext{&config, nullptr}).size() == 1);
    config.checks.ubuntu_health.enabled = false;
    EXPECT_TRUE(checkUbuntuHealth(context).empty());
}

TEST_F(UbuntuHealthTest, FailedUnits) {
    struct Case {
        std::vector<std::string> important;
        std::string failed;
        int level;
        std::string message;
        std::string failedCount, importantCount;
    };
    // One important unit is enough for level 2, and a configured path or different letter case
    // still matches "nginx.service". The message names at most five units: seven failures give
    // five names and "+2". In the last row the important prefix covers the full list although the
    // count of important ones is 1.
    const Case cases[] = {
        {{"nginx"}, "nginx.service loaded failed failed A high performance web server\n", 2,
         "important failed services: nginx.service", "1", "1"},
        {{"/lib/systemd/system/NGINX.service"}, "  nginx.service loaded failed failed x\n", 2,
         "important failed services: nginx.service", "1", "1"},
        {{"nginx"}, "a.service\nb.service\nc.service\nd.service\ne.service\nf.service\ng.service\n", 1,
         "failed services: a.service, b.service, c.service, d.service, e.service, +2", "7", "0"},
        {{"b"}, "a.service\nb.service\n", 2, "important failed services: a.service, b.service", "2", "1"},
    };
    for (const Case& c : cases) {
        config.checks.ubuntu_health.important_services = c.important;
        writeScratch("failed", c.failed);
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), c.level) << c.failed;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.labels["failed_services"], c.failedCount);
        EXPECT_EQ(r.labels["failed_important_services"], c.importantCount);
        // The result's value is the number of failed units, important or not.
        EXPECT_DOUBLE_EQ(r.value, std::stod(c.failedCount));
    }
}

TEST_F(UbuntuHealthTest, RestartsOfImportantServices) {
    config.checks.ubuntu_health.important_services = {"one", "two.service", "three"};
    writeScratch("restarts.one", "3\n");
    // The unit is configured as "two.service", but its count is found under "restarts.two", so the
    // query goes out without the suffix.
    writeScratch("restarts.two", "7\n");
    writeScratch("restarts.three", "7\n");
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 1);
    // "two" and "three" tie at 7, and the one configured first is named. Only the highest count is
    // reported, so the 3 restarts of "one" do not appear.
    EXPECT_EQ(r.message, "two.service restarts=7");
    EXPECT_EQ(r.labels["max_service_restarts"], "7");
    EXPECT_EQ(r.labels["max_service_restarts_name"], "two.service");

    // Raising a single count moves the maximum to another unit; 10 restarts are critical where 7
    // were a warning.
    writeScratch("restarts.three", "10\n");
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    EXPECT_EQ(r.message, "three restarts=10");
}

TEST_F(UbuntuHealthTest, SecurityUpdates) {
    // A limit of 0 is reached even by zero updates, so this always warns once the apt step has
    // run. AbsentAndFailingTools relies on that.
    config.checks.ubuntu_health.security_updates_warning_count = 0;
    CheckResult r = run();
    EXPECT_EQ(r.message, "security updates=0");
    EXPECT_EQ(static_cast<int>(r.level), 1);

    config.checks.ubuntu_health.security_updates_warning_count = 5;
    std::string lines;
    // The capital S in the pocket name must still match. The extra jammy-updates line raises the
    // package count to 26 but leaves security at 25.
    for (int i = 0; i < 25; ++i) lines += "pkg" + std::to_string(i) + "/jammy-Security 1.0 amd64\n";
    writeScratch("apt", lines + "other/jammy-updates 1.0 amd64\n");
    r = run();
    EXPECT_EQ(r.message, "security updates=25");
    EXPECT_EQ(static_cast<int>(r.level), 2);
    EXPECT_EQ(r.labels["upgradable_packages"], "26");
    EXPECT_EQ(r.labels["security_updates"], "25");
}

TEST_F(UbuntuHealthTest, AbsentAndFailingTools) {
    // apt, journalctl and fail2ban-client are tested for; systemctl and dpkg are just run.
    kelvo_test::RestrictedPath bare{shellTools()};
    // Only these two commands are answered here; the fixture's fakes are meant to be out of reach
    // behind the bare path.
    kelvo_test::FakeTools only;
    only.addMissing("systemctl");
    only.add("dpkg", "echo 'dpkg: error: password=hunter2 broken' >&2\nexit 2\n");
    // With this limit a working apt step would add "security updates=0" to the message. Its
    // absence below proves the step was skipped, not merely that it counted zero.
    config.checks.ubuntu_health.security_updates_warning_count = 0;
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 1);
    EXPECT_EQ(r.message,
              "systemctl --failed unavailable: sh: 1: systemctl: not found, "
              "dpkg audit failed: dpkg: error: password=[redacted] broken");
    EXPECT_EQ(r.labels["dpkg_audit"], "problem");
    // A tool that is not installed is "skipped" and raises no issue, and its jail count label is
    // left out instead of being 0.
    EXPECT_EQ(r.labels["fail2ban"], "skipped");
    EXPECT_EQ(r.labels.count("fail2ban_jails"), 0u);
    EXPECT_EQ(r.labels["upgradable_packages"], "0");
    EXPECT_EQ(r.labels["ssh_failed_logins_baseline"], "0.0");
    // Without journalctl no count exists, so no baseline may be stored; a stored 0 would distort
    // later ratios.
    EXPECT_EQ(store.getState("anomaly.ssh_failed_logins.baseline", "<none>"), "<none>");
}

TEST_F(UbuntuHealthTest, EverythingWrongListsSixIssues) {
    config.checks.ubuntu_health.important_services = {"nginx"};
    writeScratch("failed", "nginx.service loaded failed\n");
    writeScratch("restarts.nginx", "12\n");
    writeScratch("apt", "a/noble-security 1 amd64\n");
    config.checks.ubuntu_health.security_updates_warning_count = 1;
    // Printed text alone marks the audit as having issues. A failing exit code gives the other
    // wording, "dpkg audit failed", seen in AbsentAndFailingTools.
    tools.addPrinting("dpkg", "The following packages are only half configured");
    tools.addPrinting("fail2ban-client", "ERROR connection refused", 255);
    // No baseline exists yet, so the ratio is only 1; the count of 1000 is critical by itself.
    sshCount(1000);
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    // The message carries all six issues in a fixed order, while the summary label stops after
    // four and adds "+2".
    EXPECT_EQ(r.message,
              "important failed services: nginx.service, nginx restarts=12, security updates=1, dpkg audit has issues, "
              "SSH failed logins spike: 1000 in 10m, fail2ban status problem");
    EXPECT_EQ(r.labels["summary"],
              "important failed services: nginx.service, nginx restarts=12, security updates=1, dpkg audit has issues, +2");
    EXPECT_EQ(r.labels["fail2ban"], "problem");
    EXPECT_EQ(r.labels["fail2ban_jails"], "0");
    EXPECT_EQ(r.labels["dpkg_audit"], "problem");
}

TEST_F(UbuntuHealthTest, SshSpikeBaselineAndCooldown) {
    const std::string baselineKey = "anomaly.ssh_failed_logins.baseline";
    const std::string cooldownKey = "anomaly.ssh_failed_logins.cooldown_until";

    // First run: the count is its own baseline, ratio 1.
    sshCount(150);
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.labels["ssh_failed_logins"], "150");
    EXPECT_EQ(r.labels["ssh_failed_logins_baseline"], "150.0");
    EXPECT_EQ(r.labels.count("ssh_anomaly_cooldown"), 0u);
    // Stored with four decimals, though the label shows one.
    EXPECT_EQ(store.getState(baselineKey, ""), "150.0000");

    // Baseline 20 and 120 failures: ratio 6, a warning spike that starts the cooldown.
    store.setState(baselineKey, "20.0");
    sshCount(120);
    // Taken before the run so the stored end time can be bracketed: it must lie 1800 s after some
    // moment between this reading and the one made after the run.
    const std::int64_t before = nowMicros();
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 1);
    EXPECT_EQ(r.message, "SSH failed logins spike: 120 in 10m");
    EXPECT_EQ(r.labels["ssh_anomaly_cooldown"], "started");
    EXPECT_EQ(r.labels.count("threshold_active"), 0u);
    // The new count enters the baseline with a weight of one fifth: 20 * 0.8 + 120 * 0.2 = 16 + 24
    // = 40. Spiking runs move the baseline too, which is why later steps set it again.
    EXPECT_EQ(store.getState(baselineKey, ""), "40.0000");
    const std::int64_t until = std::stoll(store.getState(cooldownKey, "0"));
    EXPECT_GE(until, before + 1800LL * 1000000);
    EXPECT_LE(until, nowMicros() + 1800LL * 1000000);

    // 130 against 40: ratio 3.25, no spike.
    sshCount(130);
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.labels.count("ssh_anomaly_cooldown"), 0u);

    // A warning spike inside the cooldown is held back and does not extend it.
    store.setState(baselineKey, "20.0");
    sshCount(120);
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(r.message, "Ubuntu health is ok");
    EXPECT_EQ(r.labels["ssh_anomaly_cooldown"], "active");
    EXPECT_EQ(r.labels["threshold_active"], "true");
    EXPECT_EQ(std::stoll(store.getState(cooldownKey, "0")), until);

    // Critical at 1000 whatever the baseline and the cooldown; the cooldown is left alone.
    sshCount(1000);
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    // The label says "started" for any reported spike, even though the stored end time does not
    // change here.
    EXPECT_EQ(r.labels["ssh_anomaly_cooldown"], "started");
    EXPECT_EQ(std::stoll(store.getState(cooldownKey, "0")), until);

    // A passed or unreadable cooldown reports again.
    for (const std::string record : {"123", "soon"}) {
        store.setState(cooldownKey, record);
        store.setState(baselineKey, "20.0");
        sshCount(120);
        r = run();
        EXPECT_EQ(static_cast<int>(r.level), 1) << record;
        EXPECT_EQ(r.labels["ssh_anomaly_cooldown"], "started");
    }

    // A baseline below 1 compares the raw count: 120 is critical.
    store.setState(baselineKey, "0.5");
    sshCount(120);
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);

    // Without a store a warning spike reports at once; below the minimum count nothing spikes.
    r = run(CheckContext{&config, nullptr});
    EXPECT_EQ(static_cast<int>(r.level), 0);  // no baseline: ratio 1
    // With the warning ratio lowered to 1.0, the storeless ratio of 1 is now enough for a spike.
    config.anomaly_detection.ssh_failed_logins.warning_ratio = 1.0;
    r = run(CheckContext{&config, nullptr});
    EXPECT_EQ(static_cast<int>(r.level), 1);
    EXPECT_EQ(r.labels["ssh_anomaly_cooldown"], "started");
    // The ratio is still 1 and would qualify, so only the minimum count holds 99 back.
    sshCount(99);
    r = run(CheckContext{&config, nullptr});
    EXPECT_EQ(static_cast<int>(r.level), 0);
}

TEST_F(UbuntuHealthTest, SshStepSwitchedOff) {
    // High enough to be critical if the step ran, so level 0 shows it was skipped.
    sshCount(5000);
    // Round 0 turns off anomaly detection as a whole, round 1 only the SSH part; either switch
    // alone must stop the step.
    for (int which = 0; which < 2; ++which) {
        config.anomaly_detection.enabled = which != 0;
        config.anomaly_detection.ssh_failed_logins.enabled = which == 0;
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), 0);
        EXPECT_EQ(r.labels["ssh_failed_logins"], "0");
        EXPECT_EQ(r.labels["ssh_failed_logins_baseline"], "0.0");
    }
}

TEST(FirstIntegerTest, Cases) {
    struct Case {
        std::string text;
        std::int32_t value;
    };
    // The first run of digits wins, and a minus sign counts only directly before it: "a-b7" gives
    // 7, "-5" stays negative. 12345678901 exceeds the 32-bit maximum of 2147483647 and yields 0,
    // the same as text without digits.
    const Case cases[] = {
        {"Status\n|- Number of jail:\t2\n`- Jail list: sshd", 2},
        {"restarts -5 times", -5},
        {"", 0},
        {"no digits", 0},
        {"12345678901", 0},
        {"  42\n", 42},
        {"a-b7", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(firstInteger(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kelvo_monitoring
