/*
 * Drives the event queue of StateStore against a real database file and checks which rows are
 * listed as due and what they hold. Events go in through the store's own calls, are moved along by
 * the retry and sent calls, and are then read back either as listed items or as raw columns of
 * kvl_sync_queue. Times are bracketed between two clock readings or overwritten by SQL with fixed
 * values, so no test has to wait for a delay.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/state_store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::epochNow;
using kelvo_store_test::epochOf;
using kelvo_store_test::execSql;
using kelvo_store_test::queryText;

class HistoryQueueTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};

    std::string column(const std::string& name, const std::string& id) {
        return queryText(store.db,
                         "SELECT " + name + " FROM kvl_sync_queue WHERE event_id='" + id + "'");
    }
};

TEST_F(HistoryQueueTest, EnqueueIgnoresKnownIdsAndSentStaysSent) {
    store.enqueueKvlEvent("evt_1", "{\"first\":1}");
    store.enqueueKvlEvent("evt_1", "{\"second\":2}");
    std::vector<KvlQueueItem> due = store.listPendingKvlEvents(10, false);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].payload, "{\"first\":1}");
    EXPECT_EQ(due[0].status, "pending");
    // A limit of 0 means no rows; it is not read as "no limit".
    EXPECT_EQ(store.listPendingKvlEvents(0, false).size(), 0u);

    store.scheduleKvlEventRetry("evt_1", "boom");
    store.markKvlEventSent("evt_1");
    // Sending keeps the one counted attempt but clears the retry time and the error, hence the two
    // empty fields at the end of "sent|1||".
    EXPECT_EQ(column("status || '|' || attempt_count || '|' || next_attempt_at || '|' || last_error",
                     "evt_1"),
              "sent|1||");
    EXPECT_NE(column("sent_at", "evt_1"), "");
    // The sent row still holds its id, so enqueuing it again does not revive it, not even for the
    // listing that ignores retry times.
    store.enqueueKvlEvent("evt_1", "{\"third\":3}");
    EXPECT_TRUE(store.listPendingKvlEvents(10, true).empty());
}

TEST_F(HistoryQueueTest, RetryDelayDoublesFromThirtySecondsUpToAnHour) {
    store.enqueueKvlEvent("evt_r", "{}");
    // The delay is 30 s doubled per earlier attempt; the eighth would be 3840 s and is cut to
    // 3600.
    const long long expected[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (long long delay : expected) {
        const long long before = epochNow();
        store.scheduleKvlEventRetry("evt_r", "failed");
        const long long at = epochOf(column("next_attempt_at", "evt_r"));
        EXPECT_GE(at, before + delay);
        EXPECT_LE(at, epochNow() + delay);
        EXPECT_TRUE(store.listPendingKvlEvents(10, false).empty());
        ASSERT_EQ(store.listPendingKvlEvents(10, true).size(), 1u);
    }
    EXPECT_EQ(store.listPendingKvlEvents(10, true)[0].attempt_count, 10);
    EXPECT_EQ(store.listPendingKvlEvents(10, true)[0].last_error, "failed");
    // A retry for an id without a row must not throw.
    store.scheduleKvlEventRetry("evt_unknown", "x");
}

TEST_F(HistoryQueueTest, DueListingComparesRetryTimesWithNow) {
    store.enqueueKvlEvent("evt_past", "{}");
    store.enqueueKvlEvent("evt_future", "{}");
    store.enqueueKvlEvent("evt_now", "{}");
    execSql(store.db, "UPDATE kvl_sync_queue SET next_attempt_at='2000-01-01T00:00:00Z', "
                      "created_at='2025-03-01T08:00:01Z' WHERE event_id='evt_past'");
    execSql(store.db, "UPDATE kvl_sync_queue SET next_attempt_at='2999-01-01T00:00:00Z', "
                      "created_at='2025-03-01T08:00:00Z' WHERE event_id='evt_future'");
    execSql(store.db, "UPDATE kvl_sync_queue SET created_at='2025-03-01T08:00:02Z' "
                      "WHERE event_id='evt_now'");
    std::vector<std::string> due;
    for (const KvlQueueItem& item : store.listPendingKvlEvents(10, false)) due.push_back(item.event_id);
    // Order follows created_at: evt_past is stamped one second before evt_now. evt_future is the
    // oldest of the three but is held back by its retry time in 2999.
    EXPECT_EQ(due, (std::vector<std::string>{"evt_past", "evt_now"}));
    std::vector<std::string> all;
    for (const KvlQueueItem& item : store.listPendingKvlEvents(10, true)) all.push_back(item.event_id);
    EXPECT_EQ(all, (std::vector<std::string>{"evt_future", "evt_past", "evt_now"}));
}

}  // namespace
}  // namespace kelvo_monitoring
