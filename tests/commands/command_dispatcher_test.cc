/*
 * Sends commands through the dispatcher and judges what comes back: the reply text, its refresh
 * button and the rows left in the journal. The fixture gives each test its own store,
 * configuration and fake command-line tools, so a journal starts empty and then grows with each
 * dispatch inside that test. Configuration, fakes and stored state have to be in place before the
 * dispatch that is to see them. The closing tests of argument and value reading need none of this
 * and work on a command or a JSON value alone.
 */
#include "commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include "support/checks_off.h"
#include "support/control_characters.h"
#include "support/fake_tools.h"
#include "support/telegram_rules.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// The empty default server passes the server filter, so a test that is not about addressing never
// has its command turned away. The fixed id turns up again in the details of the journal rows; a
// test that has to tell two commands apart must set another one.
MonitoringCommand commandOf(const std::string& text, json payload = json::object(), const std::string& server = "") {
    MonitoringCommand command;
    command.command_id = "cmd-1";
    command.command = text;
    command.server_name = server;
    command.payload = std::move(payload);
    return command;
}

// Members are built in the order they are declared, before the constructor body runs: the search
// path is narrowed before any fake is added, and the directory exists before the store opens its
// database in it. Destruction runs the other way round, so the store is gone before its directory.
// Keep this order when adding members.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() {
        // The two names differ on purpose. Replies are expected to show Edge-1, the
        // telegram_commands one, while the server filter accepts either.
        config.agent.server_name = "Web-1";
        config.telegram_commands.server_name = "Edge-1";
        // Only the shell and the tools the fakes need; no real docker, ss or vnstat is ever reached.
        tools.addPrinting("ps", "  1 root 0.5 0.2 /sbin/init\n");
    }
    // at() throws when the button or a key is absent, so a reply without a refresh button fails
    // the test instead of comparing an empty name.
    std::string refreshCommand(const CommandReply& reply) {
        return reply.buttons.at(0).at("payload").at("command").get<std::string>();
    }
    std::vector<JournalEntry> journal() {
        // The listing comes newest first, so it is turned round to let tests read the rows in the
        // order they were written. The 1000 is a cap on the rows fetched; a test that writes more
        // would lose some of them.
        std::vector<JournalEntry> rows = store.listJournal(1000, "telegram_commands");
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "cat", "sleep"}};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(Dispatcher, RoutingTable) {
    // A leading slash, letter case and surrounding blanks do not matter, and "Traffic   Now"
    // shrinks to "traffic now". Empty text takes its name from the payload. Aliases answer under
    // one name: "ps" gives "processes" and "mem" gives "memory". A missing Docker still counts as
    // ok, while an absent argument, an action that is switched off or an unknown name does not. An
    // unknown name is escaped in the text but stays raw in the button, as "<script>" shows.
    const struct {
        std::string text;
        json payload;
        bool ok;
        std::string reply;   // the refresh button's command: the handler's reply name
        std::string begins;  // the start of the reply text
    } cases[] = {
        {"/Status", json::object(), true, "status", "🖥 <b>Edge-1</b>"},
        {"  STATUS  ", json::object(), true, "status", "🖥 <b>Edge-1</b>"},
        {"", {{"command", "Ping"}}, true, "ping", "🏓 <b>Pong от Edge-1</b>"},
        {"ps", json::object(), true, "processes", "👀 <b>Processes</b>"},
        {"/processes", json::object(), true, "processes", "👀 <b>Processes</b>"},
        {"container", json::object(), false, "container", "⚠️ container name is required"},
        {"container logs", {{"container", "web"}}, true, "container", "🐳 Docker не найден на сервере."},
        {"traffic 24h", json::object(), true, "traffic 24h", "🌐 <b>Traffic 24h</b>"},
        {"Traffic   Now", json::object(), true, "traffic now", "🌐 <b>Traffic now</b>"},
        {"servers", json::object(), true, "servers", "🖥 <b>Сервер</b>"},
        {"ubuntu", json::object(), true, "ubuntu", "🐧 <b>Ubuntu health</b>"},
        {"incidents", json::object(), true, "incidents", "🟢 Активных инцидентов нет."},
        {"cpu", json::object(), true, "cpu", "📊 <b>CPU / Load</b>"},
        {"mem", json::object(), true, "memory", "🧠 <b>Memory</b>"},
        {"disk", json::object(), true, "disk", "💾 <b>Disk</b>"},
        {"containers", json::object(), true, "docker", "🐳 Docker не найден на сервере."},
        {"services", json::object(), true, "systemd", "🧩 <b>systemd</b>"},
        {"service", {{"service", "nginx"}}, true, "service", "🧩 <b>Service nginx</b>"},
        {"logs", json::object(), true, "logs", "📜 <b>Logs</b>"},
        {"smart", json::object(), true, "smart", "SMART: skipped, smartctl not installed"},
        {"healthcheck", json::object(), true, "healthcheck", "🩺 <b>Healthcheck</b>"},
        {"details", json::object(), true, "details", "📊 <b>Edge-1 details</b>"},
        {"stats month", json::object(), true, "stats", "📊 <b>Edge-1 за 30 дней</b>"},
        {"check", json::object(), false, "check", "⚠️ check name is required"},
        {"diagnostics", {{"subcommand", "cancel"}}, true, "diag", "Активного фонового диагностического запуска нет."},
        {"diag cancel", json::object(), true, "diag", "Активного фонового диагностического запуска нет."},
        {"diag full", json::object(), false, "diag", "⚠️ Профиль full требует подтверждения администратора."},
        {"why down", json::object(), true, "why down", "🧭 <b>Возможная причина</b>"},
        {"threats", json::object(), true, "threats", "🛡 <b>Быстрый обзор подозрительного</b>"},
        {"help", json::object(), true, "capabilities", "<b>Kelvo Monitoring Agent capabilities</b>"},
        {"ack_incident", json::object(), false, "ack_incident", "⚠️ actions are disabled"},
        {"mute_incident", json::object(), false, "mute_incident", "⚠️ actions are disabled"},
        {"resolve_incident", json::object(), false, "resolve_incident", "⚠️ actions are disabled"},
        {"restart_service", json::object(), false, "restart_service", "⚠️ actions are disabled"},
        {"start_service", json::object(), false, "start_service", "⚠️ actions are disabled"},
        {"stop_service", json::object(), false, "stop_service", "⚠️ actions are disabled"},
        {"restart_container", json::object(), false, "restart_container", "⚠️ actions are disabled"},
        {"start_container", json::object(), false, "start_container", "⚠️ actions are disabled"},
        {"stop_container", json::object(), false, "stop_container", "⚠️ actions are disabled"},
        {"restart_monitoring", json::object(), false, "restart_monitoring", "⚠️ actions are disabled"},
        {"reload_nginx", json::object(), false, "reload_nginx", "⚠️ actions are disabled"},
        // Names are matched whole; arguments travel in the payload.
        {"check cpu", json::object(), false, "check cpu", "⚠️ unknown command rejected: check cpu"},
        {"service nginx", json::object(), false, "service nginx", "⚠️ unknown command rejected: service nginx"},
        {"traffic", json::object(), false, "traffic", "⚠️ unknown command rejected: traffic"},
        {"diagx", json::object(), false, "diagx", "⚠️ unknown command rejected: diagx"},
        {"rm -rf /", json::object(), false, "rm -rf /", "⚠️ unknown command rejected: rm -rf /"},
        {"<script>", json::object(), false, "<script>", "⚠️ unknown command rejected: &lt;script&gt;"},
        {"", json::object(), false, "status", "⚠️ unknown command rejected: "},
    };
    for (const auto& c : cases) {
        const CommandReply reply = dispatchMonitoringCommand(config, store, commandOf(c.text, c.payload));
        EXPECT_EQ(reply.ok, c.ok) << c.text;
        EXPECT_EQ(reply.status, c.ok ? "ok" : "failed") << c.text;
        EXPECT_EQ(refreshCommand(reply), c.reply) << c.text;
        // rfind with start 0 can match at the very beginning only, which makes this a prefix test;
        // the rest of the reply depends on the machine and is left open.
        EXPECT_EQ(reply.text.rfind(c.begins, 0), 0u) << c.text << " gave " << reply.text;
    }
}

