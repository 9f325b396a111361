#include "agent/alert_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/notification_delivery.h"
#include "foundation/default_config.h"
#include "foundation/logger.h"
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
using kelvo_test::RecordedRequest;

constexpr const char* kGaveWay = "telegram alert hand-off dropped: 100 hand-offs already due, gave way to a newer one";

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
    EXPECT_EQ(ids.front(), "gone_2") << "the oldest gave way";
    EXPECT_EQ(ids[97], "gone_99");
    EXPECT_EQ(ids[98], "inc_new");
    EXPECT_EQ(ids.back(), "inc_newer");
    EXPECT_EQ(journalled(kGaveWay), 2) << "each that gave way";

    iteration();
    EXPECT_EQ(dueIds(), (std::vector<std::string>{"inc_new", "inc_newer"}));
    EXPECT_EQ(journalled("telegram alert hand-off dropped: incident no longer stored"), 98);

    // Telegram off: nothing is tried and nothing forgotten.
    store.setState("telegram.alert_handoff.due", json::array({{{"incident_id", "gone_x"}}}).dump());
    config.telegram.enabled = false;
    iteration();
    EXPECT_EQ(dueIds(), std::vector<std::string>{"gone_x"});
    // A damaged record reads as an empty list.
    store.setState("telegram.alert_handoff.due", "{not json");
    EXPECT_TRUE(dueIds().empty());
}

// Which hand-off of a full list gives way to a new one: the oldest of a resolved incident (or of
// one no longer stored), else the oldest of all. The list's other entries keep their order.
TEST_F(AlertHandoffTest, AFullListGivesWayResolvedFirstThenOldest) {
    enum Kind { Open, Resolved, AutoResolved, Gone };
    struct Case {
        std::vector<Kind> head;  // the oldest entries; open ones fill the list up to 100
        std::size_t leaving;     // the index of the one that gives way
    };
    const std::vector<Case> cases = {
        {{Resolved, Resolved}, 0},
        {{Open, Open, AutoResolved, Resolved}, 2},
        {{Open, Gone, Resolved}, 1},
        {{Open, Open, Open}, 0},
        {{Open, Resolved, Open, Gone}, 1},
    };
    store.exec("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON notification_queue "
               "BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string prefix = "inc_c" + std::to_string(c) + "_";
        std::vector<std::string> ids;
        json list = json::array();
        for (std::size_t n = 0; n < 100; ++n) {
            const std::string id = prefix + std::to_string(100 + n);
            const Kind kind = n < cases[c].head.size() ? cases[c].head[n] : Open;
            if (kind != Gone) stored(id);
            if (kind == Resolved) store.setIncidentStatus(id, IncidentStatus::Resolved, nowIso8601());
            if (kind == AutoResolved) store.setIncidentStatus(id, IncidentStatus::AutoResolved, nowIso8601());
            ids.push_back(id);
            list.push_back({{"incident_id", id}, {"due_since", nowIso8601()}, {"attempts", 1}, {"error", "queue refused"}});
        }
        store.setState("telegram.alert_handoff.due", list.dump());
        const std::string leaving = ids[cases[c].leaving];
        {
            TelegramClient client(config);
            AlertHandoff handoff(store, client, config);
            handoff.handOff(stored(prefix + "new"));
        }
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(cases[c].leaving));
        ids.push_back(prefix + "new");
        EXPECT_EQ(dueIds(), ids) << "case " << c;
        // The give-way, then the new hand-off's failure.
        const std::vector<JournalEntry> entries = store.listJournal(2, "telegram");
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].message, "telegram alert hand-off due: queue refused");
        EXPECT_EQ(entries[1].message, kGaveWay) << "case " << c;
        EXPECT_EQ(entries[1].status, "dropped");
        EXPECT_EQ(json::parse(entries[1].details),
                  (json{{"incident_id", leaving}, {"replaced_by", prefix + "new"}})) << "case " << c;
    }
}

