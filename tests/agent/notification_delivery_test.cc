#include "agent/notification_delivery.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/report_format.h"
#include "foundation/default_config.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

json alertPayload(const std::string& id, const std::string& cardKey) {
    return {{"project_id", "p1"},
            {"idempotency_key", "p1:incident:" + id},
            {"external_alert_id", id},
            {"external_incident_id", id},
            {"telegram_card_key", cardKey},
            {"telegram_text_hash", "abc123"},
            {"template_vars",
             {{"alert_title", "Disk full"}, {"level", "critical"}, {"incident_status", "new"}, {"server_name", "web-1"}}},
            {"diagnostic", {{"current", 93.5}, {"labels", {{"top_cpu_processes", {{{"name", "nginx"}}}}}}}},
            {"buttons", json::array({{{"label", "✅ Принял"}, {"action", "acknowledge"}}})}};
}

std::tm localToday(int dayOffset = 0) {
    std::time_t now = std::time(nullptr) + dayOffset * 86400;
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

class Delivery : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    Delivery() {
        relay.serveRestApi();
        config.storage.local_db = dir.file("agent.db");
        bot.configure(config.telegram);
        config.telegram.project_id = "p1";
        config.telegram.api_base = relay.apiBase();
    }
    void deliver() {
        TelegramClient client(config);
        deliverNotifications(store, client, history, config);
    }
    std::string state(const std::string& key) { return store.getState(key, "<none>"); }
    std::string card(const std::string& key, const std::string& field) { return state(cardStateKey(key, field)); }
    std::vector<NotificationQueueItem> pending() { return store.listPendingNotifications(1000); }
    JournalEntry lastJournal() { return store.listJournal(1, "telegram").at(0); }
    std::vector<std::string> historyTypes() {
        std::vector<std::string> types;
        for (const KvlQueueItem& item : store.listPendingKvlEvents(1000, true))
            types.push_back(json::parse(item.payload).at("type").get<std::string>());
        return types;
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config = defaultConfig();
    StateStore store{dir.file("agent.db")};
    QueueingKvlHistoryWriter history{&config, &store};
};

TEST_F(Delivery, NotReadyOrEmptyMakesNoRequest) {
    deliver();
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    config.telegram.bot_chat_id = "";
    deliver();
    EXPECT_TRUE(bot.requests().empty());
    ASSERT_EQ(pending().size(), 1u) << "a client that is not ready leaves the row pending";
    EXPECT_EQ(pending()[0].attempt_count, 0);
}

TEST_F(Delivery, BotAlertThenEditKeepsTheCardState) {
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    deliver();
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    const json sent = json::parse(bot.calls("sendMessage")[0].body);
    EXPECT_EQ(sent["chat_id"], "42");
    EXPECT_EQ(sent["parse_mode"], "HTML");
    EXPECT_NE(sent["text"].get<std::string>().find("Disk full"), std::string::npos);
    EXPECT_EQ(sent["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "acknowledge:inc_1");
    EXPECT_TRUE(pending().empty());
    const std::string key = "incident:inc_1";
    EXPECT_EQ(card(key, "send_id"), "101");
    EXPECT_EQ(card(key, "message_id"), "101");
    EXPECT_EQ(card(key, "telegram_message_id"), "101");
    EXPECT_EQ(card(key, "last_text_hash"), "abc123");
    EXPECT_EQ(card(key, "last_level"), "critical");
    EXPECT_EQ(card(key, "last_status"), "new");
    EXPECT_EQ(card(key, "last_top_signature"), "nginx");
    EXPECT_EQ(card(key, "last_value"), "93.5000");
    EXPECT_NE(card(key, "last_edit_at"), "<none>");
    EXPECT_EQ(state("telegram.incident.inc_1.message_id"), "101");
    JournalEntry row = lastJournal();
    EXPECT_EQ(row.status, "sent");
    EXPECT_EQ(row.message, "alert sent");
    EXPECT_EQ(json::parse(row.details)["telegram_status"], "sent");

    json update = alertPayload("inc_1", key);
    update["message_id"] = "101";
    update["template_vars"]["level"] = "warning";
    store.enqueueNotification("alert_update", update.dump());
    deliver();
    ASSERT_EQ(bot.calls("editMessageText").size(), 1u);
    EXPECT_EQ(json::parse(bot.calls("editMessageText")[0].body)["message_id"], json(101));
    EXPECT_EQ(card(key, "last_level"), "warning");
    EXPECT_EQ(historyTypes(), (std::vector<std::string>{"telegram_notification_sent", "telegram_notification_sent"}));
}

TEST_F(Delivery, AGoneMessageIsSentAnew) {
    for (const std::string description :
         {"Bad Request: message to edit not found", "Bad Request: message can't be edited"}) {
        store.exec("DELETE FROM notification_queue");
        bot.refuse("editMessageText", 400, description);
        json update = alertPayload("inc_1", "incident:inc_1");
        update["message_id"] = "55";
        store.enqueueNotification("alert_update", update.dump());
        deliver();
        EXPECT_TRUE(pending().empty()) << description;
        const std::string fresh = json::parse(bot.calls("sendMessage").back().body).dump();
        EXPECT_NE(card("incident:inc_1", "message_id"), "55") << description;
        const JournalEntry row = lastJournal();
        EXPECT_EQ(row.status, "sent");
        EXPECT_EQ(json::parse(row.details)["fallback_new_message"], json(true)) << description;
    }
    // Any other refusal stands: the row stays pending, counted, with its failure recorded.
    bot.refuse("editMessageText", 400, "Bad Request: chat not found");
    json update = alertPayload("inc_2", "incident:inc_2");
    update["message_id"] = "56";
    store.enqueueNotification("alert_update", update.dump());
    deliver();
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].attempt_count, 1);
    EXPECT_NE(pending()[0].last_error.find("chat not found"), std::string::npos);
    EXPECT_EQ(lastJournal().status, "failed");
    EXPECT_EQ(historyTypes().back(), "telegram_notification_failed");
}

TEST_F(Delivery, RelayUpsertReplyAndSend) {
    config.telegram.transport = "service";
    json alert = alertPayload("inc_1", "incident:inc_1");
    alert["tx_hash"] = "tx_9";
    alert["payer_wallet_id"] = "w";
    alert["payment_code"] = "c";
    store.enqueueNotification("alert", alert.dump());
    store.enqueueNotification("alert_reply", json({{"send_id", "send_1"},
                                                   {"text", "details"},
                                                   {"idempotency_key", "p1:incident:inc_1:details:a1"},
                                                   {"external_incident_id", "inc_1"},
                                                   {"tx_hash", "tx_10"},
                                                   {"payer_wallet_id", "w"},
                                                   {"payment_code", "c2"}})
                                                 .dump());
    store.enqueueNotification("message", json({{"text", "hello"}, {"idempotency_key", "k1"}, {"tx_hash", "tx_11"},
                                               {"payer_wallet_id", "w"}, {"payment_code", "c3"}})
                                             .dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    ASSERT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), 1u);
    EXPECT_EQ(json::parse(relay.requestsTo("/api/v1/alerts/upsert")[0].body)["tx_hash"], "tx_9");
    ASSERT_EQ(relay.requestsTo("/api/v1/alerts/send_1/reply").size(), 1u);
    EXPECT_EQ(json::parse(relay.requestsTo("/api/v1/alerts/send_1/reply")[0].body)["idempotency_key"],
              "p1:incident:inc_1:details:a1");
    ASSERT_EQ(relay.requestsTo("/api/v1/send").size(), 1u);
    EXPECT_EQ(card("incident:inc_1", "send_id"), "send_1");
    EXPECT_EQ(card("incident:inc_1", "message_id"), "send_1");
    EXPECT_EQ(card("incident:inc_1", "telegram_message_id"), "<none>");
}