// Text that breaks Telegram's HTML rules wherever it lands unescaped: a tag it does not know, a
// closing tag without its opening one, a bare "&", "<" and ">", a quote, and a byte that is not UTF-8.
const std::string kHostile = "<script>&amp;</pre>\"q' & a<b -> \xFF 🐳";

// Markup, loose entities and a broken byte are put into configured names, tool output, stored rows
// and payloads alike, then the commands are run over them. Whether a command succeeds is not
// checked here, just that its reply is well formed and short enough.
TEST_F(Dispatcher, EveryReplyToHostileInputIsOneMessageTelegramTakes) {
    // One line takes 76 bytes, so the loop stops after 790 of them at 60,040 bytes, about three
    // times the larger limit used below. A reply that passes such output on has to cut it.
    std::string flood;  // far more than one message, in two- and four-byte characters too
    while (flood.size() < 60000) flood += "строка " + kHostile + " [error] <x> &nbsp; done\n";
    // These two names go into the allow lists below, so an action on them gets past that check
    // with its markup intact. kHostile is in neither list and takes the refusal path instead.
    const std::string unit = "app<1>&.service";
    const std::string container = "web\"<&>";
    tools.addPrinting("hostname", kHostile);
    tools.addPrinting("systemctl", flood);
    tools.addPrinting("journalctl", flood);
    tools.addPrinting("dpkg", flood);
    tools.addPrinting("smartctl", "/dev/sd<a>&b -d sat # " + kHostile + "\n" + flood);
    tools.add("docker", "case \"$1\" in restart) echo '" + kHostile.substr(0, 30) +
                            "' >&2; exit 1;; esac\ncat <<'KELVO_FAKE_EOF'\n" + flood + "KELVO_FAKE_EOF\n");
    for (const char* tool : {"awk", "getent", "grep", "ss", "ls", "tail", "dmesg", "df"}) tools.addPrinting(tool, flood);
    std::string processes;
    for (int i = 0; i < 30; ++i) {
        // The 300 bytes of flood hold three line breaks, so each process row is followed by lines
        // that do not have the form of a row.
        processes += std::to_string(100 + i) + " us<r>&" + std::to_string(i) + " 9.5 1.5 /usr/bin/app --name=" +
                     kHostile + " " + flood.substr(0, 300) + "\n";
    }
    tools.addPrinting("ps", processes);

    config.agent.id = "agent<&>\"1";
    config.agent.server_name = "web<1>&";
    config.telegram_commands.server_name = "edge<&>\"1";
    // The .test domain is reserved and has no public addresses, so this base cannot lead to a real
    // server.
    config.telegram.api_base = "https://relay.test";
    // This changes just the path in the configuration. The fixture's store is already open on
    // agent.db and stays there.
    config.storage.local_db = dir.file("agent<&>.db");
    config.diagnostics.root_dir = dir.file("diag<&>");
    // With actions off, the action commands below would all stop at the same refusal and never
    // reach the code that prints names and tool output.
    config.monitoring_commands.allow_actions = true;
    config.monitoring_commands.allowed_systemd_services = {unit, "kelvo-monitoring-agent", "nginx"};
    config.monitoring_commands.allowed_docker_containers = {container};
    config.checks.disk.paths = {{"/", 80.0, 90.0}, {dir.file("<none>&"), 80.0, 90.0}};
    // This has to come before cpu is switched on, or it would switch cpu off again. "check" with
    // the name cpu then finds a check that is enabled.
    kelvo_test::disableAllChecks(config.checks);
    config.checks.cpu.enabled = true;

    Incident incident;
    // The cases below pass this id back in their payloads to reach the stored incident; those that
    // pass kHostile as the id ask for one that does not exist.
    incident.id = "inc<1>&\"x";
    incident.fingerprint = "fp";
    incident.check_type = "systemd";
    incident.check_name = kHostile;
    incident.target = kHostile;
    incident.level = Severity::Critical;
    incident.title = kHostile;
    incident.message = "ssh log " + kHostile;
    incident.current_value = kHostile;
    // One proper time next to one that is plain text, so the same incident brings a value that can
    // be read as a time and one that cannot.
    incident.first_seen_at = "2026-12-26T10:00:00Z";
    incident.last_seen_at = kHostile;
    store.insertIncident(incident);
    for (const char* type : {"ubuntu_health", "disk_health", "containers_health", "logs_health"}) {
        std::map<std::string, std::string> labels;
        for (const char* key : {"summary", "failed_services", "security_updates", "ssh_failed_logins",
                                "ssh_failed_logins_baseline", "fail2ban", "worst_disk_path", "worst_disk_percent",
                                "worst_inode_percent", "smart", "running", "unhealthy"}) {
            // Labels whose names promise numbers, such as worst_disk_percent, get the same text,
            // so a reply that copies them without escaping is caught too.
            labels[key] = kHostile;
        }
        CheckResult result(type, type, kHostile, Severity::Warning, kHostile, kHostile + flood.substr(0, 5000), 1,
                           kHostile, labels);
        // Set after construction and before the insert, because the stored row is what the replies
        // are built from.
        result.created_at = kHostile;
        store.insertCheckResult(result);
    }
    // The stored times and millisecond values are text here, so code that expects a number or a
    // date meets neither.
    for (const char* key : {"last_run_at", "telegram.card.last_edit_at", "telegram.ping.last_to_agent_ms",
                            "telegram.ping.last_agent_check_ms", "traffic.history.started_at"}) {
        store.setState(key, kHostile);
    }
    store.setState("traffic.history.last_epoch", "99999999999");
    // kHostile holds a byte that is not UTF-8, and dump() throws on that by default. The replace
    // handler writes U+FFFD in its place, so the sample is stored as valid JSON with the markup
    // still in it.
    store.setState("traffic.history.samples",
                   json::array({{{"ts", kHostile},
                                 {"epoch", 99999999999LL},
                                 {"interfaces", {{kHostile, {{"rx_bytes", 1}, {"tx_bytes", 2}}}}},
                                 {"docker_net_io_text", flood},
                                 {"vnstat", flood.substr(0, 3000)}}})
                       .dump(-1, ' ', false, json::error_handler_t::replace));

    // In these payloads {"docker", kHostile} becomes a JSON array of two strings. A braced list
    // turns into an object only when each of its elements is itself a pair that starts with a
    // string, as {"args", ...} is.
    const struct {
        std::string text;
        json payload;
    } cases[] = {
        {"status", json::object()},
        {"ping", json::object()},
        {"servers", json::object()},
        {"ubuntu", json::object()},
        {"incidents", json::object()},
        {"cpu", json::object()},
        {"mem", json::object()},
        {"disk", json::object()},
        {"ps", json::object()},
        {"docker", json::object()},
        {"container", {{"container", kHostile}}},
        {"container logs", {{"container", kHostile}}},
        {"systemd", json::object()},
        {"service", {{"service", kHostile}}},
        {"logs", json::object()},
        {"logs", {{"args", {"nginx"}}}},
        {"logs", {{"args", {"system"}}}},
        {"logs", {{"args", {"docker", kHostile}}}},
        {"smart", json::object()},
        {"healthcheck", json::object()},
        {"details", json::object()},
        {"details", {{"external_incident_id", incident.id}}},
        {"details", {{"external_incident_id", kHostile}}},
        {"stats week", json::object()},
        {"check", {{"name", kHostile}}},
        {"check", {{"name", "cpu"}}},
        {"diag status", json::object()},
        {"diag download", json::object()},
        {"diag", {{"profile", kHostile}}},
        {"traffic now", json::object()},
        {"traffic 24h", json::object()},
        {"why down", {{"period", kHostile}}},
        {"threats", json::object()},
        {"help", json::object()},
        {"ack_incident", {{"external_incident_id", incident.id}}},
        {"mute_incident", {{"external_incident_id", incident.id}}},
        {"resolve_incident", {{"external_incident_id", incident.id}}},
        {"ack_incident", {{"external_incident_id", kHostile}}},
        {"restart_service", {{"service", unit}}},
        {"restart_service", {{"service", kHostile}}},
        {"start_service", {{"service", unit}}},
        {"stop_container", {{"container", container}}},
        {"restart_container", {{"container", container}}},
        {"restart_monitoring", json::object()},
        {"reload_nginx", json::object()},
        {kHostile, json::object()},
    };
    // Two limits cut the same texts at different places, so a cut inside a tag, an entity or a
    // multi-byte character has two chances to show. The store is kept between the rounds: the
    // second meets the incident after the first has sent its acknowledge, mute and resolve
    // commands.
    for (const std::int32_t limit : {3500, 20000}) {
        config.monitoring_commands.max_output_chars = limit;
        for (const auto& c : cases) {
            MonitoringCommand command = commandOf(c.text, c.payload);
            // Without confirmation some requests stop early, as "diag full" does in the routing
            // table. Setting it lets commands run on into the code behind that question.
            command.confirmed = true;
            command.timing = {{"command_created_at", kHostile}};
            const CommandReply reply = dispatchMonitoringCommand(config, store, command);
            const std::vector<std::string> problems = kelvo_test::telegramHtmlProblems(reply.text);
            EXPECT_TRUE(problems.empty()) << limit << " " << c.text << " " << c.payload.dump() << ": "
                                          << (problems.empty() ? "" : problems.front()) << "\n"
                                          << reply.text.substr(0, 600);
            // Measured in bytes, which is stricter than counting characters: one 🐳 uses up four of
            // them.
            EXPECT_LE(reply.text.size(), static_cast<std::size_t>(limit)) << c.text;
            // The tag may appear escaped, as &lt;script&gt;, but never raw, not even where a cut
            // shortens the text around it.
            EXPECT_EQ(reply.text.find("<script>"), std::string::npos) << c.text;
        }
    }
}

