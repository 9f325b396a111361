#include "agent/alert_queueing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/notification_delivery.h"
#include "checks/check_helpers.h"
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

// The baseline the tests change one thing at a time. The displayed value "50.00%" and the event
// payload's 50.0 agree on purpose: ratios in the tests start from 50, and nginx is the top process
// a change is measured against.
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

// Builds an event payload of the same shape as the one in diskIncident(). The third brace level
// around the name makes a one-element array of objects; with one level less it would become a
// plain object.
std::string withProcess(const std::string& name, double current) {
    return json({{"current", current}, {"labels", {{"top_cpu_processes", {{{"name", name}}}}}}}).dump();
}

// Members are built in declaration order and destroyed in reverse, which the tests depend on: the
// directory outlives the database inside it, and config and store outlive the history writer that
// holds their addresses.
class AlertQueueing : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    // Runs after the members are built, so configure() replaces the config's initial defaults
    // here. The price list starts empty; tests that involve a payment set their own price.
    AlertQueueing() {
        relay.serveRestApi();
        kelvo_test::PaymentNetwork::priceList(relay, json::object());
        configure();
    }
    // Assigns a whole fresh config in place, which drops settings an earlier case changed while
    // keeping the address the history writer holds. The project id and API base are set after
    // bot.configure(), so they stand whatever that call wrote to them.
    void configure() {
        config = defaultConfig();
        config.agent.server_name = "web-1";
        config.storage.local_db = dir.file("agent.db");
        bot.configure(config.telegram);
        config.telegram.project_id = "p1";
        config.telegram.api_base = relay.apiBase();
    }
    // Builds a new client from the current config on each call, so a test can change a setting
    // between two calls and see it take effect. What carries over from one call to the next is in
    // the store.
    void enqueue(const Incident& i, CardOffer offer = CardOffer::Pass) {
        TelegramClient client(config);
        enqueueIncidentAlert(store, client, config, i, true, offer);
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
    // The limit of 100 is far above what the tests using this helper queue; the large backlog test
    // reads the store directly with its own limit.
    std::vector<NotificationQueueItem> pending() { return store.listPendingNotifications(100); }
    // Overwrites one state field of the baseline incident's card, to fake elapsed time or damaged
    // values. The key is fixed to inc_disk1, so tests with other incident ids call setState()
    // themselves.
    void card(const std::string& field, const std::string& value) {
        store.setState(cardStateKey("incident:inc_disk1", field), value);
    }
    // A first card delivered `secondsAgo` seconds ago.
    void delivered(const Incident& i, int secondsAgo) {
        // Goes through real queueing and delivery, so the card's state fields are the ones
        // production code writes; just the time of the last edit is replaced afterwards.
        enqueue(i);
        deliver();
        // A failed ASSERT in a helper returns from the helper alone: the calling test would go on,
        // without the backdated edit time.
        ASSERT_TRUE(pending().empty());
        // Subtracting a negative number gives a time ahead of now: -3600 puts the last edit one
        // hour in the future.
        card("last_edit_at", iso8601FromEpochSeconds(nowMicros() / 1000000 - secondsAgo));
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config = defaultConfig();
    StateStore store{dir.file("agent.db")};
    // Keeps pointers to config and store, so it must be declared after both.
    QueueingKvlHistoryWriter history{&config, &store};
};

TEST_F(AlertQueueing, NewCardOnceUntilDelivered) {
    // Without a bot token the hand-off leaves no row and no journal entry, so an agent that is not
    // set up does not fill its journal on every pass.
    config.telegram.bot_token = "";
    enqueue(diskIncident());
    EXPECT_TRUE(pending().empty()) << "not ready";
    EXPECT_EQ(lastJournal(), "");

    config.telegram.bot_token = bot.token();
    enqueue(diskIncident());
    // The second hand-off finds the first row still waiting with the same text, so it adds no row
    // and journals "already pending" without the "brought up to date" ending.
    enqueue(diskIncident());
    const std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert");
    const json payload = json::parse(rows[0].payload);
    EXPECT_EQ(payload["telegram_card_key"], "incident:inc_disk1");
    EXPECT_FALSE(payload["telegram_text_hash"].get<std::string>().empty());
    EXPECT_EQ(lastJournal(), "telegram alert already pending");
    // The lookup goes by card key, so a waiting row of one incident must not be found for another.
    EXPECT_TRUE(findPendingAlertUpdate(store, "incident:inc_disk1"));
    EXPECT_FALSE(findPendingAlertUpdate(store, "incident:other"));
}

// Telegram took the card but its answer could not be read: the card is delivered, never queued
// again as new while its text stays; a later state replaces it with a new message.
TEST_F(AlertQueueing, ACardTakenWithoutAReadableIdIsReplacedNeverSentAgain) {
    // The answer is HTTP 200 with ok set to true, so the message was accepted, but its id is a
    // word where a number belongs.
    bot.answer("sendMessage", kelvo_test::StandInResponse(200, R"({"ok":true,"result":{"message_id":"one-hundred"}})"));
    enqueue(diskIncident());
    deliver();
    ASSERT_TRUE(pending().empty()) << "an accepted send counts as sent";
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "message_id"), ""), "");
    // From here the bot answers properly, so if the three passes below send nothing it is because
    // of the card's stored state, not because sending fails.
    bot.answerMessageOk("sendMessage");
    for (int pass = 0; pass < 3; ++pass) {
        enqueue(diskIncident());
        deliver();
    }
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u) << "the same card is never sent again";
    card("last_edit_at", "2020-01-01T00:00:00Z");  // long past the throttle
    Incident drifted = diskIncident();
    drifted.current_value = "51.00%";
    // 51 against 50 is a factor of 1.02 with the same top process and level, so this is plain
    // drift and none of the reasons that force an update applies.
    drifted.check_event_payload = withProcess("nginx", 51.0);
    enqueue(drifted);
    EXPECT_TRUE(pending().empty()) << "a figure's drift does not replace a card it cannot edit";
    EXPECT_EQ(lastJournal(), "telegram alert update skipped: no message id to edit");

    // The new status is what justifies a second message: unlike drift, a resolution must reach the
    // reader even if the old card cannot be edited.
    Incident resolved = diskIncident();
    resolved.status = IncidentStatus::AutoResolved;
    resolved.resolved_at = "2025-03-01T10:05:00Z";
    enqueue(resolved);
    const std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alert") << "no id to edit: the card is replaced";
    deliver();
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);
    EXPECT_NE(bot.calls("sendMessage")[1].body.find("RESOLVED"), std::string::npos);
    EXPECT_TRUE(bot.calls("editMessageText").empty());
    // The replacement's answer had a readable id and it is now stored, so the card can be edited
    // again from here on.
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "message_id"), ""), "101");
}

