/*
 * Checks how cpu and load incidents are gathered into one alert card and how the card's key,
 * process signature and current value are derived. The grouping tests put incidents into a fresh
 * SQLite store, ask for the group and the key of one of them, and compare ids and key text
 * exactly, order included. The incident asked about is passed as an object, so a test may ask
 * about one it has not stored. The payload test works on parsed JSON alone and needs no store.
 */
#include "agent/load_grouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "store/state_store.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// The id goes into the fingerprint too, so two incidents of one type, such as inc_cpu and
// inc_cpu2, get different fingerprints. First and last seen start out equal; a test that needs
// them apart sets one afterwards.
Incident incident(const std::string& id, const std::string& type, const std::string& firstSeen,
                  IncidentStatus status = IncidentStatus::New) {
    Incident i;
    i.id = id;
    i.fingerprint = "web-1|" + type + "|" + id;
    i.check_type = type;
    i.check_name = type;
    i.title = type + " high";
    i.status = status;
    i.first_seen_at = firstSeen;
    i.last_seen_at = firstSeen;
    return i;
}

// Works on its own copy and leaves the status alone, so the caller passes an incident that already
// has the resolved status.
Incident resolvedAt(Incident incident, const std::string& when) {
    incident.resolved_at = when;
    return incident;
}

// dir stands before store because members are built in the order of their declaration and the
// store's path comes from dir.
struct GroupingStore {
    GroupingStore() : store(dir.file("agent.db")) {
        // The blank comes back as an underscore in the expected keys.
        config.agent.server_name = "web 1";
    }
    kelvo_test::TempDir dir;
    StateStore store;
    AgentConfig config = defaultConfig();
};

std::vector<std::string> ids(const std::vector<Incident>& group) {
    std::vector<std::string> out;
    for (const Incident& i : group) out.push_back(i.id);
    return out;
}

