/*
 * Pins down how history events are built, checked and serialised. Payload JSON goes through
 * buildKvlEvent, which wraps it in an envelope carrying the agent's identity; the result then goes
 * to validateKvlEvent for a verdict or to compactJson for text. Building and validating are
 * separate steps, so a built event can still be rejected. The tests share a fixed identity and a
 * known-good event, which they alter one aspect at a time.
 */
#include "store/history_event.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

AgentConfig identity() {
    AgentConfig config;
    config.agent.id = "agent_a";
    config.agent.project_id = "project_p";
    config.agent.server_name = "web-1";
    return config;
}

// Baseline that passes validation as it stands, so an error after a change comes from that change.
json validEvent() {
    return buildKvlEvent(identity(), "test_event", json{{"event_id", "evt_x"}, {"n", 1}});
}

TEST(HistoryEvent, EnvelopeMembersMoveOutOfThePayload) {
    const json event = buildKvlEvent(
        identity(), "incident_created",
        json{{"incident_id", "inc_1"}, {"event_id", "evt_given"}, {"level", "critical"},
             {"type", "spoofed"}, {"agent_id", "spoofed"}, {"created_at", "2025-03-01T08:00:00Z"}});
    // The caller's event_id, level and created_at move into the envelope. The spoofed type and
    // agent_id are discarded: they neither override the real values nor stay in the payload, which
    // keeps just incident_id.
    EXPECT_EQ(event, (json{{"schema", "kelvo.monitoring.event.v1"},
                           {"event_id", "evt_given"},
                           {"agent_id", "agent_a"},
                           {"project_id", "project_p"},
                           {"server_name", "web-1"},
                           {"type", "incident_created"},
                           {"level", "critical"},
                           {"created_at", "2025-03-01T08:00:00Z"},
                           {"payload", {{"incident_id", "inc_1"}}}}));
    // Keys come out sorted because nlohmann::json stores objects in an ordered map, so the text
    // doesn't depend on insertion order.
    EXPECT_EQ(compactJson(event),
              "{\"agent_id\":\"agent_a\",\"created_at\":\"2025-03-01T08:00:00Z\",\"event_id\":"
              "\"evt_given\",\"level\":\"critical\",\"payload\":{\"incident_id\":\"inc_1\"},"
              "\"project_id\":\"project_p\",\"schema\":\"kelvo.monitoring.event.v1\","
              "\"server_name\":\"web-1\",\"type\":\"incident_created\"}");
    // A valid event gives a result that tests false; a rejected one gives a result that compares
    // equal to its message.
    EXPECT_FALSE(validateKvlEvent(event));
}

TEST(HistoryEvent, PayloadShapes) {
    struct Case {
        json payload;
        json expected;
    };
    // Envelope members are removed first. If "payload" is then the sole member left, its value is
    // unwrapped, with null becoming an empty object; a sibling such as "other" prevents
    // unwrapping. A bare 42 is wrapped as {"value": 42}.
    const Case cases[] = {
        {json{{"event_id", "e"}, {"payload", {{"inner", 1}}}}, json{{"inner", 1}}},
        {json{{"payload", nullptr}}, json::object()},
        {json{{"payload", 1}, {"other", 2}}, json{{"payload", 1}, {"other", 2}}},
        {json{{"payload", 5}}, json(5)},
        {json(42), json{{"value", 42}}},
        {json{{"event_id", 7}, {"k", "v"}}, json{{"k", "v"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildKvlEvent(identity(), "test_event", c.payload)["payload"], c.expected)
            << c.payload.dump();
    }

    const json fromNumber = buildKvlEvent(identity(), "test_event", json(42));
    EXPECT_EQ(fromNumber["level"], "info");
    EXPECT_TRUE(std::regex_match(fromNumber["event_id"].get<std::string>(),
                                 std::regex("evt_[0-9]{8}T[0-9]{6}Z_[0-9a-f]{1,16}")));
    EXPECT_TRUE(std::regex_match(fromNumber["created_at"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    // A numeric event_id is not carried over, although it is still removed from the payload.
    EXPECT_NE(buildKvlEvent(identity(), "test_event", json{{"event_id", 7}})["event_id"], 7);
    // The builder lets the unwrapped 5 through as the payload; rejecting a non-object is left to
    // the validator.
    EXPECT_EQ(validateKvlEvent(buildKvlEvent(identity(), "test_event", json{{"payload", 5}})),
              "payload must be a JSON object");
    EXPECT_EQ(validateKvlEvent(buildKvlEvent(identity(), "test_event", json{{"event_id", ""}})),
              "field must be a non-empty string: event_id");
}

TEST(HistoryEvent, ValidationRulesInOrder) {
    struct Case {
        const char* what;
        json event;
        std::string message;
    };
    auto with = [](const char* key, json value) {
        json e = validEvent();
        e[key] = std::move(value);
        return e;
    };
    auto without = [](std::initializer_list<const char*> keys) {
        json e = validEvent();
        for (const char* key : keys) e.erase(key);
        return e;
    };
    // Rule order matters when several fail: with created_at and payload both absent, created_at is
    // reported. Type matching is case-sensitive.
    const Case cases[] = {
        {"array", json::array(), "event must be a JSON object"},
        {"no created_at or payload", without({"created_at", "payload"}),
         "missing required field: created_at"},
        {"no payload", without({"payload"}), "missing required field: payload"},
        {"numeric schema", with("schema", 1), "field must be a non-empty string: schema"},
        {"other schema", with("schema", "kelvo.monitoring.event.v2"),
         "unsupported schema: kelvo.monitoring.event.v2"},
        {"empty schema", with("schema", ""), "unsupported schema: "},
        {"empty agent", with("agent_id", ""), "field must be a non-empty string: agent_id"},
        {"numeric level", with("level", 2), "field must be a non-empty string: level"},
        {"type case", with("type", "Test_Event"), "unknown event type: Test_Event"},
        {"level", with("level", "error"), "level must be info, warning or critical"},
        {"array payload", with("payload", json::array()), "payload must be a JSON object"},
    };
    for (const Case& c : cases) EXPECT_EQ(validateKvlEvent(c.event), c.message) << c.what;
    // Unknown top-level members are accepted.
    EXPECT_FALSE(validateKvlEvent(with("extra", "allowed")));
}

TEST(HistoryEvent, SeventeenTypesInOrder) {
    const std::vector<std::string> types = kvlEventTypes();
    // ASSERT rather than EXPECT, because front(), back() and index 6 below would be undefined on a
    // list that is too short.
    ASSERT_EQ(types.size(), 17u);
    EXPECT_EQ(types.front(), "agent_started");
    EXPECT_EQ(types[6], "incident_auto_resolved");
    EXPECT_EQ(types.back(), "test_event");
    // Ties the published list to the validator: a type added to one must be accepted by the other.
    for (const std::string& type : types) {
        json e = validEvent();
        e["type"] = type;
        EXPECT_FALSE(validateKvlEvent(e)) << type;
    }
}

TEST(HistoryEvent, CompactJsonReplacesInvalidUtf8) {
    // Byte C3 opens a two-byte sequence, but 28 is "(" and cannot continue it. C3 alone becomes
    // U+FFFD (EF BF BD) and "(" survives, while the valid "ü" is written unescaped. The library's
    // default strict dump would throw here.
    EXPECT_EQ(compactJson(json{{"out", "a\xc3\x28z"}, {"ok", "ü"}}),
              "{\"ok\":\"ü\",\"out\":\"a\xEF\xBF\xBD(z\"}");
}

}  // namespace
}  // namespace kelvo_monitoring
