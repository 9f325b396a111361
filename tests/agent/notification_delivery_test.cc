#include "agent/notification_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/report_format.h"
#include "foundation/default_config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/incident_fixtures.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "support/unreadable_answers.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;
using nlohmann::json;

// 50 MB of filler, shared by every answer that sends it.
std::shared_ptr<const std::string> fiftyMegabytes() {
    static const auto body = std::make_shared<const std::string>(50u << 20, 'x');
    return body;
}

// id and cardKey are separate because a card need not be named after its incident. Later checks
// rest on the fixed values: the hash abc123, level critical and status new are copied into the
// card state, 93.5 is stored as 93.5000, nginx becomes the top signature, and the button's action
// joined with the id gives the callback data acknowledge:inc_1. Changing one here changes what
// several tests expect.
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
    // Makes a new client each time, so a change to config between two calls takes effect with the
    // next one. No gate is passed; a test about what two steps share uses iteration().
    void deliver() {
        TelegramClient client(config);
        deliverNotifications(store, client, history, config);
    }
    // One loop iteration: both delivery steps, sharing one gate.
    void iteration() {
        TelegramClient client(config);
        // Carries what the first step learned about the peer to the second. Without it the second
        // step would knock again at a peer that has just stalled, and an iteration would cost two
        // requests where AStalledPeerCostsOneRequestAnIteration allows one.
        DeliveryGate gate;
        deliverNotifications(store, client, history, config, gate);
        deliverNotifications(store, client, history, config, gate);
    }
    // Lists pending rows alone: a row that was sent or expired drops out, so the length of the
    // vector says as much as the counts in it.
    std::vector<std::int32_t> attempts() {
        std::vector<std::int32_t> counts;
        for (const NotificationQueueItem& row : pending()) counts.push_back(row.attempt_count);
        return counts;
    }
    // Every text the delivery wrote down: the queue's rows, the journal, the history queue, the state.
    std::string everythingRecorded() {
        std::string all;
        for (const char* sql : {"SELECT kind || payload || last_error FROM notification_queue",
                                "SELECT message || details FROM agent_journal", "SELECT payload FROM kvl_sync_queue",
                                "SELECT key || value FROM agent_state"}) {
            Statement statement(store, sql);
            while (statement.next()) all += columnText(statement.stmt, 0) + "\n";
        }
        return all;
    }
    // An empty queue, journal and state, and no request seen.
    void clear() {
        // The history queue, the incidents and the relay's recorded requests stay as they are; a
        // test that counts those has to clear them itself.
        for (const char* table : {"notification_queue", "agent_journal", "agent_state"})
            store.exec(std::string("DELETE FROM ") + table);
        bot.http().clearRequests();
    }
    // 15 minutes on: every hold of a card ends (its held_until moved a second into the past).
    void endHolds() {
        // The time is moved rather than the key deleted, so the next pass meets a hold that has
        // run out, and the card's count of holds in a row stays. An empty value is left out: it
        // means no hold, and must not turn into one that has ended.
        Statement statement(store, "UPDATE agent_state SET value = ? WHERE key LIKE 'telegram.card.%.held_until' "
                                   "AND value <> ''");
        statement.bindText(1, utcTextFromNow(-1));
        statement.run();
    }
    // The copies of cards the Bot API got: new messages and edits.
    std::size_t cardSends() { return bot.calls("sendMessage").size() + bot.calls("editMessageText").size(); }
    // The card state keys of `key`.
    std::vector<std::string> cardStateKeys(const std::string& key) {
        std::vector<std::string> keys;
        // In ASCII the slash directly follows the dot, so the range from the prefix ending in a
        // dot up to the same prefix ending in a slash holds exactly the keys of this card. LIKE
        // would not do as well here: the underscore in inc_1 is a wildcard to it and could match
        // another card.
        Statement statement(store, "SELECT key FROM agent_state WHERE key >= ?1 AND key < ?2 ORDER BY key");
        statement.bindText(1, "telegram.card." + key + ".");
        statement.bindText(2, "telegram.card." + key + "/");
        while (statement.next()) keys.push_back(columnText(statement.stmt, 0));
        return keys;
    }
    // The default tells a key that is absent from one stored as an empty string, and several
    // checks depend on that difference.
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
    // The first pass has nothing to send. For the second the chat id is blank, which makes the
    // client not ready: the row must neither go out nor be charged an attempt, so that it is still
    // fresh once the configuration is complete.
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
    // Over the Bot API one id, 101, fills all three fields and the per-incident key as well. Over
    // the relay telegram_message_id stays unset, as RelayUpsertReplyAndSend shows, so message_id
    // on its own does not tell which of the two kinds of id it holds.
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

    // An edit names its message through message_id in the payload. It is text there and in the
    // card state, but goes to the Bot API as the number 101. After the edit last_level follows
    // what the message now shows.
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
    // Both descriptions mean that the old message can no longer be changed, so within the same
    // pass the row falls back to sendMessage and the card takes over the new id in place of 55.
    // The journal marks this with fallback_new_message. Recognising it depends on the words of the
    // refusal, because the status, 400, is the same for refusals that must not lead to a new
    // message.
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
    // Any other refusal with HTTP 400 can never succeed: the row is expired with its reason.
    bot.refuse("editMessageText", 400, "Bad Request: chat not found");
    json update = alertPayload("inc_2", "incident:inc_2");
    update["message_id"] = "56";
    store.enqueueNotification("alert_update", update.dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(lastJournal().status, "expired");
    EXPECT_NE(lastJournal().message.find("chat not found"), std::string::npos);
    // A server error stands: the row stays pending, counted, with its failure recorded.
    bot.refuse("editMessageText", 502, "Bad Gateway");
    // The edit of inc_2 is queued afresh because the refusal before ended its first row. A 502
    // says nothing about the message, so it may lead neither to a new message nor to the end of
    // the row.
    store.enqueueNotification("alert_update", update.dump());
    deliver();
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].attempt_count, 1);
    EXPECT_NE(pending()[0].last_error.find("Bad Gateway"), std::string::npos);
    EXPECT_EQ(lastJournal().status, "failed");
    EXPECT_EQ(historyTypes().back(), "telegram_notification_failed");
}

// An edit's answer that cannot be read, however its text reads to the parser, is no sign that the
// message is gone: the edit waits, no new message is sent.
TEST_F(Delivery, AnUnreadableEditAnswerSendsNoNewMessage) {
    // The body is a JSON string whose closing quote is missing. A parser's complaint may quote
    // that text, so the stored error can hold the very words that mark a gone message; the
    // decision must therefore rest on a parsed description and not on a search of the error text.
    bot.answer("editMessageText", StandInResponse(200, R"("Bad Request: message to edit not found)"));
    json update = alertPayload("inc_1", "incident:inc_1");
    update["message_id"] = "55";
    store.enqueueNotification("alert_update", update.dump());
    deliver();
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].last_error.rfind("invalid JSON response: ", 0), 0u) << pending()[0].last_error;
    EXPECT_EQ(bot.calls("editMessageText").size(), 1u);
    EXPECT_TRUE(bot.calls("sendMessage").empty());
}