TEST_F(Dispatcher, ToolOutputReachesRepliesWithoutControlCharacters) {
    // Every tool prints every control character around printable text, three bytes a write.
    for (const char* tool : {"docker", "journalctl", "systemctl"}) {
        tools.addTrickling(tool, kelvo_test::toolOutputWithControlCharacters());
    }
    // Each of these replies passes on the output of a faked tool, and each has to succeed, so an
    // error text cannot pass for filtered output.
    const struct {
        std::string text;
        json payload;
    } cases[] = {
        {"containers", json::object()},
        {"logs", json::object()},
        {"logs", {{"args", {"system"}}}},
        {"logs", {{"args", {"docker", "web"}}}},
        {"service", {{"service", "nginx"}}},
    };
    for (const std::int32_t limit : {3500, 20000}) {
        config.monitoring_commands.max_output_chars = limit;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text + " " + c.payload.dump() + " " + std::to_string(limit));
            const CommandReply reply = dispatchMonitoringCommand(config, store, commandOf(c.text, c.payload));
            EXPECT_TRUE(reply.ok);
            const std::vector<std::string> problems = kelvo_test::telegramHtmlProblems(reply.text);
            EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
            // Checked on the finished reply and not on the tool output, so a character let through
            // at any stage on the way is found. A failure prints the first one as a hexadecimal
            // code point.
            const std::vector<std::uint32_t> left = kelvo_test::chatControlCharactersIn(reply.text);
            EXPECT_TRUE(left.empty()) << left.size() << " left, the first U+" << std::hex << (left.empty() ? 0 : left[0]);
            // The bytes EF BF BD are U+FFFD. The character between x and y must be replaced by it
            // rather than dropped, and the printable text after it must arrive complete and
            // escaped for HTML.
            EXPECT_NE(reply.text.find(std::string("x\xEF\xBF\xBDy ") + kelvo_test::kPrintableToolEscaped),
                      std::string::npos)
                << reply.text;
            // Just the escape character of a colour sequence is replaced; its remainder, such as
            // "[31m", stays as ordinary text.
            EXPECT_NE(reply.text.find("\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m"), std::string::npos);
            // Line breaks are control characters as well but have to survive, or the output would
            // run together into one line.
            EXPECT_NE(reply.text.find('\n'), std::string::npos);
        }
    }
}

