#include "checks/check_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_tools.h"

namespace kelvo_monitoring {
namespace {

TEST(CheckCommandTest, RunsTheToolAndKeepsItsStatusAndOutput) {
    kelvo_test::FakeTools tools;
    tools.add("kelvo-echo-args", "printf '%s|' \"$@\"; echo; exit 3\n");
    const CommandResult result = runCheckCommand({"kelvo-echo-args", "a b", "$(reboot)"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "a b|$(reboot)|\n");
    EXPECT_EQ(result.error, result.output);

    const CommandResult ok = runCheckCommand({"/bin/sh", "-c", "echo fine"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.output, "fine\n");
}

TEST(CheckCommandTest, StuckToolEndsAtTheLimitAsAFailure) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = runCheckCommand({"/bin/sh", "-c", "sleep 30 | cat"}, 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exit_code, 124);
    EXPECT_LT(seconds, 10);
}

TEST(CheckCommandTest, ToolIgnoringTerminationIsKilled) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = runCheckCommand({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exit_code, 137);
    EXPECT_LT(seconds, 15);
}

TEST(CheckCommandTest, EmptyCommandAndMissingTool) {
    const CommandResult empty = runCheckCommand({});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.error, "empty command");
    EXPECT_EQ(runCheckCommand({"kelvo-no-such-tool-anywhere"}).exit_code, 127);
}

}  // namespace
}  // namespace kelvo_monitoring
