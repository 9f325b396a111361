#include "agent/alert_button_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_queueing.h"
#include "agent/notification_delivery.h"
#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/telegram_rules.h"
#include "support/temp_dir.h"
#include "telegram/callback_data.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// An open warning that always began at 2025-03-01T10:00:00Z; tests on grouped cards rely on this
// time or overwrite it. The id is part of the fingerprint, so two incidents of one type stay
// distinct.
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

// One getUpdates entry. The callback id is "cb" plus the update id, so tests can tell from the
// answers and idempotency keys which press caused them. Chat "42" plays the configured chat, "666"
// a foreign one.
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
        // No pause between polls, so a test can call poll() several times in a row;
        // PollPaceAndCursor sets a real interval.
        config.telegram.poll_interval = "0";
        config.telegram.api_base = relay.apiBase();
    }
    void poll() {
        // A new client for each pass: what must last between passes has to be in the store, and
        // changes a test makes to config reach the next pass.
        TelegramClient client(config);
        pollTelegramActions(store, client, engine, history, config);
    }
    // The texts of the pending "message" rows in queue order; cards and "alert_reply" rows are
    // left out. Reading does not empty the queue, so replies of earlier polls stay in the list
    // until deliver().
    std::vector<std::string> replies() {
        std::vector<std::string> texts;
        for (const NotificationQueueItem& row : store.listPendingNotifications(100))
            if (row.kind == "message") texts.push_back(json::parse(row.payload).at("text").get<std::string>());
        return texts;
    }
    // value() throws for an unknown id, so a missing incident fails the test instead of passing
    // for some status.
    IncidentStatus status(const std::string& id) { return store.findIncident(id).value().status; }
    std::vector<json> historyPayloads() {
        std::vector<json> events;
        for (const KvlQueueItem& item : store.listPendingKvlEvents(10000, true)) events.push_back(json::parse(item.payload));
        return events;
    }
    void deliver() {
        TelegramClient client(config);
        deliverNotifications(store, client, history, config);
    }
    // Every message body the stand-in received, each with the problems Telegram would find in it.
    std::vector<std::string> refusedBodies() {
        // Also empty when nothing was sent at all, which is why the tests check the number of
        // calls beside it.
        std::vector<std::string> refused;
        for (const char* method : {"sendMessage", "editMessageText"})
            for (const kelvo_test::RecordedRequest& request : bot.calls(method))
                for (const std::string& problem : kelvo_test::telegramMessageProblems(json::parse(request.body)))
                    refused.push_back(std::string(method) + ": " + problem);
        return refused;
    }

    // The order of the members matters: the store opens a file inside dir, and history and engine
    // take pointers to config and store, so each is built after what it uses and destroyed before
    // it.
    kelvo_test::TempDir dir;
    kelvo_test::RelayStandIn relay;
    kelvo_test::BotApiStandIn bot;
    AgentConfig config = defaultConfig();
    StateStore store{dir.file("agent.db")};
    QueueingKvlHistoryWriter history{&config, &store};
    IncidentEngine engine{&config, &store, &history};
};

// One poll brings a valid press, one from a foreign chat and one with an unknown action. All three
// are answered and recorded as received, but only the first changes an incident and gets a reply.
TEST_F(ButtonActions, OnlyTheConfiguredChatChangesIncidents) {
    store.insertIncident(stored("inc_a", "disk", "2025-03-01T10:00:00Z"));
    store.insertIncident(stored("inc_b", "disk", "2025-03-01T10:00:00Z"));
    bot.queueUpdates({json::array({press(10, "acknowledge:inc_a", "42"), press(11, "resolve:inc_b", "666"),
                                   press(12, "dance:inc_b", "42")})});
    poll();
    EXPECT_EQ(status("inc_a"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_b"), IncidentStatus::New) << "a press from another chat changes nothing";
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 3u) << "every press is answered";
    // The highest update id plus one, 12 + 1: the offset for the next request.
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "13");
    EXPECT_EQ(replies(), (std::vector<std::string>{"Kelvo Monitoring\nСтатус обновлён: acknowledged\nИнцидентов: 1"}));
    int received = 0;
    // The comparison adds 0 or 1, so the sum counts the events of this type.
    for (const KvlQueueItem& item : store.listPendingKvlEvents(100, true))
        received += json::parse(item.payload).at("type") == "telegram_action_received";
    EXPECT_EQ(received, 3);
}

