/*
 * Checks how open incidents are listed and how the acknowledge, mute and resolve actions change
 * them. Tests put incidents straight into the store, call a handler or the dispatcher, then read
 * back the reply, the stored incident and the journal. The fixture allows actions and confirms
 * commands by default, so a refusal has to be set up on purpose. The cases in the action test
 * share one incident and run in order, each starting from the status the previous one left.
 */
#include "commands/incident_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/command_dispatcher.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Builds a full incident in which id, status, last seen time and target vary. An empty target is
// allowed and makes the list fall back to the server name.
Incident incidentOf(const std::string& id, IncidentStatus status, const std::string& lastSeen,
                    const std::string& target = "/") {
    Incident incident;
    incident.id = id;
    // Derived from the id so that incidents with different ids also have different fingerprints.
    incident.fingerprint = "fp-" + id;
    incident.check_type = "disk";
    // Contains markup so that the list tests also cover escaping of the check name.
    incident.check_name = "disk<root>";
    incident.target = target;
    incident.level = Severity::Critical;
    incident.status = status;
    incident.title = "Disk";
    incident.message = "full";
    incident.current_value = "97.5%";
    incident.first_seen_at = "2026-12-26T10:00:00Z";
    incident.last_seen_at = lastSeen;
    // Gives a resolved incident an end time, which the action test needs in order to see it
    // cleared again. An auto-resolved one is left without it.
    if (status == IncidentStatus::Resolved) incident.resolved_at = lastSeen;
    return incident;
}

class IncidentCommands : public ::testing::Test {
protected:
    IncidentCommands() {
        config.agent.server_name = "web-1";
        // Without this the action tests would stop at the first gate with "actions are disabled".
        config.monitoring_commands.allow_actions = true;
    }
    MonitoringCommand action(json payload, bool confirmed = true) {
        MonitoringCommand command;
        // A fixed name is enough for direct handler calls, because the handler journals the action
        // name passed to it. A test that goes through the dispatcher must replace it.
        command.command = "ack_incident";
        // Appears unchanged as requested_by in the journal details.
        command.recipient_ref = "chat:9";
        command.confirmed = confirmed;
        command.payload = std::move(payload);
        return command;
    }
    // Rows come newest first, so front() is the row written last.
    std::vector<JournalEntry> journal() { return store.listJournal(100, "telegram_commands"); }

    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(IncidentCommands, ListsOpenIncidentsNewestFirstWithTheNewestOnesButtons) {
    EXPECT_EQ(handleIncidentsCommand(config, store).text, "🟢 Активных инцидентов нет.");
    // Resolved and auto-resolved incidents are both closed, so the list must still say that
    // nothing is active.
    store.insertIncident(incidentOf("inc_old", IncidentStatus::Resolved, "2026-12-26T12:00:00Z"));
    store.insertIncident(incidentOf("inc_auto", IncidentStatus::AutoResolved, "2026-12-26T12:30:00Z"));
    CommandReply reply = handleIncidentsCommand(config, store);
    EXPECT_EQ(reply.text, "🟢 Активных инцидентов нет.");
    EXPECT_EQ(reply.buttons.size(), 2u);

    // inc_a goes in first but was last seen at 11:00, inc_b at 11:30. The reply must therefore
    // order by last seen time and not by insertion. inc_a has no target, so its Server line shows
    // web-1, while inc_b shows "/".
    store.insertIncident(incidentOf("inc_a", IncidentStatus::Muted, "2026-12-26T11:00:00Z", ""));
    store.insertIncident(incidentOf("inc_b", IncidentStatus::Acknowledged, "2026-12-26T11:30:00Z"));
    reply = handleIncidentsCommand(config, store);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "🚨 <b>inc_b</b>\nServer: /\nLevel: critical\nCheck: disk/disk&lt;root&gt;\nCurrent: 97.5%\n"
              "Status: acknowledged\nSince: 2026-12-26T10:00:00Z\nUpdated: 2026-12-26T11:30:00Z\n\n"
              "🚨 <b>inc_a</b>\nServer: web-1\nLevel: critical\nCheck: disk/disk&lt;root&gt;\nCurrent: 97.5%\n"
              "Status: muted\nSince: 2026-12-26T10:00:00Z\nUpdated: 2026-12-26T11:00:00Z\n\n");
    // The empty list had two buttons and this one has eight. The incident button at index 1 must
    // point to inc_b, the newest, while index 0 still repeats the list command.
    ASSERT_EQ(reply.buttons.size(), 8u);
    EXPECT_EQ(reply.buttons.at(1).at("payload").at("external_incident_id"), "inc_b");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "incidents");
}

