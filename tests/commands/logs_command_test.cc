/*
 * Checks which log sections the logs command shows for a given argument and how it cleans the
 * output. Fake journalctl and docker tools echo their arguments, so the expected text proves both
 * the command line that was built and the redaction and escaping of what came back. Each test
 * builds a payload, passes it through run() and compares the reply.
 */
#include "commands/logs_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

class LogsCommand : public ::testing::Test {
protected:
    LogsCommand() {
        config.agent.server_name = "web-1";
        // journalctl prints its arguments and a secret-bearing line; docker fails with a secret.
        tools.add("journalctl", "echo \"args: $*\"\necho 'login ok password hunter2 <x>'\n");
        tools.add("docker", "echo \"args: $*\"\necho 'Error: no such container token=abc'\nexit 1\n");
    }
    // Calls the handler directly, so the payload alone decides which sections appear.
    CommandReply run(json payload) {
        MonitoringCommand command;
        command.command = "logs";
        command.payload = std::move(payload);
        return handleLogsCommand(config, command);
    }

    // The real journalctl and docker are not in this list, so the fakes are the ones found.
    kelvo_test::RestrictedPath path{{"sh", "timeout", "echo"}};
    kelvo_test::FakeTools tools;
    AgentConfig config;
};

TEST_F(LogsCommand, SectionsByFirstArgument) {
    // The default view asks for 50 agent lines and 20 error lines, while a single section below
    // asks for 80. Only the word after "password" is masked here; the rest of the line stays.
    const std::string agentAndErrors =
        "📜 <b>Logs</b>\n\n<b>kelvo-monitoring-agent:</b>\n"
        "<pre>args: -u kelvo-monitoring-agent -n 50 --no-pager\nlogin ok password [redacted] &lt;x&gt;</pre>\n"
        "\n<b>System errors:</b>\n<pre>args: -p err -n 20 --no-pager\nlogin ok password [redacted] &lt;x&gt;</pre>\n";
    // The nginx section depends on whether this file exists on the machine that runs the test, so
    // the journal form is checked when it is absent.
    const bool nginxLog = std::filesystem::exists("/var/log/nginx/error.log");
    // An unknown section, or docker without a container name, falls back to the default view. The
    // section may come from text or from args and ignores case. The container name follows "--",
    // so its leading dash is not read as an option. Docker exits with 1, yet its output is still
    // shown in an ok reply.
    const struct {
        json payload;
        std::string text;
    } cases[] = {
        {json::object(), agentAndErrors},
        {{{"args", json::array({"other"})}}, agentAndErrors},
        {{{"args", json::array({"docker"})}}, agentAndErrors},
        {{{"text", "SYSTEM"}},
         "📜 <b>Logs</b>\n\n<b>System errors:</b>\n"
         "<pre>args: -p err -n 80 --no-pager\nlogin ok password [redacted] &lt;x&gt;</pre>\n"},
        {{{"args", json::array({"docker", "-Web<1>"})}},
         "📜 <b>Logs</b>\n\n<b>Docker -Web&lt;1&gt;:</b>\n"
         "<pre>args: logs --tail 80 -- -Web&lt;1&gt;\n[redacted secret line]</pre>\n"},
    };
    for (const auto& c : cases) {
        const CommandReply reply = run(c.payload);
        EXPECT_TRUE(reply.ok) << c.payload.dump();
        EXPECT_EQ(reply.text, c.text) << c.payload.dump();
        // The button carries just the command and the server, so the section that was asked for is
        // not repeated in it.
        EXPECT_EQ(reply.buttons.at(0).at("payload"), json({{"command", "logs"}, {"server_name", "web-1"}}));
    }
    if (!nginxLog) {
        EXPECT_EQ(run({{"args", json::array({"Nginx"})}}).text,
                  "📜 <b>Logs</b>\n\n<b>nginx journal:</b>\n"
                  "<pre>args: -u nginx -n 80 --no-pager\nlogin ok password [redacted] &lt;x&gt;</pre>\n");
    }
}

TEST_F(LogsCommand, MissingToolShowsItsErrorInAnOkReply) {
    // Both default sections call this tool, so the shell's error must appear once in each and the
    // reply still counts as ok.
    tools.addMissing("journalctl");
    const CommandReply reply = run(json::object());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "📜 <b>Logs</b>\n\n<b>kelvo-monitoring-agent:</b>\n<pre>sh: 1: journalctl: not found</pre>\n"
              "\n<b>System errors:</b>\n<pre>sh: 1: journalctl: not found</pre>\n");
}

}  // namespace
}  // namespace kelvo_monitoring