// A command that is handled leaves two rows, started and completed. A refused one leaves three:
// started, the reason and failed, which makes eight for the three commands here. The details keep
// the name as it was sent, in lower case: "ps" stays "ps" although its button says "processes".
TEST_F(Dispatcher, JournalRowsInOrder) {
    dispatchMonitoringCommand(config, store, commandOf("ps"));
    dispatchMonitoringCommand(config, store, commandOf("rm -rf", json::object()));
    // "db-9" is neither of the configured names. The second id shows which rows belong to this
    // command.
    MonitoringCommand elsewhere = commandOf("Status", json::object(), "db-9");
    elsewhere.command_id = "cmd-2";
    const CommandReply refused = dispatchMonitoringCommand(config, store, elsewhere);
    EXPECT_EQ(refused.text, "⚠️ command is not for this server");
    EXPECT_EQ(refreshCommand(refused), "status");

    const struct {
        const char* action;
        const char* status;
        const char* message;
        const char* details;
    } expected[] = {
        {"command_handler_started", "ok", "command handler started", R"({"command":"ps","command_id":"cmd-1"})"},
        {"command_handler_completed", "ok", "command handler completed",
         R"({"command":"ps","command_id":"cmd-1","status":"ok"})"},
        {"command_handler_started", "ok", "command handler started", R"({"command":"rm -rf","command_id":"cmd-1"})"},
        {"dangerous_command_rejected", "failed", "unknown or dangerous command rejected", R"({"command":"rm -rf"})"},
        {"command_handler_failed", "failed", "command handler failed",
         R"({"command":"rm -rf","command_id":"cmd-1","status":"failed"})"},
        {"command_handler_started", "ok", "command handler started", R"({"command":"status","command_id":"cmd-2"})"},
        {"command_ignored_wrong_server", "ignored", "command ignored wrong server",
         R"({"command":"status","server_name":"db-9"})"},
        {"command_handler_failed", "failed", "command handler failed",
         R"({"command":"status","command_id":"cmd-2","status":"failed"})"},
    };
    const std::vector<JournalEntry> rows = journal();
    // Has to stop the test on a mismatch, because the loop uses the row number as an index into
    // expected and would run past its end.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].category, "telegram_commands");
        EXPECT_EQ(rows[i].action, expected[i].action) << i;
        EXPECT_EQ(rows[i].status, expected[i].status) << i;
        EXPECT_EQ(rows[i].message, expected[i].message) << i;
        // Compared as text, so the order of the keys and the absence of blanks are part of what is
        // checked.
        EXPECT_EQ(rows[i].details, expected[i].details) << i;
    }
}