TEST_F(Delivery, RelayUpsertReplyAndSend) {
    config.telegram.transport = "service";
    // Three kinds take three routes: alert goes to the upsert, alert_reply to the reply route of
    // the send_id in its payload, message to the plain send. Each row already carries its receipt
    // (tx_hash, payer_wallet_id, payment_code), and the upsert's body has to show the hash
    // unchanged.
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
    // How a card gets its name: a key without the incident: prefix gets card state but no
    // telegram.incident entry. A payload without telegram_card_key falls back to the bare incident
    // id, so its state lies under inc_7 and not under incident:inc_7.
    json grouped = alertPayload("server_load:web-1", "server_load:web-1");
    store.enqueueNotification("alert", grouped.dump());
    json keyless = alertPayload("inc_7", "");
    keyless.erase("telegram_card_key");
    store.enqueueNotification("alert", keyless.dump());
    deliver();
    EXPECT_EQ(card("server_load:web-1", "send_id"), "send_1");
    EXPECT_EQ(state("telegram.incident.server_load:web-1.message_id"), "<none>");
    EXPECT_EQ(card("inc_7", "send_id"), "send_1");

    // An empty send_id does not fail the row. The card records what was shown, here level
    // critical, but no id that a later edit could aim at. With track_message_id set to false not
    // even the level is recorded.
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
    // The transport changes after the rows were queued, as it can when the configuration is edited
    // while rows wait. An edit of a Bot API message cannot go out over this transport, so it
    // expires; the update without a message_id is reported for that first.
    config.telegram.transport = "service";
    deliver();
    EXPECT_TRUE(pending().empty()) << "nothing holds back the newer card";
    // The cards go first, so the journal is in the order alerts, updates, others (newest first).
    const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 5u);
    // Read from the end, the journal gives the order of work: the broken alert, the two updates,
    // the good alert, and last the unknown kind although it was queued second. Cards keep their
    // queue order among themselves.
    std::vector<std::string> outcomes;
    for (const JournalEntry& entry : journal) outcomes.push_back(entry.status + ": " + entry.message);
    EXPECT_EQ(outcomes[0], "expired: unknown telegram notification kind: carrier_pigeon");
    EXPECT_EQ(outcomes[1], "sent: alert sent");
    EXPECT_EQ(outcomes[2], "expired: telegram alert updates require telegram.transport=bot");
    EXPECT_EQ(outcomes[3], "expired: telegram message_id is empty");
    // The reason for the broken JSON is not spelled out here, so the check asks for the prefix
    // and, on the next line, for some text after it.
    EXPECT_EQ(outcomes[4].rfind("expired: ", 0), 0u) << outcomes[4];
    EXPECT_GT(outcomes[4].size(), std::string("expired: ").size());
}


TEST_F(Delivery, RowsNestedTooDeepAreExpiredWithoutACrash) {
    // A damaged or hand-edited queue: rows nested far deeper than any payload the agent writes.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Nesting of 200000 levels would exhaust the stack of code that walks or frees the value by
    // recursion. The second form hides the same depth inside an object, where a look at the
    // outermost type finds nothing odd. Three kinds with two forms each make 6 expired rows, and
    // the good alert behind them makes the journal 7 entries long.
    const std::string deepObject = "{\"a\":" + deep + "}";
    for (const char* kind : {"alert", "alert_update", "message"}) {
        store.enqueueNotification(kind, deep);
        store.enqueueNotification(kind, deepObject);
    }
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    const std::vector<JournalEntry> journal = store.listJournal(20, "telegram");
    ASSERT_EQ(journal.size(), 7u);
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const JournalEntry& entry) { return entry.status == "expired"; }),
              6);
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const JournalEntry& entry) { return entry.message == "alert sent"; }),
              1);
}
TEST_F(Delivery, FiftyRowsAPass) {
    // A 502 does not end the pass, unlike a 429 or a stalled peer, so all 50 places are used. Row
    // 49 is tried and row 50 is not; the ten rows left over keep a count of 0 and their place in
    // the queue.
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
    // A window from 00:00 lasting 1440 minutes covers the whole day, so this part holds at
    // whatever hour the test runs. Yesterday's report then expires for its date alone, and today's
    // goes out and writes last_sent_date.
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
    // Example at 10:30, minute 630: the window gets 629 minutes from 00:00, its last minute is
    // 628, and the message names 10:28. The condition skips the first two minutes of a day, when
    // the length would come out as 0 or less.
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
    // Neither the date nor the window counts now, yet a sent daily row still writes
    // last_sent_date, and with its own date: 2020-01-01 replaces the later one stored above.
    store.enqueueNotification("message", json({{"report", "daily"}, {"local_date", "2020-01-01"}, {"text", "x"}}).dump());
    deliver();
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(state("reports.daily.last_sent_date"), "2020-01-01");
}

TEST_F(Delivery, NoTokenInAnythingRecorded) {
    const std::string token = bot.token();
    // Two ways for the token to come back: inside the description of a readable refusal, and
    // inside an HTML error page. The 600 filler characters make the page longer than the 512 bytes
    // a stored error may have, so masking and shortening both apply to it. stderr is captured too,
    // because the log is a further place where the token could show up.
    bot.answer("sendMessage", {200, json({{"ok", false}, {"description", "Not Found: POST /bot" + token + "/sendMessage"}}).dump()});
    bot.answer("editMessageText", {404, "<html>no route /bot" + token + "/editMessageText " + std::string(600, 'x') + "</html>", "text/html"});
    store.enqueueNotification("message", json({{"text", "hello"}}).dump());
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    json update = alertPayload("inc_2", "incident:inc_2");
    update["message_id"] = "5";
    store.enqueueNotification("alert_update", update.dump());
    testing::internal::CaptureStderr();
    deliver();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);
    ASSERT_EQ(bot.calls("editMessageText").size(), 1u);
    const std::string recorded = everythingRecorded();
    EXPECT_NE(recorded.find("Not Found: POST /bot<token>/sendMessage"), std::string::npos) << recorded;
    EXPECT_NE(logged.find("/bot<token>/"), std::string::npos) << logged;
    EXPECT_EQ(recorded.find(token), std::string::npos) << recorded;
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    for (const NotificationQueueItem& row : pending()) EXPECT_LE(row.last_error.size(), 512u);
}