// Each case delivers the baseline card, applies one change and checks by the journal which rule
// decided. The cases show the order: unchanged text stops even a press, then a press, a
// resolution, a new level, a new top process or a value jump passes the interval, and what remains
// is throttled. With default settings 60 seconds is inside the interval and 180 is past it.
TEST_F(AlertQueueing, UpdateRulesInTheirOrder) {
    struct Case {
        const char* what;
        int secondsAgo;               // since the card's last delivery
        // A plain function pointer, so the lambdas in the table cannot capture. It receives the
        // config as well because two cases switch a setting.
        void (*change)(Incident&, AgentConfig&);
        // The newest journal message expected after the change. It also steers the loop: just the
        // "queued" message leads on to the checks of the waiting row.
        std::string journal;
        CardOffer offer = CardOffer::Pass;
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
             // With the setting off a new level counts as an ordinary text change, and 10 seconds
             // after the last edit it has to wait.
             c.telegram.alert_force_edit_on_severity_change = false;
         },
         "telegram alert update throttled"},
        {"top process changed", 10,
         [](Incident& i, AgentConfig&) {
             // The displayed value changes so that the unchanged-text rule does not stop the
             // update first. The payload's figure stays at 50.0, which leaves the process name as
             // the reason to pass the interval.
             i.current_value = "51.00%";
             i.check_event_payload = withProcess("php-fpm", 50.0);
         },
         "telegram alert update queued"},
        {"value up by exactly 1.2 times", 10,
         [](Incident& i, AgentConfig&) {
             // 60 / 50 is exactly 1.2 and does not count as a jump; the factor must be exceeded.
             // The next case has 60.01 / 50 = 1.2002 and passes.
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
        // An operator's press shows at once; the interval is for drifting figures only.
        {"acknowledged by a press", 10,
         [](Incident& i, AgentConfig&) {
             i.status = IncidentStatus::Acknowledged;
             // Acknowledging alone leaves the text as it was, as the case "a press with the text
             // unchanged" shows, so the figure has to move for the press to have something to
             // display.
             i.current_value = "51.00%";
         },
         "telegram alert update queued", CardOffer::Press},
        {"muted by a press", 10,
         [](Incident& i, AgentConfig&) {
             i.status = IncidentStatus::Muted;
             i.current_value = "51.00%";
         },
         "telegram alert update queued", CardOffer::Press},
        {"a press with the text unchanged", 10, [](Incident& i, AgentConfig&) { i.status = IncidentStatus::Acknowledged; },
         "telegram alert update skipped: text unchanged", CardOffer::Press},
        {"acknowledged, not by a press", 10,
         [](Incident& i, AgentConfig&) {
             i.status = IncidentStatus::Acknowledged;
             // The same change as the press case above, but offered by an ordinary pass: status
             // and figure are equal, and the offer alone makes it wait.
             i.current_value = "51.00%";
         },
         "telegram alert update throttled"},
        {"last edit in the future", -3600, [](Incident& i, AgentConfig&) { i.current_value = "51.00%"; },
         "telegram alert update queued"},
        {"interval 0", 1,
         [](Incident& i, AgentConfig& c) {
             i.current_value = "51.00%";
             // An interval of 0 switches the throttle off, so mere drift is queued one second
             // after the last edit.
             c.telegram.alert_min_edit_interval_sec = 0;
         },
         "telegram alert update queued"},
    };
    for (const Case& c : cases) {
        // The store is shared by all cases. A leftover row would count as pending, leftover state
        // would look like a delivered card, and a leftover journal entry could satisfy the wrong
        // case.
        store.exec("DELETE FROM notification_queue; DELETE FROM agent_state; DELETE FROM agent_journal;");
        // Undoes the settings a previous case changed, such as the forced edit on a new level.
        configure();
        Incident i = diskIncident();
        delivered(i, c.secondsAgo);
        // Applied after the first card went out, so that card was queued and delivered under
        // default settings and the change is seen by the second hand-off alone.
        c.change(i, config);
        enqueue(i, c.offer);
        EXPECT_EQ(lastJournal(), c.journal) << c.what;
        const std::vector<NotificationQueueItem> rows = pending();
        if (c.journal != "telegram alert update queued") {
            EXPECT_TRUE(rows.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].kind, "alert_update") << c.what;
        const json payload = json::parse(rows[0].payload);
        // The fallback "x" keeps the check honest: if no message id had been stored, the
        // comparison would be against "x" and fail.
        EXPECT_EQ(payload["message_id"], store.getState(cardStateKey("incident:inc_disk1", "message_id"), "x"));
        // A second change while the update waits brings the waiting row up to date.
        i.current_value = "77.00%";
        // Picks a status the waiting row does not have yet: the "resolved" case moves from
        // AutoResolved to Resolved, the others move to AutoResolved.
        i.status = i.status == IncidentStatus::AutoResolved ? IncidentStatus::Resolved : IncidentStatus::AutoResolved;
        enqueue(i);
        EXPECT_EQ(lastJournal(), "telegram alert update already pending: brought up to date") << c.what;
        const std::vector<NotificationQueueItem> after = pending();
        ASSERT_EQ(after.size(), 1u) << c.what;
        // The row is rewritten in place. A new id would mean it was dropped and queued again,
        // losing its place in the queue.
        EXPECT_EQ(after[0].id, rows[0].id) << c.what;
        const json newest = json::parse(after[0].payload);
        EXPECT_EQ(newest["template_vars"]["incident_status"], incidentStatusName(i.status)) << c.what;
        EXPECT_EQ(newest["message_id"], payload["message_id"]) << c.what;
        // The same state once more: the row is current already.
        enqueue(i);
        EXPECT_EQ(lastJournal(), "telegram alert update already pending") << c.what;
    }
}

