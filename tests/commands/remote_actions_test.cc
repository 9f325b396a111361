/*
 * Checks the actions that restart, start, stop or reload services and containers, and the gates in
 * front of them. Fake systemctl and docker tools record their arguments in a scratch file, so a
 * test can tell exactly what was run, or that nothing was. Each test builds a command, sends it
 * through the dispatcher or straight to a handler, then compares the reply, the recorded calls and
 * the journal. Row counts differ between the two routes, because the dispatcher adds a row before
 * and after the handler's own.
 */
#include "commands/remote_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/command_dispatcher.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

class RemoteActions : public ::testing::Test {
protected:
    RemoteActions() {
        config.agent.server_name = "web-1";
        // Actions need an https relay address or a loopback one, so the default here passes that
        // gate and tests of the gate replace it.
        config.telegram.api_base = "https://relay.example";
        config.monitoring_commands.allow_actions = true;
        // "-x" is on the list so that a name that looks like an option gets past the gate and
        // reaches the tool. The allowed services are not set here, so those tests rely on the
        // defaults in AgentConfig.
        config.monitoring_commands.allowed_docker_containers = {"web", "-x"};
        // Each fake records its arguments, one per line, and a "." line after each call; it fails
        // (exit 5, with a secret in its output) when the scratch file "fail" exists.
        for (const char* tool : {"systemctl", "docker"}) {
            // printf repeats its format for each argument, which puts each on its own line. The
            // file is opened for appending, so several calls add up until a test removes it.
            tools.add(tool, "printf '%s\\n' \"$@\" . >> '" + tools.scratch("calls") +
                                "'\nif [ -e '" + tools.scratch("fail") +
                                "' ]; then echo 'Job failed <unit>. password hunter2'; exit 5; fi\necho done\n");
        }
    }
    MonitoringCommand command(const std::string& name, json payload, bool confirmed = true) {
        MonitoringCommand c;
        c.command_id = "cmd-7";
        c.command = name;
        // Shows up in the journal as requested_by "telegram_user:42".
        c.telegram_user_id = "42";
        // Confirmation is a field of the command itself, separate from the payload; one gate case
        // relies on that difference.
        c.confirmed = confirmed;
        c.payload = std::move(payload);
        return c;
    }
    // The argument vectors the fakes received, each joined with "|".
    std::vector<std::string> calls() {
        // The lines restart, --, nginx and "." become the single entry "restart|--|nginx". The
        // tool's name is not recorded, so an entry does not tell systemctl from docker.
        std::vector<std::string> out;
        std::string current;
        for (const std::string& line : lines(kelvo_test::readText(tools.scratch("calls")))) {
            // The dot closes a call. Lines after the last dot would be dropped, so a half-written
            // call is not reported.
            if (line == ".") {
                out.push_back(current);
                current.clear();
            } else {
                current += (current.empty() ? "" : "|") + line;
            }
        }
        return out;
    }
    // Splits at newlines and drops the newline itself. For "a\nb" it returns a and b, and a final
    // newline does not add an empty entry.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The last line may lack a newline; it then runs to the end of the text, and the next
            // start lies past the end, which stops the loop.
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    std::vector<JournalEntry> journal() {
        std::vector<JournalEntry> rows = store.listJournal(100, "telegram_commands");
        // The store returns the newest row first. Turning the list around lets a test use the
        // earlier row count as the index of the first new row.
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    // systemctl and docker are left out, so an action can reach only the fakes and not the
    // services of the machine running the test.
    kelvo_test::RestrictedPath path{{"sh", "timeout", "printf", "echo"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(RemoteActions, AllowedActionsRunOnceWithTheNameAfterTheEndOfOptions) {
    // The name may come from its own key, from args or from text, and stop_service also takes
    // "name" when "service" is empty. The two fixed actions need no payload. Start and stop rows
    // carry an "action" key; restart rows do not.
    const struct {
        std::string command;
        json payload;
        std::string argv;
        std::string text;
        std::string details;
    } cases[] = {
        {"restart_service", {{"service", "nginx"}}, "restart|--|nginx", "🔁 Service restarted: nginx",
         R"({"requested_by":"telegram_user:42","server":"web-1","service":"nginx"})"},
        {"start_service", {{"args", json::array({"docker"})}}, "start|--|docker", "✅ Service start completed: docker",
         R"({"action":"start","requested_by":"telegram_user:42","server":"web-1","service":"docker"})"},
        {"stop_service", {{"service", ""}, {"name", "nginx"}}, "stop|--|nginx", "✅ Service stop completed: nginx",
         R"({"action":"stop","requested_by":"telegram_user:42","server":"web-1","service":"nginx"})"},
        {"restart_container", {{"container", "web"}}, "restart|--|web", "🔁 Container restarted: web",
         R"({"container":"web","requested_by":"telegram_user:42","server":"web-1"})"},
        {"stop_container", {{"text", "web"}}, "stop|--|web", "✅ Container stop completed: web",
         R"({"action":"stop","container":"web","requested_by":"telegram_user:42","server":"web-1"})"},
        // A name that begins with "-" reaches the tool as a name, never as an option.
        {"start_container", {{"container", "-x"}}, "start|--|-x", "✅ Container start completed: -x",
         R"({"action":"start","container":"-x","requested_by":"telegram_user:42","server":"web-1"})"},
        {"restart_monitoring", json::object(), "restart|--|kelvo-monitoring-agent",
         "✅ Action completed: restart_monitoring",
         R"({"command":"restart_monitoring","requested_by":"telegram_user:42","server":"web-1","service":"kelvo-monitoring-agent"})"},
        {"reload_nginx", json::object(), "reload|--|nginx", "✅ Action completed: reload_nginx",
         R"({"command":"reload_nginx","requested_by":"telegram_user:42","server":"web-1","service":"nginx"})"},
    };
    for (const auto& c : cases) {
        // Clears the record of the previous case, so calls() shows this one alone.
        std::filesystem::remove(tools.scratch("calls"));
        const std::size_t before = journal().size();
        const CommandReply reply = dispatchMonitoringCommand(config, store, command(c.command, c.payload));
        EXPECT_TRUE(reply.ok) << c.command << ": " << reply.text;
        EXPECT_EQ(reply.text, c.text);
        // The first button repeats the same command, not a general menu entry.
        EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), c.command);
        // Comparing with a one-element list proves both the arguments and that the tool ran once.
        EXPECT_EQ(calls(), std::vector<std::string>{c.argv}) << c.command;
        const std::vector<JournalEntry> rows = journal();
        // The dispatcher writes one row before the handler and one after it. The handler's own row
        // is therefore the middle one, at before + 1. ASSERT stops the test here if rows are
        // missing, so the indexing below stays in range.
        ASSERT_EQ(rows.size(), before + 3) << c.command;
        EXPECT_EQ(rows[before + 1].action, "remote_action_completed");
        EXPECT_EQ(rows[before + 1].status, "ok");
        EXPECT_EQ(rows[before + 1].details, c.details);
    }
}

TEST_F(RemoteActions, GatesRefuseBeforeAnyToolRuns) {
    // Each variant is a full copy that differs from the working configuration in one setting, so a
    // refusal can be traced to that setting.
    AgentConfig off = config;
    off.monitoring_commands.allow_actions = false;
    AgentConfig plainHttp = config;
    plainHttp.telegram.api_base = "http://relay.example";
    AgentConfig noRelay = config;
    noRelay.telegram.api_base = "";
    AgentConfig spoofedLoopback = config;
    spoofedLoopback.telegram.api_base = "http://127.0.0.1.evil.example/";
    AgentConfig onlyDotService = config;
    // Service names are compared exactly, so an entry with the .service suffix does not cover the
    // bare unit name used by restart_monitoring.
    onlyDotService.monitoring_commands.allowed_systemd_services = {"nginx.service", "kelvo-monitoring-agent.service"};

    // The payload claims confirmation while the command's own field is false. The claim must not
    // count.
    MonitoringCommand payloadOnly = command("restart_service", {{"service", "nginx"}, {"confirmed", true}}, false);
    payloadOnly.payload["confirmed_at"] = "2026-12-26T10:00:00Z";
    // The order of the gates shows in the texts: with actions off, an unconfirmed command is told
    // about the switch and not about confirmation. Names must match exactly, so another case, a
    // suffix or a trailing blank is refused. The service and container lists are separate: nginx
    // is no container and web is no service. restart_service ignores the "name" key, so that case
    // is refused with an empty name.
    const struct {
        const char* name;
        const AgentConfig* config;
        MonitoringCommand command;
        std::string text;
        std::string row;  // "action message details" of the handler's own row, empty for none
    } cases[] = {
        {"actions off, confirmed", &off, command("restart_service", {{"service", "nginx"}}),
         "⚠️ actions are disabled",
         R"(command_denied command denied by allowlist {"command":"restart_service","requested_by":"telegram_user:42"})"},
        {"actions off, unconfirmed", &off, command("stop_container", {{"container", "web"}}, false),
         "⚠️ actions are disabled",
         R"(command_denied command denied by allowlist {"command":"stop_container","requested_by":"telegram_user:42"})"},
        {"unconfirmed", &config, command("restart_service", {{"service", "nginx"}}, false),
         "⚠️ confirmed=true is required", ""},
        {"confirmed only inside the payload", &config, payloadOnly, "⚠️ confirmed=true is required", ""},
        {"plain http relay", &plainHttp, command("restart_container", {{"container", "web"}}),
         "⚠️ remote actions require telegram.api_base with https://",
         R"(command_denied remote action denied: relay is not https {"command":"restart_container","requested_by":"telegram_user:42"})"},
        {"no relay", &noRelay, command("reload_nginx", json::object()),
         "⚠️ remote actions require telegram.api_base with https://",
         R"(command_denied remote action denied: relay is not https {"command":"reload_nginx","requested_by":"telegram_user:42"})"},
        {"loopback-looking host", &spoofedLoopback, command("restart_service", {{"service", "nginx"}}),
         "⚠️ remote actions require telegram.api_base with https://",
         R"(command_denied remote action denied: relay is not https {"command":"restart_service","requested_by":"telegram_user:42"})"},
        {"case variant", &config, command("restart_service", {{"service", "Nginx"}}),
         "⚠️ service is not allowlisted: Nginx",
         R"(command_denied systemd service denied by allowlist {"requested_by":"telegram_user:42","service":"Nginx"})"},
        {".service variant", &config, command("stop_service", {{"service", "nginx.service"}}),
         "⚠️ service is not allowlisted: nginx.service",
         R"(command_denied systemd service denied by allowlist {"action":"stop","requested_by":"telegram_user:42","service":"nginx.service"})"},
        {"trailing blank", &config, command("restart_service", {{"service", "nginx "}}),
         "⚠️ service is not allowlisted: nginx ",
         R"(command_denied systemd service denied by allowlist {"requested_by":"telegram_user:42","service":"nginx "})"},
        {"no service", &config, command("restart_service", {{"name", "nginx"}}), "⚠️ service is not allowlisted: ",
         R"(command_denied systemd service denied by allowlist {"requested_by":"telegram_user:42","service":""})"},
        {"option-like unit", &config, command("start_service", {{"service", "--all"}}),
         "⚠️ service is not allowlisted: --all",
         R"(command_denied systemd service denied by allowlist {"action":"start","requested_by":"telegram_user:42","service":"--all"})"},
        {"service name for a container", &config, command("restart_container", {{"container", "nginx"}}),
         "⚠️ container is not allowlisted: nginx",
         R"(command_denied docker container denied by allowlist {"container":"nginx","requested_by":"telegram_user:42"})"},
        {"container name for a service", &config, command("restart_service", {{"service", "web"}}),
         "⚠️ service is not allowlisted: web",
         R"(command_denied systemd service denied by allowlist {"requested_by":"telegram_user:42","service":"web"})"},
        {"agent unit only with .service", &onlyDotService, command("restart_monitoring", json::object()),
         "⚠️ service is not allowlisted: kelvo-monitoring-agent",
         R"(command_denied systemd service denied by allowlist {"command":"restart_monitoring","requested_by":"telegram_user:42","service":"kelvo-monitoring-agent"})"},
    };
    for (const auto& c : cases) {
        const std::size_t before = journal().size();
        const CommandReply reply = dispatchMonitoringCommand(*c.config, store, c.command);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.status, "failed") << c.name;
        EXPECT_EQ(reply.text, c.text) << c.name;
        const std::vector<JournalEntry> rows = journal();
        // A missing confirmation adds the dispatcher's two rows; the other refusals add the
        // handler's own row between them.
        ASSERT_EQ(rows.size(), before + (c.row.empty() ? 2 : 3)) << c.name;
        if (!c.row.empty()) {
            const JournalEntry& row = rows[before + 1];
            // Action, message and details are joined so that one string in the table can describe
            // the whole row.
            EXPECT_EQ(row.action + " " + row.message + " " + row.details, c.row) << c.name;
            EXPECT_EQ(row.status, "failed");
        }
        // The dispatcher's closing row must be the last one, also when the handler has already
        // journaled the refusal.
        EXPECT_EQ(rows.back().action, "command_handler_failed") << c.name;
    }
    // Checked once after the loop: the record is never cleared in this test, so a tool run by any
    // of the cases would still be visible.
    EXPECT_TRUE(calls().empty());
}

TEST_F(RemoteActions, RawCommandTextIsJournaledWhenActionsAreDisabled) {
    config.monitoring_commands.allow_actions = false;
    // The name has capitals and two blanks. The handler is called directly, since the point is
    // that the journal keeps the text as it was received.
    MonitoringCommand raw = command("Restart_Service  nginx", {{"service", "nginx"}});
    handleRestartServiceAction(config, store, raw);
    // There is a single row because the dispatcher, which would add two more, is not involved.
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].details, R"({"command":"Restart_Service  nginx","requested_by":"telegram_user:42"})");
}

