/*
 * Checks the text and buttons of the server, disk, CPU, memory, healthcheck and capabilities
 * replies. Fixed output is compared exactly, while numbers read from the live machine are matched
 * by regular expressions. The fixture fills config and plants a fake ps before the test body runs;
 * a body then swaps tools, settings or stored state between calls, so its later expectations
 * depend on the earlier steps. Some tests call a handler directly, and others go through the
 * dispatcher to cover command aliases as well.
 */
#include "commands/host_views.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "commands/command_dispatcher.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

class HostViews : public ::testing::Test {
protected:
    HostViews() {
        // The angle brackets are there to prove HTML escaping: the reply must show web&lt;1&gt;.
        config.agent.server_name = "web<1>";
        config.agent.id = "agent-7";
        config.storage.local_db = dir.file("agent.db");
        // The row starts with blanks, then gives PID, user, CPU, memory and the full command line.
        // The views must turn this command into "Laravel queue: mail".
        tools.add("ps", "echo '  41 www-data 12.5 3.0 php artisan queue:work --queue=mail'\n");
    }
    MonitoringCommand named(const std::string& name) {
        MonitoringCommand command;
        command.command = name;
        return command;
    }

    // Members are built in declaration order, so dir has to stay above store, whose initializer
    // calls dir.file(). The constructor body that adds the tools runs after all of them exist.
    kelvo_test::RestrictedPath path{{"sh", "timeout", "echo", "cat"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(HostViews, ServersShowsIdentityAndOpenState) {
    // The padding around host-a must be gone from the reply, which shows that the tool's output is
    // trimmed.
    tools.add("hostname", "echo '  host-a  '\n");
    CommandReply reply = handleServersCommand(config, store);
    EXPECT_EQ(reply.text,
              "🖥 <b>Сервер</b>\n\n<b>Name:</b> web&lt;1&gt;\n<b>Hostname:</b> host-a\n<b>Agent ID:</b> agent-7\n"
              "<b>Version:</b> 0.6.08.122111\n<b>Last check:</b> never\n<b>Status:</b> OK\n");
    // Once set, these two values win over config.agent: web<1> becomes edge and agent-7 becomes
    // relay-id.
    config.telegram_commands.server_name = "edge";
    config.telegram_commands.agent_id = "relay-id";
    store.setState("last_run_at", "2026-12-26T10:00:00Z");
    Incident muted;
    muted.id = "inc_1";
    muted.fingerprint = "f";
    // A muted incident still counts as open, so the status line must turn from OK to PROBLEM.
    muted.status = IncidentStatus::Muted;
    store.insertIncident(muted);
    // With the tool missing, the shell's own error text is shown as the hostname; there is no
    // blank or substitute name.
    tools.addMissing("hostname");
    reply = handleServersCommand(config, store);
    EXPECT_EQ(reply.text,
              "🖥 <b>Сервер</b>\n\n<b>Name:</b> edge\n<b>Hostname:</b> sh: 1: hostname: not found\n"
              "<b>Agent ID:</b> relay-id\n<b>Version:</b> 0.6.08.122111\n<b>Last check:</b> 2026-12-26T10:00:00Z\n"
              "<b>Status:</b> PROBLEM\n");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "servers");
}

TEST_F(HostViews, DiskBlocksAndThresholdLines) {
    // With no paths configured the reply is just the heading and the blank line after it.
    config.checks.disk.paths.clear();
    EXPECT_EQ(handleDiskCommand(config).text, "💾 <b>Disk</b>\n\n");
    // Each entry is path, warning, critical. A used percentage lies between 0 and 100, so 0/101
    // must give the warning line and 0/0 the critical line alone. The third path does not exist.
    // The last one is empty, is shown as "/", and has limits above 100, so it gets no threshold
    // line.
    config.checks.disk.paths = {{dir.path().string(), 0.0, 101.0},
                                {dir.path().string(), 0.0, 0.0},
                                {dir.file("missing<dir>"), 80.0, 90.0},
                                {"", 101.0, 102.0}};
    const std::string text = handleDiskCommand(config).text;
    // Sizes and percentages depend on the machine that runs the test, so the pattern fixes their
    // form and not their values.
    const std::string block = "Total: [0-9.]+ [KMGT]?B\nUsed: [0-9.]+ [KMGT]?B \\([0-9.]+%\\)\nFree: [0-9.]+ [KMGT]?B\n"
                              "Inodes: [0-9.]+% used\n";
    const std::string p = dir.path().string();
    EXPECT_TRUE(std::regex_match(text, std::regex("💾 <b>Disk</b>\n\n<b>" + p + "</b>\n" + block +
                                                  "🟡 warning threshold reached\n\n<b>" + p + "</b>\n" + block +
                                                  "🔴 critical threshold reached\n\n<b>" + p +
                                                  "/missing&lt;dir&gt;</b>\ncannot read mount usage\n\n<b>/</b>\n" +
                                                  block + "\n")))
        << text;
}

TEST_F(HostViews, CpuAndMemoryWithTheirProcessLists) {
    const std::string cpu = handleCpuCommand(config).text;
    // The pattern fixes the precision: one decimal for CPU usage and two for load per core. The
    // core count must not begin with 0, so a count of zero fails.
    EXPECT_TRUE(std::regex_match(
        cpu, std::regex("📊 <b>CPU / Load</b>\n\n<b>CPU usage:</b> [0-9]+\\.[0-9]%\n<b>Load:</b> [0-9.]+ / [0-9.]+ / "
                        "[0-9.]+\n<b>Load/core:</b> [0-9]+\\.[0-9]{2} / core\n<b>Cores:</b> [1-9][0-9]*\n\n"
                        "<b>Top CPU processes:</b>\n1\\. PID 41 www-data CPU 12\\.5% MEM 3\\.0%\n   Laravel queue: mail\n")))
        << cpu;
    // Both names must reach the same view, and the button carries "memory" even when the request
    // said "mem".
    for (const char* name : {"mem", "memory"}) {
        const CommandReply reply = dispatchMonitoringCommand(config, store, named(name));
        EXPECT_TRUE(std::regex_match(
            reply.text, std::regex("🧠 <b>Memory</b>\n\n<b>Total:</b> [0-9.]+ [KMGT]?B\n<b>Used:</b> [0-9.]+ [KMGT]?B\n"
                                   "<b>Free:</b> [0-9.]+ [KMGT]?B\n<b>Available:</b> [0-9.]+ [KMGT]?B\n<b>Swap:</b> "
                                   "[0-9.]+ [KMGT]?B / [0-9.]+ [KMGT]?B\n\n<b>Top memory processes:</b>\n1\\. PID 41 [^\n]*\n   "
                                   "Laravel queue: mail\n")))
            << reply.text;
        EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "memory");
    }
    // A ps that exits with 1 must leave a placeholder line under the heading instead of an empty
    // list.
    tools.add("ps", "exit 1\n");
    EXPECT_NE(handleCpuCommand(config).text.find("<b>Top CPU processes:</b>\nНет данных о процессах.\n"),
              std::string::npos);
}

TEST_F(HostViews, PlantedSecretsInTheProcessListsAreRedacted) {
    // Three shapes of secret: a password inside a URL, an environment assignment, and a value
    // glued to the -p option.
    tools.add("ps",
              "echo '  41 app 12.5 3.0 celery worker -b redis://:password@cache:6379'\n"
              "echo '  42 app 11.0 2.0 env SECRET_KEY=value python app.py'\n"
              "echo '  43 root 10.0 1.0 mysql -pPassword app'\n");
    for (const char* name : {"cpu", "memory"}) {
        const std::string text = dispatchMonitoringCommand(config, store, named(name)).text;
        // The fragments include their surroundings, such as the colon and the at sign, so a hit
        // means the value is still in its place.
        for (const char* secret : {":password@", "SECRET_KEY=value", "-pPassword"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows " << secret << ":\n" << text;
        }
        // Checks that masking removes the value alone: host, port, program and database name stay
        // readable. The match begins after the first process's header line, so that line is not
        // covered here.
        EXPECT_NE(text.find("\n   celery worker -b redis://:[redacted]@cache:6379\n"
                            "2. PID 42 app CPU 11.0% MEM 2.0%\n   env SECRET_KEY=[redacted] python app.py\n"
                            "3. PID 43 root CPU 10.0% MEM 1.0%\n   mysql -p[redacted] app\n"),
                  std::string::npos)
            << name << ":\n" << text;
    }
}

TEST_F(HostViews, HealthcheckProbesTheRelaySettings) {
    // The healthcheck calls up to the "down" step share this beginning, so they differ in the last
    // line alone.
    const std::string head = "🩺 <b>Healthcheck</b>\n\nMetrics: ok\nState file: " + dir.file("agent.db") +
                             "\nLast alert upsert: n/a\nLast run: never\n";
    EXPECT_EQ(handleHealthcheckCommand(config, store).text, head + "Telegram service: not checked\n");

    config.telegram.api_base = "https://relay.example/";
    // Zero is raised to one second, as the recorded "--max-time|1" below shows.
    config.monitoring_commands.timeout_sec = 0;
    EXPECT_EQ(handleHealthcheckCommand(config, store).text, head + "Telegram service: not checked\n");  // no curl

    // The fake curl writes its arguments, each followed by "|", and overwrites the file on each
    // call, so it holds the latest call. It exits with 22 once the "down" file exists and with 0
    // before that.
    tools.add("curl", "printf '%s|' \"$@\" > '" + tools.scratch("curl") + "'\n[ -e '" + tools.scratch("down") +
                          "' ] && exit 22\nexit 0\n");
    EXPECT_EQ(handleHealthcheckCommand(config, store).text, head + "Telegram service: ok\n");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("curl")), "-fsS|--max-time|1|https://relay.example//api/v1/settings|");
    // The temporary stream closes at the end of this statement, so the empty flag file exists
    // before the next probe.
    std::ofstream(tools.scratch("down")) << "";
    // This key feeds the "Last alert upsert" line, which read n/a while it was unset.
    store.setState("telegram.card.last_edit_at", "2026-12-26T09:00:00Z");
    // Clearing the path changes the printed state file to "unknown". The store was opened earlier
    // and still answers, so the edit time set above is shown.
    config.storage.local_db.clear();
    EXPECT_EQ(handleHealthcheckCommand(config, store).text,
              "🩺 <b>Healthcheck</b>\n\nMetrics: ok\nState file: unknown\nLast alert upsert: 2026-12-26T09:00:00Z\n"
              "Last run: never\nTelegram service: problem\n");
}

TEST_F(HostViews, CapabilitiesTextNamesTheActionSwitch) {
    // Both switch values must appear in the text as the words true and false; the rest of the text
    // does not depend on the switch.
    for (bool allowed : {false, true}) {
        config.monitoring_commands.allow_actions = allowed;
        for (const char* name : {"help", "capabilities"}) {
            const CommandReply reply = dispatchMonitoringCommand(config, store, named(name));
            // rfind with position 0 can match at the very start alone, so this is a prefix test.
            EXPECT_EQ(reply.text.rfind("<b>Kelvo Monitoring Agent capabilities</b>\n\nMetrics: CPU", 0), 0u);
            EXPECT_NE(reply.text.find(std::string("allowlists; enabled=") + (allowed ? "true" : "false") +
                                      "; confirmation is required.\nSuggested packages: smartmontools, lm-sensors, "
                                      "sysstat, docker.io, fail2ban.\n"),
                      std::string::npos);
            EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "capabilities");
        }
    }
}

}  // namespace
}  // namespace kelvo_monitoring
