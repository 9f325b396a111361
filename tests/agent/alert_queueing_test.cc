#include "agent/alert_queueing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/notification_delivery.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

Incident diskIncident() {
    Incident i;
    i.id = "inc_disk1";
    i.fingerprint = "web-1|disk|disk|/";
    i.check_type = "disk";
    i.check_name = "disk";
    i.target = "/";
    i.title = "Disk / is filling up";
    i.level = Severity::Warning;
    i.current_value = "50.00%";
    i.first_seen_at = "2025-03-01T10:00:00Z";
    i.last_seen_at = "2025-03-01T10:00:30Z";
    i.check_event_payload = R"({"current":50.0,"labels":{"top_cpu_processes":[{"name":"nginx"}]}})";
    return i;
}

std::string withProcess(const std::string& name, double current) {
    return json({{"current", current}, {"labels", {{"top_cpu_processes", {{{"name", name}}}}}}}).dump();
}

class AlertQueueing : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    AlertQueueing() {
        relay.serveRestApi();
        kelvo_test::PaymentNetwork::priceList(relay, json::object());
        configure();
    }
    void configure() {
        config = defaultConfig();
        config.agent.server_name = "web-1";
        config.storage.local_db = dir.file("agent.db");
        bot.configure(config.telegram);
        config.telegram.project_id = "p1";
        config.telegram.api_base = relay.apiBase();
    }
    void enqueue(const Incident& i) {
        TelegramClient client(config);
        enqueueIncidentAlert(store, client, config, i);
    }
    void deliver() {
        TelegramClient client(config);
        deliverNotifications(store, client, history, config);
    }
    // The newest journal message of category telegram, or "" when none.
    std::string lastJournal() {
        const std::vector<JournalEntry> rows = store.listJournal(1, "telegram");
        return rows.empty() ? "" : rows[0].message;
    }
    std::vector<NotificationQueueItem> pending() { return store.listPendingNotifications(100); }
    void card(const std::string& field, const std::string& value) {
        store.setState(cardStateKey("incident:inc_disk1", field), value);
    }
    // A first card delivered `secondsAgo` seconds ago.
    void delivered(const Incident& i, int secondsAgo) {
        enqueue(i);
        deliver();
        ASSERT_TRUE(pending().empty());
        card("last_edit_at", iso8601FromEpochSeconds(nowMicros() / 1000000 - secondsAgo));
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config = defaultConfig();
    StateStore store{dir.file("agent.db")};
    QueueingKvlHistoryWriter history{&config, &store};
};

TEST_F(AlertQueueing, NewCardOnceUntilDelivered) {
    config.telegram.bot_token = "";
    enqueue(diskIncident());
    EXPECT_TRUE(pending().empty()) << "not ready";
    EXPECT_EQ(lastJournal(), "");

    config.telegram.bot_token = bot.token();
    enqueue(diskIncident());
    enqueue(diskIncident());
    const std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert");
    const json payload = json::parse(rows[0].payload);
    EXPECT_EQ(payload["telegram_card_key"], "incident:inc_disk1");
    EXPECT_FALSE(payload["telegram_text_hash"].get<std::string>().empty());
    EXPECT_EQ(lastJournal(), "telegram alert already pending");
    EXPECT_TRUE(findPendingAlertUpdate(store, "incident:inc_disk1"));
    EXPECT_FALSE(findPendingAlertUpdate(store, "incident:other"));
}

