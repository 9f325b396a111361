/*
 * Checks the JSON card that TelegramClient builds from a stored incident, before delivery. The
 * fixture holds a config and an incident; a test alters one of them and calls maskedPayload, which
 * builds the card, verifies its build time and then blanks it so that results can be compared
 * exactly. The cases cover the full byte layout, the buttons setting, the embedded check event,
 * enum names and damaged text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/config.h"
#include "foundation/time_utils.h"
#include "store/incident.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

class AlertPayloadTest : public ::testing::Test {
protected:
    AlertPayloadTest() {
        config.agent.server_name = "web-1";
        config.telegram.project_id = "p1";
        config.telegram.integration_id = "int1";
        config.telegram.recipient_ref = "rcpt1";
        incident.id = "inc_20240501T140509Z_42";
        incident.check_type = "disk";
        incident.check_name = "disk_root";
        // Differs from the configured server name so that a test can tell which of the two ends up
        // in the card.
        incident.target = "other-host";
        incident.level = Severity::Warning;
        incident.status = IncidentStatus::New;
        incident.title = "Disk / almost full";
        incident.current_value = "91.5%";
        incident.first_seen_at = "2024-05-01T14:05:09Z";
        incident.last_seen_at = "2024-05-01T14:20:09Z";
        // The command line carries a password argument so that the byte-for-byte test can show it
        // replaced by "[redacted]" in the card.
        incident.check_event_payload =
            R"({"check":"disk","labels":{"top_cpu_processes":[{"cmd":"mysqld --password=hunter2","cpu":1.5}]},"level":"warning"})";
    }

    // The payload with its build time replaced by "<time>", after checking that it is the time
    // of the build.
    json maskedPayload() {
        // Taken on both sides of the build to bracket its time. The stamps have a fixed width, so
        // comparing them as text follows time order, and equality is allowed because they have
        // whole seconds.
        const std::string before = nowIso8601();
        json payload = TelegramClient(config).buildAlertPayload(incident);
        const std::string after = nowIso8601();
        // A reference into the payload, so the assignment below changes the payload itself. It
        // throws if the time is not a string.
        std::string& time = payload["template_vars"]["time"].get_ref<std::string&>();
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << time;
        EXPECT_TRUE(before <= time && time <= after) << time;
        time = "<time>";
        return payload;
    }

    AgentConfig config;
    Incident incident;
};

// The JSON library keeps object keys sorted by default, which makes the dumped bytes stable. The
// level stays "warning" although the incident spans 15 minutes: raising it to "high" happens at
// delivery, not in the card.
TEST_F(AlertPayloadTest, PayloadOfAnIncidentByteForByte) {
    EXPECT_EQ(maskedPayload().dump(),
              R"({"buttons":[{"action":"acknowledge","label":"✅ Принял"},)"
              R"({"action":"mute","label":"🔕 Заглушить на 1 час","payload":{"duration":"1h"}},)"
              R"({"action":"details","label":"📊 Детали"},{"action":"resolve","label":"✅ Решено вручную"}],)"
              R"("diagnostic":{"check":"disk","labels":{"top_cpu_processes":[{"cmd":"mysqld --password=[redacted]","cpu":1.5}]},"level":"warning"},)"
              R"("external_alert_id":"inc_20240501T140509Z_42","external_incident_id":"inc_20240501T140509Z_42",)"
              R"("idempotency_key":"p1:incident:inc_20240501T140509Z_42","integration_id":"int1","payment_mode":"dsr",)"
              R"("project_id":"p1","recipient_ref":"rcpt1","template_vars":{"alert_title":"Disk / almost full",)"
              R"("check_name":"disk_root","current":"91.5%","first_seen_at":"2024-05-01T14:05:09Z","incident_status":"new",)"
              R"("last_seen_at":"2024-05-01T14:20:09Z","level":"warning","server_name":"web-1","time":"<time>"}})");
    // The emoji of the labels carry no variation selector.
    EXPECT_EQ(maskedPayload()["buttons"][0]["label"], "\xE2\x9C\x85 Принял");
    // Spelled as bytes because a variation selector (EF B8 8F) after the emoji would be invisible
    // in a literal.
    EXPECT_EQ(maskedPayload()["buttons"][1]["label"], "\xF0\x9F\x94\x95 Заглушить на 1 час");
}

TEST_F(AlertPayloadTest, ButtonsFollowTheAcknowledgementSetting) {
    config.telegram.alert_ack_enabled = false;
    const json payload = maskedPayload();
    // An assertion that stops the test, because indexing a const JSON object with a missing key is
    // undefined.
    ASSERT_TRUE(payload.contains("buttons"));
    // With acknowledgement off the member remains as an empty list; it is not dropped.
    EXPECT_EQ(payload["buttons"], json::array());
    EXPECT_EQ(payload["template_vars"]["level"], "warning");
}

// An empty event leaves the member out, while text that is not exactly one JSON value, including
// one with a comment or a second value after it, gives an empty object. Valid JSON of other types
// is kept as it is. Redaction touches the text in cmd and leaves the odd list entry and the
// numeric cmd alone, and an invalid byte becomes U+FFFD.
TEST_F(AlertPayloadTest, DiagnosticFromTheCheckEvent) {
    const struct {
        std::string event;
        bool present;
        json diagnostic;
    } cases[] = {
        {"", false, json()},
        {"{not json", true, json::object()},
        {R"({"a":1} // comment)", true, json::object()},
        {R"({"a":1} {"b":2})", true, json::object()},
        {R"([1,"two"])", true, json::array({1, "two"})},
        {R"("text")", true, "text"},
        {R"({"labels":{"top_mem_processes":[{"cmd":"app --token abc"},"odd",{"cmd":5}]}})", true,
         json::parse(R"({"labels":{"top_mem_processes":[{"cmd":"app --token [redacted]"},"odd",{"cmd":5}]}})")},
        {"{\"title\":\"bad \xFF byte\"}", true, json{{"title", "bad \xEF\xBF\xBD byte"}}},
    };
    for (const auto& c : cases) {
        incident.check_event_payload = c.event;
        const json payload = maskedPayload();
        // Nine fixed members, plus diagnostic when there is an event.
        EXPECT_EQ(payload.size(), c.present ? 10u : 9u) << c.event;
        EXPECT_EQ(payload.contains("diagnostic"), c.present) << c.event;
        if (c.present) {
            EXPECT_EQ(payload["diagnostic"], c.diagnostic) << c.event;
        }
    }
}

// Numbers without a name fall back: levels 7 and -1 become "info", status 9 becomes "new".
TEST_F(AlertPayloadTest, LevelAndStatusNames) {
    const struct {
        int level, status;
        std::string levelName, statusName;
    } cases[] = {
        {2, 0, "critical", "new"},     {1, 1, "warning", "acknowledged"}, {0, 2, "info", "investigating"},
        {7, 3, "info", "muted"},       {-1, 4, "info", "snoozed"},        {2, 5, "critical", "resolved"},
        {1, 6, "warning", "auto_resolved"}, {1, 9, "warning", "new"},
    };
    for (const auto& c : cases) {
        // Cast from plain integers so that values outside the named ones can be tried, as a stored
        // number might hold.
        incident.level = static_cast<Severity>(c.level);
        incident.status = static_cast<IncidentStatus>(c.status);
        const json vars = maskedPayload()["template_vars"];
        EXPECT_EQ(vars["level"], c.levelName) << c.level;
        EXPECT_EQ(vars["incident_status"], c.statusName) << c.status;
    }
}

TEST_F(AlertPayloadTest, IdentifiersAndOutsideTexts) {
    // An empty project id is not an error; the key then simply starts with its colon.
    config.telegram.project_id = "";
    // D0 opens a two-byte UTF-8 character whose second byte is missing, so the builder replaces it
    // with U+FFFD.
    incident.title = "Диск \xD0";  // cut inside a character
    json payload = maskedPayload();
    EXPECT_EQ(payload["project_id"], "");
    EXPECT_EQ(payload["idempotency_key"], ":incident:inc_20240501T140509Z_42");
    EXPECT_EQ(payload["template_vars"]["server_name"], "web-1");  // not the incident's target
    EXPECT_EQ(payload["template_vars"]["alert_title"], "Диск \xEF\xBF\xBD");
    // By default dump throws on invalid UTF-8, so this shows that no broken bytes are left
    // anywhere in the card.
    EXPECT_NO_THROW(payload.dump());

    // Two builds differ at most in their time.
    json first = maskedPayload();
    json second = maskedPayload();
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace kelvo_monitoring
