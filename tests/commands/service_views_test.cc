/*
 * Checks the replies about a single service, systemd, Docker and Ubuntu health, with shell scripts
 * standing in for the system tools. Each test installs its fakes, runs a handler and compares the
 * reply text, in places also the buttons and the arguments a fake recorded. PATH is restricted, so
 * a tool that a test doesn't install counts as absent. Config changes, stored results and fakes
 * carry over to the later steps of the same test, so the order of those steps matters.
 */
#include "commands/service_views.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_dispatcher.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Keeps the order of the buttons. A button without a label makes at() throw, which fails the test.
std::vector<std::string> labels(const CommandReply& reply) {
    std::vector<std::string> out;
    for (const json& button : reply.buttons) out.push_back(button.at("label"));
    return out;
}

// Members are built in declaration order and destroyed in reverse: dir has to exist before store
// opens its database there, and has to outlive it.
class ServiceViews : public ::testing::Test {
protected:
    ServiceViews() { config.agent.server_name = "web-1"; }
    // systemctl: records every call; is-active answers by unit, show answers by property.
    void addSystemctl(const std::string& failed, const std::string& memory, const std::string& restarts = "3") {
        // The shell takes the first pattern that matches, so the two named units must stand before
        // is-active*, which prints nothing and exits with 4. The failed, restarts and memory texts
        // are used as printf formats, so a backslash-n in them becomes a newline and a percent
        // sign would be interpreted. Each call appends one line to the log, with a space after
        // every argument.
        tools.add("systemctl", "printf '%s ' \"$@\" >> '" + tools.scratch("systemctl") + "'\necho >> '" +
                                   tools.scratch("systemctl") +
                                   "'\n"
                                   "case \"$*\" in\n"
                                   "  '--failed --no-legend --plain') printf '" + failed + "' ;;\n"
                                   "  'is-active -- nginx') echo active ;;\n"
                                   "  'is-active -- -bad') echo inactive; exit 3 ;;\n"
                                   "  is-active*) exit 4 ;;\n"
                                   "  *NRestarts*) printf '" + restarts + "' ;;\n"
                                   "  *MemoryCurrent*) printf '" + memory + "' ;;\n"
                                   "esac\n");
    }
    // The name may come in the payload as service, as name or as the first of args; the tests use
    // all three.
    MonitoringCommand service(json payload) {
        MonitoringCommand command;
        command.command = "service";
        command.payload = std::move(payload);
        return command;
    }
    std::string systemctlCalls() { return kelvo_test::readText(tools.scratch("systemctl")); }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "printf", "echo"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(ServiceViews, ServiceShowsStateRestartsMemoryAndErrors) {
    // Echoing the second argument proves that the unit name reaches journalctl in that position,
    // and the rest of the line exercises both masking and escaping.
    tools.add("journalctl", "echo \"err of $2: password hunter2 <x>\"\n");
    // Memory is shown as a size if the output starts with a number, so 12ab reads as 12 B. Text
    // without a number, or one too large for a double such as 1e999, is shown as it came, escaped.
    // Empty output and [not set] drop the line, while an empty restart count becomes 0.
    const struct {
        std::string memory;
        std::string restarts;
        std::string lines;
    } cases[] = {
        {"1536\n", "3", "Status: active\nRestarts: 3\nMemory: 1.5 KB\n"},
        {"[not set]\n", "", "Status: active\nRestarts: 0\n"},
        {"", "7", "Status: active\nRestarts: 7\n"},
        {"12ab", "1", "Status: active\nRestarts: 1\nMemory: 12 B\n"},
        {"n<a>", "1", "Status: active\nRestarts: 1\nMemory: n&lt;a&gt;\n"},
        {"1e999", "1", "Status: active\nRestarts: 1\nMemory: 1e999\n"},
    };
    for (const auto& c : cases) {
        addSystemctl("", c.memory, c.restarts);
        const CommandReply reply = handleServiceCommand(config, service({{"service", "nginx"}}));
        EXPECT_EQ(reply.text, "🧩 <b>Service nginx</b>\n\n" + c.lines +
                                  "\n<b>Last errors:</b>\n<pre>err of nginx: password [redacted] &lt;x&gt;</pre>")
            << c.memory;
    }
    config.monitoring_commands.allow_actions = true;
    // With actions allowed, Restart comes after the two fixed buttons, hence index 2 below.
    const CommandReply reply = handleServiceCommand(config, service({{"name", "nginx"}}));
    EXPECT_EQ(labels(reply), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "🔁 Restart", "📜 Logs"}));
    EXPECT_EQ(reply.buttons.at(2).at("payload"),
              json({{"command", "restart_service"}, {"service", "nginx"}, {"server_name", "web-1"}}));
}