TEST_F(Delivery, CardKeysWithoutIncidentKeyAndEmptySendIds) {
    config.telegram.transport = "service";
    json grouped = alertPayload("server_load:web-1", "server_load:web-1");
    store.enqueueNotification("alert", grouped.dump());
    json keyless = alertPayload("inc_7", "");
    keyless.erase("telegram_card_key");
    store.enqueueNotification("alert", keyless.dump());
    deliver();
    EXPECT_EQ(card("server_load:web-1", "send_id"), "send_1");
    EXPECT_EQ(state("telegram.incident.server_load:web-1.message_id"), "<none>");
    EXPECT_EQ(card("inc_7", "send_id"), "send_1");

    relay.setRoute("/api/v1/alerts/upsert", StandInResponse(200, R"({"mode":"skipped","send_id":""})"));
    store.enqueueNotification("alert", alertPayload("inc_8", "incident:inc_8").dump());
    json untracked = alertPayload("inc_9", "incident:inc_9");
    untracked["track_message_id"] = false;
    store.enqueueNotification("alert", untracked.dump());
    deliver();
    EXPECT_EQ(card("incident:inc_8", "send_id"), "<none>");
    EXPECT_EQ(card("incident:inc_8", "last_level"), "critical");
    EXPECT_EQ(card("incident:inc_9", "last_level"), "<none>");
}