// The button carries the key of a grouped card, not an incident id: server name,
// "resource_pressure" and the time 2025-03-01T10:00:00Z, when both open incidents began.
TEST_F(ButtonActions, ALoadCardActsOnTheOpenIncidentsOfItsGroup) {
    store.insertIncident(stored("inc_cpu", "cpu", "2025-03-01T10:05:00Z"));
    store.insertIncident(stored("inc_load", "load", "2025-03-01T10:06:00Z"));
    // Has the type and the start time of the group, so it is its Resolved status that must keep
    // the press from reopening it as acknowledged.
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

TEST_F(ButtonActions, APressOnYesterdaysLoadCardLeavesTodaysIncidentAlone) {
    Incident cpu = stored("inc_cpu", "cpu", "2025-03-02T10:05:00Z");
    Incident load = stored("inc_load", "load", "2025-03-02T10:06:00Z");
    // Began two minutes after the time in the card key and still belongs to that card; the third
    // incident began almost a day later and does not. All three were last seen on the second day,
    // so that time cannot tell them apart.
    load.first_seen_at = "2025-03-01T10:02:00Z";
    Incident today = stored("inc_today", "load", "2025-03-02T10:07:00Z");
    today.first_seen_at = "2025-03-02T09:30:00Z";
    for (const Incident& incident : {cpu, load, today}) store.insertIncident(incident);
    // Two arrays, so each poll gets one press of the same old card.
    bot.queueUpdates({json::array({press(1, "acknowledge:inc_web-1_resource_pressure_20250301T100000Z", "42")}),
                      json::array({press(2, "resolve:inc_web-1_resource_pressure_20250301T100000Z", "42")})});
    poll();
    EXPECT_EQ(status("inc_cpu"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_load"), IncidentStatus::Acknowledged);
    EXPECT_EQ(status("inc_today"), IncidentStatus::New) << "it began since, under another card";
    poll();
    EXPECT_EQ(status("inc_cpu"), IncidentStatus::Resolved);
    EXPECT_EQ(status("inc_today"), IncidentStatus::New);
    // The first reply is still queued, so the newest is the last one. It counts 2 incidents, not
    // 3.
    EXPECT_EQ(replies().back(), "Kelvo Monitoring\nСтатус обновлён: resolved\nИнцидентов: 2");
}

// The first batch holds 100 updates: 98 equal presses and two whose data is over Telegram's 64
// bytes. The second holds 80 presses on incidents that do not exist, each of which would get a
// reply of its own.
TEST_F(ButtonActions, RepeatedPressesOversizedDataAndRepliesAreBoundedPerPoll) {
    store.insertIncident(stored("inc_a", "disk", "2025-03-01T10:00:00Z"));
    json flood = json::array();
    for (int i = 0; i < 98; ++i) flood.push_back(press(100 + i, "acknowledge:inc_a", "42"));
    flood.push_back(press(198, "acknowledge:" + std::string(200000, 'z'), "42"));
    // "resolve:" is 8 bytes, so this makes 68, just past the limit; the one before is far past it.
    flood.push_back(press(199, "resolve:" + std::string(60, 'z'), "42"));
    json distinct = json::array();
    for (int i = 0; i < 80; ++i) distinct.push_back(press(300 + i, "resolve:inc_gone_" + std::to_string(i), "42"));
    bot.queueUpdates({flood, distinct});

    poll();
    EXPECT_EQ(status("inc_a"), IncidentStatus::Acknowledged);
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 100u) << "every press is answered";
    // The ids ran from 100 to 199, so the cursor passes the oversized presses too and they are not
    // fetched again.
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "200");
    EXPECT_EQ(replies(), (std::vector<std::string>{"Kelvo Monitoring\nСтатус обновлён: acknowledged\nИнцидентов: 1"}))
        << "one reply per chat, incident and action; the oversized and 68-byte data change nothing";
    const std::vector<json> events = historyPayloads();
    int received = 0;
    for (const json& event : events) {
        received += event.at("type") == "telegram_action_received";
        EXPECT_EQ(event.dump().find("zzzz"), std::string::npos) << "callback data no client can send is never stored";
    }
    // The 98 equal presses leave one event, and the two oversized ones leave none.
    EXPECT_EQ(received, 1);
    // The journal is searched as well, since the data could also leak into a message or its
    // details.
    for (const JournalEntry& entry : store.listJournal(1000, ""))
        EXPECT_EQ((entry.message + entry.details).find("zzzz"), std::string::npos);

    poll();
    // The 1 is the reply still queued from the first poll. Of the 80 new ones only 50 are queued,
    // though all 80 presses are answered: 100 + 80 = 180.
    EXPECT_EQ(replies().size(), 1u + 50u) << "at most 50 replies queued per poll";
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 180u);
}

