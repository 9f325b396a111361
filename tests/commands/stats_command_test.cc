/*
 * Runs the stats command through the dispatcher against a temporary store and compares the reply
 * text. The fixture's helpers write incidents and check results dated back from the present, and
 * run sends the command and returns the text. One test fixes how the period is chosen, the other
 * how stored rows become counts, durations, rankings and metrics.
 */
#include "commands/stats_command.h"

#include <gtest/gtest.h>

#include <ctime>

#include "commands/command_dispatcher.h"
#include "foundation/time_utils.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

std::string ago(std::int64_t seconds) { return iso8601FromEpochSeconds(std::time(nullptr) - seconds); }

class StatsCommand : public ::testing::Test {
protected:
    StatsCommand() { config.agent.server_name = "web<1>"; }
    void incident(const std::string& id, const std::string& type, const std::string& name, const std::string& target,
                  Severity level, IncidentStatus status, const std::string& firstSeen, const std::string& resolvedAt = "",
                  const std::string& title = "t", const std::string& message = "m") {
        Incident row;
        row.id = id;
        row.fingerprint = "f-" + id;
        row.check_type = type;
        row.check_name = name;
        row.target = target;
        row.level = level;
        row.status = status;
        row.title = title;
        row.message = message;
        row.first_seen_at = firstSeen;
        row.last_seen_at = ago(0);
        row.resolved_at = resolvedAt;
        store.insertIncident(row);
    }
    void result(const std::string& type, const std::string& name, double value, std::int64_t secondsAgo) {
        CheckResult row(type, name, "system", Severity::Info, "t", "m", value, "", {});
        row.created_at = ago(secondsAgo);
        store.insertCheckResult(row);
    }
    std::string run(const std::string& name, json payload = json::object()) {
        MonitoringCommand command;
        command.command = name;
        command.payload = std::move(payload);
        const CommandReply reply = dispatchMonitoringCommand(config, store, command);
        EXPECT_TRUE(reply.ok);
        // Checked on each run: the button carries plain stats even when a month was asked for.
        EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "stats");
        return reply.text;
    }

    // dir comes before store because the store's path is built from it, and reverse destruction
    // ends the store before its directory.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(StatsCommand, EmptyStoreAndThePeriodWord) {
    const std::string body =
        " дней</b>\n\nИнциденты: 0\nCritical: 0\nWarning: 0\nActive: 0\nWarning time: 0m\nCritical time: 0m\n\n"
        "<b>Топ проблем:</b>\nнет данных\n\n<b>Сервисы:</b>\nнет данных\n\n<b>Контейнеры:</b>\nнет данных\n"
        "\nLoad max: n/a\nCPU avg/max: n/a / n/a\nRAM max: n/a\nDisk max: n/a\nSSH anomalies: 0\nLog issues: 0"
        "\nPing avg/worst: n/a / n/a\nPing last: to_agent=n/ams, agent_check=n/ams\n";
    // The payload's period outranks the word in the command, and a value such as 30d that is not
    // recognised gives 7 days instead of falling back to that word. Letter case and repeated
    // spaces make no difference.
    const struct {
        std::string name;
        json payload;
        const char* days;
    } cases[] = {
        {"stats", json::object(), "7"},
        {"stats week", json::object(), "7"},
        {"stats month", json::object(), "30"},
        {"Stats   Month", json::object(), "30"},
        {"stats", {{"period", "MONTH"}}, "30"},
        {"stats month", {{"period", "30d"}}, "7"},
        {"stats", {{"args", json::array({"month"})}}, "30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.name, c.payload), std::string("📊 <b>web&lt;1&gt; за ") + c.days + body) << c.name;
    }
}

TEST_F(StatsCommand, CountsDurationsRankingsAndMetricsOfThePeriod) {
    incident("inc_cpu", "cpu", "cpu", "", Severity::Critical, IncidentStatus::New, ago(5400));
    // Eight days old, so it is missing from the weekly counts but raises the monthly ones from 6
    // to 7 incidents and from 1 to 2 critical.
    incident("inc_old", "cpu", "cpu", "", Severity::Critical, IncidentStatus::New, ago(8 * 86400));
    incident("inc_nodate", "disk", "disk", "/", Severity::Warning, IncidentStatus::Resolved, "", "");
    // Open from 7200 to 3600 seconds ago, which alone gives the warning time of 1h 0m. Its title
    // is the one text that mentions SSH, hence SSH anomalies: 1.
    incident("inc_nginx", "systemd", "systemd", "nginx.service", Severity::Warning, IncidentStatus::Resolved,
             ago(7200), ago(3600), "SSH login storm", "see journal");
    // Listed among the services under its check name, systemd, while the incident above is listed
    // under its target.
    incident("inc_sd", "systemd", "systemd", "", Severity::Info, IncidentStatus::Muted, ago(60));
    incident("inc_web", "containers_health", "web<1>", "", Severity::Info, IncidentStatus::AutoResolved, ago(60));
    incident("inc_logs", "logs_health", "logs_health", "", Severity::Info, IncidentStatus::Acknowledged, ago(60));
    result("load", "load1", 2.5, 60);
    result("load", "load1", 9.0, 8 * 86400);
    result("ram", "ram", 80, 60);
    result("cpu", "cpu", 10, 60);
    result("cpu", "cpu", 30, 120);
    // This 95 does not reach the report: Disk max is 70.0%, taken from the disk_health result.
    result("disk", "disk", 95, 60);
    result("disk_health", "disk_health", 70, 60);
    result("telegram_ping", "agent", 41.6, 60);
    store.setState("telegram.ping.last_to_agent_ms", "12<");
    const std::string text = run("stats");
    // Active is 3 from the New, Muted and Acknowledged rows of the week. Equal counts are ranked
    // by name, CPU is (10 + 30) / 2 = 20.0%, and the ping of 41.6 rounds to 42ms. The last ping is
    // read from the stored state and escaped.
    EXPECT_EQ(text,
              "📊 <b>web&lt;1&gt; за 7 дней</b>\n\nИнциденты: 6\nCritical: 1\nWarning: 2\nActive: 3\n"
              "Warning time: 1h 0m\nCritical time: 1h 30m\n\n"
              "<b>Топ проблем:</b>\n1. systemd — 2\n2. containers_health — 1\n3. cpu — 1\n4. disk — 1\n"
              "5. logs_health — 1\n"
              "\n<b>Сервисы:</b>\n1. nginx.service — 1\n2. systemd — 1\n"
              "\n<b>Контейнеры:</b>\n1. web&lt;1&gt; — 1\n"
              "\nLoad max: 2.50\nCPU avg/max: 20.0% / 30.0%\nRAM max: 80.0%\nDisk max: 70.0%\nSSH anomalies: 1\n"
              "Log issues: 2\nPing avg/worst: 42ms / 42ms\nPing last: to_agent=12&lt;ms, agent_check=n/ams\n");
    EXPECT_NE(run("stats month").find("Инциденты: 7\nCritical: 2\n"), std::string::npos);
    EXPECT_NE(run("stats month").find("Load max: 9.00\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_monitoring
