/*
 * Runs checkDocker against a fake docker script and checks the results it returns for each
 * configured container. A test writes the script's answers into scratch files, builds a config,
 * and passes it in a CheckContext with a null store, so this check keeps nothing between runs. The
 * script reads its answers when checkDocker calls it, so they have to be on disk first. The tests
 * cover the verdict on a container's state, a failed or stuck docker, an absent docker, and
 * redaction of tool output.
 */
#include "checks/docker_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/config.h"
#include "checks/check_test_util.h"
#include "support//fake_tools.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

AgentConfig dockerConfig(std::vector<DockerContainerItem> containers) {
    AgentConfig config;
    config.checks.docker.enabled = true;
    config.checks.docker.containers = std::move(containers);
    return config;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the fake docker reads it.
void putFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A fake docker that answers "inspect --format <template> <name>" from files named after the
// container in the scratch folder (<name>.out and <name>.rc).
void addFakeDocker(kelvo_test::FakeTools& tools) {
    // Exit codes 99 and 98 mark a call with the wrong subcommand or the wrong template, so a
    // changed command line shows up as a failed inspect. A missing .out file prints nothing and a
    // missing .rc file means exit 0, so a successful container needs only its .out file. The
    // template is compared inside single quotes, so the constant must not contain one.
    tools.add("docker",
              "[ \"$1 $2\" = \"inspect --format\" ] || exit 99\n"
              "[ \"$3\" = '" + std::string(kDockerInspectFormat) + "' ] || exit 98\n"
              "d='" + tools.scratch("") + "'\n"
              "cat \"$d/$4.out\" 2>/dev/null\nexit $(cat \"$d/$4.rc\" 2>/dev/null || echo 0)\n");
}

// One inspect line with the settings it is judged by, followed by the expected result.
struct ContainerCase {
    const char* output;
    const char* required;
    bool detectLoop;
    Severity level;
    const char* title;
    const char* message;
    double restarts;
};

TEST(DockerCheck, JudgesStateHealthAndRestarts) {
    // Status is judged first, then health, then restarts, and the first failure gives the title. A
    // passing container still carries the restart loop title, at Info level. Health passes when it
    // is healthy, none or empty, while starting counts as unhealthy. The restart limit is
    // inclusive: 4 restarts pass and 5 are critical, but 50 pass when loop detection is off.
    // Status is compared with case, so "Running" does not match "running".
    const ContainerCase cases[] = {
        {"running healthy 0", "running", true, Severity::Info, "Docker restart loop detected",
         "container status=running health=healthy restarts=0", 0},
        {"running none 2", "running", true, Severity::Info, "Docker restart loop detected",
         "container status=running health=none restarts=2", 2},
        {"exited none 0", "running", true, Severity::Critical, "Docker container status mismatch",
         "container status=exited health=none restarts=0", 0},
        {"exited none 0", "exited", true, Severity::Info, "Docker restart loop detected",
         "container status=exited health=none restarts=0", 0},
        {"running starting 0", "running", true, Severity::Critical, "Docker container unhealthy",
         "container status=running health=starting restarts=0", 0},
        {"running unhealthy 0", "running", true, Severity::Critical, "Docker container unhealthy",
         "container status=running health=unhealthy restarts=0", 0},
        {"running healthy 5", "running", true, Severity::Critical, "Docker restart loop detected",
         "container status=running health=healthy restarts=5", 5},
        {"running healthy 4", "running", true, Severity::Info, "Docker restart loop detected",
         "container status=running health=healthy restarts=4", 4},
        {"running healthy 50", "running", false, Severity::Info, "Docker restart loop detected",
         "container status=running health=healthy restarts=50", 50},
        {"Running healthy 0", "running", true, Severity::Critical, "Docker container status mismatch",
         "container status=Running health=healthy restarts=0", 0},
        {"running", "running", true, Severity::Info, "Docker restart loop detected",
         "container status=running health= restarts=0", 0},
    };
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(c.output);
        kelvo_test::FakeTools tools;
        addFakeDocker(tools);
        putFile(tools.scratch("web.out"), std::string(c.output) + "\n");
        auto config = dockerConfig({{"web", c.required}});
        config.checks.docker.detect_restart_loop = c.detectLoop;
        const auto results = checkDocker(CheckContext{&config, nullptr});
        // The assertion ends the test on a wrong count, because results[0] would be out of range
        // on an empty list.
        ASSERT_EQ(results.size(), 1u);
        const CheckResult& r = results[0];
        EXPECT_EQ(r.check_type, "docker");
        EXPECT_EQ(r.check_name, "web");
        EXPECT_EQ(r.target, "web");
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.value, c.restarts);
        EXPECT_EQ(r.unit, "");
        // The expected labels come from parsing the same raw line, so a short line such as
        // "running" expects an empty health and a restart count of 0. The whole map is compared,
        // so an extra label fails too. The threshold label is present even when loop detection is
        // off, and its 5 is the default, as the config here never sets it.
        const DockerInspectFields fields = parseDockerInspect(c.output);
        EXPECT_EQ(r.labels, (std::map<std::string, std::string>{
                                {"status", fields.status},
                                {"required_status", c.required},
                                {"health", fields.health},
                                {"restart_count", std::to_string(fields.restarts)},
                                {"restart_loop_threshold", "5"},
                            }));
    }
}