// The real logger writing its file: a description or body made to look like log lines of its own
// gives one line, and no control byte reaches the log, the terminal or the store.
TEST_F(Delivery, APeersControlCharactersNeitherForgeLinesNorReachTheStore) {
    const std::string forged = "\n2026-01-01T00:00:00Z ERROR forged\r\n\x1b[2J\x1b]0;owned\x07";
    // The forged text holds a line feed, an imitation of a whole log line, a carriage return, an
    // escape sequence that clears a terminal and one that sets its title. The first answer adds a
    // NUL through JSON, the second through a plain body, where the length 5 is given because a C
    // string would end at the NUL.
    bot.answerSequence("sendMessage",
                       {{200, json({{"ok", false}, {"description", "Bad Request" + forged + std::string(1, '\0')}}).dump()},
                        {502, "bad gateway" + forged + std::string("\0tail", 5), "text/plain"}});
    store.enqueueNotification("message", json({{"text", "one"}}).dump());
    store.enqueueNotification("message", json({{"text", "two"}}).dump());
    const std::string logFile = dir.file("agent.log");
    setLogFile(logFile);
    testing::internal::CaptureStderr();
    deliver();
    const std::string logged = testing::internal::GetCapturedStderr();
    setLogFile("");
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);

    const std::string file = readFile(logFile);
    EXPECT_EQ(file, logged);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(file.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << file;
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(" WARN telegram notification failed: "), std::string::npos) << line;
        EXPECT_NE(line.find("2026-01-01T00:00:00Z ERROR forged"), std::string::npos) << "the text is kept, on one line";
    }
    // The cast is needed where char is signed: the bytes of a UTF-8 letter would be negative
    // there, count as below 0x20 and be reported as control bytes. Tab and line feed count as
    // well, so the file's result is exactly the line ends of its two lines.
    const auto controlBytes = [](const std::string& text) {
        std::size_t count = 0;
        for (const char c : text) count += static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        return count;
    };
    EXPECT_EQ(controlBytes(file), 2u) << "the two line ends only";
    for (const JournalEntry& entry : store.listJournal(10, "telegram")) {
        EXPECT_EQ(controlBytes(entry.message), 0u) << entry.message;
        EXPECT_EQ(controlBytes(json::parse(entry.details).at("error").get<std::string>()), 0u) << entry.details;
    }
    for (const NotificationQueueItem& row : pending()) EXPECT_EQ(controlBytes(row.last_error), 0u) << row.last_error;
    // Asked of the stored bytes inside SQLite, because a text fetched as a C string ends at a NUL
    // and would hide what follows it.
    Statement stored(store, "SELECT count(*) FROM agent_journal WHERE instr(CAST(message AS BLOB), x'00') > 0 OR "
                            "instr(CAST(details AS BLOB), x'00') > 0 OR instr(CAST(message AS BLOB), x'1b') > 0");
    ASSERT_TRUE(stored.next());
    EXPECT_EQ(columnText(stored.stmt, 0), "0") << "no NUL nor ESC stored";
}

TEST_F(Delivery, APercentEncodedTokenIsMaskedInEverythingRecorded) {
    const std::string token = bot.token();
    const std::size_t colon = token.find(':');
    ASSERT_NE(colon, std::string::npos);
    // The token contains a colon, which percent-encoding writes as %3A or %3a; a search for the
    // plain token would find neither. That is why the checks below look for the part after the
    // colon, which is the same in all three spellings, and why masking has to know both cases of
    // the hex digit.
    const std::string upper = token.substr(0, colon) + "%3A" + token.substr(colon + 1);
    const std::string lower = token.substr(0, colon) + "%3a" + token.substr(colon + 1);
    bot.answerSequence("sendMessage",
                       {{404, "<html>no route /bot" + upper + "/sendMessage</html>", "text/html"},
                        {200, json({{"ok", false}, {"description", "Not Found: /bot" + lower + "/sendMessage"}}).dump()}});
    store.enqueueNotification("message", json({{"text", "one"}}).dump());
    store.enqueueNotification("message", json({{"text", "two"}}).dump());
    testing::internal::CaptureStderr();
    deliver();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(bot.calls("sendMessage").size(), 2u);
    const std::string recorded = everythingRecorded();
    EXPECT_NE(recorded.find("no route /bot<token>/sendMessage"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("Not Found: /bot<token>/sendMessage"), std::string::npos) << recorded;
    const std::string secretPart = token.substr(colon + 1);
    EXPECT_EQ(recorded.find(secretPart), std::string::npos) << recorded;
    EXPECT_EQ(logged.find(secretPart), std::string::npos) << logged;
}

// 100 000 levels or 50 MB, with a 2xx status or an error status: neither a crash nor a delivery;
// every row stays pending with a short error.
TEST_F(Delivery, HostileAnswersNeitherCrashNorCountAsSent) {
    for (const std::string transport : {"bot", "service"}) {
        SCOPED_TRACE(transport);
        store.exec("DELETE FROM notification_queue");
        store.exec("DELETE FROM agent_journal");
        bot.http().clearRequests();
        relay.http().clearRequests();
        config.telegram.transport = transport;
        // The first pass hands deep to the first row, huge to the second and hugeRefusal to the
        // third; the last answer of the sequence then serves the whole second pass. So the first
        // row's error changes from too deeply nested to too large, and all three rows end with the
        // same text and two attempts. The oldest journal entry still shows the nesting, while the
        // newest belongs to a 500, which counts as a refusal however large its body is.
        const StandInResponse deep(200, std::string(100000, '[') + std::string(100000, ']'));
        const StandInResponse huge = kelvo_test::sharedBodyResponse(200, fiftyMegabytes());
        const StandInResponse hugeRefusal = kelvo_test::sharedBodyResponse(500, fiftyMegabytes());
        bot.answerSequence("sendMessage", {deep, huge, hugeRefusal});
        relay.setRouteSequence("/api/v1/alerts/upsert", {deep, huge, hugeRefusal});
        for (int i = 1; i <= 3; ++i)
            store.enqueueNotification("alert", alertPayload("inc_" + std::to_string(i), "incident:inc_" + std::to_string(i)).dump());
        deliver();
        deliver();
        const std::vector<NotificationQueueItem> rows = pending();
        ASSERT_EQ(rows.size(), 3u);
        for (const NotificationQueueItem& row : rows) {
            EXPECT_EQ(row.last_error, "reply too large");
            EXPECT_EQ(row.attempt_count, 2);
        }
        const std::size_t sends =
            transport == "bot" ? bot.calls("sendMessage").size() : relay.requestsTo("/api/v1/alerts/upsert").size();
        EXPECT_EQ(sends, 6u) << "each card twice";
        const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
        ASSERT_EQ(journal.size(), 6u);
        EXPECT_EQ(journal.back().message, "reply too deeply nested");
        EXPECT_EQ(json::parse(journal.back().details)["reply_unreadable"], json(true));
        EXPECT_EQ(json::parse(journal.front().details).count("reply_unreadable"), 0u) << "a 500 is read as a refusal";
    }
}

// Whatever the peer did with it, a 2xx answer that cannot be read is that send's failure: the card
// waits, and goes out once the peer answers readably again.
TEST_F(Delivery, AnUnreadableAnswerLeavesTheCardPendingUntilThePeerHeals) {
    for (const std::string transport : {"bot", "service"}) {
        const bool viaBot = transport == "bot";
        config.telegram.transport = transport;
        const auto sends = [&] {
            return viaBot ? bot.calls("sendMessage").size() : relay.requestsTo("/api/v1/alerts/upsert").size();
        };
        for (const kelvo_test::UnreadableAnswer& form : kelvo_test::unreadableAnswers(viaBot)) {
            SCOPED_TRACE(transport + ": " + form.name);
            store.exec("DELETE FROM notification_queue");
            // Clears what the previous form left: its successful send wrote last_edit_at for the
            // same card, and the check for an unsent card below would meet that value.
            store.exec("DELETE FROM agent_state");
            bot.http().clearRequests();
            relay.http().clearRequests();
            bot.answer("sendMessage", form.response);
            relay.setRoute("/api/v1/alerts/upsert", form.response);
            store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());

            deliver();
            std::vector<NotificationQueueItem> rows = pending();
            ASSERT_EQ(rows.size(), 1u) << "not sent";
            EXPECT_EQ(rows[0].attempt_count, 1);
            EXPECT_EQ(rows[0].last_error, form.error);
            // The count of unreadable answers travels in the row's payload, apart from
            // attempt_count, which counts other failures too. ThreeUnreadableAnswersExpireTheRow
            // shows the two drifting apart after a 502.
            EXPECT_EQ(json::parse(rows[0].payload)["unreadable_answers"], 1);
            EXPECT_EQ(lastJournal().status, "failed");
            EXPECT_EQ(json::parse(lastJournal().details)["reply_unreadable"], json(true));
            EXPECT_EQ(card("incident:inc_1", "last_edit_at"), "<none>") << "no card state for a card not sent";

            // The peer heals: the card goes out once, and only once.
            bot.answerMessageOk("sendMessage");
            relay.setRoute("/api/v1/alerts/upsert", StandInResponse(200, R"({"mode":"created","send_id":"send_1"})"));
            // The second pass finds the queue empty. Two requests in all are the failed one and
            // the successful one; a third would mean a card sent again after it was confirmed.
            deliver();
            deliver();
            EXPECT_TRUE(pending().empty());
            EXPECT_EQ(sends(), 2u);
            EXPECT_EQ(lastJournal().status, "sent");
            EXPECT_NE(card("incident:inc_1", "send_id"), "<none>");
        }
    }
}

