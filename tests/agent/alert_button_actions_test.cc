#include "agent/alert_button_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

Incident stored(const std::string& id, const std::string& type, const std::string& lastSeen) {
    Incident i;
    i.id = id;
    i.fingerprint = "web-1|" + type + "|" + id;
    i.check_type = type;
    i.check_name = type;
    i.title = type + " high";
    i.level = Severity::Warning;
    i.first_seen_at = "2025-03-01T10:00:00Z";
    i.last_seen_at = lastSeen;
    return i;
}

json press(int updateId, const std::string& data, const std::string& chat) {
    return {{"update_id", updateId},
            {"callback_query",
             {{"id", "cb" + std::to_string(updateId)},
              {"data", data},
              {"from", {{"id", 777}}},
              {"message", {{"message_id", 5}, {"chat", {{"id", chat}}}}}}}};
}

class ButtonActions : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    ButtonActions() {
        relay.serveRestApi();
        config.agent.server_name = "web-1";
        config.storage.local_db = dir.file("agent.db");
        bot.configure(config.telegram);
        config.telegram.project_id = "p1";
        config.telegram.poll_interval = "0";
        config.telegram.api_base = relay.apiBase();
    }
    void poll() {
        TelegramClient client(config);
        pollTelegramActions(store, client, engine, history, config);
    }
    std::vector<std::string> replies() {
        std::vector<std::string> texts;
        for (const NotificationQueueItem& row : store.listPendingNotifications(100))
            if (row.kind == "message") texts.push_back(json::parse(row.payload).at("text").get<std::string>());
        return texts;
    }
    IncidentStatus status(const std::string& id) { return store.findIncident(id).value().status; }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config = defaultConfig();
    StateStore store{dir.file("agent.db")};
    QueueingKvlHistoryWriter history{&config, &store};
    IncidentEngine engine{&config, &store, &history};
};

TEST_F(ButtonActions, OnlyTheConfiguredChatChangesIncidents) {
    store.insertIncident(stored("inc_a", "disk", "2025-03-01T10:00:00Z"));
    store.insertIncident(stored("inc_b", "disk", "2025-03-01T10:00:00Z"));
    bot.queueUpdates({json::array({press(10, "acknowledge:inc_a", "42"), press(11, "resolve:inc_b", "666"),
                                   press(12, "dance:inc_b", "42")})});
    poll();
    EXPECT_EQ(status("inc_a"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_b"), IncidentStatus::New) << "a press from another chat changes nothing";
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 3u) << "every press is answered";
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "13");
    EXPECT_EQ(replies(), (std::vector<std::string>{"Kelvo Monitoring\nСтатус обновлён: acknowledged\nИнцидентов: 1"}));
    int received = 0;
    for (const KvlQueueItem& item : store.listPendingKvlEvents(100, true))
        received += json::parse(item.payload).at("type") == "telegram_action_received";
    EXPECT_EQ(received, 3);
}

TEST_F(ButtonActions, ALoadCardActsOnEveryOpenCpuAndLoadIncident) {
    store.insertIncident(stored("inc_cpu", "cpu", "2025-03-01T10:05:00Z"));
    store.insertIncident(stored("inc_load", "load", "2025-03-01T10:06:00Z"));
    Incident closed = stored("inc_old", "cpu", "2025-03-01T09:00:00Z");
    closed.status = IncidentStatus::Resolved;
    store.insertIncident(closed);
    bot.queueUpdates({json::array({press(3, "acknowledge:inc_web-1_resource_pressure_20250301T100000Z", "42")})});
    poll();
    EXPECT_EQ(status("inc_cpu"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_load"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_old"), IncidentStatus::Resolved);
    const std::vector<std::string> texts = replies();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Kelvo Monitoring\nСтатус обновлён: acknowledged\nИнцидентов: 2");
    // The card of the group was handed on: a new card row for it (never delivered before).
    int alerts = 0;
    for (const NotificationQueueItem& row : store.listPendingNotifications(100)) alerts += row.kind == "alert";
    EXPECT_EQ(alerts, 1);
}

TEST_F(ButtonActions, UnknownIncidentsGetTheirReplies) {
    bot.queueUpdates({json::array({press(1, "resolve:test_1", "42"), press(2, "details:test_1", "42")})});
    poll();
    const std::vector<std::string> texts = replies();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Kelvo Monitoring\nНе удалось обновить статус инцидента.\nИнцидент: test_1\nПричина: incident not found");
    EXPECT_EQ(texts[1],
              "Kelvo Monitoring\nПодробности недоступны: инцидент не найден в локальной базе.\nИнцидент: test_1\n"
              "Если это telegram test, это нормально: тестовое сообщение не создаёт реальный incident.");
}