// A container that cannot be inspected must not end the loop: "ok" is still judged, and the
// results keep the order of the config list.
TEST(DockerCheck, FailedInspectIsAMissingContainerWithDockersMessage) {
    kelvo_test::FakeTools tools;
    addFakeDocker(tools);
    putFile(tools.scratch("gone.out"), "Error: No such object: gone\n");
    putFile(tools.scratch("gone.rc"), "1\n");
    putFile(tools.scratch("ok.out"), "running none 0\n");
    auto config = dockerConfig({{"gone", "running"}, {"ok", "running"}});
    const auto results = checkDocker(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].title, "Docker container missing");
    // Docker's own output becomes the message, with the trailing newline removed.
    EXPECT_EQ(results[0].message, "Error: No such object: gone");
    EXPECT_EQ(results[0].value, 0);
    // No state was parsed for this container, so there are no labels to report.
    EXPECT_TRUE(results[0].labels.empty());
    EXPECT_EQ(results[1].level, Severity::Info);
}

TEST(DockerCheck, StuckDockerEndsAtTheTimeLimitAsAFailure) {
    kelvo_test::FakeTools tools;
    // Sets the command limit to 2 seconds, the figure that returns in the timeout message. The
    // script sleeps far longer, so only the limit can end it.
    const QuickCheckCommands quick(2);
    tools.add("docker", "sleep 30\n");
    auto config = dockerConfig({{"web", "running"}});
    const auto results = checkDocker(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, Severity::Critical);
    EXPECT_EQ(results[0].title, "Docker container missing");
    EXPECT_EQ(results[0].message, "docker timed out after 2 s");
}

TEST(DockerCheck, WithoutDockerOneWarningWhateverTheList) {
    // Limits the tools that can be found, so a docker installed on the test machine does not
    // change the outcome. None is added to the fake tools either.
    kelvo_test::RestrictedPath path(kelvo_test::basicShellTools());
    kelvo_test::FakeTools tools;
    // Docker is looked for before the list is walked, so an empty list and a list with one name
    // give the same single warning, named after the tool and not after a container.
    for (auto containers : {std::vector<DockerContainerItem>{}, std::vector<DockerContainerItem>{{"a", "running"}}}) {
        auto config = dockerConfig(containers);
        const auto results = checkDocker(CheckContext{&config, nullptr});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].check_type, "docker");
        EXPECT_EQ(results[0].check_name, "docker");
        EXPECT_EQ(results[0].target, "docker");
        EXPECT_EQ(results[0].level, Severity::Warning);
        EXPECT_EQ(results[0].title, "Docker check unavailable");
        EXPECT_EQ(results[0].message, "docker command not found");
    }
    // A default config has the check switched off. Docker is still absent here, so an empty result
    // shows that the switch is tested before the tool is looked for.
    AgentConfig disabled;
    EXPECT_TRUE(checkDocker(CheckContext{&disabled, nullptr}).empty());
}

// With docker present there is nothing to warn about, so an empty list yields no result at all,
// unlike the case where the tool is missing.
TEST(DockerCheck, EmptyListWithDockerGivesNothing) {
    kelvo_test::FakeTools tools;
    addFakeDocker(tools);
    auto config = dockerConfig({});
    EXPECT_TRUE(checkDocker(CheckContext{&config, nullptr}).empty());
}

// Fields are split on whitespace, so leading blanks and the final newline do not matter. A restart
// count that is not a number reads as 0, and missing fields stay empty, so the parser has no error
// path of its own.
TEST(ParseDockerInspect, ReadsThreeFields) {
    const DockerInspectFields full = parseDockerInspect("  running healthy 3\n");
    EXPECT_EQ(full.status, "running");
    EXPECT_EQ(full.health, "healthy");
    EXPECT_EQ(full.restarts, 3);
    const DockerInspectFields bad = parseDockerInspect("running none x");
    EXPECT_EQ(bad.restarts, 0);
    const DockerInspectFields empty = parseDockerInspect("");
    EXPECT_EQ(empty.status, "");
    EXPECT_EQ(empty.health, "");
    EXPECT_EQ(empty.restarts, 0);
}

TEST(DockerCheck, ToolOutputInTheMessageIsRedacted) {
    kelvo_test::FakeTools tools;
    addFakeDocker(tools);
    // Covers two forms, key=value and a JSON member. The key names stay readable and only the
    // values are replaced, and the two output lines are joined by a space in the message.
    putFile(tools.scratch("app.out"), "Error: login with password=hunter2 failed\n{\"token\":\"hunter2\"}\n");
    putFile(tools.scratch("app.rc"), "1\n");
    auto config = dockerConfig({{"app", "running"}});
    const auto results = checkDocker(CheckContext{&config, nullptr});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, "Error: login with password=[redacted] failed {\"token\":\"[redacted]\"}");
}

}  // namespace
}  // namespace kelvo_monitoring
