#include "commands/dispatcher_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_tools.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

MonitoringCommand commandOf(const std::string& text, json payload = json::object()) {
    MonitoringCommand command;
    command.command = text;
    command.payload = std::move(payload);
    return command;
}

// Button labels in display order, so one comparison covers both which buttons are present and
// where they stand.
std::vector<std::string> labels(const CommandReply& reply) {
    std::vector<std::string> out;
    for (const json& button : reply.buttons) out.push_back(button.at("label"));
    return out;
}

class DispatcherCommands : public ::testing::Test {
protected:
    // The angle brackets make a missing escape visible: text must show web&lt;1&gt;, while a
    // button's payload must carry the raw name.
    DispatcherCommands() { config.agent.server_name = "web<1>"; }
    // A docker stand-in: records each call's arguments (one line each) and answers by subcommand.
    void addDocker(const std::string& inspectExit = "0") {
        // printf repeats its format for each argument, so "logs --tail 30" is logged as
        // "logs|--tail|30|", and the echo then ends the call. The bars keep arguments apart even
        // when one contains line breaks, as the inspect format does. With inspectExit "1" the test
        // [ 1 = 0 ] fails, and inspect prints an error and exits with 1.
        tools.add("docker", "printf '%s|' \"$@\" >> '" + tools.scratch("docker.log") + "'\necho >> '" +
                                tools.scratch("docker.log") +
                                "'\n"
                                "case $1 in\n"
                                "  inspect) if [ " + inspectExit + " = 0 ]; then printf 'status=running\\nhealth=none\\nimage=web:1 password=hunter2\\n'; "
                                "else echo 'Error: No such object: web token=abc123'; exit 1; fi ;;\n"
                                "  stats) echo 'cpu=1.5% mem=10MiB / 1GiB mem_percent=1%' ;;\n"
                                "  logs) echo 'GET / 200'; echo 'api_key=sk-live-123 <ok>' ;;\n"
                                "esac\n");
    }
    std::string dockerCalls() { return kelvo_test::readText(tools.scratch("docker.log")); }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "cat", "printf"}};
    kelvo_test::FakeTools tools;
    AgentConfig config;
};

TEST_F(DispatcherCommands, PingReportsLoadAndTheCommandTime) {
    MonitoringCommand command = commandOf("ping");
    CommandReply reply = handlePingCommand(config, command);
    EXPECT_TRUE(reply.ok);
    // regex_match has to cover the whole text, so any extra line fails the test. The load figures
    // differ on each run and are checked only for their two decimals.
    EXPECT_TRUE(std::regex_match(reply.text, std::regex("🏓 <b>Pong от web&lt;1&gt;</b>\n\nCPU load: \\d+\\.\\d\\d / "
                                                        "\\d+\\.\\d\\d / \\d+\\.\\d\\d\nAgent: ok\n")))
        << reply.text;
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "ping");

    // An empty time leaves the line out instead of showing a label with nothing after it.
    command.timing = {{"command_created_at", ""}};
    EXPECT_EQ(handlePingCommand(config, command).text.find("Command created"), std::string::npos);
    command.timing = {{"command_created_at", "2024-05-01T10:00:00Z<"}};
    reply = handlePingCommand(config, command);
    EXPECT_NE(reply.text.find("Agent: ok\nCommand created: 2024-05-01T10:00:00Z&lt;\n"), std::string::npos);
    // Timing that is an array and not an object is ignored; the reply is still produced.
    command.timing = json::array({"x"});
    EXPECT_EQ(handlePingCommand(config, command).text.find("Command created"), std::string::npos);
}

TEST_F(DispatcherCommands, ProcessesListsTopCpuAndTopMemory) {
    // The pattern is anchored at the end of the joined arguments. Both calls may list pcpu and
    // pmem as columns, so only the final sort option tells them apart.
    tools.add("ps", "case \"$*\" in\n"
                    "  *pcpu) echo '  7 root 90.0 1.0 /usr/bin/stress --cpu 4' ;;\n"
                    "  *pmem) echo '  9 mysql 1.0 40.0 /usr/sbin/mysqld' ;;\n"
                    "esac\n");
    const CommandReply reply = handleProcessesCommand(config);
    EXPECT_EQ(reply.text,
              "👀 <b>Processes</b>\n\n<b>Top CPU:</b>\n"
              "1. PID 7 root CPU 90.0% MEM 1.0%\n   /usr/bin/stress --cpu 4\n"
              "\n<b>Top memory:</b>\n"
              "1. PID 9 mysql CPU 1.0% MEM 40.0%\n   /usr/sbin/mysqld\n");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "processes");

    // A failing ps leaves both headings in place, each with the "no data" line, instead of turning
    // the whole reply into an error.
    tools.addPrinting("ps", "", 1);
    EXPECT_EQ(handleProcessesCommand(config).text,
              "👀 <b>Processes</b>\n\n<b>Top CPU:</b>\nНет данных о процессах.\n\n<b>Top memory:</b>\nНет данных о процессах.\n");
}

