/*
 * Runs the details and check commands against a StateStore in a temporary directory and compares
 * the reply text. The fixture supplies the store and a config with all checks off; a test then
 * inserts rows or enables a check and sends a command whose payload decides the outcome. Details
 * reports what is stored, while check runs the checks anew and leaves no results behind. Angle
 * brackets in names, ids and messages show that text is escaped for HTML.
 */
#include "commands/details_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "commands/command_dispatcher.h"
#include "support/checks_off.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Uses the type as the check name too, and sets created_at by hand so that the tests don't depend
// on the clock.
CheckResult stored(const std::string& type, Severity level, const std::string& message,
                   std::map<std::string, std::string> labels, const std::string& createdAt) {
    CheckResult result(type, type, "system", level, "t", message, 0, "", std::move(labels));
    result.created_at = createdAt;
    return result;
}

class DetailsCommands : public ::testing::Test {
protected:
    DetailsCommands() {
        config.agent.server_name = "web<1>";
        kelvo_test::disableAllChecks(config.checks);
    }
    MonitoringCommand command(const std::string& name, json payload) {
        MonitoringCommand c;
        c.command = name;
        c.payload = std::move(payload);
        return c;
    }

    // Declaration order matters: store opens a file inside dir, so dir must be built first and
    // destroyed last. GoogleTest makes a new fixture for each test, so no rows carry over.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(DetailsCommands, ServerSummaryOfTheNewestCompositeResults) {
    const std::string empty =
        "📊 <b>web&lt;1&gt; details</b>\n\n<b>Ubuntu:</b>\n- no recent ubuntu_health result\n\n<b>Disk:</b>\n"
        "- no recent disk_health result\n\n<b>Containers:</b>\n- no recent containers_health result\n\n"
        "Incidents active: 0\n";
    EXPECT_EQ(handleDetailsCommand(config, store, command("details", json::object())).text, empty);

    // A composite result older than the newest 120 rows of all checks counts as absent.
    store.insertCheckResult(stored("logs_health", Severity::Critical, "buried", {}, "2026-12-26T08:00:00Z"));
    // With the older logs_health row this makes 121 rows, which just pushes that row out of the
    // window. The reply then has no Logs section at all, whereas the other three sections say that
    // no result was found.
    for (int i = 0; i < 120; ++i) {
        store.insertCheckResult(stored("cpu", Severity::Info, "x", {}, "2026-12-26T09:00:00Z"));
    }
    EXPECT_EQ(handleDetailsCommand(config, store, command("details", json::object())).text, empty);

    store.insertCheckResult(stored("ubuntu_health", Severity::Warning, "u<msg>",
                                   {{"security_updates", "4"}, {"ssh_failed_logins", "12"}}, "2026-12-26T10:00:00Z"));
    store.insertCheckResult(stored("disk_health", Severity::Critical, "d", {{"smart", "PASSED"}}, "2026-12-26T10:00:00Z"));
    store.insertCheckResult(stored("containers_health", Severity::Info, "all fine", {}, "2026-12-26T10:00:00Z"));
    store.insertCheckResult(stored("logs_health", Severity::Info, "quiet", {{"summary", "0 errors"}}, "2026-12-26T10:00:00Z"));
    Incident open;
    open.id = "inc_1";
    open.fingerprint = "f";
    store.insertIncident(open);
    const CommandReply reply = handleDetailsCommand(config, store, command("details", json::object()));
    // Info is shown as ok, and missing labels appear as n/a. The Logs summary comes from the
    // summary label (0 errors) and not the message (quiet); Containers has no such label and shows
    // its message.
    EXPECT_EQ(reply.text,
              "📊 <b>web&lt;1&gt; details</b>\n\n<b>Ubuntu:</b>\n- status: warning\n- summary: u&lt;msg&gt;\n"
              "- security updates: 4\n- SSH failed: 12\n\n<b>Disk:</b>\n- status: critical\n- worst disk: n/a n/a%\n"
              "- inode worst: n/a%\n- SMART: PASSED\n\n<b>Containers:</b>\n- status: ok\n- running: n/a\n"
              "- unhealthy: n/a\n- summary: all fine\n\n<b>Logs:</b>\n- status: ok\n- summary: 0 errors\n\n"
              "Incidents active: 1\n");
    EXPECT_EQ(reply.buttons.size(), 2u);
}