// Three unreadable answers to one row, among other failures, give it up with a warning that names
// the cause: a peer that acts on every copy and answers garbage gets three. The card is held for 15
// minutes, waiting in a new row that keeps what the card paid and its idempotency key.
TEST_F(Delivery, ThreeUnreadableAnswersExpireTheRow) {
    for (const std::string transport : {"bot", "service"}) {
        SCOPED_TRACE(transport);
        const bool viaBot = transport == "bot";
        config.telegram.transport = transport;
        store.exec("DELETE FROM notification_queue");
        store.exec("DELETE FROM agent_journal");
        bot.http().clearRequests();
        relay.http().clearRequests();
        const std::vector<kelvo_test::UnreadableAnswer> forms = kelvo_test::unreadableAnswers(viaBot);
        // Four passes and two counters: attempts run 1, 2, 3, 4, unreadable answers 1, 1, 2, 3,
        // since the 502 counts as a plain refusal. The fourth pass reaches three and expires the
        // row, and the reason quotes forms[1] as the last one. Had the 502 counted, the third pass
        // would have ended the row and the loop below would fail on its attempts.
        const std::vector<StandInResponse> answers = {forms[2].response, {502, "busy", "text/plain"},
                                                      forms[0].response, forms[1].response};
        bot.answerSequence("sendMessage", answers);
        relay.setRouteSequence("/api/v1/alerts/upsert", answers);
        json paid = alertPayload("inc_1", "incident:inc_1");
        paid["tx_hash"] = "tx_1";
        paid["payer_wallet_id"] = "w1";
        paid["payment_code"] = "c1";
        store.enqueueNotification("alert", paid.dump());
        for (int pass = 1; pass <= 3; ++pass) {
            deliver();
            EXPECT_EQ(attempts(), (std::vector<std::int32_t>{pass})) << pass;
        }
        EXPECT_EQ(json::parse(pending().at(0).payload)["unreadable_answers"], 2) << "the 502 is no unreadable answer";
        testing::internal::CaptureStderr();
        const std::int64_t before = nowMicros();
        deliver();
        const std::int64_t after = nowMicros();
        const std::string logged = testing::internal::GetCapturedStderr();
        const std::vector<NotificationQueueItem> waiting = pending();
        ASSERT_EQ(waiting.size(), 1u) << "the card waits in a row of its own";
        EXPECT_EQ(waiting[0].attempt_count, 0);
        EXPECT_EQ(waiting[0].kind, "alert");
        json expected = paid;
        // The waiting row is a copy of the paid payload without unreadable_answers. Keeping the
        // receipt and the idempotency key means that the card does not have to be paid for again
        // and that the peer can tell a repeat from a new card.
        EXPECT_EQ(json::parse(waiting[0].payload), expected) << "as it was paid, its count gone";
        const std::string reason = "3 unreadable answers, the last: " + forms[1].error;
        EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
        EXPECT_NE(logged.find("telegram notification expired: " + reason + "; card held until " +
                              card("incident:inc_1", "held_until") + "\n"),
                  std::string::npos)
            << logged;
        const JournalEntry expired = lastJournal();
        EXPECT_EQ(expired.status, "expired");
        EXPECT_EQ(expired.message, reason);
        EXPECT_EQ(json::parse(expired.details)["reply_unreadable"], json(true));
        const std::optional<std::int64_t> heldUntil = epochSecondsFromIso8601(card("incident:inc_1", "held_until"));
        ASSERT_TRUE(heldUntil.has_value());
        EXPECT_EQ(json::parse(expired.details)["held_until"], card("incident:inc_1", "held_until"));
        // Counted from the attempt's moment rounded up to a whole second.
        EXPECT_GE(*heldUntil * 1000000, before + kCardHoldSec * 1000000);
        EXPECT_LE(*heldUntil * 1000000, after + (kCardHoldSec + 1) * 1000000);
        deliver();
        const std::size_t sends =
            viaBot ? bot.calls("sendMessage").size() : relay.requestsTo("/api/v1/alerts/upsert").size();
        EXPECT_EQ(sends, 4u) << "three unreadable answers and one refusal, nothing after";
        EXPECT_EQ(attempts(), (std::vector<std::int32_t>{0})) << "held: untried";
        EXPECT_EQ(card("incident:inc_1", "last_edit_at"), "<none>");
        EXPECT_EQ(card("incident:inc_1", "refused_at"), "<none>") << "no refusal: the card may be offered again";
        EXPECT_EQ(card("incident:inc_1", "unqueued_receipt"), "<none>") << "the waiting row holds the receipt";
        // Both transports use the same card key, and a hold left over from the first would keep
        // the second from sending anything.
        store.exec("DELETE FROM agent_state");
    }
}

// The HTML page a proxy answers in the Bot API's place: a 2xx that confirms nothing.
kelvo_test::UnreadableAnswer htmlPage() { return kelvo_test::unconfirmedAnswers(true).front(); }

// The card's rows count its unconfirmed answers together: with its alert and its edit pending and
// every answer an HTML page, the card gets three copies, whichever row each is, then its hold; once
// the hold ends, three more (a row's own count from before the hold counts no more).
TEST_F(Delivery, TheRowsOfACardShareItsThreeUnconfirmedAnswers) {
    bot.answer("sendMessage", htmlPage().response);
    bot.answer("editMessageText", htmlPage().response);
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    json update = alertPayload("inc_1", "incident:inc_1");
    update["message_id"] = "55";
    store.enqueueNotification("alert_update", update.dump());
    // Pass one sends the alert and the edit, two copies. Pass two sends one more, which is the
    // card's third unconfirmed answer: that row expires, a copy waits in its stead, and the other
    // row is passed over as held. Passes three and four send nothing. Counting per row would have
    // let up to six copies out.
    for (int pass = 0; pass < 4; ++pass) deliver();
    EXPECT_EQ(cardSends(), 3u) << "three copies, then the hold";
    EXPECT_TRUE(store.cardHeld("incident:inc_1"));
    EXPECT_EQ(pending().size(), 2u) << "the edit and the row that waits out the hold";

    endHolds();
    for (int pass = 0; pass < 4; ++pass) deliver();
    EXPECT_EQ(cardSends(), 6u) << "three more once the hold is over";
    EXPECT_TRUE(store.cardHeld("incident:inc_1"));
}