// None of these incidents is stored, so each reply repeats the pressed id back to the chat. Raw
// "<" or "&" in it would break the HTML message.
TEST_F(ButtonActions, RepliesEscapeWhatThePressCarries) {
    bot.queueUpdates({json::array({press(1, "details:a<b", "42"), press(2, "resolve:x&y>", "42"),
                                   press(3, "acknowledge:<i>", "42")})});
    poll();
    const std::vector<std::string> texts = replies();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("Инцидент: a&lt;b\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("Инцидент: x&amp;y&gt;\n"), std::string::npos) << texts[1];
    // Covers the third press too: an unescaped "<i>" would be read as a tag that is never closed.
    for (const std::string& text : texts) EXPECT_EQ(kelvo_test::telegramHtmlProblems(text), std::vector<std::string>{}) << text;
    deliver();
    EXPECT_EQ(bot.calls("sendMessage").size(), 3u);
    EXPECT_EQ(refusedBodies(), std::vector<std::string>{});
}

// The server name pushes "<action>:<card key>" of the grouped card past Telegram's 64 bytes; the
// stand-in refuses whatever Telegram would refuse.
TEST_F(ButtonActions, EveryButtonOfAGroupedCardOnALongNamedServerIsPressedAndApplied) {
    bot.enforceTelegramLimits();
    config.agent.server_name = "ip-172-31-22-118-long-name.internal";
    config.telegram.alert_group_cpu_load = true;
    const Incident cpu = stored("inc_cpu", "cpu", "2025-03-01T10:05:00Z");
    Incident load = stored("inc_load", "load", "2025-03-01T10:06:00Z");
    load.first_seen_at = "2025-03-01T10:01:00Z";
    store.insertIncident(cpu);
    store.insertIncident(load);
    // The key takes the earlier start of the two, the cpu incident's 10:00:00. It is 74 bytes
    // long, over the limit of 64 even before "acknowledge:" adds 12 more.
    const std::string key = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20250301T100000Z";
    {
        TelegramClient client(config);
        // Offering one incident of the pair is enough to queue the card they share.
        ASSERT_EQ(enqueueIncidentAlert(store, client, config, cpu), CardQueueing::Queued);
    }
    deliver();
    ASSERT_EQ(bot.calls("sendMessage").size(), 1u);
    EXPECT_EQ(refusedBodies(), std::vector<std::string>{});
    // Delivery stores the id the Bot API gave the message; the later edits and the details reply
    // are checked against it.
    const std::string messageId = store.getState(cardStateKey(key, "message_id"), "");
    ASSERT_FALSE(messageId.empty()) << "the card went out";
    std::vector<std::string> data;
    const json card = json::parse(bot.calls("sendMessage")[0].body);
    for (const json& row : card.at("reply_markup").at("inline_keyboard"))
        for (const json& button : row) data.push_back(button.at("callback_data"));
    // The buttons carry this short reference in place of the key, and the polls below must lead it
    // back to both incidents.
    const std::string reference = callbackReference(key);
    ASSERT_EQ(data, (std::vector<std::string>{"acknowledge:" + reference, "mute:" + reference, "details:" + reference,
                                              "resolve:" + reference}));

    // One entry for each button, in the order checked above, as the loop uses one index for both
    // lists. The effects build on each other: details changes nothing, so the status is still
    // Muted from the press before.
    const struct {
        IncidentStatus status;
        std::string reply;
    } effects[] = {
        {IncidentStatus::Acknowledged, "Kelvo Monitoring\nСтатус обновлён: acknowledged\nИнцидентов: 2"},
        {IncidentStatus::Muted, "Kelvo Monitoring\nСтатус обновлён: muted\nИнцидентов: 2"},
        {IncidentStatus::Muted, ""},  // details: a reply under the card
        {IncidentStatus::Resolved, "Kelvo Monitoring\nСтатус обновлён: resolved\nИнцидентов: 2"},
    };
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(data[i]);
        // The update ids rise from 10 to 13; a repeated or lower id would fall below the stored
        // cursor and be ignored.
        bot.queueUpdates({json::array({press(static_cast<int>(10 + i), data[i], "42")})});
        const std::size_t sentBefore = bot.calls("sendMessage").size();
        poll();
        EXPECT_EQ(status("inc_cpu"), effects[i].status);
        EXPECT_EQ(status("inc_load"), effects[i].status);
        const std::vector<NotificationQueueItem> queued = store.listPendingNotifications(100);
        if (effects[i].reply.empty()) {
            // The details press must queue nothing but its reply: no text message and no card
            // edit.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].kind, "alert_reply");
            EXPECT_EQ(json::parse(queued[0].payload).at("send_id"), messageId);
        } else {
            EXPECT_EQ(replies(), std::vector<std::string>{effects[i].reply});
        }
        // Empties the queue, so the next round sees only the rows of its own press.
        deliver();
        EXPECT_TRUE(store.listPendingNotifications(100).empty()) << "every reply and card edit went out";
        EXPECT_GT(bot.calls("sendMessage").size(), sentBefore);
        EXPECT_EQ(refusedBodies(), std::vector<std::string>{});
    }
    ASSERT_FALSE(bot.calls("editMessageText").empty());
    // dump() turns the numeric message id into text, to compare it with the id kept as a string in
    // the store.
    const json last = json::parse(bot.calls("editMessageText").back().body);
    EXPECT_EQ(last.at("message_id").dump(), messageId) << "the card itself ends resolved, no second card";
    EXPECT_NE(last.at("text").get<std::string>().find("RESOLVED"), std::string::npos) << last.dump();
}

