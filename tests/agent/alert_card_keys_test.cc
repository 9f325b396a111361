/*
 * Tables of literal inputs pin the exact text of the keys that tie an incident to its Telegram
 * card, and the helpers that time and order the incidents behind a key. CPU and load incidents can
 * share a key made of server name and start minute; a disk incident gets one from its id. Card
 * state is stored under these texts, so a changed format no longer finds what the old one saved.
 */
#include "agent/alert_card_keys.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/incident_fixtures.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::incidentOf;

// A load key starts with server_load: including the colon, or starts with inc_ and contains
// _resource_pressure_. One underscore may serve both, so inc_resource_pressure_ passes without a
// server name. Case counts.
TEST(AlertCardKeys, LoadCardKeyTest) {
    const struct {
        std::string key;
        bool load;
    } cases[] = {
        {"server_load:", true},
        {"server_load", false},
        {"server_load:web", true},
        {"inc_resource_pressure_", true},
        {"inc_web_resource_pressure_20240501T102300Z", true},
        {"incident:inc_resource_pressure_x", false},
        {"INC_web_resource_pressure_x", false},
        {"inc_", false},
        {"inc_web_cpu_20240501T102300Z", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoadCardKey(c.key), c.load) << c.key;
    for (const char* type : {"cpu", "load"}) EXPECT_TRUE(isCpuOrLoadIncident(incidentOf("i", type, "")));
    for (const char* type : {"CPU", "Load", "load1", "ram", ""}) EXPECT_FALSE(isCpuOrLoadIncident(incidentOf("i", type, "")));
}

// A space and each non-ASCII byte of the server name become an underscore, while a hyphen stays.
// The six Cyrillic letters take two UTF-8 bytes each, hence twelve underscores. Grouping only
// swaps the type for resource_pressure; the disk incident ignores it.
TEST(AlertCardKeys, CardKeysByGroupingAndServerName) {
    const struct {
        std::string server;
        bool grouping;
        Incident incident;
        std::string key;
    } cases[] = {
        {"web 01", true, incidentOf("inc_1", "cpu", "2024-05-01T10:23:45Z"), "inc_web_01_resource_pressure_20240501T102300Z"},
        {"web 01", false, incidentOf("inc_1", "cpu", "2024-05-01T10:23:45Z"), "inc_web_01_cpu_20240501T102300Z"},
        {"web-01", false, incidentOf("inc_2", "load", "2024-05-01T10:23:45Z"), "inc_web-01_load_20240501T102300Z"},
        {"web 01", true, incidentOf("inc_20240501T102345Z_42", "disk", "2024-05-01T10:23:45Z"),
         "incident:inc_20240501T102345Z_42"},
        {"", true, incidentOf("inc_3", "load", "2024-05-01T10:23:00Z"), "inc_server_resource_pressure_20240501T102300Z"},
        {"сервер", true, incidentOf("inc_4", "cpu", "2024-05-01T10:23:59Z"),
         "inc_" + std::string(12, '_') + "_resource_pressure_20240501T102300Z"},
        // No first_seen_at: the last time seen is the start.
        {"db", true, incidentOf("inc_5", "cpu", "", IncidentStatus::New, "2024-06-02T01:02:03Z"),
         "inc_db_resource_pressure_20240602T010200Z"},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.agent.server_name = c.server;
        config.telegram.alert_group_cpu_load = c.grouping;
        EXPECT_EQ(alertCardKey(config, c.incident), c.key) << c.key;
    }
    AgentConfig config;
    config.agent.server_name = "web";
    EXPECT_EQ(loadGroupCardKey(config, "2024-05-01T10:23:45Z"), "inc_web_resource_pressure_20240501T102300Z");
    EXPECT_EQ(cardStateKey("incident:inc_1", "message_id"), "telegram.card.incident:inc_1.message_id");
}

TEST(AlertCardKeys, MinuteStamps) {
    EXPECT_EQ(minuteStamp("2024-05-01T10:23:59Z"), "20240501T102300Z");
    EXPECT_EQ(minuteStamp("2024-05-01T10:23:00Z"), "20240501T102300Z");
    // The minute boundary starts a new load card.
    AgentConfig grouped;
    // Ids and types differ, yet both times cut to 102300. This relies on grouping being on in a
    // default AgentConfig.
    EXPECT_EQ(alertCardKey(grouped, incidentOf("a", "cpu", "2024-05-01T10:23:59Z")),
              alertCardKey(grouped, incidentOf("b", "load", "2024-05-01T10:23:00Z")));
    EXPECT_NE(alertCardKey(grouped, incidentOf("a", "cpu", "2024-05-01T10:23:59Z")),
              alertCardKey(grouped, incidentOf("c", "cpu", "2024-05-01T10:24:00Z")));
    // Sixteen characters suffice: positions 0-3, 5-6 and 8-9, a T, then 11-12, 14-15 and 00Z.
    // Whatever stands at 4, 7, 10 and 13 is dropped.
    EXPECT_EQ(minuteStamp("abcdefghijklmnop"), "abcdfgijTlmop00Z");  // positions, not meaning
    // Too short: the current time with its real seconds.
    for (const char* shortText : {"", "2024-05-01T10:2"}) {
        // Fifteen characters are one too few. The result then depends on the clock, so only its
        // shape can be checked.
        EXPECT_TRUE(std::regex_match(minuteStamp(shortText), std::regex("\\d{8}T\\d{6}Z"))) << shortText;
    }
    AgentConfig config;
    const Incident timeless = incidentOf("i", "cpu", "");
    EXPECT_TRUE(std::regex_match(alertCardKey(config, timeless), std::regex("inc_localhost_resource_pressure_\\d{8}T\\d{6}Z")));
}

// A parsable time beats an unparsable one on either side; when neither parses, the second is
// returned. The trailing x does not break the tie, which goes to the first.
TEST(AlertCardKeys, TimestampsAndTheEarlierOfTwo) {
    const struct {
        const char* a;
        const char* b;
        const char* earlier;
    } cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T09:59:59Z", "2024-05-01T09:59:59Z"},
        {"2024-05-01T09:59:59Z", "2024-05-01T10:00:00Z", "2024-05-01T09:59:59Z"},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Zx", "2024-05-01T10:00:00Z"},  // equal: the first
        {"", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00Z", "bad", "2024-05-01T10:00:00Z"},
        {"bad one", "bad two", "bad two"},
    };
    for (const auto& c : cases) EXPECT_EQ(earlierIsoTimestamp(c.a, c.b), c.earlier) << c.a << " / " << c.b;
}

TEST(AlertCardKeys, SortByCheckTypeKeepsEqualTypesInOrder) {
    std::vector<Incident> group{incidentOf("l1", "load", ""), incidentOf("c1", "cpu", ""), incidentOf("l2", "load", ""),
                                incidentOf("c2", "cpu", ""), incidentOf("x", "cp", "")};
    // Types compare as text, so cp comes before cpu. The sort must be stable: c1 stays ahead of c2
    // and l1 ahead of l2.
    sortByCheckType(group);
    std::vector<std::string> order;
    for (const Incident& incident : group) order.push_back(incident.id);
    EXPECT_EQ(order, (std::vector<std::string>{"x", "c1", "c2", "l1", "l2"}));
}

}  // namespace
}  // namespace kelvo_monitoring
