// Repeat reminders for open incidents, seeded with their first_seen_at, over a real store and the
// Bot API transport (nothing to pay): the schedule, the critical period, grouping and the gates;
// then the relay transport, where each reminder is paid before it is queued.
#include "agent/repeat_escalation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/load_grouping.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

std::string minutesAgo(int minutes) { return iso8601FromEpochSeconds(std::time(nullptr) - minutes * 60); }

Incident openIncident(const std::string& id, const std::string& type, Severity level, int minutes,
                      IncidentStatus status = IncidentStatus::New) {
    Incident row;
    row.id = id;
    row.fingerprint = "fp_" + id;
    row.check_type = type;
    row.check_name = type == "load" ? "load1" : type;
    row.target = "system";
    row.level = level;
    row.status = status;
    row.title = type + " high";
    row.current_value = "95";
    row.first_seen_at = minutesAgo(minutes);
    row.last_seen_at = minutesAgo(0);
    return row;
}

class RepeatEscalation : public ::testing::Test {
protected:
    RepeatEscalation() {
        config_ = defaultConfig();
        config_.storage.local_db = dir_.file("agent.db");
        config_.telegram.enabled = true;
        config_.telegram.transport = "bot";
        config_.telegram.bot_token = "123:abc";
        config_.telegram.bot_chat_id = "-1";
        config_.telegram.bot_api_base = "http://127.0.0.1:9";  // never called: nothing is delivered here
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
    }

    void pass() {
        TelegramClient client(config_);
        queueRepeatNotifications(*store_, client, *history_, config_);
    }
    // Repeat keys of the queued reminders, oldest first.
    std::vector<std::string> repeatKeys() {
        std::vector<std::string> keys;
        for (const NotificationQueueItem& row : store_->listPendingNotifications(100)) {
            const json payload = json::parse(row.payload);
            keys.push_back(payload.at("template_vars").value("repeat_key", "<card>"));
        }
        return keys;
    }
    std::vector<json> escalations() {
        std::vector<json> events;
        for (const KvlQueueItem& item : store_->listPendingKvlEvents(100, true)) {
            const json event = json::parse(item.payload);
            if (event.at("type") == "incident_escalated") events.push_back(event.at("payload"));
        }
        return events;
    }

    kelvo_test::TempDir dir_;
    AgentConfig config_;
    std::unique_ptr<StateStore> store_;
    std::unique_ptr<QueueingKvlHistoryWriter> history_;
};