TEST_F(Dispatcher, AThrowingHandlerLeavesOnlyTheStartedRow) {
    // A stored traffic sample of the wrong shape makes the traffic view throw.
    store.setState("traffic.history.last_epoch", "99999999999");
    // The sample is valid JSON, but its ts is the number 5 where the hostile test stores text, so
    // parsing succeeds and the failure comes later, when the values are read.
    store.setState("traffic.history.samples", R"([{"ts":5,"epoch":1,"interfaces":{}}])");
    // The exception passes through the dispatcher to its caller: there is no reply, and neither a
    // completed nor a failed row follows. Code that calls the dispatcher has to expect this.
    EXPECT_THROW(dispatchMonitoringCommand(config, store, commandOf("traffic now")), nlohmann::json::exception);
    const std::vector<JournalEntry> rows = journal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "command_handler_started");
}

TEST_F(Dispatcher, ServerFilter) {
    // The target is trimmed and lower-cased before it is compared, so " EDGE-1\t" fits Edge-1.
    // Empty, "all", "*" and "null" address any server. Otherwise the whole name must be equal to
    // one of the two configured ones: "web" does not fit Web-1, and "all servers" is not "all".
    const struct {
        std::string target;
        bool accepted;
    } cases[] = {
        {"", true},       {"all", true},     {" All ", true},   {"*", true},     {"null", true},  {"NULL", true},
        {"edge-1", true}, {" EDGE-1\t", true}, {"web-1", true}, {"Web-1", true}, {"db-9", false}, {"web", false},
        {"all servers", false},
    };
    for (const auto& c : cases) {
        MonitoringCommand command = commandOf("ping");
        command.server_name = c.target;
        EXPECT_EQ(isCommandForThisServer(config, command), c.accepted) << "'" << c.target << "'";
    }
    // Configured names are lower-cased but not trimmed.
    AgentConfig padded = config;
    // The blanks stay in the configured name but are taken off the target, so " edge-1 " is
    // compared with "edge-1" and the two differ.
    padded.telegram_commands.server_name = " edge-1 ";
    padded.agent.server_name = "x";
    MonitoringCommand command = commandOf("ping");
    command.server_name = "edge-1";
    EXPECT_FALSE(isCommandForThisServer(padded, command));
}