// The usual press comes soon after the card went out, well inside the edit interval: the card shows
// it at once, in one edit (one upsert on the relay), while its drifting figures still wait.
TEST_F(ButtonActions, APressSoonAfterTheCardWentOutEditsTheCardOnce) {
    // Single and grouped cards on both transports. The last column is read only for the relay; on
    // the Bot API the text of the edit is compared instead.
    const struct {
        const char* transport;
        bool grouped;
        const char* action;
        IncidentStatus status;
        const char* relayStatus;  // a grouped card stays active while one of its incidents is open
    } cases[] = {
        {"bot", false, "acknowledge", IncidentStatus::Acknowledged, ""},
        {"bot", false, "mute", IncidentStatus::Muted, ""},
        {"bot", true, "acknowledge", IncidentStatus::Acknowledged, ""},
        {"bot", true, "mute", IncidentStatus::Muted, ""},
        {"service", false, "acknowledge", IncidentStatus::Acknowledged, "acknowledged"},
        {"service", false, "mute", IncidentStatus::Muted, "muted"},
        {"service", true, "acknowledge", IncidentStatus::Acknowledged, "active"},
    };
    // Real time is needed here, because the edit interval is measured from the moment the test
    // runs.
    const std::int64_t now = nowMicros() / 1000000;
    const auto ago = [now](std::int64_t seconds) { return iso8601FromEpochSeconds(now - seconds); };
    const auto lastJournal = [this] { return store.listJournal(1, "telegram").at(0).message; };
    const auto offer = [this](const std::string& id) {
        TelegramClient client(config);
        return enqueueIncidentAlert(store, client, config, store.findIncident(id).value());
    };
    // With an empty price list each template is free (templatePrice falls back to "0"), so the
    // relay cases need no service key and no transfer.
    kelvo_test::PaymentNetwork::priceList(relay, json::object());
    int pressId = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + (c.grouped ? " grouped " : " ") + c.action);
        // All cases share one store, so each starts from empty tables: a cursor, card state or
        // throttle time left by the previous case would change the result.
        store.exec("DELETE FROM incidents; DELETE FROM incident_events; DELETE FROM notification_queue; "
                   "DELETE FROM agent_state; DELETE FROM agent_journal;");
        config.telegram.transport = c.transport;
        const bool relayTransport = config.telegram.transport == "service";
        const std::vector<std::string> ids =
            c.grouped ? std::vector<std::string>{"inc_cpu", "inc_load"} : std::vector<std::string>{"inc_disk"};
        for (const std::string& id : ids) {
            // substr(4) drops "inc_", so "inc_cpu" gets the type "cpu" and "inc_load" the type
            // "load", the two that share a card.
            Incident incident = stored(id, c.grouped ? id.substr(4) : "disk", ago(600));
            incident.first_seen_at = ago(1200);
            incident.current_value = "91%";
            store.insertIncident(incident);
        }
        const std::size_t sentBefore = bot.calls("sendMessage").size();
        const std::size_t editedBefore = bot.calls("editMessageText").size();
        const std::size_t upsertedBefore = relay.requestsTo("/api/v1/alerts/upsert").size();
        ASSERT_EQ(offer(ids[0]), CardQueueing::Queued);
        // The key is read from the queued row, so the test works for single and grouped cards
        // without building the key itself.
        const std::string key =
            json::parse(store.listPendingNotifications(1).at(0).payload).at("telegram_card_key").get<std::string>();
        deliver();
        ASSERT_TRUE(store.listPendingNotifications(100).empty()) << "the card went out";
        // The relay knows the card by its send_id, the Bot API by its message_id.
        const std::string cardId = store.getState(cardStateKey(key, relayTransport ? "send_id" : "message_id"), "");
        ASSERT_FALSE(cardId.empty()) << key;
        // Pretends the card went out 10 seconds ago, still inside the edit interval, without
        // waiting.
        store.setState(cardStateKey(key, "last_edit_at"), ago(10));

        // The next pass: the figures drifted, and they wait for the interval as before.
        Incident drifted = store.findIncident(ids[0]).value();
        drifted.current_value = "93%";
        drifted.last_seen_at = ago(300);
        store.refreshIncident(drifted);
        // Shows that the throttle is at work. Without this check the single edit after the press
        // could be just an ordinary update.
        EXPECT_EQ(offer(ids[0]), CardQueueing::NotNeeded);
        EXPECT_EQ(lastJournal(), "telegram alert update throttled");

        // The press, 10 s after the card went out, with the target the card itself carries.
        std::string target = c.grouped ? key : ids[0];
        if (relayTransport) {
            const json action = {{"id", "a" + std::to_string(pressId)}, {"action", c.action},
                                 {"external_incident_id", target}};
            // The second answer is empty, so the polls in the later passes bring no new press.
            relay.setRouteSequence(
                "/api/v1/alerts/actions/poll",
                {StandInResponse(200, json{{"actions", json::array({action})}, {"next_cursor", "c"}}.dump()),
                 StandInResponse(200, R"({"actions":[],"next_cursor":""})")});
        } else {
            target.clear();
            // The last message sent is this case's card. Its own button data is used for the
            // press, so what the card carries is tested together with what the poll accepts.
            const json card = json::parse(bot.calls("sendMessage").back().body);
            for (const json& row : card.at("reply_markup").at("inline_keyboard"))
                for (const json& button : row) {
                    const std::string data = button.at("callback_data");
                    if (data.rfind(std::string(c.action) + ":", 0) == 0) target = data;
                }
            ASSERT_FALSE(target.empty()) << "the card carries the button";
            bot.queueUpdates({json::array({press(pressId, target, "42")})});
        }
        ++pressId;
        poll();
        for (const std::string& id : ids) EXPECT_EQ(status(id), c.status) << id;
        int cardRows = 0;
        // A changed card is queued as "alert" for the relay, which takes the whole card again, and
        // as "alert_update" for the Bot API, which edits the message.
        for (const NotificationQueueItem& row : store.listPendingNotifications(100))
            cardRows += row.kind == (relayTransport ? "alert" : "alert_update");
        EXPECT_EQ(cardRows, 1) << "queued at once: " << lastJournal();

        // Delivered once, and nothing more for it in later passes.
        for (int pass = 0; pass < 2; ++pass) {
            deliver();
            poll();
        }
        EXPECT_TRUE(store.listPendingNotifications(100).empty());
        if (relayTransport) {
            const std::vector<kelvo_test::RecordedRequest> upserts = relay.requestsTo("/api/v1/alerts/upsert");
            ASSERT_EQ(upserts.size(), upsertedBefore + 2) << "the card, then its one update";
            // The last two upserts belong to this case: first the card, then the update.
            const json card = json::parse(upserts[upserts.size() - 2].body);
            const json update = json::parse(upserts.back().body);
            // With the same key and the same incident id the relay gets an update of the first
            // card, not a second card.
            EXPECT_EQ(update.at("idempotency_key"), card.at("idempotency_key"));
            EXPECT_EQ(update.at("external_incident_id"), card.at("external_incident_id"));
            EXPECT_EQ(update.at("status"), c.relayStatus);
        } else {
            EXPECT_EQ(bot.calls("sendMessage").size(), sentBefore + 2) << "the card and the status reply";
            const std::vector<kelvo_test::RecordedRequest> edits = bot.calls("editMessageText");
            ASSERT_EQ(edits.size(), editedBefore + 1) << "one edit of the card";
            const json edit = json::parse(edits.back().body);
            EXPECT_EQ(edit.at("message_id").dump(), cardId);
            // sentBefore is the index of the first message of this case, the card itself. The
            // press must show in the text, not just cause an edit that changes nothing.
            EXPECT_NE(edit.at("text").get<std::string>(),
                      json::parse(bot.calls("sendMessage")[sentBefore].body).at("text").get<std::string>());
        }
    }
}