TEST_F(DetailsCommands, IncidentCardWithPeriodMetrics) {
    Incident incident;
    incident.id = "inc_<9>";
    incident.fingerprint = "f";
    incident.check_type = "cpu";
    incident.check_name = "cpu";
    incident.level = Severity::Critical;
    incident.status = IncidentStatus::Resolved;
    incident.current_value = "97%";
    incident.first_seen_at = "2026-12-26T10:00:00Z";
    incident.last_seen_at = "2026-12-26T11:00:00Z";
    incident.resolved_at = "2026-12-26T11:00:00Z";
    store.insertIncident(incident);
    const std::string head =
        "📊 <b>Incident details</b>\n\n<b>ID:</b> inc_&lt;9&gt;\n<b>Status:</b> resolved\n<b>Level:</b> critical\n"
        "<b>Check:</b> cpu/cpu\n<b>Current:</b> 97%\n<b>First seen:</b> 2026-12-26T10:00:00Z\n"
        "<b>Last update:</b> 2026-12-26T11:00:00Z\n\n<b>Period metrics:</b>\n";
    const std::string tail = "<b>Recommendation:</b> проверьте метрику, top processes и последние изменения на сервере.\n";
    const MonitoringCommand byId = command("details", {{"external_incident_id", "inc_<9>"}});
    EXPECT_EQ(handleDetailsCommand(config, store, byId).text, head + "Average: n/a\nPeak: n/a\n\n" + tail);

    // The 50 is stamped one second before first_seen_at and falls outside the period. That leaves
    // 90 and 100, so the average is 95.00; counting the 50 would make it 80.
    for (double value : {50.0, 90.0, 100.0}) {
        CheckResult cpu("cpu", "cpu", "system", Severity::Info, "t", "m", value, "%", {});
        cpu.created_at = value == 50.0 ? "2026-12-26T09:59:59Z" : "2026-12-26T10:30:00Z";
        store.insertCheckResult(cpu);
    }
    const CommandReply reply = handleDetailsCommand(config, store, byId);
    EXPECT_EQ(reply.text, head + "Average: 95.00\nPeak: 100.00\n\n" + tail);
    ASSERT_EQ(reply.buttons.size(), 8u);
    // The payload carries the raw id, the form in which the incident is looked up; only the
    // displayed text is escaped.
    EXPECT_EQ(reply.buttons.at(1).at("payload").at("external_incident_id"), "inc_<9>");

    const CommandReply missing = handleDetailsCommand(config, store, command("details", {{"external_incident_id", "x<"}}));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "⚠️ incident not found: x&lt;");
}

TEST_F(DetailsCommands, CheckRunsTheEnabledChecksThroughTheRunner) {
    config.checks.disk.enabled = true;
    // Usage of the first path depends on the machine, so the pattern accepts any level and number.
    // The second path yields 0.00 without a percent sign.
    config.checks.disk.paths = {{dir.path().string(), 99.9, 100.0}, {dir.file("gone"), 80.0, 90.0}};
    const std::string p = dir.path().string();
    // The name may come as check, as the first element of args or as name, and DISK shows that it
    // is lowercased. A check that is unknown or disabled still gives an ok reply with a hint; a
    // missing name fails.
    const struct {
        json payload;
        std::string pattern;
    } cases[] = {
        {{{"check", "DISK"}},
         "🩺 <b>Check disk</b>\n\n(ok|warning|critical) disk/disk target=" + p + " value=[0-9]+\\.[0-9]{2}%\nDisk usage for " +
             p + " is [0-9.]+%\n\n(ok|warning|critical) disk/disk target=" + p + "/gone value=0\\.00\n[^\n]+\n\n"},
        {{{"args", json::array({"cpu"})}},
         "🩺 <b>Check cpu</b>\n\nНет результатов\\. Проверьте имя и включён ли check в конфиге\\.\n"},
        {{{"name", "<x>"}}, "🩺 <b>Check &lt;x&gt;</b>\n\nНет результатов\\..*\n"},
    };
    for (const auto& c : cases) {
        const CommandReply reply = dispatchMonitoringCommand(config, store, command("check", c.payload));
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(std::regex_match(reply.text, std::regex(c.pattern))) << reply.text;
    }
    // The runs above must not store their results, or a manual check would add rows to the window
    // that details reads.
    EXPECT_TRUE(store.listCheckResults(10, "").empty());
    const CommandReply none = handleCheckCommand(config, store, command("check", json::object()));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text, "⚠️ check name is required");
}

}  // namespace
}  // namespace kelvo_monitoring