// The Warn of hand-offs that gave way comes at most hourly and counts every one since the last
// Warn, across restarts (each iteration a new object).
TEST_F(AlertHandoffTest, TheWarnCountsTheHandOffsThatGaveWaySinceTheLastOne) {
    setLogFile(dir.file("agent.log"));
    json full = json::array();
    for (int n = 0; n < 100; ++n) full.push_back({{"incident_id", "gone_" + std::to_string(n)}, {"attempts", 1}});
    store.setState("telegram.alert_handoff.due", full.dump());
    store.exec("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON notification_queue "
               "BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
    const auto handOff = [&](const std::string& id) {
        TelegramClient client(config);
        AlertHandoff handoff(store, client, config);
        handoff.handOff(stored(id));
    };
    const auto warnings = [&]() {
        std::vector<std::string> lines;
        std::istringstream log(kelvo_test::readText(dir.file("agent.log")));
        for (std::string line; std::getline(log, line);)
            if (line.find(" WARN ") != std::string::npos && line.find("gave way") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    for (const char* id : {"inc_a", "inc_b", "inc_c", "inc_d"}) handOff(id);
    std::vector<std::string> lines = warnings();
    ASSERT_EQ(lines.size(), 1u) << "once an hour";
    EXPECT_NE(lines[0].find("WARN telegram alert hand-off dropped: 100 hand-offs already due, 1 gave way to newer ones "
                            "since the last warning (gone_0 to inc_a)"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(journalled(kGaveWay), 4);

    // An hour later the next one warns with the three before it.
    store.setState("telegram.alert_handoff.overflow_journaled_at", iso8601FromEpochSeconds(nowMicros() / 1000000 - 3601));
    handOff("inc_e");
    lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("100 hand-offs already due, 4 gave way to newer ones since the last warning (gone_4 to inc_e)"),
              std::string::npos)
        << lines[1];
    handOff("inc_f");
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(journalled(kGaveWay), 6);
    setLogFile("");
}

// A relay outage longer than the due list holds: one incident stays open throughout while five
// checks flap, 150 incidents opening and resolving, the payments failing and retention running on
// every pass. Healed (cards free now), the open incident and the 99 newest resolved ones (the
// list's hundred) get their cards, upserted once each in their latest state, oldest first; each
// older one gave way once to a newer hand-off, journalled so, and retention pruned it.
TEST_F(AlertHandoffTest, ARelayOutageKeepsTheOpenAndTheNewestCards) {
    constexpr int kSites = 5;
    constexpr int kRounds = 30;
    constexpr int kFlaps = kSites * kRounds;
    kelvo_test::PaymentNetwork network;
    network.payOnRelayTransport(config, dir, relay, {{"server_alert_basic", "0.25"}});
    relay.setRoute("/api/v1/wallet", {503, "relay down"});
    QueueingKvlHistoryWriter history{&config, &store};
    const std::int64_t start = nowMicros() / 1000000 - kFlaps * 600;
    const Incident open = stored("inc_0000");
    const auto flapId = [](int n) { return "inc_" + std::to_string(1000 + n); };
    // Each pass the open incident's check fails again, the last pass's flaps resolve and new ones open.
    for (int round = 0; round <= kRounds; ++round) {
        std::vector<Incident> pass = {open};
        for (int site = 0; round > 0 && site < kSites; ++site) {
            const std::string id = flapId((round - 1) * kSites + site);
            store.setIncidentStatus(id, IncidentStatus::AutoResolved, nowIso8601());
            pass.push_back(*store.findIncident(id));
        }
        for (int site = 0; round < kRounds && site < kSites; ++site) {
            const int n = round * kSites + site;
            Incident flap = diskIncident(flapId(n));
            flap.fingerprint = "web-1|disk|disk|/flap" + std::to_string(site);
            flap.target = "/flap" + std::to_string(site);
            flap.first_seen_at = iso8601FromEpochSeconds(start + n * 600);  // past every grouping window
            store.insertIncident(flap);
            store.addIncidentEvent({"evt_" + flap.id, flap.id, "incident_created", nowIso8601(),
                                    json({{"diagnostic_snapshot", json::parse(flap.check_event_payload)}}).dump()});
            pass.push_back(flap);
        }
        iteration(pass);
        store.maintain(config.storage.max_local_incidents, 0, config.telegram.alert_group_window_sec);
    }
    ASSERT_TRUE(pending().empty());
    std::vector<std::string> kept = {open.id};
    for (int n = kFlaps - 99; n < kFlaps; ++n) kept.push_back(flapId(n));
    ASSERT_EQ(dueIds(), kept);

    // Each of the fifty-one oldest gave way once, to the hand-off ninety-nine flaps newer.
    std::map<std::string, std::string> gaveWay;
    for (const JournalEntry& entry : store.listJournal(1000, "telegram")) {
        if (entry.message != kGaveWay) continue;
        const json details = json::parse(entry.details);
        EXPECT_TRUE(gaveWay.emplace(details.at("incident_id"), details.at("replaced_by")).second) << entry.details;
    }
    ASSERT_EQ(gaveWay.size(), static_cast<std::size_t>(kFlaps - 99));
    for (int n = 0; n < kFlaps - 99; ++n) EXPECT_EQ(gaveWay[flapId(n)], flapId(n + 99)) << n;
    EXPECT_EQ(store.getState("telegram.alert_handoff.given_way_since_warning", ""), std::to_string(kFlaps - 100))
        << "all but the one warned of at once";
    EXPECT_FALSE(store.findIncident(flapId(0))) << "retention pruned what gave way";
    EXPECT_TRUE(store.findIncident(flapId(kFlaps - 99)));

    // The relay is back: the hundred cards are queued in one pass and upserted, oldest first.
    kelvo_test::PaymentNetwork::priceList(relay, json::object());
    iteration({open});
    EXPECT_TRUE(dueIds().empty());
    for (int pass = 0; pass < 10 && !pending().empty(); ++pass) {
        TelegramClient client(config);
        deliverNotifications(store, client, history, config);
    }
    EXPECT_TRUE(pending().empty());
    std::vector<std::string> upserted;
    for (const RecordedRequest& request : relay.requestsTo("/api/v1/alerts/upsert")) {
        const json body = json::parse(request.body);
        upserted.push_back(body.at("external_incident_id"));
        EXPECT_EQ(body.at("level") == "resolved", upserted.back() != open.id) << body;
    }
    EXPECT_EQ(upserted, kept) << "each once";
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