// A readable success ends a card's counts, whenever it comes: the unconfirmed answers before it and
// its holds in a row. Steps: "u" an unconfirmed answer, "s" a readable success (a new row of the card
// is queued when none is pending), "|" the card's hold ends.
TEST_F(Delivery, AReadableSuccessStartsTheCardsCountAgain) {
    enum class End { NotHeld, Held, GivenUp };
    // In uusu the success wipes the first two, leaving a count of 1. In uuu|uusuu a hold has
    // passed, and the last two again stay below three. In uuu|uuu|suuu the success also ends the
    // run of two holds, so the next hold is the first of a new run; without it, as in the last
    // case, it is the third and the card is given up.
    const struct {
        std::string steps;
        End end;
    } cases[] = {
        {"uusu", End::NotHeld},
        {"uuu|uusuu", End::NotHeld},
        {"uuu|uuu|suuu", End::Held},
        {"uuu|uuu|uuu", End::GivenUp},
    };
    const std::string key = "incident:inc_1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        clear();
        std::size_t tries = 0;
        for (const char step : c.steps) {
            if (step == '|') {
                endHolds();
                continue;
            }
            // A row left pending by a failed step serves the next one. Queueing another each time
            // would send two copies in one pass and break the count of one request per step.
            if (store.listPendingCardNotifications(key).empty())
                store.enqueueNotification("alert", alertPayload("inc_1", key).dump());
            if (step == 's') {
                bot.answerMessageOk("sendMessage");
            } else {
                bot.answer("sendMessage", htmlPage().response);
            }
            deliver();
            ASSERT_EQ(cardSends(), ++tries) << "every step is a try: no hold came early";
        }
        // A card given up is held as well, so both ends expect a hold; what sets them apart is the
        // empty queue and the given_up mark in the journal.
        EXPECT_EQ(store.cardHeld(key), c.end != End::NotHeld);
        EXPECT_EQ(pending().size(), c.end == End::GivenUp ? 0u : 1u);
        const std::vector<JournalEntry> journal = store.listJournal(100, "telegram");
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [](const JournalEntry& entry) {
                                    return json::parse(entry.details).value("given_up", false);
                                }),
                  c.end == End::GivenUp ? 1 : 0);
    }
}

// A card that a peer never confirms is given up at what would be its third hold in a row (nine
// copies, 30 minutes of holds at the least): every pending row of it expires, with one journal row
// and one warning that name the card; its counts start again, but for that last hold, which a later
// state of the card waits out; what it holds stays: the receipt its row carried (kept for its next
// row), the message it was delivered as and the state that message shows; and retention then prunes
// its resolved incident like any other, the card's state with it.
TEST_F(Delivery, ACardHeldThreeTimesInARowIsGivenUp) {
    const kelvo_test::UnreadableAnswer page = htmlPage();
    bot.answer("sendMessage", page.response);
    bot.answer("editMessageText", page.response);
    const std::string key = "incident:inc_1";
    store.insertIncident(kelvo_test::incidentOf("inc_1", "http", utcTextFromNow(-7200), IncidentStatus::AutoResolved,
                                                utcTextFromNow(-3600)));
    store.insertIncident(kelvo_test::incidentOf("inc_2", "http", utcTextFromNow(-600), IncidentStatus::AutoResolved));
    store.setState(cardStateKey(key, "last_level"), "critical");
    store.setState(cardStateKey("incident:inc_2", "last_level"), "warning");
    const std::string deliveredAt = utcTextFromNow(-5400);
    // Sets the card up as delivered earlier as message 55, so that the test can tell state that
    // giving up must keep from counters that it clears.
    for (const auto& [field, value] : {std::pair<std::string, std::string>{"send_id", "55"},
                                       {"message_id", "55"},
                                       {"last_edit_at", deliveredAt}})
        store.setState(cardStateKey(key, field), value);
    json paid = alertPayload("inc_1", key);
    const json receipt = {{"tx_hash", "0xfeed"}, {"payer_wallet_id", "w1"}, {"payment_code", "c1"}};
    paid.update(receipt);
    store.enqueueNotification("alert", paid.dump());
    json update = alertPayload("inc_1", key);
    update["message_id"] = "55";
    store.enqueueNotification("alert_update", update.dump());

    std::string logged;
    for (int hold = 1; hold <= 3; ++hold) {
        if (hold == 3) testing::internal::CaptureStderr();
        // Each round runs more passes than the three copies need, which shows that the extra ones
        // send nothing. After rounds one and two, two rows are pending, the waiting copy and the
        // card's other row; round three leaves none. endHolds() is not called after the third,
        // because the checks below read the hold that is still running.
        for (int pass = 0; pass < 4; ++pass) deliver();
        if (hold == 3) logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cardSends(), 3u * hold) << hold;
        EXPECT_TRUE(store.cardHeld(key)) << hold;
        EXPECT_EQ(pending().size(), hold < 3 ? 2u : 0u) << hold;
        if (hold < 3) endHolds();
    }

    const std::string message =
        "3 unreadable answers, the last: " + page.error + "; card incident:inc_1 given up after 3 holds in a row";
    const JournalEntry given = lastJournal();
    EXPECT_EQ(given.status, "expired");
    EXPECT_EQ(given.message, message);
    json details = json::parse(given.details);
    EXPECT_EQ(details["card_key"], key);
    EXPECT_EQ(details["given_up"], json(true));
    EXPECT_EQ(details["holds_in_a_row"], 3);
    EXPECT_EQ(details["expired_notification_ids"].size(), 2u);
    EXPECT_EQ(details["held_until"], card(key, kCardHeldUntilField));
    EXPECT_NE(logged.find(" WARN telegram notification expired: " + message + "; card held until " +
                          card(key, kCardHeldUntilField) + "\n"),
              std::string::npos)
        << logged;
    Statement expired(store, "SELECT count(*) FROM notification_queue WHERE status = 'expired' AND last_error = ?");
    expired.bindText(1, message);
    ASSERT_TRUE(expired.next());
    EXPECT_EQ(columnText(expired.stmt, 0), "2") << "both rows of the card";
    for (const char* count : {kCardHoldsInARowField, "unconfirmed_answers"})
        EXPECT_EQ(store.getState(cardStateKey(key, count), ""), "") << count << " starts again";
    EXPECT_EQ(card(key, "message_id"), "55") << "the card keeps the message it was delivered as";
    EXPECT_EQ(card(key, "send_id"), "55");
    EXPECT_EQ(card(key, "last_edit_at"), deliveredAt);
    EXPECT_EQ(card(key, "last_level"), "critical");
    // Parsed without exceptions: if the field is absent, the default text gives a discarded value
    // that compares unequal, and the test fails with its message instead of stopping on a throw.
    EXPECT_EQ(json::parse(card(key, "unqueued_receipt"), nullptr, false), receipt)
        << "the card keeps what it paid for";
    EXPECT_EQ(card("incident:inc_2", "last_level"), "warning") << "another card keeps its state";

    // The pruning removes the whole card state along with the incident, the receipt and the
    // running hold included, so the checks on those fields have to come before this line.
    store.maintain(1, 0);
    EXPECT_FALSE(store.findIncident("inc_1").has_value()) << "pruned as any older resolved incident";
    EXPECT_TRUE(store.findIncident("inc_2").has_value());
    EXPECT_TRUE(cardStateKeys(key).empty());
}

