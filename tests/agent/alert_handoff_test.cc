#include "agent/alert_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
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

Incident diskIncident(const std::string& id) {
    Incident i;
    i.id = id;
    i.fingerprint = "web-1|disk|disk|/" + id;
    i.check_type = "disk";
    i.check_name = "disk";
    i.target = "/" + id;
    i.title = "Disk is filling up";
    i.level = Severity::Warning;
    i.current_value = "95.00%";
    i.first_seen_at = nowIso8601();
    i.last_seen_at = i.first_seen_at;
    i.check_event_payload = R"({"current":95.0,"labels":{"used_gb":"95"}})";
    return i;
}

class AlertHandoffTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    AlertHandoffTest() {
        config = defaultConfig();
        config.agent.server_name = "web-1";
        config.storage.local_db = dir.file("agent.db");
        bot.configure(config.telegram);
        config.telegram.project_id = "p1";
        config.telegram.api_base = relay.apiBase();
        relay.serveRestApi();
        kelvo_test::PaymentNetwork::priceList(relay, json::object());
    }
    // An incident as the incident engine stores it: its row and its first event with the snapshot.
    Incident stored(const std::string& id) {
        const Incident i = diskIncident(id);
        store.insertIncident(i);
        store.addIncidentEvent({"evt_" + id, id, "incident_created", nowIso8601(),
                                json({{"diagnostic_snapshot", json::parse(i.check_event_payload)}}).dump()});
        return i;
    }
    // One iteration's hand-offs: the due ones, then `fresh`.
    void iteration(const std::vector<Incident>& fresh = {}) {
        TelegramClient client(config);
        AlertHandoff handoff(store, client, config);
        handoff.retryDue();
        for (const Incident& incident : fresh) handoff.handOff(incident);
    }
    std::vector<std::string> dueIds() {
        std::vector<std::string> ids;
        for (const DueAlertHandoff& due : loadDueAlertHandoffs(store)) ids.push_back(due.incident_id);
        return ids;
    }
    std::vector<NotificationQueueItem> pending() { return store.listPendingNotifications(1000); }
    int journalled(const std::string& message) {
        int count = 0;
        for (const JournalEntry& entry : store.listJournal(1000, "telegram")) count += entry.message == message;
        return count;
    }

    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config;
    StateStore store{dir.file("agent.db")};
};

TEST_F(AlertHandoffTest, CardsOfARelayOutageWaitAndGoOutShowingTheLatestState) {
    kelvo_test::PaymentNetwork network;
    network.payOnRelayTransport(config, dir, relay, {{"server_alert_basic", "0.25"}});
    relay.setRoute("/api/v1/wallet", {503, "down"});
    const Incident first = stored("inc_a");
    const Incident second = stored("inc_b");

    // The first payment fails; the second card is not tried in the same iteration.
    iteration({first, second});
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(relay.requestsTo("/api/v1/wallet").size(), 1u);
    EXPECT_EQ(dueIds(), (std::vector<std::string>{"inc_a", "inc_b"}));
    EXPECT_EQ(journalled("telegram alert hand-off due: telegram payment failed"), 2);

    // Both resolve during the outage; the next iterations (each a new object, as after a restart)
    // try one payment each and journal nothing new.
    store.setIncidentStatus("inc_a", IncidentStatus::AutoResolved, nowIso8601());
    store.setIncidentStatus("inc_b", IncidentStatus::AutoResolved, nowIso8601());
    iteration();
    iteration();
    EXPECT_EQ(relay.requestsTo("/api/v1/wallet").size(), 3u);
    const std::vector<DueAlertHandoff> due = loadDueAlertHandoffs(store);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].attempts, 3);
    EXPECT_EQ(due[1].attempts, 1) << "not tried while the payments fail";
    EXPECT_EQ(journalled("telegram alert hand-off due: telegram payment failed"), 2);

    // The relay is back: both cards are paid and queued, oldest first, as resolved cards.
    kelvo_test::PaymentNetwork::priceList(relay, {{"server_alert_basic", "0.25"}});
    iteration();
    EXPECT_TRUE(dueIds().empty());
    const std::vector<NotificationQueueItem> rows = pending();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(network.ledger.bookings().size(), 2u);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const json payload = json::parse(rows[n].payload);
        EXPECT_EQ(payload["external_incident_id"], n == 0 ? "inc_a" : "inc_b");
        EXPECT_EQ(payload["template_vars"]["incident_status"], "auto_resolved");
        EXPECT_EQ(payload["diagnostic"]["labels"]["used_gb"], "95") << "the stored snapshot";
        EXPECT_FALSE(payload["tx_hash"].get<std::string>().empty());
    }
    iteration();
    EXPECT_EQ(pending().size(), 2u) << "nothing queued twice";
}

