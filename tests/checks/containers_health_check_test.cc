#include "checks/containers_health_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "checks/check_helpers.h"
#include "foundation/config.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using Labels = std::map<std::string, std::string>;

// A docker whose ps, inspect and stats answers come from files of the test's folder.
class ContainersHealthTest : public ::testing::Test {
protected:
    kelvo_test::RestrictedPath path{kelvo_test::basicShellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    CheckContext context{&config, &store};

    void SetUp() override {
        config.checks.containers_health.enabled = true;
        const std::string d = dir.path().string();
        tools.add("docker",
                  "d='" + d + "'\n"
                  "echo \"$@\" >> \"$d/calls\"\n"
                  "case \"$1\" in\n"
                  "  ps) cat \"$d/ps\" 2>/dev/null; exit $(cat \"$d/ps.rc\" 2>/dev/null || echo 0) ;;\n"
                  "  inspect) cat \"$d/restarts.$4\" 2>/dev/null || echo 0 ;;\n"
                  "  stats) cat \"$d/stats\" 2>/dev/null; exit $(cat \"$d/stats.rc\" 2>/dev/null || echo 0) ;;\n"
                  "esac\n");
    }
    void scratch(const std::string& name, const std::string& text) { dir.write(name, text); }
    CheckResult run() {
        auto results = checkContainersHealth(context);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? CheckResult() : results[0];
    }
};

TEST_F(ContainersHealthTest, NoContainers) {
    CheckResult r = run();
    EXPECT_EQ(r.check_type, "containers_health");
    EXPECT_EQ(r.check_name, "containers_health");
    EXPECT_EQ(r.target, "docker");
    EXPECT_EQ(r.title, "Containers health");
    EXPECT_EQ(r.message, "Containers ok, running=0");
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_DOUBLE_EQ(r.value, 0.0);
    EXPECT_EQ(r.unit, "");
    EXPECT_EQ(r.labels, (Labels{{"provider", "docker"}, {"running", "0"}, {"total", "0"}, {"unhealthy", "0"},
                                {"restarting", "0"}, {"exited", "0"}, {"high_cpu", "0"}, {"high_ram", "0"},
                                {"list_changed", "false"}, {"summary", "Containers ok, running=0"}}));
    EXPECT_EQ(store.getState("containers_health.docker.names_hash", ""), "14650fb0739d0383");
    EXPECT_EQ(kelvo_test::readText(dir.file("calls")),
              "ps -a --format {{.Names}}\t{{.Status}}\t{{.Image}}\n"
              "stats --no-stream --format {{.Name}}\t{{.CPUPerc}}\t{{.MemPerc}}\n");
}

TEST_F(ContainersHealthTest, FixedResults) {
    config.checks.containers_health.docker = false;
    CheckResult r = run();
    EXPECT_EQ(r.title, "Containers health");
    EXPECT_EQ(r.message, "docker provider disabled");
    EXPECT_TRUE(r.labels.empty());

    config.checks.containers_health.docker = true;
    scratch("ps", "Cannot connect to the Docker daemon\n");
    scratch("ps.rc", "1");
    r = run();
    EXPECT_EQ(static_cast<int>(r.level), 1);
    EXPECT_EQ(r.title, "Containers health unavailable");
    EXPECT_EQ(r.message, "Cannot connect to the Docker daemon");
    EXPECT_TRUE(r.labels.empty());

    {
        kelvo_test::RestrictedPath bare{kelvo_test::basicShellTools()};
        kelvo_test::FakeTools none;
        r = run();
        EXPECT_EQ(static_cast<int>(r.level), 0);
        EXPECT_EQ(r.title, "Containers health skipped");
        EXPECT_EQ(r.message, "docker command not installed");
        EXPECT_EQ(r.labels, (Labels{{"provider", "docker"}, {"status", "skipped"}}));
    }
    EXPECT_EQ(store.getState("containers_health.docker.names_hash", "<none>"), "<none>");
    config.checks.containers_health.enabled = false;
    EXPECT_TRUE(checkContainersHealth(context).empty());
}

TEST_F(ContainersHealthTest, StatusesRestartsAndImportance) {
    struct Case {
        std::string ps;
        std::vector<std::string> important;
        std::string restarts;  // of container "web"
        int level;
        std::string message;
        double value;
    };
    const Case cases[] = {
        {"web\tUp 3 hours (unhealthy)\tnginx\n", {}, "0", 1, "web unhealthy", 1},
        {"web\tUp 3 hours (unhealthy)\tnginx\n", {"web"}, "0", 2, "web unhealthy", 1},
        {"web\tExited (1) 2 minutes ago\tnginx\n", {}, "0", 1, "web not running", 1},
        {"web\tDead\tnginx\n", {}, "0", 1, "web not running", 1},
        {"web\tRestarting (1) 5 seconds ago\tnginx\n", {"web"}, "0", 2, "web restarting", 1},
        {"web\tUp 1 second\tnginx\n", {"web"}, "12", 2, "web restarts=12", 0},
        {"web\tUp 1 second\tnginx\n", {}, "12", 1, "web restarts=12", 0},
        {"web\tUp 1 second\tnginx\n", {"web"}, "5", 1, "web restarts=5", 0},
        {"web\tUp 1 second\tnginx\n", {"db"}, "0", 2, "db missing", 0},
        {"web\n\t\tstray\n", {}, "0", 0, "Containers ok, running=0", 0},
    };
    for (const Case& c : cases) {
        config.checks.containers_health.important_containers = c.important;
        scratch("ps", c.ps);
        scratch("restarts.web", c.restarts + "\n");
        CheckResult r = run();
        EXPECT_EQ(static_cast<int>(r.level), c.level) << c.ps << c.restarts;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.labels["summary"], c.message);
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.ps;
    }
}