TEST_F(ServiceViews, ServiceNameIsAnOperandAndRequired) {
    addSystemctl("", "");
    tools.add("journalctl", "exit 1\n");
    // The log is only ever appended to, so it is removed first to leave just the calls of the
    // handler below.
    std::filesystem::remove(tools.scratch("systemctl"));
    // A name with a leading dash would be parsed as an option if the calls didn't put -- before
    // it. The fake exits with 3 for this unit, yet the state it printed is still shown.
    const CommandReply reply = handleServiceCommand(config, service({{"args", json::array({"-bad"})}}));
    EXPECT_EQ(reply.text, "🧩 <b>Service -bad</b>\n\nStatus: inactive\nRestarts: 3\n\n<b>Last errors:</b>\nнет\n");
    EXPECT_EQ(systemctlCalls(),
              "is-active -- -bad \nshow -p NRestarts --value -- -bad \nshow -p MemoryCurrent --value -- -bad \n");
    const CommandReply missing = handleServiceCommand(config, service(json::object()));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "⚠️ service name is required");
}

TEST_F(ServiceViews, SystemdListsFailedUnitsAndUnitStates) {
    addSystemctl("a.service loaded failed failed A token=x\\n", "");
    // Six built-in units are listed first, then configured ones not yet shown. So nginx and the
    // agent's unit aren't repeated, and the doubled app<1> adds one line.
    config.monitoring_commands.allowed_systemd_services = {"nginx", "app<1>", "app<1>", "kelvo-monitoring-agent"};
    CommandReply reply = handleSystemdCommand(config);
    EXPECT_EQ(reply.text,
              "🧩 <b>systemd</b>\n\n<b>Failed units:</b>\n<pre>[redacted secret line]</pre>\n<b>Unit states:</b>\n"
              "kelvo-monitoring-agent: unknown\nnginx: active\ndocker: unknown\nmysql: unknown\nmariadb: unknown\n"
              "postgresql: unknown\napp&lt;1&gt;: unknown\n");
    EXPECT_EQ(labels(reply), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "📜 Logs"}));

    addSystemctl("", "");
    config.monitoring_commands.allow_actions = true;
    reply = handleSystemdCommand(config);
    // rfind with position 0 tests only for a prefix, so the unit states that follow aren't
    // compared again.
    EXPECT_EQ(reply.text.rfind("🧩 <b>systemd</b>\n\n<b>Failed units:</b>\nnone\n\n<b>Unit states:</b>\n", 0), 0u);
    ASSERT_EQ(labels(reply), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "🔁 Restart", "📜 Logs"}));
    // The button restarts the agent's own unit, even though nginx comes first in the allowed list.
    // Without that unit in the list there is no button, as the last check shows, although actions
    // are still allowed.
    EXPECT_EQ(reply.buttons.at(2).at("payload").at("service"), "kelvo-monitoring-agent");
    config.monitoring_commands.allowed_systemd_services = {"nginx"};
    EXPECT_EQ(labels(handleSystemdCommand(config)), (std::vector<std::string>{"🔄 Обновить", "⬅️ Меню", "📜 Logs"}));
}