TEST_F(ButtonActions, DetailsReplyUnderTheCard) {
    store.insertIncident(stored("inc_d", "disk", "2025-03-01T10:00:00Z"));
    store.addIncidentEvent({"ev1", "inc_d", "check_failed", "2025-03-01T10:00:00Z",
                            R"({"diagnostic_snapshot":{"current":91.0}})"});
    // No card yet: skipped with a failed journal row.
    bot.queueUpdates({json::array({press(1, "details:inc_d", "42")}), json::array({press(2, "details:inc_d", "42")}),
                      json::array({press(3, "details:inc_d", "42")})});
    poll();
    const std::vector<JournalEntry> skipped = store.listJournal(1, "telegram");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].status, "failed");
    EXPECT_EQ(skipped[0].message, "telegram details reply skipped: send_id is missing");

    store.setState(cardStateKey("incident:inc_d", "message_id"), "101");
    poll();
    poll();
    std::vector<json> rows;
    for (const NotificationQueueItem& row : store.listPendingNotifications(100))
        if (row.kind == "alert_reply") rows.push_back(json::parse(row.payload));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["send_id"], "101");
    EXPECT_EQ(rows[0]["idempotency_key"], "p1:incident:inc_d:details:cb2");
    EXPECT_EQ(rows[1]["idempotency_key"], "p1:incident:inc_d:details:cb3");
    EXPECT_EQ(store.listJournal(1, "telegram")[0].message, "telegram details reply queued");
    // The details press writes only its own received event (no event type the bridge would refuse).
    for (const KvlQueueItem& item : store.listPendingKvlEvents(100, true))
        EXPECT_NE(json::parse(item.payload).at("type"), "telegram_details_requested");
}

TEST_F(ButtonActions, PollPaceAndCursor) {
    config.telegram.poll_interval = "2m";
    store.setState("telegram.actions.last_poll_at", std::to_string(nowMicros() - 60 * 1000000LL));
    poll();
    EXPECT_TRUE(bot.calls("getUpdates").empty()) << "polled 60 s ago";
    store.setState("telegram.actions.last_poll_at", std::to_string(nowMicros() - 121 * 1000000LL));
    poll();
    EXPECT_EQ(bot.calls("getUpdates").size(), 1u);
    // A damaged stored time polls instead of failing the iteration.
    store.setState("telegram.actions.last_poll_at", "yesterday");
    EXPECT_NO_THROW(poll());
    EXPECT_EQ(bot.calls("getUpdates").size(), 2u);
    EXPECT_NE(store.getState("telegram.actions.last_poll_at", ""), "yesterday");
}

TEST_F(ButtonActions, RelayCursorMovesOnlyAfterTheAcknowledgement) {
    config.telegram.transport = "service";
    store.insertIncident(stored("inc_r", "disk", "2025-03-01T10:00:00Z"));
    relay.setRouteSequence("/api/v1/alerts/actions/poll",
                           {StandInResponse(200, R"({"actions":[],"next_cursor":"c1"})"),
                            StandInResponse(200, R"({"actions":[{"id":"a1","action":"mute","external_incident_id":"inc_r","payload":{"duration":"1h"}}],"next_cursor":"c2"})")});
    poll();
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "c1");
    EXPECT_TRUE(relay.requestsTo("/api/v1/alerts/actions/ack").empty());

    relay.setRoute("/api/v1/alerts/actions/ack", StandInResponse(503, "down", "text/plain"));
    poll();
    EXPECT_EQ(status("inc_r"), IncidentStatus::Muted);
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "c1") << "the batch comes back";
    EXPECT_TRUE(replies().empty()) << "no text replies on the relay transport";
    relay.setRoute("/api/v1/alerts/actions/ack", StandInResponse(200, "{}"));
    poll();
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "c2");
}

TEST_F(ButtonActions, BotCursorMovesEvenWhenTheAnswerFails) {
    // The Bot API forgets an update once the offset moves past it: a failed answer must not replay it.
    bot.refuse("answerCallbackQuery", 400, "Bad Request: something else");
    bot.queueUpdates({json::array({press(20, "dance:inc_x", "42")})});
    poll();
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "21");
    EXPECT_TRUE(replies().empty()) << "an action outside the table is only recorded";
}

TEST_F(ButtonActions, RelayDetailsForACardNeverDelivered) {
    config.telegram.transport = "service";
    store.insertIncident(stored("inc_r", "disk", "2025-03-01T10:00:00Z"));
    relay.setRouteSequence("/api/v1/alerts/actions/poll",
                           {StandInResponse(200, R"({"actions":[{"id":"a9","action":"details","external_alert_id":"inc_r"}]})"),
                            StandInResponse(200, R"({"actions":[],"next_cursor":""})")});
    poll();
    const JournalEntry row = store.listJournal(1, "telegram").at(0);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.message, "telegram details reply skipped: send_id is missing");
    EXPECT_TRUE(store.listPendingNotifications(10).empty());
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "a9") << "no next cursor: the last action's id";
}

}  // namespace
}  // namespace kelvo_monitoring