TEST_F(AlertHandoffTest, AHandOffThatThrowsStaysDueUntilItsCardIsQueued) {
    const Incident incident = stored("inc_a");
    store.exec("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON notification_queue "
               "BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
    EXPECT_NO_THROW(iteration({incident}));
    EXPECT_NO_THROW(iteration({incident}));
    const std::vector<DueAlertHandoff> due = loadDueAlertHandoffs(store);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].error, "queue refused");
    EXPECT_EQ(due[0].attempts, 3) << "the retry and the fresh hand-off of the second iteration";
    EXPECT_FALSE(due[0].due_since.empty());
    EXPECT_EQ(journalled("telegram alert hand-off due: queue refused"), 1) << "once while the error stays";

    store.exec("DROP TRIGGER refuse_cards;");
    iteration();
    EXPECT_TRUE(dueIds().empty());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(json::parse(pending()[0].payload)["external_incident_id"], "inc_a");
}

TEST_F(AlertHandoffTest, TheDueListIsBoundedAndForgetsIncidentsNoLongerStored) {
    json full = json::array();
    for (int n = 0; n < 100; ++n) full.push_back({{"incident_id", "gone_" + std::to_string(n)}, {"attempts", 1}});
    store.setState("telegram.alert_handoff.due", full.dump());
    store.exec("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON notification_queue "
               "BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
    {
        TelegramClient client(config);
        AlertHandoff handoff(store, client, config);
        handoff.handOff(stored("inc_new"));
        handoff.handOff(stored("inc_newer"));
    }
    std::vector<std::string> ids = dueIds();
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.front(), "gone_0") << "the oldest are kept";
    EXPECT_EQ(ids.back(), "gone_99");
    EXPECT_EQ(journalled("telegram alert hand-off dropped: 100 hand-offs already due"), 1) << "once an hour";

    iteration();
    EXPECT_TRUE(dueIds().empty());
    EXPECT_EQ(journalled("telegram alert hand-off dropped: incident no longer stored"), 100);

    // Telegram off: nothing is tried and nothing forgotten.
    store.setState("telegram.alert_handoff.due", json::array({{{"incident_id", "gone_x"}}}).dump());
    config.telegram.enabled = false;
    iteration();
    EXPECT_EQ(dueIds(), std::vector<std::string>{"gone_x"});
    // A damaged record reads as an empty list.
    store.setState("telegram.alert_handoff.due", "{not json");
    EXPECT_TRUE(dueIds().empty());
}

// Two hundred incidents, every fourth a CPU incident on a load card of its own, each delivered
// (its card, then the resolved edit) over the Bot API and then pruned by the retention pass: the
// card state left is that of the stored incidents' cards, each of which keeps what a press or an
// edit of it reads.
TEST_F(AlertHandoffTest, CardStateOfDeliveredAndPrunedIncidentsGoesWithThem) {
    QueueingKvlHistoryWriter history{&config, &store};
    const std::int64_t start = nowMicros() / 1000000 - 200 * 600;
    for (int n = 0; n < 200; ++n) {
        Incident incident = diskIncident("inc_" + std::to_string(1000 + n));
        if (n % 4 == 0) {
            incident.check_type = "cpu";
            incident.check_name = "cpu";
            incident.target = "system";
        }
        incident.first_seen_at = iso8601FromEpochSeconds(start + n * 600);  // past every grouping window
        store.insertIncident(incident);
        store.addIncidentEvent({"evt_" + incident.id, incident.id, "incident_created", nowIso8601(),
                                json({{"diagnostic_snapshot", json::parse(incident.check_event_payload)}}).dump()});
        iteration({incident});
        {
            TelegramClient client(config);
            deliverNotifications(store, client, history, config);
        }
        store.setIncidentStatus(incident.id, IncidentStatus::AutoResolved, nowIso8601());
        iteration({*store.findIncident(incident.id)});
        {
            TelegramClient client(config);
            deliverNotifications(store, client, history, config);
        }
        ASSERT_TRUE(pending().empty()) << n;
        store.maintain(config.storage.max_local_incidents, 0, config.telegram.alert_group_window_sec);
    }
    EXPECT_EQ(bot.calls("sendMessage").size(), 200u);

    const std::vector<Incident> kept = store.listRecentIncidents(-1);
    ASSERT_EQ(kept.size(), 10u);
    std::vector<std::string> heads;
    for (const Incident& incident : kept) {
        const std::string card = alertCardKey(config, incident);
        for (const std::string& name : {card, incident.id})
            for (const char* kind : {"telegram.card.", "telegram.incident.", "telegram.repeat."})
                heads.push_back(kind + name + ".");
        EXPECT_FALSE(store.getState(cardStateKey(card, "message_id"), "").empty()) << card;
        EXPECT_FALSE(store.getState(cardStateKey(card, "last_status"), "").empty()) << card;
    }
    Statement rows(store, "SELECT key FROM agent_state WHERE key LIKE 'telegram.card.%' OR key LIKE "
                          "'telegram.incident.%' OR key LIKE 'telegram.repeat.%'");
    std::size_t count = 0;
    while (rows.next()) {
        const std::string key = columnText(rows.stmt, 0);
        ++count;
        EXPECT_TRUE(std::any_of(heads.begin(), heads.end(), [&](const std::string& head) {
            return key.rfind(head, 0) == 0;
        })) << key;
    }
    EXPECT_GT(count, 10u);
}

}  // namespace
}  // namespace kelvo_monitoring