// The rows of held cards are passed over, not counted: sixty held cards leave the 50 places of a
// pass to the rows behind them.
TEST_F(Delivery, HeldCardsLeaveTheirPlacesToTheRest) {
    for (int i = 0; i < 60; ++i) {
        const std::string id = "inc_h" + std::to_string(i);
        store.enqueueNotification("alert", alertPayload(id, "incident:" + id).dump());
        // 600 s ahead is less than a full hold, so the end is taken as it stands and not
        // shortened. The sixty rows come first in the queue: if they used up places, the limit of
        // 50 would be reached before the free card and the messages, and nothing would go out.
        store.setState(cardStateKey("incident:" + id, kCardHeldUntilField), utcTextFromNow(600));
    }
    store.enqueueNotification("alert", alertPayload("inc_free", "incident:inc_free").dump());
    for (int i = 0; i < 3; ++i) store.enqueueNotification("message", json({{"text", "note " + std::to_string(i)}}).dump());
    deliver();
    EXPECT_EQ(bot.calls("sendMessage").size(), 4u) << "the card that is not held and the three messages";
    EXPECT_EQ(attempts(), std::vector<std::int32_t>(60, 0)) << "the held cards wait, untried";
}

// The hold counts from the moment of the third attempt's answer: answered early, midway or late in
// a second, the card is held until 900 s after that moment or a little later, never earlier.
TEST_F(Delivery, AHoldEndsNoEarlierThanItsLengthAfterTheThirdAttempt) {
    const std::string sendPath = "/bot" + bot.token() + "/sendMessage";
    const StandInResponse page = htmlPage().response;
    for (const int fractionMs : {50, 500, 950}) {
        SCOPED_TRACE(fractionMs);
        clear();
        // The handler stays registered after this turn of the loop and may run on another thread,
        // so it shares ownership of the counters and they are atomic. Each call overwrites
        // answeredAt, which leaves the time of the third answer after three passes.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto answeredAt = std::make_shared<std::atomic<std::int64_t>>(0);  // microseconds
        bot.http().on(sendPath, [=](const kelvo_test::RecordedRequest&) {
            if (++*calls == 3) {
                // The third answer leaves at the chosen fraction of a second.
                const std::int64_t now = nowMicros();
                // Cuts now down to its whole second and adds the fraction. For 50 ms at 12.300 s
                // that is 12.050, already past, so it becomes 13.050 and the answer is delayed by
                // 0.75 s.
                std::int64_t at = now / 1000000 * 1000000 + fractionMs * 1000;
                if (at <= now) at += 1000000;
                std::this_thread::sleep_for(std::chrono::microseconds(at - now));
            }
            *answeredAt = nowMicros();
            return page;
        });
        const std::string key = "incident:inc_" + std::to_string(fractionMs);
        store.enqueueNotification("alert", alertPayload("inc_" + std::to_string(fractionMs), key).dump());
        for (int pass = 0; pass < 3; ++pass) deliver();
        const std::int64_t after = nowMicros();
        ASSERT_TRUE(store.cardHeld(key));
        const std::optional<std::int64_t> heldUntil = epochSecondsFromIso8601(card(key, kCardHeldUntilField));
        ASSERT_TRUE(heldUntil.has_value());
        // held_until is stored in whole seconds, so its rounding matters. A card answered at
        // 100.95 s has to be held until at least 1000.95: rounding the moment up gives 101 + 900 =
        // 1001, while cutting it down would give 1000 and end the hold 0.95 s early. The upper
        // limit allows for that one second of rounding.
        EXPECT_GE(*heldUntil * 1000000, *answeredAt + kCardHoldSec * 1000000);
        EXPECT_LE(*heldUntil * 1000000, after + (kCardHoldSec + 1) * 1000000);
    }
}

// A hold that ends further ahead than a hold lasts (the clock was set back since it began) holds
// the card until a hold's length from now, and that end is stored; a nearer end stays as it is; an
// end gone by, none, or a text that names no time holds nothing.
TEST_F(Delivery, AHoldFurtherAheadThanItsLengthEndsItsLengthFromNow) {
    enum class Hold { None, Kept, Shortened };
    // The furthest end accepted is the present moment rounded up to a second plus the 900 s of a
    // hold. The ends stored here are counted from the second cut down, so 900 is within the limit
    // and 901 can still equal it; two seconds more is the nearest that lies past it within the
    // same second. A text that names no time holds nothing, so a damaged value delays no card.
    const struct {
        std::string name;
        std::optional<std::int64_t> aheadSec;  // else `text`
        std::string text;
        Hold hold;
        bool keyless = false;  // a card row without telegram_card_key: its card is its incident's id
    } cases[] = {
        {"a second ago", -1, "", Hold::None},
        {"ten minutes ahead", 600, "", Hold::Kept},
        {"a hold's length ahead", kCardHoldSec, "", Hold::Kept},
        {"two seconds more", kCardHoldSec + 2, "", Hold::Shortened},
        {"a day ahead", 86400, "", Hold::Shortened},
        {"a day ahead, a card named by its incident", 86400, "", Hold::Shortened, true},
        {"the year 9999", std::nullopt, "9999-12-31T23:59:59Z", Hold::Shortened},
        {"empty", std::nullopt, "", Hold::None},
        {"no time", std::nullopt, "soon", Hold::None},
    };
    // 5000000 gives 5 and 5000001 gives 6: a moment on the second stays, one just after it moves
    // to the next.
    const auto roundedUp = [](std::int64_t micros) { return (micros + 999999) / 1000000; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        json row = alertPayload("inc_1", "incident:inc_1");
        if (c.keyless) row.erase("telegram_card_key");
        const std::string key = c.keyless ? "inc_1" : "incident:inc_1";
        store.enqueueNotification("alert", row.dump());
        const std::string stored =
            c.aheadSec ? iso8601FromEpochSeconds(nowMicros() / 1000000 + *c.aheadSec) : c.text;
        store.setState(cardStateKey(key, kCardHeldUntilField), stored);
        const std::int64_t before = nowMicros();
        deliver();
        const std::int64_t after = nowMicros();
        EXPECT_EQ(bot.calls("sendMessage").size(), c.hold == Hold::None ? 1u : 0u);
        if (c.hold == Hold::None) continue;
        EXPECT_TRUE(store.cardHeld(key));
        if (c.hold == Hold::Kept) {
            EXPECT_EQ(card(key, kCardHeldUntilField), stored);
            continue;
        }
        const std::optional<std::int64_t> heldUntil = epochSecondsFromIso8601(card(key, kCardHeldUntilField));
        ASSERT_TRUE(heldUntil.has_value()) << card(key, kCardHeldUntilField);
        EXPECT_GE(*heldUntil, roundedUp(before) + kCardHoldSec);
        EXPECT_LE(*heldUntil, roundedUp(after) + kCardHoldSec);
        deliver();
        EXPECT_TRUE(bot.calls("sendMessage").empty()) << "still held";
    }
}