// Redaction comes in two forms here: the inspect line holding a password is replaced whole, while
// the log line keeps its key and loses just the value. What remains is HTML-escaped, so <ok>
// cannot break the <pre> block.
TEST_F(DispatcherCommands, ContainerOverviewRedactsAndKeepsTheNameAfterTheOptionsEnd) {
    addDocker();
    const CommandReply reply = handleContainerCommand(config, commandOf("container", {{"container", "-web"}}));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "🐳 <b>Container -web</b>\n\n"
              "<pre>status=running\nhealth=none\n[redacted secret line]</pre>\n"
              "<b>Stats:</b>\n<pre>cpu=1.5% mem=10MiB / 1GiB mem_percent=1%</pre>\n"
              "<b>Last logs:</b>\n<pre>GET / 200\napi_key=[redacted] &lt;ok&gt;</pre>");
    // The "--" before the name matters: without it docker would read "-web" as an option. The log
    // also fixes the order inspect, stats, logs and the 30-line tail of the overview.
    EXPECT_EQ(dockerCalls(),
              "inspect|--format|status={{.State.Status}}\nhealth={{if .State.Health}}{{.State.Health.Status}}{{else}}"
              "none{{end}}\nrestarts={{.RestartCount}}\nimage={{.Config.Image}}\nstarted={{.State.StartedAt}}|--|-web|\n"
              "stats|--no-stream|--format|cpu={{.CPUPerc}} mem={{.MemUsage}} mem_percent={{.MemPerc}}|--|-web|\n"
              "logs|--tail|30|--|-web|\n");
    EXPECT_EQ(labels(reply), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "📜 Logs"}));

    // Restart is offered only when actions are allowed, and it takes the place before Logs. The
    // name may also arrive under "name" instead of "container".
    config.monitoring_commands.allow_actions = true;
    const CommandReply withActions = handleContainerCommand(config, commandOf("container", {{"name", "api"}}));
    EXPECT_EQ(labels(withActions), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "🔁 Restart", "📜 Logs"}));
    EXPECT_EQ(withActions.buttons.at(2).at("payload"),
              json({{"command", "restart_container"}, {"container", "api"}, {"server_name", "web<1>"}}));
}

// All ways of asking for logs make a single docker call with an 80-line tail, without inspect or
// stats first. Case and doubled spaces in the command text do not matter. A lone "logs" argument
// to plain "container" is taken as a container's name, so such a container can still be looked up.
TEST_F(DispatcherCommands, ContainerLogsModes) {
    addDocker();
    const struct {
        const char* name;
        MonitoringCommand command;
        const char* container;
    } cases[] = {
        {"args logs web", commandOf("container", {{"args", json::array({"LOGS", "web"})}}), "web"},
        {"container logs with an argument", commandOf("container logs", {{"args", json::array({"web"})}}), "web"},
        {"container logs with a payload name", commandOf("Container  Logs", {{"container", "db"}}), "db"},
        {"single argument logs names the container logs", commandOf("container", {{"args", json::array({"logs"})}}),
         "logs"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(tools.scratch("docker.log"));
        const CommandReply reply = handleContainerCommand(config, c.command);
        EXPECT_EQ(dockerCalls(), std::string("logs|--tail|80|--|") + c.container + "|\n") << c.name;
        EXPECT_EQ(reply.text, std::string("🐳 <b>Logs ") + c.container +
                                  "</b>\n\n<pre>GET / 200\napi_key=[redacted] &lt;ok&gt;</pre>")
            << c.name;
        EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "container") << c.name;
    }
}

TEST_F(DispatcherCommands, ContainerFailures) {
    const CommandReply unnamed = handleContainerCommand(config, commandOf("container"));
    EXPECT_FALSE(unnamed.ok);
    EXPECT_EQ(unnamed.text, "⚠️ container name is required");

    // This has to come before addDocker, while no docker is on the path. A host without docker
    // gives an ordinary reply with ok set, unlike a missing name or an unknown container.
    const CommandReply noDocker = handleContainerCommand(config, commandOf("container", {{"container", "web"}}));
    EXPECT_TRUE(noDocker.ok);
    EXPECT_EQ(noDocker.text, "🐳 Docker не найден на сервере.");
    EXPECT_EQ(labels(noDocker), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню"}));

    addDocker("1");
    const CommandReply missing = handleContainerCommand(config, commandOf("container", {{"container", "web"}}));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "⚠️ container not found or inspect failed: [redacted secret line]");
    // Once inspect fails the handler stops, so stats is not asked about a container that was not
    // found.
    EXPECT_EQ(dockerCalls().find("stats"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_monitoring