TEST_F(RemoteActions, LoopbackRelayOverPlainHttpIsAccepted) {
    // Plain http is accepted for a loopback host, with or without a port, in IPv4, name or
    // bracketed IPv6 form. The scheme is compared without regard to case.
    for (const char* base : {"http://127.0.0.1:8080", "http://localhost/", "HTTP://[::1]:9"}) {
        config.telegram.api_base = base;
        EXPECT_TRUE(handleRestartContainerAction(config, store, command("restart_container", {{"container", "web"}})).ok)
            << base;
    }
    // The fakes append to one file, so the three accepted runs add up here.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(RemoteActions, AFailedRunIsReportedOnceAndRedacted) {
    // Creating this file switches both fakes to failure. It stays for the rest of the test, so the
    // second action fails as well.
    std::ofstream(tools.scratch("fail")) << "";
    const CommandReply reply =
        handleServiceStartStopAction(config, store, command("stop_service", {{"service", "nginx"}}), "stop");
    EXPECT_FALSE(reply.ok);
    // The reply is both redacted and escaped, because it is sent as HTML. The journal row below is
    // redacted too but keeps the plain angle brackets.
    EXPECT_EQ(reply.text, "⚠️ stop failed: Job failed &lt;unit&gt;. password [redacted]");
    // A single entry shows that a failed action is not tried again.
    EXPECT_EQ(calls(), std::vector<std::string>{"stop|--|nginx"});
    const std::vector<JournalEntry> rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "remote_action_failed");
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].message, "stop service failed");
    // The tool's output is stored under "stderr" although the fake prints it to standard output,
    // so the key is not limited to the error stream. Unlike the row of a successful stop, this one
    // has no "action" key.
    EXPECT_EQ(rows[0].details,
              R"({"requested_by":"telegram_user:42","server":"web-1","service":"nginx","stderr":"Job failed <unit>. password [redacted]"})");

    // Removes the first call, so the next check sees the reload alone.
    std::filesystem::remove(tools.scratch("calls"));
    // The command is passed without "--", yet the fake receives "reload|--|nginx", so the
    // separator is added on the way to the tool. The last argument names the unit.
    const CommandReply fixed = handleAgentServiceAction(config, store, command("reload_nginx", json::object()),
                                                        "reload_nginx", {"systemctl", "reload", "nginx"}, "nginx");
    EXPECT_EQ(fixed.text, "⚠️ action failed: Job failed &lt;unit&gt;. password [redacted]");
    EXPECT_EQ(calls(), std::vector<std::string>{"reload|--|nginx"});
    // Fixed actions use a general failure message, while the start and stop handler names its
    // verb, as in "stop service failed".
    EXPECT_EQ(journal().back().message, "fixed service action failed");
}

}  // namespace
}  // namespace kelvo_monitoring