// The warning of the third unconfirmed attempt of a row: a card's names its hold and its end (the
// journal's held_until), or the card given up with its last hold; another row's names neither.
TEST_F(Delivery, TheThirdUnconfirmedAttemptLogsTheHold) {
    const kelvo_test::UnreadableAnswer page = htmlPage();
    const struct {
        std::string name;
        std::string kind;
        std::string holdsBefore;  // the card's holds in a row before the attempts
        std::string suffix;       // after the reason, before "; card held until <time>" (none for "-")
    } cases[] = {
        {"a first hold", "alert", "", ""},
        {"a second hold", "alert", "1", ""},
        {"given up", "alert", "2", "; card incident:inc_1 given up after 3 holds in a row"},
        {"a message", "message", "", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        bot.answer("sendMessage", page.response);
        store.enqueueNotification(c.kind, c.kind == "message" ? json({{"text", "hello"}}).dump()
                                                                : alertPayload("inc_1", "incident:inc_1").dump());
        // Seeding the count stands in for going through the earlier holds: with 2 stored, the
        // three failures below start the third hold in a row and the card is given up.
        if (!c.holdsBefore.empty()) store.setState(cardStateKey("incident:inc_1", kCardHoldsInARowField), c.holdsBefore);
        deliver();
        deliver();
        testing::internal::CaptureStderr();
        deliver();
        const std::string logged = testing::internal::GetCapturedStderr();
        std::string line = " WARN telegram notification expired: 3 unreadable answers, the last: " + page.error;
        if (c.suffix != "-") {
            const std::string until = json::parse(lastJournal().details).value("held_until", "");
            EXPECT_EQ(until, card("incident:inc_1", kCardHeldUntilField));
            line += c.suffix + "; card held until " + until;
        }
        // The line feed at the end matters. For a plain message the warning has to stop right
        // after the reason, and a stray hold clause would break the match; for a card the text
        // must end with the same time as the journal's.
        EXPECT_NE(logged.find(line + "\n"), std::string::npos) << logged;
        EXPECT_EQ(store.cardHeld("incident:inc_1"), c.suffix != "-");
    }
}

TEST_F(Delivery, TooManyRequestsHoldEveryDeliveryUntilTheNamedTime) {
    StandInResponse limited(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 60","parameters":{"retry_after":60}})");
    limited.headers.emplace("Retry-After", "60");
    bot.answer("sendMessage", limited);
    for (int i = 0; i < 3; ++i) store.enqueueNotification("message", json({{"text", std::to_string(i)}}).dump());
    // The first of the three messages gets the 429, so the other two keep a count of 0. The second
    // iteration has a new gate and new clients; what stops it is telegram.delivery.retry_at in the
    // store, so the wait does not depend on anything kept in memory.
    iteration();
    iteration();
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u) << "one request, then none until the time named";
    EXPECT_EQ(attempts(), (std::vector<std::int32_t>{1, 0, 0}));
    const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 1u) << "journalled once, not per row";
    EXPECT_EQ(journal[0].status, "failed");
    EXPECT_EQ(json::parse(journal[0].details)["retry_after_sec"], 60);
    EXPECT_NE(state("telegram.delivery.retry_at"), "<none>");

    // The wait is over: everything goes out.
    bot.answerOk("sendMessage", {{"message_id", 9}});
    // Backdating the stored time replaces a wait of a minute. The three rows then bring the
    // request count from 1 to 4.
    store.setState("telegram.delivery.retry_at", utcTextFromNow(-1));
    iteration();
    EXPECT_EQ(bot.calls("sendMessage").size(), 4u);
    EXPECT_TRUE(pending().empty());
}

// The forms of a 429's wait, in the Retry-After header or the Bot API's "parameters"."retry_after":
// a whole number too large for an integer is the longest wait, as a large one is; what is not a
// wait of whole seconds (negative, a fraction, a word, a date gone by) names none.
TEST_F(Delivery, TheWaitLoggedAndJournalledIsTheWaitKept) {
    // Pastes the wait in as raw JSON, so a case can pass a number too long for a 64-bit integer,
    // or a quoted word.
    const auto inBody = [](const std::string& wait) {
        return R"({"ok":false,"error_code":429,"parameters":{"retry_after":)" + wait + "}}";
    };
    // Waits are capped at an hour: 3601 becomes 3600. 18446744073709551615 is the largest unsigned
    // 64-bit number; 99999999999999999999 is beyond it and comes out of the JSON parser as a
    // floating-point value, yet must not be mistaken for a fraction such as 2.5. In the last two
    // rows both places name a wait and the longer one counts, whichever place it is in.
    const struct {
        std::string body;
        std::string header;
        std::int64_t kept;  // 0: none, the deliveries wait for the next pass
    } cases[] = {
        {inBody("90"), "", 90},
        {inBody("3601"), "", 3600},
        {inBody("1000000000000"), "", 3600},
        {inBody("1000000000000000000"), "", 3600},
        {inBody("18446744073709551615"), "", 3600},
        {inBody("99999999999999999999"), "", 3600},
        {inBody("-5"), "", 0},
        {inBody("-99999999999999999999"), "", 0},
        {inBody("2.5"), "", 0},
        {inBody(R"("soon")"), "", 0},
        {"slow down", "90", 90},
        {"slow down", "3601", 3600},
        {"slow down", "1000000000000000000", 3600},
        {"slow down", "99999999999999999999", 3600},
        {"slow down", " 99999999999999999999 ", 3600},
        {"slow down", "-5", 0},
        {"slow down", "-99999999999999999999", 0},
        {"slow down", "99999999999999999999s", 0},
        {"slow down", "soon", 0},
        {"slow down", "Wed, 21 Oct 2015 07:28:00 GMT", 0},
        {inBody("30"), "99999999999999999999", 3600},
        {inBody("99999999999999999999"), "30", 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " / " + c.header);
        store.exec("DELETE FROM notification_queue");
        store.exec("DELETE FROM agent_journal");
        // A retry_at left by the previous case would hold this one back before it sent anything.
        store.exec("DELETE FROM agent_state");
        StandInResponse limited(429, c.body);
        if (!c.header.empty()) limited.headers.emplace("Retry-After", c.header);
        bot.answer("sendMessage", limited);
        store.enqueueNotification("message", json({{"text", "hello"}}).dump());
        testing::internal::CaptureStderr();
        const std::int64_t before = nowMicros();
        deliver();
        const std::int64_t after = nowMicros();
        const std::string logged = testing::internal::GetCapturedStderr();
        // Without a usable wait no time is stored, so the very next pass may try again; the log
        // says so, and the journal leaves retry_after_sec out rather than writing 0.
        if (c.kept == 0) {
            EXPECT_NE(logged.find("; deliveries wait for the next pass\n"), std::string::npos) << logged;
            EXPECT_FALSE(json::parse(lastJournal().details).contains("retry_after_sec"));
            EXPECT_EQ(state("telegram.delivery.retry_at"), "<none>");
            continue;
        }
        EXPECT_NE(logged.find("; deliveries wait " + std::to_string(c.kept) + " s\n"), std::string::npos) << logged;
        EXPECT_EQ(json::parse(lastJournal().details)["retry_after_sec"], c.kept);
        const std::optional<std::int64_t> retryAt = epochSecondsFromIso8601(state("telegram.delivery.retry_at"));
        ASSERT_TRUE(retryAt.has_value());
        // The wait named in the log, counted from the answer's moment with its second counted whole
        // (the same clock as the one read here; time() lags it by a few milliseconds after each second).
        EXPECT_GE(*retryAt * 1000000, before + c.kept * 1000000) << "the wait stored is the wait named in the log";
        EXPECT_LE(*retryAt * 1000000, after + (c.kept + 1) * 1000000);
    }
}

