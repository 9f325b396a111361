/*
 * Renders the status card from a temporary store and the live host, then checks it line by line.
 * Host figures differ from run to run, so they are matched by pattern, while names, incident
 * counts and health lines are compared exactly. The tests cover a host with nothing open, one with
 * open incidents and health results, and how far back those results are looked for.
 */
#include "commands/status_card.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// getline yields no extra entry for a final newline, so the line counts below hold whether or not
// the card ends with one.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

Incident incidentWith(const std::string& id, IncidentStatus status) {
    Incident incident;
    incident.id = id;
    incident.fingerprint = "fp-" + id;
    incident.check_type = "disk";
    incident.check_name = "/";
    incident.target = "/";
    incident.level = Severity::Warning;
    incident.status = status;
    incident.title = "Disk usage";
    incident.first_seen_at = "2024-05-01T10:00:00Z";
    incident.last_seen_at = "2024-05-01T10:05:00Z";
    return incident;
}

CheckResult health(const std::string& type, Severity level, const std::string& message,
                   std::map<std::string, std::string> labels = {}) {
    return CheckResult(type, type, "system", level, type, message, 0, "", std::move(labels));
}

class StatusCard : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(StatusCard, QuietHostWithoutHealthResults) {
    config.agent.server_name = "web<1>&co";
    config.agent.id = "agent&1";
    store.insertIncident(incidentWith("inc_a", IncidentStatus::Resolved));
    store.insertIncident(incidentWith("inc_b", IncidentStatus::AutoResolved));

    const std::vector<std::string> lines = linesOf(renderStatusCard(store, config));
    // Fourteen lines is the card without health lines; each health line shown adds one before the
    // incident count.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "🖥 <b>web&lt;1&gt;&amp;co</b>");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "🟢 <b>Статус:</b> OK");
    // Days may appear only together with hours: 3d 0h 5m and 5m match, 3d 5m does not.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("⏱ <b>Uptime:</b> ((\\d+d )?\\d+h )?\\d+m"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("📊 <b>Load:</b> \\d+\\.\\d\\d / \\d+\\.\\d\\d / \\d+\\.\\d\\d")))
        << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("⚙️ <b>Load/core:</b> \\d+\\.\\d\\d / core"))) << lines[5];
    EXPECT_TRUE(std::regex_match(lines[6], std::regex("🔥 <b>CPU:</b> \\d+\\.\\d%"))) << lines[6];
    // The decimal is optional so that both 0 B and 1.5 GB match.
    const std::string size = "\\d+(\\.\\d)? (B|KB|MB|GB|TB)";
    EXPECT_TRUE(std::regex_match(lines[7], std::regex("🧠 <b>RAM:</b> " + size + " / " + size + " \\(\\d+%\\)")))
        << lines[7];
    EXPECT_TRUE(std::regex_match(lines[8], std::regex("💾 <b>Disk /:</b> " + size + " / " + size + " \\(\\d+%\\)")))
        << lines[8];
    EXPECT_TRUE(std::regex_match(lines[9], std::regex("💿 <b>Swap:</b> " + size + " / " + size))) << lines[9];
    EXPECT_EQ(lines[10], "🚨 <b>Инциденты:</b> 0 active");
    EXPECT_EQ(lines[11], "🤖 <b>Agent:</b> agent&amp;1");
    EXPECT_EQ(lines[12], "");
    EXPECT_TRUE(std::regex_match(lines[13], std::regex("🔄 <b>Обновлено:</b> \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << lines[13];
}

TEST_F(StatusCard, ProblemHostWithHealthLinesInTheirOrder) {
    config.telegram_commands.server_name = "edge";
    config.telegram_commands.agent_id = "agent-edge";
    // Each of these five statuses counts as active, while the Resolved incident added below does
    // not. The numeric status goes into the id to keep the rows distinct.
    for (IncidentStatus open : {IncidentStatus::New, IncidentStatus::Acknowledged, IncidentStatus::Investigating,
                                IncidentStatus::Muted, IncidentStatus::Snoozed}) {
        store.insertIncident(incidentWith("inc_" + std::to_string(static_cast<int>(open)), open));
    }
    store.insertIncident(incidentWith("inc_closed", IncidentStatus::Resolved));
    // Superseded by the Info result inserted next: the card shows the newest result of a type, so
    // the Logs line reads ok.
    store.insertCheckResult(health("logs_health", Severity::Critical, "old logs result"));
    store.insertCheckResult(health("logs_health", Severity::Info, "logs <ok>"));
    // A summary label takes the place of the message, and its ampersand is escaped.
    store.insertCheckResult(health("disk_health", Severity::Warning, "message is not shown",
                                   {{"summary", "sda 91% & smart ok"}}));
    store.insertCheckResult(health("containers_health", Severity::Info, "3 running"));
    // Type and name must both match: this Critical row yields no Ubuntu line, which keeps the card
    // at 14 + 3 = 17 lines.
    store.insertCheckResult(CheckResult("ubuntu_health", "other_name", "system", Severity::Critical, "", "wrong name",
                                        0, "", {}));

    const std::vector<std::string> lines = linesOf(renderStatusCard(store, config));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "🖥 <b>edge</b>");
    EXPECT_EQ(lines[2], "🟡 <b>Статус:</b> PROBLEM");
    // The card fixes the order as disk, containers, logs, although the logs results were stored
    // first.
    EXPECT_EQ(lines[10], "💽 <b>Disk health:</b> warning sda 91% &amp; smart ok");
    EXPECT_EQ(lines[11], "🐳 <b>Containers:</b> ok 3 running");
    EXPECT_EQ(lines[12], "📜 <b>Logs:</b> ok logs &lt;ok&gt;");
    EXPECT_EQ(lines[13], "🚨 <b>Инциденты:</b> 5 active");
    EXPECT_EQ(lines[14], "🤖 <b>Agent:</b> agent-edge");
}

TEST_F(StatusCard, AHealthResultBeyondTheNewestEightyIsNotShown) {
    store.insertCheckResult(health("ubuntu_health", Severity::Warning, "updates pending"));
    // One Ubuntu result plus 79 newer ones makes exactly 80, so it is still shown; the extra row
    // below makes it the 81st and its line disappears.
    for (int i = 0; i < 79; ++i) store.insertCheckResult(health("cpu", Severity::Info, "fine"));
    EXPECT_NE(renderStatusCard(store, config).find("🐧 <b>Ubuntu:</b> warning updates pending\n"), std::string::npos);
    store.insertCheckResult(health("cpu", Severity::Info, "fine"));
    EXPECT_EQ(renderStatusCard(store, config).find("Ubuntu:"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_monitoring