TEST(CommandArguments, SourcesInOrder) {
    // Arguments come from the payload's args, then from its text, then from the words after the
    // first blank of the command. In args, non-strings are dropped but empty strings are kept:
    // "logs", 5, "web", "" gives three arguments. A list left without strings counts as empty and
    // moves on to text. A payload that is not an object is passed over.
    const struct {
        const char* name;
        std::string text;
        json payload;
        std::vector<std::string> args;
    } cases[] = {
        {"args strings only", "container", {{"args", json::array({"logs", 5, "web", ""})}, {"text", "x y"}},
         {"logs", "web", ""}},
        {"empty args fall back to text", "container", {{"args", json::array()}, {"text", " a  b "}}, {"a", "b"}},
        {"args of no strings fall back to text", "container", {{"args", json::array({1, true})}, {"text", "t"}}, {"t"}},
        {"numeric text", "x", {{"text", 42}}, {"42"}},
        {"command words after the first blank", "container\tlogs  web", json::object(), {"logs", "web"}},
        {"no blank", "container", json::object(), {}},
        {"payload not an object", "logs docker api", json::array({"z"}), {"docker", "api"}},
    };
    for (const auto& c : cases) {
        MonitoringCommand command = commandOf(c.text, c.payload);
        EXPECT_EQ(commandArgs(command), c.args) << c.name;
    }
    // The steps below change this one command in turn, so their order matters. An empty value
    // counts as absent, which is why "container" gives way to "name", and a payload value still
    // wins over the word "web" in the command.
    MonitoringCommand command = commandOf("container web", {{"container", ""}, {"name", "api"}});
    EXPECT_EQ(commandArg(command, {"container", "name"}), "api");
    command.payload = {{"container", 7}};
    EXPECT_EQ(commandArg(command, {"container", "name"}), "7");
    command.payload = json::object();
    // With no key left in the payload, the first word after the command name is used; once that is
    // gone too, the result is an empty string and not an error.
    EXPECT_EQ(commandArg(command, {"container"}), "web");
    command.command = "container";
    EXPECT_EQ(commandArg(command, {"container"}), "");
}

TEST(CommandArguments, JsonValueText) {
    const json payload = {{"f", 2.5}, {"neg", -3}, {"big", 18446744073709551615ULL}, {"t", true}, {"s", "x"},
                          {"o", json::object()}, {"a", json::array()}, {"n", nullptr},
                          {"b", json::binary({1, 2})}};
    // Fractions get two decimals, and whole numbers go through a signed 64-bit value, so the
    // largest unsigned one reads "-1". Objects, arrays, null and binary data have no text form
    // here and give the fallback, just as a missing key does.
    const struct {
        const char* key;
        const char* text;
    } cases[] = {{"f", "2.50"}, {"neg", "-3"}, {"big", "-1"}, {"t", "true"}, {"s", "x"},
                 {"o", "fb"},   {"a", "fb"},   {"n", "fb"},   {"b", "fb"},   {"missing", "fb"}};
    for (const auto& c : cases) EXPECT_EQ(jsonValueText(payload, c.key, "fb"), c.text) << c.key;
    // A payload that is not an object gives the fallback as well; "0" is not taken as an index
    // into the array.
    EXPECT_EQ(jsonValueText(json::array({1}), "0", "fb"), "fb");
}

}  // namespace
}  // namespace kelvo_monitoring