TEST_F(Delivery, AStalledPeerCostsOneRequestAnIteration) {
    for (const std::string transport : {"bot", "service"}) {
        SCOPED_TRACE(transport);
        store.exec("DELETE FROM notification_queue");
        store.exec("DELETE FROM agent_state");  // the cards' counts of unconfirmed answers
        bot.http().clearRequests();
        relay.http().clearRequests();
        config.telegram.transport = transport;
        // One cut answer closes the rest of the iteration: the rows behind are not tried and the
        // second step sends nothing. The next iteration asks again, since this failure does not
        // put off later ones as a 429 does. Two iterations stop short of the third unconfirmed
        // answer, which would put the card on hold.
        bot.answer("sendMessage", kelvo_test::cutResponse(StandInResponse(200, R"({"ok":true,"result":{"message_id":1}})"), 10));
        relay.setRoute("/api/v1/alerts/upsert", kelvo_test::cutResponse(StandInResponse(200, R"({"ok":true,"result":{"message_id":1}})"), 10));
        for (int i = 0; i < 3; ++i)
            store.enqueueNotification("alert", alertPayload("inc_" + std::to_string(i), "incident:inc_" + std::to_string(i)).dump());
        const auto requests = [&] {
            return transport == "bot" ? bot.calls("sendMessage").size() : relay.requestsTo("/api/v1/alerts/upsert").size();
        };
        iteration();
        EXPECT_EQ(requests(), 1u);
        EXPECT_EQ(attempts(), (std::vector<std::int32_t>{1, 0, 0})) << "the rows behind it keep their count";
        iteration();
        EXPECT_EQ(requests(), 2u);
        EXPECT_EQ(attempts(), (std::vector<std::int32_t>{2, 0, 0}));
        EXPECT_EQ(store.listJournal(10, "telegram").size(), 2u);
        store.exec("DELETE FROM agent_journal");
    }
}

TEST_F(Delivery, ARefusedCardIsExpiredAndTheNextOneGoesOut) {
    testing::internal::CaptureStderr();
    // A 400 on a new card will not get better by repeating it, so the row ends at once and, unlike
    // a stalled peer, does not keep the next row from going out in the same pass.
    bot.answerSequence("sendMessage",
                       {StandInResponse(400, R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})"),
                        StandInResponse(200, kelvo_test::BotApiStandIn::okBody({{"message_id", 7}}))});
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    store.enqueueNotification("alert", alertPayload("inc_2", "incident:inc_2").dump());
    deliver();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(bot.calls("sendMessage").size(), 2u);
    const std::vector<JournalEntry> journal = store.listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].status, "sent");
    EXPECT_EQ(journal[1].status, "expired");
    EXPECT_NE(journal[1].message.find("can't parse entities"), std::string::npos);
    EXPECT_NE(logged.find("WARN"), std::string::npos);
    EXPECT_NE(logged.find("can't parse entities"), std::string::npos) << logged;
    // The refusal is remembered with the text hash and the state it was for; new|critical is the
    // incident status and the level of the payload. That is enough to tell whether a card is still
    // the one refused or has changed since. No send_id is written, and the accepted card has no
    // refused_at.
    EXPECT_EQ(card("incident:inc_1", "refused_text_hash"), "abc123");
    EXPECT_NE(card("incident:inc_1", "refused_at"), "<none>");
    EXPECT_EQ(card("incident:inc_1", "refused_reason"), journal[1].message);
    EXPECT_EQ(card("incident:inc_1", "refused_state"), "new|critical");
    EXPECT_EQ(card("incident:inc_1", "send_id"), "<none>");
    EXPECT_EQ(card("incident:inc_2", "send_id"), "7");
    EXPECT_EQ(card("incident:inc_2", "refused_at"), "<none>");
}

TEST_F(Delivery, AnAcceptedSendGoesOutOnce) {
    // ok is true, so the message was taken, even though x1 is no usable number. Trying again for
    // the sake of the id would show the card twice. The relay case below is the same idea:
    // action_buttons has an odd type, but send_id is readable and is kept.
    bot.answer("sendMessage", {200, R"({"ok":true,"result":{"message_id":"x1"}})"});
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    deliver();
    deliver();
    EXPECT_EQ(bot.calls("sendMessage").size(), 1u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(card("incident:inc_1", "message_id"), "<none>") << "no id: the card is sent anew next time";

    config.telegram.transport = "service";
    relay.setRoute("/api/v1/alerts/upsert", {200, R"({"mode":"created","send_id":"s5","action_buttons":"many"})"});
    store.enqueueNotification("alert", alertPayload("inc_2", "incident:inc_2").dump());
    deliver();
    deliver();
    EXPECT_EQ(relay.requestsTo("/api/v1/alerts/upsert").size(), 1u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(card("incident:inc_2", "send_id"), "s5");
}

TEST_F(Delivery, CardsGoOutBeforeTheMessagesOfThePass) {
    // 61 rows compete for 50 places and the card is queued last. It goes out first, 49 messages
    // follow, and 11 stay pending.
    for (int i = 0; i < 60; ++i) store.enqueueNotification("message", json({{"text", "reply " + std::to_string(i)}}).dump());
    store.enqueueNotification("alert", alertPayload("inc_1", "incident:inc_1").dump());
    deliver();
    const auto calls = bot.calls("sendMessage");
    ASSERT_EQ(calls.size(), 50u) << "the bound of a pass stays";
    EXPECT_NE(json::parse(calls[0].body)["text"].get<std::string>().find("Disk full"), std::string::npos);
    EXPECT_EQ(json::parse(calls[1].body)["text"], "reply 0");
    EXPECT_EQ(pending().size(), 11u);
    EXPECT_EQ(card("incident:inc_1", "send_id"), "101");
}

// A message that was paid for keeps its receipt in its row while its send fails: 502, 502, 200 books
// one transfer.
TEST_F(Delivery, APaidMessageIsPaidOnce) {
    kelvo_test::PaymentNetwork network;
    // Sets a price for a text message, so the first attempt has to pay before it sends.
    network.payOnRelayTransport(config, dir, relay, {{"text_message", "0.1"}});
    relay.setRouteSequence("/api/v1/send", {StandInResponse(502, "bad gateway", "text/plain"),
                                            StandInResponse(502, "bad gateway", "text/plain"),
                                            StandInResponse(200, R"({"id":"m1","status":"queued"})")});
    store.enqueueNotification("message", json({{"text", "report"}, {"idempotency_key", "k1"}}).dump());
    for (int i = 0; i < 3; ++i) deliver();
    EXPECT_TRUE(pending().empty());
    // One booking and one attempt at the ledger mean that the later passes did not even try to
    // pay; the receipt came from the row. All three requests, the two that failed included, carry
    // the hash of that single transfer.
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    EXPECT_EQ(network.ledger.attempts(), 1u);
    const auto sends = relay.requestsTo("/api/v1/send");
    ASSERT_EQ(sends.size(), 3u);
    for (const auto& send : sends) EXPECT_EQ(json::parse(send.body)["tx_hash"], network.ledger.bookings()[0].tx_hash);
}

}  // namespace
}  // namespace kelvo_monitoring