TEST_F(AlertQueueing, SendModeAndDamagedStateNeverStopTheCard) {
    Incident i = diskIncident();
    delivered(i, 10);
    // A new level 10 seconds after delivery would force an edit in edit mode; in send mode a
    // delivered card is left alone.
    config.telegram.alert_mode = "send";
    i.level = Severity::Critical;
    enqueue(i);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(lastJournal(), "alert sent") << "nothing journaled in send mode";

    // A stored value that holds no number counts as none instead of failing every iteration.
    config.telegram.alert_mode = "edit";
    // Without a stored number there is no ratio to compute, so the step from 50 to 99, a factor of
    // 1.98, is not taken for a jump.
    card("last_value", "n/a");
    // Matches the incident's level, which was raised above, so a new level is no reason to pass
    // the interval. With nginx still on top, the 10 seconds since the last edit decide and the
    // update is throttled.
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
    // A price makes the card payable, and payment comes before the row: if it fails, the journal
    // records the failure and the queue stays empty.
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
    // The booking is made before the insert is refused, so the money is spent although no row
    // exists. The receipt has to survive this exception or the next attempt would pay twice.
    EXPECT_THROW(enqueue(diskIncident()), std::runtime_error);
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    store.exec("DROP TRIGGER refuse_alerts;");
    enqueue(diskIncident());
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "the retry reuses the receipt";
    std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    // The row carries the transaction of the first attempt, which proves the kept receipt was
    // used.
    EXPECT_EQ(json::parse(rows[0].payload)["tx_hash"], network.ledger.bookings()[0].tx_hash);
    // The kept receipt is emptied once a row carries it, so it cannot pay for a later card too.
    // The fallback "x" tells a field stored as empty from one that was never written.
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "unqueued_receipt"), "x"), "");

    deliver();
    ASSERT_TRUE(pending().empty());
    // A card sent through the relay is remembered by the relay's send id, where a card sent
    // through the bot has a message id.
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "send_id"), ""), "send_1");
    Incident worse = diskIncident();
    worse.level = Severity::Critical;
    enqueue(worse);
    rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    // A relay update travels as the kind "alert" like a first card, not "alert_update". It holds
    // no message id and no transaction, and the ledger still shows one booking.
    EXPECT_EQ(rows[0].kind, "alert");
    const json update = json::parse(rows[0].payload);
    EXPECT_FALSE(update.contains("message_id"));
    EXPECT_FALSE(update.contains("tx_hash"));
    EXPECT_EQ(network.ledger.bookings().size(), 1u);
}