TEST_F(ContainersHealthTest, CountsAndMissingFromBothLists) {
    scratch("ps", "a\tUp 2 hours (unhealthy)\timg\nb\tExited (0) 1 hour ago\timg\nc\tUp 5 minutes\timg\n");
    config.checks.docker.containers = {{"x", "running"}, {"", "running"}, {"c", "running"}};
    config.checks.containers_health.important_containers = {"x"};
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    EXPECT_EQ(r.message, "a unhealthy, b not running, x missing, x missing");
    EXPECT_EQ(r.labels["running"], "2");
    EXPECT_EQ(r.labels["total"], "3");
    EXPECT_EQ(r.labels["unhealthy"], "1");
    EXPECT_EQ(r.labels["exited"], "1");
    EXPECT_DOUBLE_EQ(r.value, 2.0);
}

TEST_F(ContainersHealthTest, ResourceTiers) {
    scratch("ps", "a\tUp\ti\nb\tUp\ti\nc\tUp\ti\nd\tUp\ti\n");
    scratch("stats", "a\t96.00%\t10.00%\nb\t90.0%\t1%\nc\t1%\t--\nd\t2%\t95%\n");
    CheckResult r = run();
    EXPECT_EQ(static_cast<int>(r.level), 2);
    EXPECT_EQ(r.message, "a resource critical, b resource warning, d resource critical");
    EXPECT_EQ(r.labels["high_cpu"], "2");
    EXPECT_EQ(r.labels["high_ram"], "1");

    scratch("stats.rc", "1");
    r = run();
    EXPECT_EQ(r.message, "Containers ok, running=4");
    EXPECT_EQ(r.labels["high_cpu"], "0");
}

TEST_F(ContainersHealthTest, NameSetChangeIsReportedOnce) {
    scratch("ps", "b\tUp\ti\na\tUp\ti\n");
    EXPECT_EQ(run().labels["list_changed"], "false");
    EXPECT_EQ(store.getState("containers_health.docker.names_hash", ""), fnv1aHex("a\nb"));
    EXPECT_EQ(run().labels["list_changed"], "false");
    scratch("ps", "c\tUp\ti\n");
    CheckResult r = run();
    EXPECT_EQ(r.labels["list_changed"], "true");
    EXPECT_EQ(static_cast<int>(r.level), 0);
    EXPECT_EQ(run().labels["list_changed"], "false");
}

TEST_F(ContainersHealthTest, SevenIssuesShowSix) {
    std::string ps;
    for (char name = 'a'; name <= 'g'; ++name) ps += std::string(1, name) + "\tExited (1)\ti\n";
    scratch("ps", ps);
    CheckResult r = run();
    EXPECT_EQ(r.message, "a not running, b not running, c not running, d not running, e not running, f not running, +1");
    EXPECT_EQ(r.labels["summary"], r.message);
}

TEST_F(ContainersHealthTest, ListingErrorIsShownRedacted) {
    scratch("ps", "error during connect: Get \"http://admin:hunter2@docker/v1/containers\"\n");
    scratch("ps.rc", "1\n");
    const CheckResult r = run();
    EXPECT_EQ(r.title, "Containers health unavailable");
    EXPECT_EQ(r.message, "error during connect: Get \"http://admin:[redacted]@docker/v1/containers\"");
}

}  // namespace
}  // namespace kelvo_monitoring