TEST_F(RepeatEscalation, ScheduleStepsOnceEach) {
    struct Case {
        int minutes;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {4, {}},
        {6, {"schedule-0"}},
        {16, {"schedule-0", "schedule-1"}},
        {61, {"schedule-0", "schedule-1", "schedule-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        kelvo_test::TempDir dir;
        config_.storage.local_db = dir.file("agent.db");
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
        store_->insertIncident(openIncident("inc_w", "disk", Severity::Warning, c.minutes));
        pass();
        pass();  // nothing twice
        EXPECT_EQ(repeatKeys(), c.keys);
        ASSERT_EQ(escalations().size(), c.keys.size());
        if (!c.keys.empty()) {
            EXPECT_EQ(escalations()[0], json({{"incident_id", "inc_w"},
                                              {"repeat_key", "schedule-0"},
                                              {"after", "5m"},
                                              {"telegram_card_key", "inc_w"}}));
            EXPECT_EQ(store_->getState("telegram.repeat.inc_w.schedule.0", "").size(), 20u);
        }
    }
}

TEST_F(RepeatEscalation, CriticalRepeatsEveryIntervalAfterTheSchedule) {
    store_->insertIncident(openIncident("inc_c", "disk", Severity::Critical, 89));
    pass();
    EXPECT_EQ(repeatKeys().size(), 3u);  // 1 h + 30 min not yet reached
    kelvo_test::TempDir dir;
    config_.storage.local_db = dir.file("agent.db");
    store_ = std::make_unique<StateStore>(config_.storage.local_db);
    history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
    store_->insertIncident(openIncident("inc_c", "disk", Severity::Critical, 91));
    pass();
    pass();  // at most one per interval
    const std::vector<std::string> keys = repeatKeys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[3], "critical-" + std::to_string(std::time(nullptr) / 1800));
    EXPECT_EQ(escalations().back().at("after"), "30m");
    // Half an hour after the last one the next is due.
    store_->setState("telegram.repeat.inc_c.critical.last", minutesAgo(31));
    pass();
    EXPECT_EQ(repeatKeys().size(), 5u);

    config_.incidents.repeat.critical_repeat_interval = "0m";  // switches the period off
    store_->setState("telegram.repeat.inc_c.critical.last", minutesAgo(120));
    pass();
    EXPECT_EQ(repeatKeys().size(), 5u);
}

TEST_F(RepeatEscalation, NoRepeatsWhenAcknowledgedOffOrNotReady) {
    store_->insertIncident(openIncident("inc_ack", "disk", Severity::Critical, 200, IncidentStatus::Acknowledged));
    store_->insertIncident(openIncident("inc_info", "disk", Severity::Info, 200));
    pass();
    EXPECT_TRUE(repeatKeys().empty());

    store_->insertIncident(openIncident("inc_w", "disk", Severity::Warning, 10));
    config_.incidents.repeat.enabled = false;
    pass();
    config_.incidents.repeat.enabled = true;
    config_.telegram.bot_chat_id = "";
    pass();
    EXPECT_TRUE(repeatKeys().empty());
    EXPECT_EQ(store_->getState("telegram.repeat.inc_w.schedule.0", "unset"), "unset");
}

TEST_F(RepeatEscalation, GroupedCpuAndLoadShareOneCard) {
    config_.incidents.repeat.schedule = {{"5m"}, {"bad"}};  // an unreadable step counts as 300 s
    store_->insertIncident(openIncident("inc_cpu", "cpu", Severity::Warning, 6));
    store_->insertIncident(openIncident("inc_load", "load", Severity::Warning, 6));
    pass();
    pass();
    // One card row for the group: the card's own rules keep it to one pending row.
    EXPECT_EQ(store_->listPendingNotifications(100).size(), 1u);
    // Step 0 was queued once for the group. Step 1 is due too, but the card's queueing queued
    // nothing while the row is pending: no marker and no event, so it is tried again later.
    const std::vector<json> events = escalations();
    ASSERT_EQ(events.size(), 1u);
    const std::string card = events[0].at("telegram_card_key");
    EXPECT_NE(card.find("_resource_pressure_"), std::string::npos);
    EXPECT_FALSE(store_->getState("telegram.repeat." + card + ".schedule.0", "").empty());
    EXPECT_EQ(store_->getState("telegram.repeat." + card + ".schedule.1", "unset"), "unset");
}

// A card held with a row waiting out its hold: the reminders that come due meanwhile fold into that
// row (their steps recorded as queued, markers and events, no row of their own), so that the card
// goes out once when the hold ends; the schedule goes on from there. A held card without a waiting
// row gets its reminder as a row.
TEST_F(RepeatEscalation, RemindersDueWhileTheCardIsHeldFoldIntoItsWaitingRow) {
    struct Case {
        std::string type;  // disk: a card of its own; cpu: the grouped load card
        std::string cardKeyOf(StateStore& store, const AgentConfig& config, const Incident& incident) const {
            return type == "cpu" ? alertGroupKey(store, config, incident) : "incident:" + incident.id;
        }
    };
    for (const Case& c : {Case{"disk"}, Case{"cpu"}}) {
        SCOPED_TRACE(c.type);
        kelvo_test::TempDir dir;
        config_.storage.local_db = dir.file("agent.db");
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
        history_ = std::make_unique<QueueingKvlHistoryWriter>(&config_, store_.get());
        const Incident incident = openIncident("inc_h", c.type, Severity::Warning, 16);
        store_->insertIncident(incident);
        const std::string card = c.cardKeyOf(*store_, config_, incident);
        const std::string waiting = json({{"telegram_card_key", card}, {"template_vars", {{"level", "warning"}}}}).dump();
        store_->enqueueNotification("alert", waiting);
        store_->setState(cardStateKey(card, kCardHeldUntilField), utcTextFromNow(600));
        pass();
        pass();
        const std::vector<NotificationQueueItem> rows = store_->listPendingNotifications(100);
        ASSERT_EQ(rows.size(), 1u) << "the waiting row alone";
        EXPECT_EQ(rows[0].payload, waiting);
        const std::string markers = "telegram.repeat." + (c.type == "cpu" ? card : incident.id) + ".schedule.";
        EXPECT_EQ(store_->getState(markers + "0", "").size(), 20u);
        EXPECT_EQ(store_->getState(markers + "1", "").size(), 20u);
        ASSERT_EQ(escalations().size(), 2u);
        EXPECT_EQ(escalations()[1].at("repeat_key"), "schedule-1");
        if (c.type == "cpu") continue;

        // The hold is over and the card went out; an hour on, the schedule's next step is a row.
        store_->setState(cardStateKey(card, kCardHeldUntilField), utcTextFromNow(-1));
        store_->markNotificationSent(rows[0].id);
        Statement older(*store_, "UPDATE incidents SET first_seen_at = ? WHERE id = ?");
        older.bindText(1, minutesAgo(61));
        older.bindText(2, incident.id);
        older.run();
        pass();
        EXPECT_EQ(repeatKeys(), std::vector<std::string>{"schedule-2"});
        EXPECT_EQ(escalations().size(), 3u);

        // Held again, but its waiting row is gone: the reminder has a row of its own.
        store_->setState(cardStateKey(card, kCardHeldUntilField), utcTextFromNow(600));
        store_->expireNotification(store_->listPendingNotifications(10).at(0).id, "gone");
        store_->setState("telegram.repeat.inc_h.schedule.0", "");
        pass();
        EXPECT_EQ(repeatKeys(), std::vector<std::string>{"schedule-0"});
    }
}

// A refused transfer queues no reminder and records nothing but the failure (journal, warning), so
// every later pass tries the step again; once the payment goes through, the reminder is queued
// with its receipt, and only then are the step's marker and event written.
TEST_F(RepeatEscalation, RefusedPaymentOnTheRelayQueuesNothingAndIsRetried) {
    kelvo::initCurlOnce();
    kelvo_test::RelayStandIn relay;
    kelvo_test::PaymentNetwork network;
    network.payOnRelayTransport(config_, dir_, relay, {{"server_alert_basic", "0.25"}});
    config_.telegram.project_id = "p1";
    network.relayA.fail("/wallet/transfer", 402, R"({"error":"insufficient balance"})");
    store_->insertIncident(openIncident("inc_w", "disk", Severity::Warning, 6));

    const std::string failure = R"(telegram payment failed: HTTP 402: {"error":"insufficient balance"})";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        testing::internal::CaptureStderr();
        pass();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" WARN " + failure + "\n"), std::string::npos) << err;
        EXPECT_TRUE(store_->listPendingNotifications(10).empty());
        EXPECT_EQ(store_->getState("telegram.repeat.inc_w.schedule.0", "unset"), "unset");
        EXPECT_TRUE(escalations().empty());
        const std::vector<JournalEntry> journal = store_->listJournal(10, "telegram");
        ASSERT_EQ(journal.size(), static_cast<std::size_t>(attempt)) << "one failure row per pass";
        EXPECT_EQ(journal[0].action, "alert_repeat");
        EXPECT_EQ(journal[0].status, "failed");
        EXPECT_EQ(journal[0].message, failure);
        EXPECT_EQ(json::parse(journal[0].details),
                  json({{"template", "server_alert_basic"},
                        {"error", R"(HTTP 402: {"error":"insufficient balance"})"}}));
    }
    EXPECT_TRUE(network.ledger.bookings().empty());

    network.relayA.acceptTransfers(network.ledger);
    pass();
    pass();  // paid and queued once
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    const std::vector<NotificationQueueItem> rows = store_->listPendingNotifications(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert");
    const json payload = json::parse(rows[0].payload);
    EXPECT_EQ(payload.at("template_vars").at("repeat_key"), "schedule-0");
    EXPECT_EQ(payload.at("tx_hash"), network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(payload.at("payer_wallet_id"), kelvo_test::kPaymentAgentWallet);
    EXPECT_EQ(store_->getState("telegram.repeat.inc_w.schedule.0", "").size(), 20u);
    ASSERT_EQ(escalations().size(), 1u);
    EXPECT_EQ(escalations()[0].at("repeat_key"), "schedule-0");
    EXPECT_EQ(store_->listJournal(10, "telegram").size(), 2u) << "a paid reminder journals no failure";
}

}  // namespace
}  // namespace kelvo_monitoring