TEST_F(AlertQueueing, PendingRowsTakeTheNewestStateAndKeepTheirIdentity) {
    config.telegram.transport = "service";
    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    Incident i = diskIncident();
    enqueue(i);
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    // A snapshot of the first payload; the receipt members are compared with it after the row has
    // been rewritten.
    const json paid = json::parse(pending().at(0).payload);
    // A paid reminder of the same card waits behind the card.
    const json reminder = {{"telegram_card_key", "incident:inc_disk1"},
                           {"idempotency_key", "p1:incident:inc_disk1:repeat:schedule-0"},
                           {"template_vars", {{"repeat", "true"}, {"repeat_key", "schedule-0"}, {"incident_status", "new"}}},
                           {"tx_hash", "tx_reminder"},
                           {"payment_code", "code_reminder"}};
    // Put into the queue directly, after the card, so in the checks below rows[0] is the card's
    // own row and rows[1] the reminder.
    store.enqueueNotification("alert", reminder.dump());

    i.level = Severity::Critical;
    // The event payload still says 50.0, so the "20.00%" expected below comes from the incident's
    // displayed value.
    i.current_value = "20.00%";
    enqueue(i);
    EXPECT_EQ(lastJournal(), "telegram alert already pending: brought up to date");
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "no second payment";
    std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 2u);
    // Within this test the local variable hides the fixture's card() helper.
    json card = json::parse(rows[0].payload);
    EXPECT_EQ(rows[0].kind, "alert");
    EXPECT_EQ(card["template_vars"]["level"], "critical");
    EXPECT_EQ(card["template_vars"]["current"], "20.00%");
    // Rewriting the row must leave the receipt alone. Because paid is const, indexing it requires
    // the member to exist, so the first row has to hold all five.
    for (const char* member : {"tx_hash", "payer_wallet_id", "payment_code", "payment", "payment_mode"}) {
        EXPECT_EQ(card[member], paid[member]) << member;
    }
    TelegramClient client(config);
    // The hash has to be recomputed from the rewritten payload. A stale one would make later
    // hand-offs compare against text that is no longer in the row.
    EXPECT_EQ(card["telegram_text_hash"], fnv1aHex(client.renderBotAlertText(card)));
    EXPECT_NE(card["telegram_text_hash"], paid["telegram_text_hash"]);

    const json repeat = json::parse(rows[1].payload);
    EXPECT_EQ(repeat["template_vars"]["level"], "critical");
    EXPECT_EQ(repeat["template_vars"]["repeat_key"], "schedule-0");
    EXPECT_EQ(repeat["idempotency_key"], "p1:incident:inc_disk1:repeat:schedule-0");
    EXPECT_EQ(repeat["tx_hash"], "tx_reminder");
    EXPECT_EQ(repeat["payment_code"], "code_reminder");
    // The reminder was given just tx_hash and payment_code. A payer wallet id here would have
    // leaked in from the card's receipt while the new state was copied over.
    EXPECT_FALSE(repeat.contains("payer_wallet_id")) << "the reminder's own receipt, not the card's";

    // Resolved: the card's row shows it, and the reminder no longer goes out.
    i.status = IncidentStatus::AutoResolved;
    enqueue(i);
    EXPECT_EQ(lastJournal(), "telegram alert already pending: brought up to date");
    rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    card = json::parse(rows[0].payload);
    EXPECT_EQ(card["template_vars"]["incident_status"], "auto_resolved");
    // The resolution goes out on the payment made for the first state; giving up the reminder and
    // rewriting the card do not pay again.
    EXPECT_EQ(card["tx_hash"], paid["tx_hash"]);
    EXPECT_NE(client.renderBotAlertText(card).find("RESOLVED"), std::string::npos);
    EXPECT_EQ(network.ledger.bookings().size(), 1u);
}

