/*
 * Checks how a handler's external tool is run: under `timeout` when the host has it, otherwise
 * directly with the runner keeping the limit itself. Small shell scripts stand in for `timeout`
 * and for the tools, and those that append to scratch files show how often and with which
 * arguments each was started. The results are then compared by exit code, output, error text and
 * the timed_out and output_truncated flags. Several tests wait for a real one-second limit to run
 * out.
 */
#include "commands/handler_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

AgentConfig limitConfig(int seconds) {
    AgentConfig config;
    config.monitoring_commands.timeout_sec = seconds;
    return config;
}

// A `timeout` stand-in that records its arguments, one call per line, then runs the command.
void addRecordingTimeout(kelvo_test::FakeTools& tools) {
    // shift drops the limit, and exec replaces the script with the tool, so the tool's exit code
    // comes back unchanged.
    tools.add("timeout", "echo \"$*\" >> '" + tools.scratch("timeout.log") + "'\nshift\nexec \"$@\"\n");
}

// A tool that records each run, prints `output` and exits with `code`.
void addCountingTool(kelvo_test::FakeTools& tools, const std::string& name, const std::string& output, int code) {
    // One line is appended for each start, so a file holding just "run\n" proves a single run.
    tools.add(name, "echo run >> '" + tools.scratch(name + ".runs") + "'\necho '" + output + "'\nexit " +
                        std::to_string(code) + "\n");
}

std::string runsOf(const kelvo_test::FakeTools& tools, const std::string& name) {
    return kelvo_test::readText(tools.scratch(name + ".runs"));
}