// A message Telegram will never accept must not block the queue: it is tried once and dropped, and
// the card behind it goes out in the same pass.
TEST_F(ButtonActions, ARowTelegramRefusesExpiresAndTheNextCardGoesOut) {
    bot.enforceTelegramLimits();
    // Queued before the card and refused for its open <b> tag.
    store.enqueueNotification("message", json{{"created_at", nowIso8601()}, {"text", "<b>never closed"}}.dump());
    store.insertIncident(stored("inc_d", "disk", "2025-03-01T10:00:00Z"));
    {
        TelegramClient client(config);
        ASSERT_EQ(enqueueIncidentAlert(store, client, config, store.findIncident("inc_d").value()), CardQueueing::Queued);
    }
    deliver();
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);
    EXPECT_FALSE(store.getState(cardStateKey("incident:inc_d", "message_id"), "").empty()) << "the next card went out";
    EXPECT_TRUE(store.listPendingNotifications(100).empty()) << "the refused row is expired, not retried";
    deliver();
    // Still 2 after another delivery: neither the refused row nor the card is sent again.
    EXPECT_EQ(bot.calls("sendMessage").size(), 2u);
}

// Presses on a card whose incident is not in the store. A status action gets the reason for the
// failure, details gets a text of its own, and both name the id that was pressed.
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