TEST_F(IncidentCommands, AnOpenIncidentBeyondTheFiftyNewestIsNotListed) {
    // Still open, but weeks older than the fifty resolved incidents added next. They fill the
    // fifty places read from the store, and the open filter comes after that limit, so this
    // incident drops out.
    store.insertIncident(incidentOf("inc_buried", IncidentStatus::New, "2026-12-01T00:00:00Z"));
    for (int i = 0; i < 50; ++i) {
        // The minute is padded to two digits, so 7 gives 12:07 and 49 gives 12:49. The times then
        // sort correctly as text.
        store.insertIncident(incidentOf("inc_r" + std::to_string(i), IncidentStatus::Resolved,
                                        "2026-12-26T12:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z"));
    }
    EXPECT_EQ(handleIncidentsCommand(config, store).text, "🟢 Активных инцидентов нет.");
}

TEST_F(IncidentCommands, ActionsSetTheStatusBehindTheirGates) {
    // Starts out resolved with an end time, so the first case also proves that acknowledging
    // reopens it and clears that time.
    store.insertIncident(incidentOf("inc_1", IncidentStatus::Resolved, "2026-12-26T11:00:00Z"));
    const struct {
        std::string name;
        IncidentStatus target;
        std::string text;
        // True where resolved_at must be filled after the action; for the other cases it must be
        // empty.
        bool resolvedStamped;
    } cases[] = {
        {"ack_incident", IncidentStatus::Acknowledged, "✅ Incident inc_1 -&gt; acknowledged", false},
        {"mute_incident", IncidentStatus::Muted, "✅ Incident inc_1 -&gt; muted", false},
        {"resolve_incident", IncidentStatus::Resolved, "✅ Incident inc_1 -&gt; resolved", true},
    };
    // The order matters: resolve comes last, and the check at the end of the test expects to find
    // that status.
    for (const auto& c : cases) {
        const CommandReply reply =
            handleIncidentAction(config, store, action({{"external_incident_id", "inc_1"}, {"duration_sec", 60}}),
                                 c.name, c.target);
        EXPECT_TRUE(reply.ok) << c.name;
        EXPECT_EQ(reply.text, c.text);
        // Read again from the store, so the checks cover what was saved and not just the reply.
        const Incident stored = *store.findIncident("inc_1");
        EXPECT_EQ(stored.status, c.target);
        EXPECT_EQ(stored.resolved_at.empty(), !c.resolvedStamped) << c.name;
        // JSON keys come out in alphabetical order, which lets the details be compared as plain
        // text. The duration_sec value sent along leaves no trace in the row.
        EXPECT_EQ(journal().front().details,
                  R"({"command":")" + c.name + R"(","incident_id":"inc_1","requested_by":"chat:9"})");
        EXPECT_EQ(journal().front().message, "incident action completed");
    }

    AgentConfig off = config;
    off.monitoring_commands.allow_actions = false;
    // Taken after the successful actions, so the final count measures the refusals alone.
    const std::size_t rows = journal().size();
    // The gates are the switch, confirmation, a non-empty external_incident_id, and an existing
    // incident. The key incident_id is not accepted in its place. An unknown id is echoed back, so
    // it must be escaped.
    const struct {
        const AgentConfig* config;
        MonitoringCommand command;
        std::string text;
        bool denyRow;
    } refusals[] = {
        {&off, action({{"external_incident_id", "inc_1"}}), "⚠️ actions are disabled", true},
        {&config, action({{"external_incident_id", "inc_1"}}, false), "⚠️ confirmed=true is required", false},
        {&config, action({{"external_incident_id", ""}}), "⚠️ external_incident_id is required", false},
        {&config, action({{"incident_id", "inc_1"}}), "⚠️ external_incident_id is required", false},
        {&config, action({{"external_incident_id", "inc_<x>"}}), "⚠️ incident not found: inc_&lt;x&gt;", false},
    };
    std::size_t denied = 0;
    for (const auto& r : refusals) {
        const CommandReply reply = handleIncidentAction(*r.config, store, r.command, "mute_incident",
                                                        IncidentStatus::Muted);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, r.text);
        // A disabled switch leaves a denial row; the other refusals are reported to the caller and
        // not journaled.
        if (r.denyRow) {
            ++denied;
            EXPECT_EQ(journal().front().action, "command_denied");
            EXPECT_EQ(journal().front().details, R"({"command":"mute_incident","requested_by":"chat:9"})");
        }
    }
    // One of the five refusals writes a row, so the journal grows by exactly one.
    EXPECT_EQ(journal().size(), rows + denied);
    // Each refused call asked for Muted, so any gate that let it through would show up here.
    EXPECT_EQ(store.findIncident("inc_1")->status, IncidentStatus::Resolved);
}

TEST_F(IncidentCommands, DispatcherRoutesTheButtonsNames) {
    store.insertIncident(incidentOf("inc_2", IncidentStatus::New, "2026-12-26T11:00:00Z"));
    MonitoringCommand command = action({{"external_incident_id", "inc_2"}});
    // action() fills in ack_incident, and the dispatcher picks its handler by this field, so it
    // has to be changed before the call.
    command.command = "resolve_incident";
    EXPECT_EQ(dispatchMonitoringCommand(config, store, command).text, "✅ Incident inc_2 -&gt; resolved");
    EXPECT_EQ(store.findIncident("inc_2")->status, IncidentStatus::Resolved);
}

}  // namespace
}  // namespace kelvo_monitoring