TEST_F(ServiceViews, DockerCountsRunningAndUnhealthy) {
    EXPECT_EQ(handleDockerCommand(config).text, "🐳 Docker не найден на сервере.");

    // This log is overwritten on each call, with a bar after every argument. The output has a
    // blank line and a padded one to show that the handler skips the first and trims the second.
    // The web container counts as both running and unhealthy, whatever the case of the word.
    tools.add("docker", "printf '%s|' \"$@\" > '" + tools.scratch("docker") +
                            "'\nprintf 'web\\tUp 2 hours (UNHEALTHY)\\n\\n  db\\tUp 3 days  \\n'\n");
    config.monitoring_commands.allow_actions = true;
    config.monitoring_commands.allowed_docker_containers = {"api", "web"};
    CommandReply reply = handleDockerCommand(config);
    EXPECT_EQ(reply.text, "🐳 <b>Docker</b>\n\nweb\tUp 2 hours (UNHEALTHY)\ndb\tUp 3 days\n\nRunning: 2\nUnhealthy: 1\n");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("docker")), "ps|--format|{{.Names}}\t{{.Status}}|");
    // api isn't in docker's output, so the button's container comes from the allowed list and not
    // from what is running.
    EXPECT_EQ(reply.buttons.at(2).at("payload").at("container"), "api");

    tools.add("docker", "exit 0\n");
    EXPECT_EQ(handleDockerCommand(config).text, "🐳 <b>Docker</b>\n\n\nRunning: 0\nUnhealthy: 0\n");

    // A failing docker command still gives an ok reply, with the tool's own message escaped inside
    // it.
    tools.add("docker", "echo 'Cannot connect to the Docker daemon <sock>'\nexit 1\n");
    reply = handleDockerCommand(config);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "🐳 Docker установлен, но список контейнеров недоступен:\n<pre>Cannot connect to the Docker daemon "
              "&lt;sock&gt;</pre>");
}

TEST_F(ServiceViews, UbuntuShowsTheNewestHealthResultFailedUnitsAndAudit) {
    addSystemctl("", "");
    tools.add("dpkg", "exit 0\n");
    // With no stored result the status lines are left out, and a silent dpkg leaves out the audit
    // section.
    EXPECT_EQ(handleUbuntuCommand(config, store).text, "🐧 <b>Ubuntu health</b>\n\n<b>Failed units:</b>\nnone\n");

    CheckResult older("ubuntu_health", "ubuntu_health", "system", Severity::Info, "t", "old", 0, "", {});
    older.created_at = "2026-12-26T09:00:00Z";
    store.insertCheckResult(older);
    CheckResult newer("ubuntu_health", "ubuntu_health", "system", Severity::Warning, "t", "msg <1>", 0, "",
                      {{"failed_services", "2"}, {"security_updates", "5"}, {"ssh_failed_logins", "40"}});
    // Fixed times make the choice of the newest result, and the Updated line, predictable.
    newer.created_at = "2026-12-26T10:00:00Z";
    store.insertCheckResult(newer);
    addSystemctl("x.service failed\\n", "");
    tools.add("dpkg", "echo 'The following packages are only half configured'\n");
    // The details hold no SSH baseline and no Fail2ban value, so both read n/a.
    EXPECT_EQ(handleUbuntuCommand(config, store).text,
              "🐧 <b>Ubuntu health</b>\n\n<b>Status:</b> warning\n<b>Summary:</b> msg &lt;1&gt;\nFailed services: 2\n"
              "Security updates: 5\nSSH failed: 40 baseline n/a\nFail2ban: n/a\nUpdated: 2026-12-26T10:00:00Z\n\n"
              "<b>Failed units:</b>\n<pre>x.service failed</pre>"
              "\n<b>dpkg --audit:</b>\n<pre>The following packages are only half configured</pre>");
}

}  // namespace
}  // namespace kelvo_monitoring
