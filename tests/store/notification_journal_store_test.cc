/*
 * Covers what StateStore keeps beside incidents: the notification queue, the journal and the
 * key-value state. Rows enter the queue as pending and leave it as sent or expired, and rows of
 * the two card kinds also store the card key found in their payload. The last two tests join the
 * parts: pruneCardState reads the names of the state keys and drops those whose card has neither a
 * stored incident nor a pending row behind it. Each test starts on an empty database file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/state_store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::queryText;

class NotificationJournalTest : public ::testing::Test {
protected:
    // Declared before store because the store's file lies in it and has to be closed before the
    // directory goes.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
};

TEST_F(NotificationJournalTest, QueueRowsMoveFromPendingToSentOrExpired) {
    store.enqueueNotification("alert", "{\"a\":1}");
    store.enqueueNotification("message", "{\"b\":2}");
    store.enqueueNotification("alert_update", "{\"c\":3}");
    // The items are a snapshot in insert order, so their ids stay usable below while the rows
    // themselves change state.
    std::vector<NotificationQueueItem> pending = store.listPendingNotifications(50);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].kind, "alert");
    EXPECT_EQ(pending[0].payload, "{\"a\":1}");
    EXPECT_EQ(pending[0].status, "pending");
    EXPECT_EQ(pending[0].attempt_count, 0);
    // Zero means no rows here, whereas the journal listing raises it to one.
    EXPECT_EQ(store.listPendingNotifications(0).size(), 0u);

    store.markNotificationSent(pending[0].id);
    // A failure does not end the row: it stays pending for another try, with its attempt count up
    // by one and the error kept.
    store.recordNotificationFailure(pending[1].id, "timeout");
    store.expireNotification(pending[2].id, "too old");
    // An id without a row is ignored.
    store.markNotificationSent(999);

    pending = store.listPendingNotifications(1000000);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].kind, "message");
    EXPECT_EQ(pending[0].attempt_count, 1);
    EXPECT_EQ(pending[0].last_error, "timeout");
    // sent_at is filled for an expired row too, so only the status tells whether a notification
    // really went out.
    EXPECT_EQ(queryText(store.db, "SELECT status || '|' || last_error || '|' || (sent_at != '') "
                                  "FROM notification_queue WHERE kind='alert_update'"),
              "expired|too old|1");
    EXPECT_EQ(queryText(store.db, "SELECT status || '|' || (sent_at != '') FROM "
                                  "notification_queue WHERE kind='alert'"),
              "sent|1");
}

TEST_F(NotificationJournalTest, CardRowsAreFoundByTheirCardKey) {
    struct Case {
        const char* kind;
        const char* payload;
        const char* key;  // the card key stored with the row
    };
    // A key is stored only for the kinds alert and alert_update, and only if the payload is a JSON
    // object whose telegram_card_key is a string. In all other cases, unreadable payloads
    // included, it is empty and the row is still queued.
    const Case cases[] = {
        {"alert", R"({"telegram_card_key":"incident:inc_1","n":1})", "incident:inc_1"},
        {"alert_update", R"({"telegram_card_key":"incident:inc_1","n":2})", "incident:inc_1"},
        {"alert", R"({"telegram_card_key":"incident:inc_2"})", "incident:inc_2"},
        {"alert_reply", R"({"telegram_card_key":"incident:inc_1"})", ""},
        {"message", R"({"telegram_card_key":"incident:inc_1"})", ""},
        {"alert", R"({"telegram_card_key":7})", ""},
        {"alert", "not json", ""},
        {"alert", R"(["incident:inc_1"])", ""},
    };
    for (const Case& c : cases) {
        // Checks the function on its own; the stored column is compared further down, so a queue
        // that stopped calling it would be noticed.
        EXPECT_EQ(notificationCardKey(c.kind, c.payload), c.key) << c.kind << " " << c.payload;
        store.enqueueNotification(c.kind, c.payload);
    }
    const std::vector<NotificationQueueItem> all = store.listPendingNotifications(100);
    ASSERT_EQ(all.size(), std::size(cases));
    // Pairing by index works because the listing returns rows in the order they were queued.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].card_key, cases[i].key) << i;

    std::vector<NotificationQueueItem> rows = store.listPendingCardNotifications("incident:inc_1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "alert");
    EXPECT_EQ(rows[1].kind, "alert_update");
    // Five rows store an empty key, yet asking for an empty key returns none of them; otherwise
    // unrelated messages would pass for rows of one card.
    EXPECT_TRUE(store.listPendingCardNotifications("").empty());
    // The key must match in full: this one is only the beginning of incident:inc_1.
    EXPECT_TRUE(store.listPendingCardNotifications("incident:inc").empty());

    // Only pending rows count; a new payload brings its card key along and keeps the rest.
    store.markNotificationSent(rows[0].id);
    // Recorded before the payload is swapped, to show that the swap resets neither the attempt
    // count nor the error.
    store.recordNotificationFailure(rows[1].id, "HTTP 502");
    store.updateNotificationPayload(rows[1].id, R"({"telegram_card_key":"incident:inc_2","n":3})");
    EXPECT_TRUE(store.listPendingCardNotifications("incident:inc_1").empty());
    // Saved first because the next line replaces the vector it comes from.
    const std::int32_t moved = rows[1].id;
    rows = store.listPendingCardNotifications("incident:inc_2");
    // The moved row was queued second and the original row of inc_2 third. The new payload does
    // not change its place, so it still comes first.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, moved) << "oldest first";
    EXPECT_EQ(rows[0].kind, "alert_update");
    EXPECT_EQ(rows[0].payload, R"({"telegram_card_key":"incident:inc_2","n":3})");
    EXPECT_EQ(rows[0].attempt_count, 1);
    EXPECT_EQ(rows[0].last_error, "HTTP 502");
    // A row of another kind never becomes a card row.
    store.updateNotificationPayload(all[4].id, R"({"telegram_card_key":"incident:inc_2"})");
    // all[4] is the row of kind "message". It received the new payload, but its kind keeps the
    // stored key empty, so the card still has two rows.
    EXPECT_EQ(store.listPendingCardNotifications("incident:inc_2").size(), 2u);
}

TEST_F(NotificationJournalTest, JournalIsNewestFirstClampedAndFilteredByCategory) {
    // Odd numbers go to telegram_command and even ones to agent, which gives the filtered list two
    // entries, 3 and then 1.
    for (int i = 0; i < 5; ++i) {
        store.addJournalEntry(i % 2 ? "telegram_command" : "agent", "action" + std::to_string(i),
                              "ok", "message", "{\"i\":" + std::to_string(i) + "}");
    }
    // An empty category means no filter.
    const std::vector<JournalEntry> all = store.listJournal(100, "");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].action, "action4");
    EXPECT_EQ(all[0].details, "{\"i\":4}");
    EXPECT_GT(all[0].id, all[1].id);

    struct Case {
        int limit;
        std::size_t expected;
    };
    // Limits below one are raised to one, so 0 and -7 both return a single entry. A limit above
    // the row count returns what is there.
    for (const Case& c : {Case{0, 1}, Case{-7, 1}, Case{3, 3}, Case{5000, 5}}) {
        EXPECT_EQ(store.listJournal(c.limit, "").size(), c.expected) << c.limit;
    }
    const std::vector<JournalEntry> commands = store.listJournal(10, "telegram_command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].action, "action3");
    EXPECT_EQ(commands[1].action, "action1");
}

TEST_F(NotificationJournalTest, JournalListingStopsAtAThousand) {
    // Written in one statement because 1200 separate inserts would be slow. The number only has to
    // exceed the cap of 1000, so that the cap and not the row count ends the listing.
    store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
               "INSERT INTO agent_journal (category, action, status, created_at) "
               "SELECT 'bulk', 'a', 'ok', '2025-03-01T08:00:00Z' FROM n");
    EXPECT_EQ(store.listJournal(5000, "bulk").size(), 1000u);
}

TEST_F(NotificationJournalTest, KeyValueStateUpsertsOneRowPerKey) {
    EXPECT_EQ(store.getState("never.written", "fallback"), "fallback");
    store.setState("checks.last_run.cpu", "1");
    store.setState("checks.last_run.cpu", "2");
    // A stored empty text is a value: reading it returns "" and not the fallback.
    store.setState("empty", "");
    EXPECT_EQ(store.getState("checks.last_run.cpu", ""), "2");
    EXPECT_EQ(store.getState("empty", "fallback"), "");
    // Two keys after four calls that name them: the second write replaced the first, and reading a
    // missing key did not create it.
    EXPECT_EQ(queryText(store.db, "SELECT count(*) FROM agent_state"), "2");
}

// Takes the first-seen time as a parameter because a card named after a minute is matched to
// incidents by time. Level and status stay at their defaults.
Incident stateIncident(const std::string& id, const std::string& type, const std::string& firstSeen) {
    Incident incident;
    incident.id = id;
    incident.fingerprint = "fp-" + id;
    incident.check_type = type;
    incident.check_name = type;
    incident.target = "system";
    incident.title = "t";
    incident.first_seen_at = firstSeen;
    incident.last_seen_at = firstSeen;
    return incident;
}

// Sorted by the database's default byte order, which agrees with std::sort on the expected keys.
std::vector<std::string> stateKeys(StateStore& store) {
    return kelvo_store_test::queryColumn(store.db, "SELECT key FROM agent_state ORDER BY key");
}

// A card's state stays while the card can still be pressed or edited: its incident is stored, a
// row of it is pending, or (a card named after a minute) a CPU or load incident that such a card
// can show is stored. Keys of no known card are never touched.
TEST_F(NotificationJournalTest, CardStateGoesWithTheLastIncidentItCanShow) {
    store.insertIncident(stateIncident("inc_live", "disk", "2025-03-01T08:00:00Z"));
    // Seen 90 seconds after the minute in the 08:00 card's name: inside a window of 300 seconds,
    // outside one of 0. This incident alone keeps that card's state.
    store.insertIncident(stateIncident("inc_cpu", "cpu", "2025-03-01T08:01:30Z"));
    // Lies within 300 seconds of the 07:00 card, but a disk incident can't appear on a load card,
    // so the state of that card goes.
    store.insertIncident(stateIncident("inc_disk_at_seven", "disk", "2025-03-01T07:02:00Z"));
    // There is no incident inc_pending; the queued row is the only thing that protects its key.
    store.enqueueNotification("alert_update", R"({"telegram_card_key":"incident:inc_pending"})");
    const std::string eight = "inc_web-1.example_resource_pressure_20250301T080000Z";
    const std::string seven = "inc_web-1.example_resource_pressure_20250301T070000Z";
    // No incident was seen near 09:00. The pending row queued below holds this card's state with
    // either window.
    const std::string nine = "inc_web-1_cpu_20250301T090000Z";
    store.enqueueNotification("alert", R"({"telegram_card_key":")" + nine + R"("})");
    struct Key {
        std::string key;
        bool kept;    // with the grouping window of 300 s
        bool keptAt0; // with a window of 0 s
    };
    // The same card can be named in several key families: telegram.card, telegram.incident and
    // telegram.repeat. The entries kept at the end of the table look similar but don't name an
    // incident card, such as telegram.cardinal, where only the first letters match, or test-card,
    // which is no incident id.
    const std::vector<Key> keys = {
        {"telegram.card.incident:inc_live.message_id", true, true},
        {"telegram.card.incident:inc_live.last_edit_at", true, true},
        {"telegram.incident.inc_live.message_id", true, true},
        {"telegram.repeat.inc_live.critical.last", true, true},
        {"telegram.card.incident:inc_gone.message_id", false, false},
        {"telegram.card.incident:inc_gone.last_value", false, false},
        {"telegram.incident.inc_gone.message_id", false, false},
        {"telegram.repeat.inc_gone.schedule.0", false, false},
        {"telegram.card.inc_gone.message_id", false, false},
        {"telegram.card.incident:inc_pending.message_id", true, true},
        {"telegram.card." + eight + ".message_id", true, false},
        {"telegram.incident." + eight + ".message_id", true, false},
        {"telegram.repeat." + eight + ".schedule.1", true, false},
        {"telegram.card." + seven + ".last_value", false, false},
        {"telegram.incident." + seven + ".message_id", false, false},
        {"telegram.repeat." + seven + ".schedule.0", false, false},
        {"telegram.card." + nine + ".message_id", true, true},
        {"telegram.card.last_edit_at", true, true},
        {"telegram.card.server_load:web-1.message_id", true, true},
        {"telegram.card.test-card.message_id", true, true},
        {"telegram.incident.test-card.message_id", true, true},
        {"telegram.cardinal.incident:inc_gone.message_id", true, true},
        {"telegram.alert_handoff.due", true, true},
        {"telegram.actions.cursor", true, true},
    };
    // All values are the same, as the decision rests on the key's name alone.
    for (const Key& key : keys) store.setState(key.key, "1");
    const auto expected = [&](bool atZero) {
        std::vector<std::string> kept;
        for (const Key& key : keys) {
            if (atZero ? key.keptAt0 : key.kept) kept.push_back(key.key);
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    };
    // The comparison covers the whole table, so it also shows that these passes leave no
    // bookkeeping row of their own in agent_state.
    store.pruneCardState(300);
    EXPECT_EQ(stateKeys(store), expected(false));
    store.pruneCardState(300);
    EXPECT_EQ(stateKeys(store), expected(false)) << "a second pass changes nothing";
    // The narrower window removes just the three keys of the 08:00 card, whose incident is 90
    // seconds away.
    store.pruneCardState(0);
    EXPECT_EQ(stateKeys(store), expected(true));
}

// A pass looks at a bounded number of keys and goes on where the last one stopped; after a full
// round every card without incident or pending row is gone, and rows written behind the cursor
// are found on the next round.
TEST_F(NotificationJournalTest, CardStatePassesAreBoundedAndGoOnWhereTheLastStopped) {
    store.insertIncident(stateIncident("inc_kept", "disk", "2025-03-01T08:00:00Z"));
    // Sorts after the inc_gone keys of telegram.card and before those of telegram.incident, so it
    // lies in the middle of the round.
    store.setState("telegram.card.incident:inc_kept.message_id", "1");
    const auto orphans = [&] {
        return std::stoll(queryText(store.db, "SELECT count(*) FROM agent_state WHERE key LIKE '%inc_gone%'"));
    };
    // Two families of 1500 keys make 3000 orphans. The numbers are padded to four digits so that
    // key order equals number order.
    kelvo_store_test::execSql(store.db,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                              "INSERT INTO agent_state (key, value, updated_at) "
                              "SELECT printf('telegram.card.incident:inc_gone%04d.message_id', i), '1', '' FROM n "
                              "UNION ALL SELECT printf('telegram.incident.inc_gone%04d.message_id', i), '1', '' "
                              "FROM n");
    ASSERT_EQ(orphans(), 3000);
    std::vector<long long> left;
    for (int pass = 0; pass < 6; ++pass) {
        store.pruneCardState(300);
        left.push_back(orphans());
    }
    // A pass looks at 512 keys. The third removes only 511 because the key of inc_kept is among
    // those it looks at: two passes cover 1024 of the 1501 telegram.card keys, so that key falls
    // into the third. The sixth finds the last 441 and ends the round.
    EXPECT_EQ(left, (std::vector<long long>{2488, 1976, 1465, 953, 441, 0}));
    EXPECT_EQ(store.getState("telegram.card.incident:inc_kept.message_id", ""), "1");

    // Written behind where the passes stand now: found once they come round again.
    store.setState("telegram.card.incident:inc_gone_late.message_id", "1");
    // Up to two passes are allowed, since the first may only finish a round that is already past
    // this key. The loop stops as soon as the key is gone.
    for (int pass = 0; pass < 2 && orphans() > 0; ++pass) store.pruneCardState(300);
    EXPECT_EQ(orphans(), 0);
    // Survives the further passes too, because its incident is still stored.
    EXPECT_EQ(store.getState("telegram.card.incident:inc_kept.message_id", ""), "1");
}

}  // namespace
}  // namespace kelvo_monitoring