// Three equal presses arrive in three polls. The first comes before any card is known and is
// skipped; the other two each queue a reply under the card.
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

    // Stands for a delivered card: a details reply needs only this stored message id.
    store.setState(cardStateKey("incident:inc_d", "message_id"), "101");
    poll();
    poll();
    std::vector<json> rows;
    for (const NotificationQueueItem& row : store.listPendingNotifications(100))
        if (row.kind == "alert_reply") rows.push_back(json::parse(row.payload));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["send_id"], "101");
    // Built from the project, the card key, the action and the callback id. The callback id keeps
    // the two presses apart, so each gets its reply.
    EXPECT_EQ(rows[0]["idempotency_key"], "p1:incident:inc_d:details:cb2");
    EXPECT_EQ(rows[1]["idempotency_key"], "p1:incident:inc_d:details:cb3");
    EXPECT_EQ(store.listJournal(1, "telegram")[0].message, "telegram details reply queued");
    // The details press writes only its own received event (no event type the bridge would refuse).
    for (const KvlQueueItem& item : store.listPendingKvlEvents(100, true))
        EXPECT_NE(json::parse(item.payload).at("type"), "telegram_details_requested");
}

TEST_F(ButtonActions, PollPaceAndCursor) {
    config.telegram.poll_interval = "2m";
    // The last poll is stored in microseconds. With an interval of 2 minutes, 60 seconds ago is
    // too soon and 121 seconds ago is just due.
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
    // The unreadable value has been replaced by a fresh time, so the pace holds again from here.
    EXPECT_NE(store.getState("telegram.actions.last_poll_at", ""), "yesterday");
}