// A card's pending reminder rows go out only while they still remind of something: once the
// incident shows resolved none does (the card's own row, or else an edit of the card, carries the
// resolution), and a held card goes out once, in its own row, when its hold ends.
TEST_F(AlertQueueing, RemindersThatMayNoLongerGoOutGiveWay) {
    struct Case {
        const char* name;
        bool delivered;  // the card went out before; else its own row waits beside the reminder
        bool held;
        bool resolved;   // the new state; else the incident turns critical
        // Needed besides kinds because a reminder row is of kind "alert" too: in "held, a reminder
        // alone" the one row left is the reminder, in "held, the card's waiting row and a
        // reminder" it is the card's own.
        bool reminderLeft;
        std::vector<std::string> kinds;  // the card's pending rows afterwards, oldest first
    };
    const std::vector<Case> cases = {
        {"open, the card's row and a reminder", false, false, false, true, {"alert", "alert"}},
        {"held, the card's waiting row and a reminder", false, true, false, false, {"alert"}},
        {"held, a reminder alone", true, true, false, true, {"alert"}},
        {"resolved, the card's row and a reminder", false, false, true, false, {"alert"}},
        {"resolved, a reminder alone of a delivered card", true, false, true, false, {"alert_update"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Incident i = diskIncident();
        // A separate id and fingerprint per case, such as inc_case1, keep the cases apart in one
        // store without clearing it between them.
        i.id = "inc_case" + std::to_string(++n);
        i.fingerprint += i.id;
        const std::string key = "incident:" + i.id;
        enqueue(i);
        if (c.delivered) {
            deliver();
            ASSERT_TRUE(store.listPendingCardNotifications(key).empty());
            store.setState(cardStateKey(key, "last_edit_at"), "2020-01-01T00:00:00Z");  // long past the throttle
        }
        const json reminder = {{"telegram_card_key", key},
                               {"idempotency_key", "p1:" + key + ":repeat:schedule-0"},
                               {"template_vars", {{"repeat", "true"}, {"repeat_key", "schedule-0"}, {"incident_status", "new"}}}};
        store.enqueueNotification("alert", reminder.dump());
        // Holds the card for ten minutes, set after both rows are queued, so the hand-off below is
        // the first to meet the hold.
        if (c.held) store.setState(cardStateKey(key, "held_until"), utcTextFromNow(600));

        if (c.resolved) {
            i.status = IncidentStatus::AutoResolved;
        } else {
            i.level = Severity::Critical;
        }
        enqueue(i);
        std::vector<std::string> kinds;
        bool reminderLeft = false;
        // Whatever rows remain must show the latest state, the reminder included, though it was
        // queued with the status "new".
        for (const NotificationQueueItem& row : store.listPendingCardNotifications(key)) {
            kinds.push_back(row.kind);
            const json payload = json::parse(row.payload);
            EXPECT_EQ(payload["template_vars"]["incident_status"], c.resolved ? "auto_resolved" : "new");
            EXPECT_EQ(payload["template_vars"]["level"], c.resolved ? "warning" : "critical") << "the latest state";
            // A reminder is recognised by repeat_key in its template variables; the card's own row
            // has none.
            reminderLeft = reminderLeft || payload["template_vars"].contains("repeat_key");
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(reminderLeft, c.reminderLeft);
        if (c.kinds.back() == "alert_update") {
            EXPECT_EQ(json::parse(store.listPendingCardNotifications(key).back().payload)["message_id"],
                      store.getState(cardStateKey(key, "message_id"), "")) << "an edit of the card";
        }
        const std::string reason = c.resolved ? "telegram reminder given up: the incident is resolved"
                                              : "telegram reminder folded into the held card's waiting row";
        // A reminder that gives way is not deleted: its row stays as expired with the reason.
        // Counting by key and reason gives 1 for a reminder given up and 0 for one still waiting.
        Statement given(store, "SELECT count(*) FROM notification_queue WHERE card_key = ? AND status = 'expired' "
                               "AND last_error = ?");
        given.bindText(1, key);
        given.bindText(2, reason);
        ASSERT_TRUE(given.next());
        EXPECT_EQ(sqlite3_column_int(given.stmt, 0), c.reminderLeft ? 0 : 1);
        const auto journalled = [&]() {
            for (const JournalEntry& entry : store.listJournal(10, "telegram")) {
                // The card key has to be compared as well: both resolved cases write the same
                // reason into the shared journal, so the first one's entry would otherwise satisfy
                // the second.
                if (entry.action == "alert_repeat" && entry.status == "expired" && entry.message == reason &&
                    json::parse(entry.details).value("card_key", "") == key) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_EQ(journalled(), !c.reminderLeft);
    }
}

// A relay that shows every copy of a card but answers what cannot be read: the card's row, brought
// up to date between its tries, keeps its count and its receipt; after three answers it is given
// up and the card held, waiting in a new row that later states bring up to date; once the hold is
// over the card goes out on the same payment, in its latest state.
TEST_F(AlertQueueing, ACardAnsweredUnreadablyCostsThreeCopiesAndOnePayment) {
    config.telegram.transport = "service";
    kelvo_test::PaymentNetwork network;
    network.configure(config, dir);
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    // The answer is HTTP 200 and well-formed JSON, but action_buttons nests arrays 200 levels
    // deep, and that makes the answer count as unreadable.
    relay.setRoute("/api/v1/alerts/upsert",
                   {200, R"({"mode":"created","send_id":"s1","action_buttons":)" + std::string(200, '[') +
                             std::string(200, ']') + "}"});
    Incident i = diskIncident();
    for (int pass = 1; pass <= 3; ++pass) {
        // Values of 51, 52 and 53 give every pass a new text, so the waiting row is rewritten
        // between tries while it already holds a count.
        i.current_value = std::to_string(50 + pass) + ".00%";
        enqueue(i);
        if (pass > 1) {
            EXPECT_EQ(lastJournal(), "telegram alert already pending: brought up to date");
        }
        deliver();
        if (pass < 3) {
            ASSERT_EQ(pending().size(), 1u) << pass;
            // The count goes from 1 to 2 although enqueue() rewrote the row in between. If the
            // rewrite reset it, the tries would never reach three and copies would go on
            // appearing.
            EXPECT_EQ(json::parse(pending()[0].payload)["unreadable_answers"], pass);
        }
    }
    ASSERT_EQ(pending().size(), 1u) << "the card waits out its hold";
    // This is a new row that starts without a count; the old one was expired after the third
    // answer, as the journal check below shows.
    EXPECT_EQ(json::parse(pending()[0].payload).count("unreadable_answers"), 0u);
    EXPECT_EQ(store.listJournal(1, "telegram")[0].status, "expired");
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), 3u);
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    const std::string txHash = network.ledger.bookings()[0].tx_hash;

    // The relay is readable again, so from here the hold alone keeps the card back.
    relay.setRoute("/api/v1/alerts/upsert", {200, R"({"mode":"created","send_id":"s1"})"});
    i.status = IncidentStatus::AutoResolved;
    enqueue(i);
    EXPECT_EQ(lastJournal(), "telegram alert already pending: brought up to date");
    deliver();
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), 3u) << "held: nothing before the hold ends";
    // Moves the end of the hold one second into the past instead of waiting for it.
    store.setState(cardStateKey("incident:inc_disk1", "held_until"), utcTextFromNow(-1));
    deliver();
    // The second pass would reveal a duplicate row or a resend; the request count below stays at
    // four, three unreadable tries and one success.
    deliver();
    EXPECT_TRUE(pending().empty());
    const std::vector<kelvo_test::RecordedRequest> upserts = relay.requestsTo("/api/v1/alerts/upsert");
    ASSERT_EQ(upserts.size(), 4u) << "the healed relay gets the card once";
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "the next row reuses the payment";
    const json last = json::parse(upserts.back().body);
    EXPECT_EQ(last["tx_hash"], txHash);
    // The row made after the third answer keeps the first row's idempotency key along with its
    // payment, so the relay is offered the same card again and not a new one.
    EXPECT_EQ(last["idempotency_key"], json::parse(upserts.front().body)["idempotency_key"]);
    // The relay is told "resolved" for an incident whose own status is auto-resolved.
    EXPECT_EQ(last["status"], "resolved") << "the card's latest state";
    for (const kelvo_test::RecordedRequest& upsert : upserts) {
        EXPECT_EQ(upsert.body.find("unreadable_answers"), std::string::npos) << "the count is never sent";
    }
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "send_id"), ""), "s1");
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "unqueued_receipt"), "x"), "");
    EXPECT_EQ(store.getState(cardStateKey("incident:inc_disk1", "held_until"), "x"), "") << "a success ends the hold";
}