TEST_F(AlertQueueing, UpdateRulesInTheirOrder) {
    struct Case {
        const char* what;
        int secondsAgo;               // since the card's last delivery
        void (*change)(Incident&, AgentConfig&);
        std::string journal;
    };
    const std::vector<Case> cases = {
        {"text unchanged", 600, [](Incident&, AgentConfig&) {}, "telegram alert update skipped: text unchanged"},
        {"text changed inside the interval", 60, [](Incident& i, AgentConfig&) { i.current_value = "51.00%"; },
         "telegram alert update throttled"},
        {"text changed after the interval", 180, [](Incident& i, AgentConfig&) { i.current_value = "51.00%"; },
         "telegram alert update queued"},
        {"level changed", 10, [](Incident& i, AgentConfig&) { i.level = Severity::Critical; },
         "telegram alert update queued"},
        {"level changed without the force setting", 10,
         [](Incident& i, AgentConfig& c) {
             i.level = Severity::Critical;
             c.telegram.alert_force_edit_on_severity_change = false;
         },
         "telegram alert update throttled"},
        {"top process changed", 10,
         [](Incident& i, AgentConfig&) {
             i.current_value = "51.00%";
             i.check_event_payload = withProcess("php-fpm", 50.0);
         },
         "telegram alert update queued"},
        {"value up by exactly 1.2 times", 10,
         [](Incident& i, AgentConfig&) {
             i.current_value = "60%";
             i.check_event_payload = withProcess("nginx", 60.0);
         },
         "telegram alert update throttled"},
        {"value jump", 10,
         [](Incident& i, AgentConfig&) {
             i.current_value = "60.01%";
             i.check_event_payload = withProcess("nginx", 60.01);
         },
         "telegram alert update queued"},
        {"resolved", 10,
         [](Incident& i, AgentConfig&) { i.status = IncidentStatus::AutoResolved; }, "telegram alert update queued"},
        {"last edit in the future", -3600, [](Incident& i, AgentConfig&) { i.current_value = "51.00%"; },
         "telegram alert update queued"},
        {"interval 0", 1,
         [](Incident& i, AgentConfig& c) {
             i.current_value = "51.00%";
             c.telegram.alert_min_edit_interval_sec = 0;
         },
         "telegram alert update queued"},
    };
    for (const Case& c : cases) {
        store.exec("DELETE FROM notification_queue; DELETE FROM agent_state; DELETE FROM agent_journal;");
        configure();
        Incident i = diskIncident();
        delivered(i, c.secondsAgo);
        c.change(i, config);
        enqueue(i);
        EXPECT_EQ(lastJournal(), c.journal) << c.what;
        const std::vector<NotificationQueueItem> rows = pending();
        if (c.journal != "telegram alert update queued") {
            EXPECT_TRUE(rows.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].kind, "alert_update") << c.what;
        const json payload = json::parse(rows[0].payload);
        EXPECT_EQ(payload["message_id"], store.getState(cardStateKey("incident:inc_disk1", "message_id"), "x"));
        // A second change while the update waits.
        i.current_value = "77.00%";
        i.status = i.status == IncidentStatus::AutoResolved ? IncidentStatus::Resolved : IncidentStatus::AutoResolved;
        enqueue(i);
        EXPECT_EQ(lastJournal(), "telegram alert update already pending") << c.what;
        EXPECT_EQ(pending().size(), 1u) << c.what;
    }
}

TEST_F(AlertQueueing, SendModeAndDamagedStateNeverStopTheCard) {
    Incident i = diskIncident();
    delivered(i, 10);
    config.telegram.alert_mode = "send";
    i.level = Severity::Critical;
    enqueue(i);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(lastJournal(), "alert sent") << "nothing journaled in send mode";

    // A stored value that holds no number counts as none instead of failing every iteration.
    config.telegram.alert_mode = "edit";
    card("last_value", "n/a");
    card("last_level", "critical");
    i.current_value = "99%";
    i.check_event_payload = withProcess("nginx", 99.0);
    EXPECT_NO_THROW(enqueue(i));
    EXPECT_EQ(lastJournal(), "telegram alert update throttled");
}

TEST_F(AlertQueueing, RelayCardsArePaidOnceAndUpdatedWithoutPayment) {
    config.telegram.transport = "service";
    // No service key: the payment fails, nothing is queued.
    config.telegram.service_key_file = dir.file("missing.json");
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    enqueue(diskIncident());
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(store.listJournal(1, "telegram")[0].status, "failed");

    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    // The first insert fails after the payment: the receipt waits for the next attempt.
    store.exec(
        "CREATE TEMP TRIGGER refuse_alerts BEFORE INSERT ON notification_queue "
        "BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
    EXPECT_THROW(enqueue(diskIncident()), std::runtime_error);
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    store.exec("DROP TRIGGER refuse_alerts;");
    enqueue(diskIncident());
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "the retry reuses the receipt";
    std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::parse(rows[0].payload)["tx_hash"], network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "unqueued_receipt"), "x"), "");

    deliver();
    ASSERT_TRUE(pending().empty());
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "send_id"), ""), "send_1");
    Incident worse = diskIncident();
    worse.level = Severity::Critical;
    enqueue(worse);
    rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert");
    const json update = json::parse(rows[0].payload);
    EXPECT_FALSE(update.contains("message_id"));
    EXPECT_FALSE(update.contains("tx_hash"));
    EXPECT_EQ(network.ledger.bookings().size(), 1u);
}

TEST_F(AlertQueueing, OtherRowKindsDoNotBlockANewCard) {
    store.enqueueNotification("alert_reply", json({{"telegram_card_key", "incident:inc_disk1"}}).dump());
    store.enqueueNotification("alert", "not json");
    store.enqueueNotification("alert", json({{"telegram_card_key", 7}}).dump());
    enqueue(diskIncident());
    EXPECT_EQ(lastJournal(), "telegram alert queued");
}

}  // namespace
}  // namespace kelvo_monitoring