// On the relay the cursor may move only when the batch has been acknowledged. An empty batch has
// nothing to acknowledge, so the first poll goes straight to "c1".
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
    // The mute was applied before the failed acknowledgement, so an action may come in twice and
    // has to bear being repeated.
    EXPECT_EQ(status("inc_r"), IncidentStatus::Muted);
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "c1") << "the batch comes back";
    EXPECT_TRUE(replies().empty()) << "no text replies on the relay transport";
    relay.setRoute("/api/v1/alerts/actions/ack", StandInResponse(200, "{}"));
    poll();
    // The mute came in again and was acknowledged this time, which lets the cursor go on to the
    // batch's "c2".
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "c2");
}

TEST_F(ButtonActions, BotCursorMovesEvenWhenTheAnswerFails) {
    // The Bot API forgets an update once the offset moves past it: a failed answer must not replay it.
    bot.refuse("answerCallbackQuery", 400, "Bad Request: something else");
    bot.queueUpdates({json::array({press(20, "dance:inc_x", "42")})});
    poll();
    // 20 + 1, although the answer got a 400; on the relay a failed acknowledgement keeps the
    // cursor where it was.
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "21");
    EXPECT_TRUE(replies().empty()) << "an action outside the table is only recorded";
}

TEST_F(ButtonActions, APressBelowTheOffsetAskedForIsNotAppliedAgain) {
    store.insertIncident(stored("inc_a", "disk", "2025-03-01T10:00:00Z"));
    store.insertIncident(stored("inc_b", "disk", "2025-03-01T10:00:00Z"));
    // The first poll moves the cursor to 31. The second answer then repeats ids 29 and 30 with
    // other actions, and only 31 is new.
    bot.queueUpdates({json::array({press(30, "acknowledge:inc_a", "42")}),
                      json::array({press(29, "resolve:inc_a", "42"), press(30, "mute:inc_a", "42"),
                                   press(31, "acknowledge:inc_b", "42")})});
    poll();
    ASSERT_EQ(store.getState("telegram.actions.cursor", ""), "31");
    poll();
    EXPECT_EQ(status("inc_a"), IncidentStatus::Acknowledged) << "the replayed presses changed nothing";
    EXPECT_EQ(status("inc_b"), IncidentStatus::Acknowledged);
    EXPECT_EQ(store.getState("telegram.actions.cursor", ""), "32");
    std::vector<std::string> answered;
    for (const kelvo_test::RecordedRequest& request : bot.calls("answerCallbackQuery"))
        answered.push_back(json::parse(request.body).at("callback_query_id").get<std::string>());
    // "cb30" appears once, from the first poll: presses below the cursor are neither applied nor
    // answered.
    EXPECT_EQ(answered, (std::vector<std::string>{"cb30", "cb31"}));
}