TEST_F(Delivery, RowsThatCanNeverSucceedAreExpired) {
    store.enqueueNotification("alert", "{not json");
    store.enqueueNotification("carrier_pigeon", "{}");
    store.enqueueNotification("alert_update", alertPayload("inc_1", "incident:inc_1").dump());  // no message_id
    json afterSwitch = alertPayload("inc_2", "incident:inc_2");
    afterSwitch["message_id"] = "12";
    store.enqueueNotification("alert_update", afterSwitch.dump());
    store.enqueueNotification("alert", alertPayload("inc_3", "incident:inc_3").dump());
    config.telegram.transport = "service";
    deliver();
    EXPECT_TRUE(pending().empty()) << "nothing holds back the newer card";
    const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 5u);
    EXPECT_EQ(journal[0].status, "sent");
    std::vector<std::string> reasons;
    for (std::size_t i = 1; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].status, "expired");
        reasons.push_back(journal[i].message);
    }
    EXPECT_EQ(reasons[0], "telegram alert updates require telegram.transport=bot");
    EXPECT_EQ(reasons[1], "telegram message_id is empty");
    EXPECT_EQ(reasons[2], "unknown telegram notification kind: carrier_pigeon");
    EXPECT_FALSE(reasons[3].empty());
}

TEST_F(Delivery, FiftyRowsAPass) {
    bot.refuse("sendMessage", 502, "Bad Gateway");
    for (int i = 0; i < 60; ++i) store.enqueueNotification("message", json({{"text", std::to_string(i)}}).dump());
    deliver();
    EXPECT_EQ(bot.calls("sendMessage").size(), 50u);
    const std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(rows[i].attempt_count, i < 50 ? 1 : 0) << i;
}

TEST_F(Delivery, DailyReportRows) {
    config.reports.daily.enabled = true;
    config.reports.daily.time = "00:00";
    config.reports.daily.send_window_minutes = 1440;
    const std::string today = localDateText(localToday());
    const std::string yesterday = localDateText(localToday(-1));
    store.enqueueNotification("message", json({{"report", "daily"}, {"local_date", yesterday}, {"text", "old"}}).dump());
    store.enqueueNotification("message", json({{"report", "daily"}, {"local_date", today}, {"text", "new"}}).dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    EXPECT_EQ(state("reports.daily.last_sent_date"), today);
    const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].action, "daily_report");
    EXPECT_EQ(journal[1].status, "expired");
    EXPECT_EQ(journal[1].message, "daily report expired: queued for " + yesterday + ", today is " + today);

    // A window that closed: the minute before now was the last.
    const std::tm now = localToday();
    if (now.tm_hour * 60 + now.tm_min >= 2) {
        config.reports.daily.time = "00:00";
        config.reports.daily.send_window_minutes = now.tm_hour * 60 + now.tm_min - 1;
        store.enqueueNotification("message", json({{"report", "daily"}, {"local_date", today}}).dump());
        deliver();
        EXPECT_EQ(lastJournal().message, "daily report expired: send window closed at " +
                                              minuteOfDayText(config.reports.daily.send_window_minutes - 1));
    }
    // Reports switched off: a daily row goes out whatever its date.
    config.reports.daily.enabled = false;
    store.enqueueNotification("message", json({{"report", "daily"}, {"local_date", "2020-01-01"}, {"text", "x"}}).dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(state("reports.daily.last_sent_date"), "2020-01-01");
}

}  // namespace
}  // namespace kelvo_monitoring
