/*
 * Checks which incidents a button press acts on, given the target text the button carries, and how
 * a shortened target is turned back into the full one. Each test builds a fresh store of six
 * incidents that differ in key, start time and status, then runs a table of targets through
 * buttonTargetIncidents or resolveButtonTarget. Incident lists are compared with their order, so a
 * row fixes the sequence as well as the selection.
 */
#include "agent/button_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "support/incident_fixtures.h"
#include "support/temp_dir.h"
#include "telegram/callback_data.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::incidentOf;

std::vector<std::string> ids(const std::vector<Incident>& incidents) {
    std::vector<std::string> out;
    for (const Incident& incident : incidents) out.push_back(incident.id);
    return out;
}

struct TargetStore {
    TargetStore() : store(dir.file("agent.db")) {
        // With this name a card id is 74 characters long, more than the 64 bytes Telegram allows
        // for callback data, so such a button has to carry a reference instead of the id.
        config.agent.server_name = "ip-172-31-22-118-long-name.internal";
        // Yesterday's card: cpu and load that began together, one of them muted since.
        store.insertIncident(incidentOf("inc_cpu", "cpu", "2024-05-01T10:00:00Z", IncidentStatus::New, "2024-05-02T10:05:00Z"));
        store.insertIncident(incidentOf("inc_load", "load", "2024-05-01T10:01:30Z", IncidentStatus::Muted, "2024-05-02T10:09:00Z"));
        // Today's card, begun since under another key.
        store.insertIncident(incidentOf("inc_today", "load", "2024-05-02T09:00:00Z", IncidentStatus::New, "2024-05-02T10:10:00Z"));
        // The two closed incidents have later second timestamps than the open cpu and load ones,
        // and the ram one is open but of another key. A lookup that ignored status or key would
        // pick them up.
        store.insertIncident(incidentOf("inc_old_cpu", "cpu", "2024-04-01T10:00:00Z", IncidentStatus::Resolved, "2024-05-02T10:11:00Z"));
        store.insertIncident(incidentOf("inc_auto", "load", "2024-04-01T10:00:00Z", IncidentStatus::AutoResolved, "2024-05-02T10:12:00Z"));
        store.insertIncident(incidentOf("inc_ram", "ram", "2024-05-01T10:00:00Z", IncidentStatus::New, "2024-05-02T10:13:00Z"));
    }
    // Declared before the store, which opens its file in this directory; the reverse order of
    // destruction closes the database first.
    kelvo_test::TempDir dir;
    StateStore store;
    AgentConfig config = defaultConfig();
};

// The time in the id is the start of inc_cpu, 10:00:00, the earlier of the pair; inc_load began 90
// seconds later and still belongs to this card.
constexpr const char* kYesterday = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20240501T100000Z";
constexpr const char* kToday = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20240502T090000Z";

TEST(ButtonTargets, APressActsOnItsOwnCardOnly) {
    TargetStore s;
    const struct {
        std::string target;
        std::vector<std::string> incidents;
    } cases[] = {
        {kYesterday, {"inc_load", "inc_cpu"}},
        {kToday, {"inc_today"}},
        {"inc_other_resource_pressure_20240501T100000Z", {}},       // another server's card
        {"inc_ip-172-31-22-118-long-name.internal_resource_pressure_20240501T100100Z", {}},  // no card of that minute
        {"server_load:any", {"inc_today", "inc_load", "inc_cpu"}},  // older cards: every open one
        {"inc_old_cpu", {"inc_old_cpu"}},                            // an incident whatever its status
        {"incident:inc_cpu", {}},
        {"inc_missing", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(buttonTargetIncidents(s.store, s.config, c.target)), c.incidents) << c.target;

    // Grouping switched off since the card was sent: its buttons still act on its incidents.
    s.config.telegram.alert_group_cpu_load = false;
    EXPECT_EQ(ids(buttonTargetIncidents(s.store, s.config, kYesterday)), (std::vector<std::string>{"inc_load", "inc_cpu"}));
}

TEST(ButtonTargets, ReferencesResolveToTheirCardOrIncident) {
    TargetStore s;
    const struct {
        std::string target;
        std::string resolved;
    } cases[] = {
        {callbackReference(kYesterday), kYesterday},
        {callbackReference(kToday), kToday},
        {callbackReference("inc_ram"), "inc_ram"},
        {callbackReference("inc_old_cpu"), "inc_old_cpu"},
        {callbackReference("nothing of ours"), callbackReference("nothing of ours")},
        {"inc_cpu", "inc_cpu"},
        {kYesterday, kYesterday},
        {"#not-a-reference", "#not-a-reference"},
    };
    // A reference that matches nothing in the store comes back unchanged, as does text that is no
    // reference.
    for (const auto& c : cases) EXPECT_EQ(resolveButtonTarget(s.store, s.config, c.target), c.resolved) << c.target;
}

}  // namespace
}  // namespace kelvo_monitoring