TEST(LoadGrouping, MembersOfTheGroupAndTheCardKey) {
    struct Case {
        const char* what;
        Incident asked;
        std::vector<Incident> stored;
        int window;
        std::vector<std::string> members;
        std::string key;
    };
    const Incident load = incident("inc_load", "load", "2025-03-01T10:17:45Z");
    // With a window of 300 s, 10:22:45 lies exactly 300 s after 10:17:45 and joins, while 10:22:46
    // lies 301 s after it. The key takes the earliest start in the group cut to its minute:
    // 10:17:45 alone gives T101700Z, a cpu member from 10:16:00 moves it to T101600Z. For a
    // resolved member the end decides: 10:17:44 is a second before the load incident began and
    // stays out, 10:17:45 is in, and no end time at all is out.
    const std::vector<Case> cases = {
        {"exactly the window apart joins", load, {incident("inc_cpu", "cpu", "2025-03-01T10:22:45Z")}, 300,
         {"inc_cpu", "inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"one second beyond does not", load, {incident("inc_cpu", "cpu", "2025-03-01T10:22:46Z")}, 300,
         {"inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"the earliest start names the card", incident("inc_cpu", "cpu", "2025-03-01T10:19:02Z"), {load}, 300,
         {"inc_cpu", "inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"window 0 groups only the same second", load,
         {incident("inc_cpu", "cpu", "2025-03-01T10:17:45Z"), incident("inc_cpu2", "cpu", "2025-03-01T10:17:46Z")},
         0, {"inc_cpu", "inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"CPU in capitals is not grouped", load, {incident("inc_cpu", "CPU", "2025-03-01T10:18:00Z")}, 300,
         {"inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"a resolved member never joins", load,
         {incident("inc_cpu", "cpu", "2025-03-01T10:16:00Z", IncidentStatus::Resolved)}, 300, {"inc_load"},
         "inc_web_1_resource_pressure_20250301T101700Z"},
        {"nor one resolved before it began", load,
         {resolvedAt(incident("inc_cpu", "cpu", "2025-03-01T10:16:00Z", IncidentStatus::Resolved), "2025-03-01T10:17:44Z")},
         300, {"inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
        {"one resolved since it began stays on their card", load,
         {resolvedAt(incident("inc_cpu", "cpu", "2025-03-01T10:16:00Z", IncidentStatus::Resolved), "2025-03-01T10:17:45Z")},
         300, {"inc_cpu", "inc_load"}, "inc_web_1_resource_pressure_20250301T101600Z"},
        {"an auto_resolved one does and moves the key", load,
         {incident("inc_cpu", "cpu", "2025-03-01T10:16:00Z", IncidentStatus::AutoResolved)}, 300,
         {"inc_cpu", "inc_load"}, "inc_web_1_resource_pressure_20250301T101600Z"},
        {"other check types never join", load, {incident("inc_disk", "disk", "2025-03-01T10:17:45Z")}, 300,
         {"inc_load"}, "inc_web_1_resource_pressure_20250301T101700Z"},
    };
    for (const Case& c : cases) {
        GroupingStore s;
        s.config.telegram.alert_group_window_sec = c.window;
        s.store.insertIncident(c.asked);
        for (const Incident& i : c.stored) s.store.insertIncident(i);
        // The asked incident is both stored and passed in, yet has to appear once in the result.
        // inc_cpu precedes inc_load even where load started first.
        EXPECT_EQ(ids(collectLoadGroup(s.store, s.config, c.asked)), c.members) << c.what;
        EXPECT_EQ(alertGroupKey(s.store, s.config, c.asked), c.key) << c.what;
    }
}

TEST(LoadGrouping, GroupingOffOrOtherTypesUseTheirOwnCard) {
    GroupingStore s;
    s.config.agent.server_name = "";
    s.config.telegram.alert_group_cpu_load = false;
    const Incident cpu = incident("inc_cpu", "cpu", "2025-03-01T10:17:45Z");
    s.store.insertIncident(cpu);
    s.store.insertIncident(incident("inc_load", "load", "2025-03-01T10:17:50Z"));
    EXPECT_EQ(ids(collectLoadGroup(s.store, s.config, cpu)), std::vector<std::string>{"inc_cpu"});
    // An empty server name is written as server, and with grouping off the check type stands where
    // resource_pressure would.
    EXPECT_EQ(alertGroupKey(s.store, s.config, cpu), "inc_server_cpu_20250301T101700Z");
    s.config.telegram.alert_group_cpu_load = true;
    EXPECT_EQ(alertGroupKey(s.store, s.config, incident("inc_d", "disk", "2025-03-01T10:17:45Z")), "incident:inc_d");
}

TEST(LoadGrouping, AnUnparsableStartHasNoCompanionsAndKeysOnLastSeen) {
    GroupingStore s;
    Incident cpu = incident("inc_cpu", "cpu", "");
    cpu.last_seen_at = "2025-03-01T11:05:10Z";
    // Starts at the very second cpu was last seen: if the search for companions fell back to
    // last_seen_at as the key does, this one would join.
    s.store.insertIncident(incident("inc_load", "load", "2025-03-01T11:05:10Z"));
    EXPECT_EQ(ids(collectLoadGroup(s.store, s.config, cpu)), std::vector<std::string>{"inc_cpu"});
    EXPECT_EQ(alertGroupKey(s.store, s.config, cpu), "inc_web_1_resource_pressure_20250301T110500Z");
}

TEST(LoadGrouping, SignatureAndCurrentValueOfAPayload) {
    struct Case {
        const char* what;
        const char* payload;
        std::string signature;
        double value;
    };
    // The cmd of a process is preferred to its name, and the cpu part's process list to the load
    // part's. An entry that has neither stops the search with an empty signature instead of moving
    // on to the load part; a list that is absent does not.
    const std::vector<Case> cases = {
        {"neither group nor diagnostic", "{}", "", 0.0},
        {"cpu part without processes, load part with",
         R"({"group":{"type":"server_load","cpu":{"current":93.5,"labels":{}},
             "load":{"current":4.2,"labels":{"top_cpu_processes":[{"cmd":"php-fpm: pool www","name":"php-fpm"}]}}}})",
         "php-fpm: pool www", 93.5},
        {"first cpu process without cmd or name ends the search",
         R"({"group":{"type":"server_load","cpu":{"labels":{"top_cpu_processes":[{"pid":1}]}},
             "load":{"labels":{"top_cpu_processes":[{"name":"php-fpm"}]}}}})",
         "", 0.0},
        {"negative currents give 0",
         R"({"group":{"type":"server_load","cpu":{"current":-1.0},"load":{"current":-2.0}}})", "", 0.0},
        {"diagnostic wins the value, group the signature",
         R"({"group":{"type":"server_load","cpu":{"current":50.0,"labels":{"top_cpu_processes":[{"name":"php-fpm"}]}}},
             "diagnostic":{"current":12.25,"labels":{"top_cpu_processes":[{"name":"nginx"}]}}})",
         "php-fpm", 12.25},
        {"single card: name when no cmd",
         R"({"diagnostic":{"current":7.0,"labels":{"top_cpu_processes":[{"name":"nginx"}]}}})", "nginx", 7.0},
    };
    for (const Case& c : cases) {
        const json payload = json::parse(c.payload);
        EXPECT_EQ(topProcessSignature(payload), c.signature) << c.what;
        EXPECT_DOUBLE_EQ(loadGroupCurrentValue(payload), c.value) << c.what;
    }
    // Text where a number belongs is not taken as 0: the type_error reaches the caller.
    EXPECT_THROW(loadGroupCurrentValue(json::parse(R"({"diagnostic":{"current":"93%"}})")), json::type_error);
}

}  // namespace
}  // namespace kelvo_monitoring