// Limits below one second are raised to 1s. GNU timeout treats 0 as no limit at all, so passing a
// configured 0 through would let a tool run forever.
TEST(HandlerRunner, WrapsEveryToolInTimeoutWithTheConfiguredLimit) {
    kelvo_test::FakeTools tools;
    addRecordingTimeout(tools);
    tools.addPrinting("ps", "  1 root 0.0 0.1 /sbin/init\n");
    const struct {
        int configured;
        const char* limit;
    } cases[] = {{15, "15s"}, {300, "300s"}, {0, "1s"}, {-3, "1s"}};
    for (const auto& c : cases) {
        const CommandResult result = runHandlerCommand(limitConfig(c.configured), {"ps", "-eo", "pid=,user=", "--sort=-pcpu"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, "  1 root 0.0 0.1 /sbin/init\n");
    }
    EXPECT_EQ(kelvo_test::readText(tools.scratch("timeout.log")),
              "15s ps -eo pid=,user= --sort=-pcpu\n300s ps -eo pid=,user= --sort=-pcpu\n"
              "1s ps -eo pid=,user= --sort=-pcpu\n1s ps -eo pid=,user= --sort=-pcpu\n");
}

TEST(HandlerRunner, AFailedToolRunsOnlyOnce) {
    // A failing restart whose output mentions "timeout", and a tool that is not installed: the
    // wrapped result is the answer; nothing runs a second time without the limit.
    kelvo_test::FakeTools tools;
    addRecordingTimeout(tools);
    addCountingTool(tools, "systemctl", "Job for nginx.service failed: timeout", 1);
    // Running a restart twice could disturb a service twice. The word "timeout" in the output must
    // therefore not be mistaken for trouble with the wrapper.
    const CommandResult failed = runHandlerCommand(limitConfig(15), {"systemctl", "restart", "--", "nginx"});
    EXPECT_EQ(failed.exit_code, 1);
    // On failure the tool's printed output also becomes the error text.
    EXPECT_EQ(failed.error, "Job for nginx.service failed: timeout\n");
    EXPECT_EQ(runsOf(tools, "systemctl"), "run\n");

    const CommandResult missing = runHandlerCommand(limitConfig(15), {"kelvo-no-such-tool-9d2"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_EQ(kelvo_test::readText(tools.scratch("timeout.log")),
              "15s systemctl restart -- nginx\n15s kelvo-no-such-tool-9d2\n");
}

TEST(HandlerRunner, WithoutTimeoutOnTheHostEachToolRunsOncePlain) {
    // Leaving `timeout` out of this list is what forces the direct path.
    kelvo_test::RestrictedPath path({"sh", "cat"});
    kelvo_test::FakeTools tools;
    addCountingTool(tools, "docker", "Error: timeout waiting for daemon", 1);
    const CommandResult result = runHandlerCommand(limitConfig(15), {"docker", "ps"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "Error: timeout waiting for daemon\n");
    EXPECT_EQ(runsOf(tools, "docker"), "run\n");

    // A success is counted too: the direct path must not start the tool once to probe it and again
    // for its result.
    addCountingTool(tools, "ps", "  1 root 0.0 0.1 /sbin/init", 0);
    EXPECT_EQ(runHandlerCommand(limitConfig(15), {"ps"}).exit_code, 0);
    EXPECT_EQ(runsOf(tools, "ps"), "run\n");
}

TEST(HandlerRunner, AStuckToolEndsAtItsLimitWithWhatItPrinted) {
    kelvo_test::FakeTools tools;
    // exec turns the script into the sleep itself, so ending the tool leaves no child behind that
    // holds the output open.
    tools.add("hang", "echo started\nexec sleep 30\n");
    const CommandResult result = runHandlerCommand(limitConfig(1), {"hang"});
    // 124 is what `timeout` returns when it ends a command at the limit. The text printed before
    // that moment is kept.
    EXPECT_EQ(result.exit_code, 124);
    EXPECT_EQ(result.output, "started\n");
}

TEST(HandlerRunner, WithoutTimeoutAStuckToolStillEndsAtTheLimit) {
    kelvo_test::RestrictedPath path({"sh", "sleep"});
    kelvo_test::FakeTools tools;
    tools.add("hang", "echo started\nexec sleep 30\n");
    const CommandResult result = runHandlerCommand(limitConfig(1), {"hang"});
    EXPECT_TRUE(result.timed_out);
    // Without `timeout` the runner itself reports 124, so callers can test one code on either
    // path; timed_out additionally says that the runner stepped in.
    EXPECT_EQ(result.exit_code, 124);
    EXPECT_EQ(result.output, "started\n");
}

TEST(HandlerRunner, ARunThatOutlivesTimeoutIsEndedByTheRunner) {
    // A `timeout` that never ends its command (as with a tool that ignores SIGTERM).
    kelvo_test::FakeTools tools;
    tools.add("timeout", "shift\nexec \"$@\"\n");
    tools.add("hang", "echo started\nexec sleep 60\n");
    const CommandResult result = runHandlerCommand(limitConfig(1), {"hang"});
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.output, "started\n");
}

TEST(HandlerRunner, AToolLeavingABackgroundChildOnTheOutputGivesItsOwnResult) {
    // Through the real `timeout`: the tool exits at once, its child keeps the output open.
    const auto start = std::chrono::steady_clock::now();
    // The shell prints and exits at once, while the sleep inherits its output. Waiting for that
    // output to close would take 30 seconds and reaching the limit 15, so finishing in under 10
    // rules out both.
    const CommandResult result = runHandlerCommand(limitConfig(15), {"sh", "-c", "sleep 30 & echo done"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "done\n");
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HandlerRunner, OutputPastTheCapIsDroppedAndSaysItWasCut) {
    // The cut note takes the place of the kept output's last bytes: the text never outgrows the cap.
    kelvo_test::FakeTools tools;
    const struct {
        std::size_t cap;  // 0: the default, the cap of shown output
        std::size_t printed;
        int exitCode;
    } cases[] = {
        {0, kHandlerShownOutputCapBytes, 0},
        {0, kHandlerShownOutputCapBytes + 1, 2},
        {kHandlerOutputCapBytes, kHandlerOutputCapBytes, 0},
        {kHandlerOutputCapBytes, kHandlerOutputCapBytes + 1, 0},
        {kHandlerOutputCapBytes, 3 * kHandlerOutputCapBytes, 2},
    };
    // Output of exactly the cap is kept whole; one byte more triggers the cut. Then cap minus the
    // note's length bytes of x remain, the note follows, and the total is again exactly the cap.
    // The exit code must survive the cut, even with three times the cap printed.
    for (const auto& c : cases) {
        // Adding the same name again replaces the previous round's script.
        tools.add("big", kelvo_test::FakeTools::largeOutputLine(c.printed) + "\nexit " + std::to_string(c.exitCode));
        const CommandResult result =
            c.cap == 0 ? runHandlerCommand(limitConfig(15), {"big"}) : runHandlerCommand(limitConfig(15), {"big"}, c.cap);
        const std::size_t cap = c.cap == 0 ? kHandlerShownOutputCapBytes : c.cap;
        const bool cut = c.printed > cap;
        const std::string kept(cut ? cap - kHandlerOutputCutNote.size() : c.printed, 'x');
        EXPECT_EQ(result.exit_code, c.exitCode) << c.printed;
        EXPECT_EQ(result.output_truncated, cut) << c.printed;
        EXPECT_EQ(keptHandlerOutput(result), kept) << c.printed;
        EXPECT_EQ(result.output, kept + std::string(cut ? kHandlerOutputCutNote : "")) << c.printed;
        EXPECT_LE(result.output.size(), cap);
        // A failing tool's error text is the cut output with the note included, so it respects the
        // cap as well.
        EXPECT_EQ(result.error, c.exitCode == 0 ? "" : result.output) << c.printed;
    }
}

TEST(HandlerRunner, ToolAvailableProbesTheSearchPath) {
    kelvo_test::RestrictedPath path({"sh", "timeout", "cat"});
    kelvo_test::FakeTools tools;
    tools.addPrinting("vnstat", "");
    const AgentConfig config = limitConfig(15);
    EXPECT_TRUE(toolAvailable(config, "vnstat"));
    EXPECT_FALSE(toolAvailable(config, "docker"));
    // The name must be looked up as one literal word. If the shell saw the semicolon as a
    // separator, the touch would run and leave the file that the next checks look for.
    EXPECT_FALSE(toolAvailable(config, "x; touch '" + tools.scratch("injected") + "'"));
    EXPECT_TRUE(kelvo_test::readText(tools.scratch("injected")).empty());
    EXPECT_FALSE(std::filesystem::exists(tools.scratch("injected")));
}

TEST(HandlerRunner, SplitWords) {
    // Runs of spaces, tabs and line breaks count as one separator, and those at either end produce
    // no empty words.
    EXPECT_EQ(splitWords("  logs \t web\n-x  "), (std::vector<std::string>{"logs", "web", "-x"}));
    EXPECT_TRUE(splitWords(" \n\t").empty());
}

}  // namespace
}  // namespace kelvo_monitoring