TEST_F(ButtonActions, APressIdIsLoggedOnOneLine) {
    json outside = press(50, "acknowledge:inc_a", "666");
    // The id holds a line break followed by what looks like a log line, and an escape character
    // that starts a terminal command. Written raw, it would show a second, false entry in the log.
    outside["callback_query"]["id"] = "cb\n2026-01-01T00:00:00Z ERROR forged\x1b[2J";
    bot.queueUpdates({json::array({outside})});
    testing::internal::CaptureStderr();
    poll();
    const std::string logged = testing::internal::GetCapturedStderr();
    // The only line break left is the one that ends the log line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // The bytes EF BF BD are the replacement character U+FFFD, which stands where the escape
    // character was.
    EXPECT_NE(logged.find("ERROR forged\xEF\xBF\xBD[2J ignored: pressed outside the configured chat\n"), std::string::npos)
        << logged;
}

// The loop's order: deliveries, the button poll, deliveries again, all behind one gate.
TEST_F(ButtonActions, NoBotApiCallInsideATooManyRequestsWait) {
    StandInResponse limited(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 60","parameters":{"retry_after":60}})");
    // One gate serves all three steps, so a 429 in one stops the steps after it. The next
    // iteration has a new gate, and the wait must then come from the store.
    const auto iteration = [&] {
        TelegramClient client(config);
        DeliveryGate gate;
        deliverNotifications(store, client, history, config, gate);
        pollTelegramActions(store, client, engine, history, config, gate);
        deliverNotifications(store, client, history, config, gate);
    };
    // The method that gets the 429 is still called once and those after it not at all: when
    // getUpdates is limited, the first message has gone out but no press was read or answered.
    const struct {
        const char* limited;
        std::vector<std::size_t> calls;  // sendMessage, getUpdates, answerCallbackQuery after two iterations
    } cases[] = {
        {"sendMessage", {1, 0, 0}},
        {"getUpdates", {1, 1, 0}},
        {"answerCallbackQuery", {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limited);
        store.exec("DELETE FROM notification_queue");
        // Removes the stored wait and also the cursor, since each case uses update id 40 again.
        store.exec("DELETE FROM agent_state");
        bot.http().clearRequests();
        // The incidents stay in the store from case to case, so each case needs an id of its own.
        const std::string incident = std::string("inc_") + c.limited;
        store.insertIncident(stored(incident, "disk", "2025-03-01T10:00:00Z"));
        bot.answerMessageOk("sendMessage");
        bot.answerOk("answerCallbackQuery", true);
        bot.queueUpdates({json::array({press(40, "acknowledge:" + incident, "42")})});
        // Must come after the two good answers above, or they would replace the 429 set here.
        bot.answer(c.limited, limited);
        queueTextReply(store, config, "first");
        iteration();
        // Queued during the wait, so the second iteration has something to send and must hold it
        // back.
        queueTextReply(store, config, "second");
        iteration();
        const auto counts = [&] {
            return std::vector<std::size_t>{bot.calls("sendMessage").size(), bot.calls("getUpdates").size(),
                                            bot.calls("answerCallbackQuery").size()};
        };
        EXPECT_EQ(counts(), c.calls);
        EXPECT_NE(store.getState("telegram.delivery.retry_at", ""), "");

        // The wait is over: the poll and the deliveries go on.
        bot.answerMessageOk("sendMessage");
        bot.answerOk("answerCallbackQuery", true);
        bot.queueUpdates({});
        // Puts the end of the wait one second into the past instead of waiting 60 seconds.
        store.setState("telegram.delivery.retry_at", utcTextFromNow(-1));
        iteration();
        // Exactly one more poll than before the wait, and the messages held back have all left the
        // queue.
        EXPECT_EQ(bot.calls("getUpdates").size(), c.calls[1] + 1);
        EXPECT_TRUE(store.listPendingNotifications(100).empty());
    }
}

// The incident exists, but no send_id is stored for its card, so there is nothing to reply under:
// the press leaves a failed journal row and no queued reply.
TEST_F(ButtonActions, RelayDetailsForACardNeverDelivered) {
    config.telegram.transport = "service";
    store.insertIncident(stored("inc_r", "disk", "2025-03-01T10:00:00Z"));
    // This action names its incident in external_alert_id and not in external_incident_id, and the
    // batch has no next_cursor.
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