// Counts the work SQLite does on one connection: its progress callback, which the virtual machine
// calls at every step of its loops (so about once per row visited).
class SqliteWork {
public:
    // SQLite keeps one progress handler per connection and stores this object's address, so use
    // one counter at a time on a connection and do not copy it.
    explicit SqliteWork(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, 1, &SqliteWork::tick, this); }
    // Passing a null callback removes the handler; otherwise later statements on the connection
    // would count into a destroyed object.
    ~SqliteWork() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    long long steps() const { return ticks_; }

private:
    static int tick(void* self) {
        ++static_cast<SqliteWork*>(self)->ticks_;
        // Zero lets the statement go on; any other value makes SQLite interrupt it.
        return 0;
    }
    sqlite3* db_;
    long long ticks_ = 0;
};

// The filler rows alternate between alerts with their own card key and messages with an empty one,
// so none belongs to the card under test. Comparing step counts instead of times keeps the result
// independent of the machine's speed.
TEST_F(AlertQueueing, AHandOffOverALargeBacklogReadsOnlyItsCardsRows) {
    // 10 000 pending rows of other cards and messages.
    store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO notification_queue (kind, payload, status, created_at, card_key) "
               "SELECT CASE WHEN i % 2 THEN 'alert' ELSE 'message' END, "
               "json_object('telegram_card_key', 'incident:other_' || i, 'text', printf('%.200c', 'x')), "
               "'pending', '2025-03-01T08:00:00Z', CASE WHEN i % 2 THEN 'incident:other_' || i ELSE '' END FROM n");
    long long scan = 0;
    {
        // The block ends the counting, so journal reads between the measurements are not included.
        const SqliteWork work(store.db);
        // The limit lies far above the backlog, so all 10,000 rows are read. This also proves that
        // the counter ticks; without it, the low counts below would mean nothing.
        EXPECT_EQ(store.listPendingNotifications(1000000).size(), 10000u);
        scan = work.steps();
    }
    Incident i = diskIncident();
    long long newCard = 0;
    {
        const SqliteWork work(store.db);
        enqueue(i);
        newCard = work.steps();
    }
    EXPECT_EQ(lastJournal(), "telegram alert queued");
    // A changed status makes the second hand-off find and rewrite the waiting row, a different
    // path from the insert measured before.
    i.status = IncidentStatus::AutoResolved;
    long long update = 0;
    {
        const SqliteWork work(store.db);
        enqueue(i);
        update = work.steps();
    }
    EXPECT_EQ(lastJournal(), "telegram alert already pending: brought up to date");
    // Reading the backlog takes dozens of steps a row; a hand-off takes fewer steps than it has rows.
    EXPECT_GT(scan, 100000);
    // The bound is one step per backlog row, so a query that walks the whole table would go past
    // it.
    EXPECT_LT(newCard, 10000) << "of " << scan << " for reading the backlog";
    EXPECT_LT(update, 10000) << "of " << scan << " for reading the backlog";
}

// Each case fakes a refusal by expiring the row and writing the refused_* fields, then offers the
// incident again. A refusal from 600 seconds ago still blocks the same text, one from 7200 seconds
// ago does not. When a refused state is kept, equal status and level block the card even if the
// text differs.
TEST_F(AlertQueueing, TextRefusedForGoodWaitsAnHourOrANewText) {
    struct Case {
        const char* what;
        bool cardExists;
        bool sameText;
        int refusedSecondsAgo;
        bool queued;
        const char* refusedState = nullptr;  // "same": the refused row's status and level; nullptr: none kept
    };
    const std::vector<Case> cases = {
        {"new card, same text, refused 10 minutes ago", false, true, 600, false},
        {"new card, same text, refused 2 hours ago", false, true, 7200, true},
        {"new card, other text", false, false, 600, true},
        {"update, same text, refused 10 minutes ago", true, true, 600, false},
        {"update, other text", true, false, 600, true},
        // The figures and the duration change every pass; only a new status or level is tried again.
        {"new card, other figures, same state", false, false, 600, false, "same"},
        {"new card, other figures, same state, refused 2 hours ago", false, false, 7200, true, "same"},
        {"new card, other state", false, false, 600, true, "resolved|warning"},
    };
    for (const Case& c : cases) {
        store.exec("DELETE FROM notification_queue; DELETE FROM agent_state; DELETE FROM agent_journal;");
        Incident i = diskIncident();
        if (c.cardExists) {
            delivered(i, 600);
            // The card was delivered 600 seconds ago, so this drift is past the interval and
            // queues the update row that is then refused.
            i.current_value = "51.00%";
        }
        // Telegram refused this row for good: its delivery expired it and kept why.
        enqueue(i);
        const std::vector<NotificationQueueItem> refused = pending();
        ASSERT_EQ(refused.size(), 1u) << c.what;
        // Takes the row out of the pending list. Otherwise the next hand-off would stop at the
        // waiting row and never come to the refusal rule.
        store.expireNotification(refused[0].id, "HTTP 400: Bad Request: BUTTON_DATA_INVALID");
        const json row = json::parse(refused[0].payload);
        // "0" stands in for the hash of some other text, so the hash comparison does not match.
        card("refused_text_hash", c.sameText ? row["telegram_text_hash"].get<std::string>() : "0");
        card("refused_at", iso8601FromEpochSeconds(nowMicros() / 1000000 - c.refusedSecondsAgo));
        card("refused_reason", "Bad Request: BUTTON_DATA_INVALID");
        if (c.refusedState != nullptr)
            card("refused_state", std::string(c.refusedState) == "same" ? cardIncidentState(row) : c.refusedState);

        enqueue(i);
        // The second call checks repetition: a queued card stays one row, and a skipped one is not
        // journalled again on every pass.
        enqueue(i);
        EXPECT_EQ(pending().size(), c.queued ? 1u : 0u) << c.what;
        int skipped = 0;
        for (const JournalEntry& entry : store.listJournal(100, "telegram")) {
            // The comparison adds 1 for each matching entry, so a second identical entry would
            // show up as 2.
            skipped += entry.message == "telegram alert skipped: refused by telegram: Bad Request: BUTTON_DATA_INVALID";
        }
        EXPECT_EQ(skipped, c.queued ? 0 : 1) << c.what << ": journalled once";
    }
}

TEST_F(AlertQueueing, OtherRowKindsDoNotBlockANewCard) {
    // A reply row carries the same card key but is of another kind, so it is not the card waiting
    // to go out.
    store.enqueueNotification("alert_reply", json({{"telegram_card_key", "incident:inc_disk1"}}).dump());
    // This row and the next are damaged alerts: a payload that is not JSON, and a card key that is
    // the number 7 and not a string. Neither may be taken for this card's row or make the hand-off
    // fail.
    store.enqueueNotification("alert", "not json");
    store.enqueueNotification("alert", json({{"telegram_card_key", 7}}).dump());
    enqueue(diskIncident());
    EXPECT_EQ(lastJournal(), "telegram alert queued");
}

}  // namespace
}  // namespace kelvo_monitoring
