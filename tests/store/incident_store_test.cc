/*
 * Runs the incident calls of StateStore against a database file that the fixture creates afresh
 * for each test. Incidents are built by makeIncident, stored, changed through refresh, status or
 * prune calls, and read back. Some results are read with raw SQL on store.db rather than through
 * the store's own finders, so that a write and a read sharing one mistake can't hide each other.
 * Two of the prune tests also fill the notification queue and the key-value state, because both
 * decide which resolved incidents may be deleted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/state_store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::execSql;
using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;

// Both times are set to lastSeen, so a test that needs them to differ has to change the record
// itself. resolved_at and check_event_payload keep their defaults, and check type, name and target
// are the same for each incident made here, which leaves the fingerprint as the only place where
// two checks can differ.
Incident makeIncident(const std::string& id, const std::string& fingerprint,
                      const std::string& lastSeen, IncidentStatus status = IncidentStatus::New) {
    Incident incident;
    incident.id = id;
    incident.fingerprint = fingerprint;
    incident.check_type = "disk";
    incident.check_name = "/";
    incident.target = "/";
    incident.level = Severity::Warning;
    incident.status = status;
    incident.title = "Disk usage high";
    incident.message = "Disk / is 91% full";
    incident.current_value = "91.00%";
    incident.first_seen_at = lastSeen;
    incident.last_seen_at = lastSeen;
    // Starting above one lets the refresh test tell "stored count plus one" from a counter that
    // was reset or overwritten.
    incident.repeat_count = 4;
    return incident;
}

class IncidentStoreTest : public ::testing::Test {
protected:
    // Must stay declared before store: members are built in this order and destroyed in reverse,
    // so the directory exists when the database is opened and is removed only after the store is
    // gone.
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
};

TEST_F(IncidentStoreTest, InsertFindAndRowReadingRoundTrip) {
    Incident incident = makeIncident("inc_1", "fp", "2025-03-01T08:00:00Z");
    // Set only to show that insertIncident drops this field; the record read back has it empty.
    incident.check_event_payload = "{\"never\":\"stored\"}";
    store.insertIncident(incident);
    const std::optional<Incident> found = store.findIncident("inc_1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fingerprint, "fp");
    EXPECT_EQ(found->level, Severity::Warning);
    EXPECT_EQ(found->status, IncidentStatus::New);
    EXPECT_EQ(found->current_value, "91.00%");
    EXPECT_EQ(found->resolved_at, "");
    EXPECT_EQ(found->repeat_count, 4);
    EXPECT_EQ(found->check_event_payload, "");
    // Pins the spelling in the table itself. A round trip through the store alone would still pass
    // if the enum texts changed on both sides, yet rows already on disk would then no longer be
    // understood.
    EXPECT_EQ(queryText(store.db, "SELECT level || '/' || status FROM incidents"), "warning/new");
    EXPECT_FALSE(store.findIncident("inc_missing"));

    // A second insert with the same id has to throw rather than replace the row. The test also
    // relies on the database's own message being passed on in what().
    try {
        store.insertIncident(incident);
        FAIL() << "duplicate id accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed"), std::string::npos);
    }

    // Unknown texts read back as Info and New.
    execSql(store.db, "UPDATE incidents SET level='LOUD', status='Resolved'");
    // Matching is exact, capitals included: 'Resolved' is the enumerator's name but not a
    // recognised stored text, so the incident reads as New and not as closed.
    EXPECT_EQ(store.findIncident("inc_1")->level, Severity::Info);
    EXPECT_EQ(store.findIncident("inc_1")->status, IncidentStatus::New);
}

TEST_F(IncidentStoreTest, RefreshAddsOneToTheStoredCountAndKeepsIdentity) {
    store.insertIncident(makeIncident("inc_1", "fp", "2025-03-01T08:00:00Z"));
    // Fingerprint, status and first_seen_at differ from the stored row on purpose. A refresh must
    // leave all three as they were and take over only what the check measured anew.
    Incident changed = makeIncident("inc_1", "other", "2025-03-01T08:05:00Z",
                                    IncidentStatus::Muted);
    changed.level = Severity::Critical;
    // An empty title is written as given; it does not mean "keep the old one".
    changed.title = "";
    // The caller's count is ignored. The row starts at 4 and two refreshes make 4 + 1 + 1 = 6; had
    // this value been used, the result would be 100 or more.
    changed.repeat_count = 100;
    store.refreshIncident(changed);
    store.refreshIncident(changed);
    const Incident found = *store.findIncident("inc_1");
    EXPECT_EQ(found.repeat_count, 6);
    EXPECT_EQ(found.level, Severity::Critical);
    EXPECT_EQ(found.title, "");
    EXPECT_EQ(found.last_seen_at, "2025-03-01T08:05:00Z");
    EXPECT_EQ(found.fingerprint, "fp");
    EXPECT_EQ(found.status, IncidentStatus::New);
    EXPECT_EQ(found.first_seen_at, "2025-03-01T08:00:00Z");
    // Refreshing an id that has no row must pass without an exception.
    store.refreshIncident(makeIncident("inc_none", "fp", "2025-03-01T08:00:00Z"));
}

TEST_F(IncidentStoreTest, OpenLookupsCountAndStatusChanges) {
    // Two open incidents may share a fingerprint, as the table has no unique rule on it. The
    // lookup then has to pick one, and it picks the one seen at 09:00 over the one seen at 08:00.
    store.insertIncident(makeIncident("inc_old", "fp", "2025-03-01T08:00:00Z"));
    store.insertIncident(makeIncident("inc_new", "fp", "2025-03-01T09:00:00Z"));
    store.insertIncident(makeIncident("inc_muted", "fp2", "2025-03-01T09:00:00Z",
                                      IncidentStatus::Muted));
    store.insertIncident(makeIncident("inc_snoozed", "fp3", "2025-03-01T09:00:00Z",
                                      IncidentStatus::Snoozed));
    store.insertIncident(makeIncident("inc_done", "fp4", "2025-03-01T09:00:00Z",
                                      IncidentStatus::Resolved));
    EXPECT_EQ(store.findOpenIncidentByFingerprint("fp")->id, "inc_new");
    EXPECT_EQ(store.findOpenIncidentByFingerprint("fp2")->id, "inc_muted");
    EXPECT_EQ(store.findOpenIncidentByFingerprint("fp3")->id, "inc_snoozed");
    EXPECT_FALSE(store.findOpenIncidentByFingerprint("fp4"));
    // Five rows less the Resolved one. Muted and Snoozed count as open, both here and in the
    // fingerprint lookup.
    EXPECT_EQ(store.countOpenIncidents(), 4);

    // The time passed in goes to resolved_at only. last_seen_at is taken from the clock at the
    // moment of the call, which is why it is compared with the present below, with two seconds of
    // slack for a slow run.
    store.setIncidentStatus("inc_new", IncidentStatus::AutoResolved, "2025-03-01T09:30:00Z");
    const Incident resolved = *store.findIncident("inc_new");
    EXPECT_EQ(resolved.status, IncidentStatus::AutoResolved);
    EXPECT_EQ(resolved.resolved_at, "2025-03-01T09:30:00Z");
    EXPECT_LE(std::abs(kelvo_store_test::epochOf(resolved.last_seen_at) -
                       kelvo_store_test::epochNow()),
              2);
    // Closing the newer incident uncovers the older one with the same fingerprint, so a caller
    // that resolves one can still find another open.
    EXPECT_EQ(store.findOpenIncidentByFingerprint("fp")->id, "inc_old");
    EXPECT_EQ(store.countOpenIncidents(), 3);
    // As with refresh, an unknown id is not an error.
    store.setIncidentStatus("inc_missing", IncidentStatus::Resolved, "x");
}

TEST_F(IncidentStoreTest, OpenIncidentsOfOneCheckWhateverTheirTitle) {
    // The fingerprint reads server|type|name|target|title. The lookup is given the first four
    // parts, so incidents of one check are found together although their titles differ.
    store.insertIncident(makeIncident("inc_a", "srv|disk|/|/|Disk usage high", "2025-03-01T08:00:00Z"));
    store.insertIncident(makeIncident("inc_b", "srv|disk|/|/|Disk check failed", "2025-03-01T09:00:00Z"));
    // Its check type, name and target equal those of inc_a; only the server part of the
    // fingerprint keeps it out of the result.
    store.insertIncident(makeIncident("inc_other_server", "srv2|disk|/|/|Disk usage high",
                                      "2025-03-01T09:00:00Z"));
    store.insertIncident(makeIncident("inc_closed", "srv|disk|/|/|x", "2025-03-01T09:00:00Z",
                                      IncidentStatus::Resolved));
    const std::vector<Incident> open = store.listOpenIncidentsForCheck("srv", "disk", "/", "/");
    // Fatal on mismatch because the next lines index the vector. The order is by last seen, newest
    // first: 09:00 before 08:00.
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, "inc_b");
    EXPECT_EQ(open[1].id, "inc_a");
    EXPECT_TRUE(store.listOpenIncidentsForCheck("srv", "disk", "/home", "/").empty());
}

TEST_F(IncidentStoreTest, PruneKeepsTheNewestResolvedAndEveryOpenIncident) {
    // Twelve closed incidents one minute apart, half Resolved and half AutoResolved, to show that
    // pruning counts both kinds together against one limit.
    for (int i = 0; i < 12; ++i) {
        char seen[32];
        std::snprintf(seen, sizeof seen, "2025-03-01T08:%02d:00Z", i);
        store.insertIncident(makeIncident("inc_r" + std::to_string(i), "fp", seen,
                                          i % 2 ? IncidentStatus::Resolved
                                                : IncidentStatus::AutoResolved));
    }
    // Far older than the rest, so only its open status can save it.
    store.insertIncident(makeIncident("inc_open", "fp", "2020-01-01T00:00:00Z"));
    // Zero and negative limits delete nothing. They do not mean "keep none", so all 12 + 1 rows
    // are still there.
    store.pruneResolvedIncidents(0);
    store.pruneResolvedIncidents(-3);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 13);
    // Of the twelve closed rows the newest ten stay, i = 2 to 11. With the open one, which takes
    // no place in the ten, that makes 11.
    store.pruneResolvedIncidents(10);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 11);
    EXPECT_FALSE(store.findIncident("inc_r0"));
    EXPECT_FALSE(store.findIncident("inc_r1"));
    EXPECT_TRUE(store.findIncident("inc_r2"));
    EXPECT_TRUE(store.findIncident("inc_open"));
}

// Of the resolved incidents past the newest ten, those whose card is still to go out stay: named in
// the due hand-offs, or shown by a pending card row (of their own card, or of a CPU or load card).
TEST_F(IncidentStoreTest, PruneKeepsResolvedIncidentsWhoseCardIsStillToGoOut) {
    struct Case {
        const char* name;
        std::string type;                         // check type of inc_r0 and inc_r1
        std::string due;                          // the due hand-offs record ("" none)
        std::vector<std::string> cardPayloads;    // alert rows queued
        std::string finish;                       // "sent", "expired" or "" (pending)
        // Runs after queueing, so it can break a payload whose card key was already taken from
        // valid JSON.
        std::string damage;                       // SQL run before the prune
        std::vector<std::string> kept;            // of inc_r0, inc_r1
    };
    // In the raw strings below, the `)"` ends the literal right after the opening quote of the
    // JSON value; this key is then joined in and the next literal closes the quote.
    const std::string load = "inc_web-1_resource_pressure_20250301T080000Z";
    // A broken entry does not spoil the due list: in the second case the text "odd" and the
    // numeric id are skipped and inc_r1 is still honoured. The last case breaks both records at
    // once, and the prune must then neither throw nor keep anything for them.
    const std::vector<Case> cases = {
        {"nothing to go out", "disk", "", {}, "", "", {}},
        {"named in the due hand-offs", "disk",
         R"([{"incident_id":"inc_r1","attempts":3},"odd",{"incident_id":7}])", {}, "", "", {"inc_r1"}},
        {"its own card pending", "disk", "", {R"({"telegram_card_key":"incident:inc_r0"})"}, "", "", {"inc_r0"}},
        {"its card sent", "disk", "", {R"({"telegram_card_key":"incident:inc_r0"})"}, "sent", "", {}},
        {"its card expired", "disk", "", {R"({"telegram_card_key":"incident:inc_r0"})"}, "expired", "", {}},
        {"on a pending load card", "cpu", "",
         {R"({"telegram_card_key":")" + load + R"(","related_incident_ids":["inc_r9","inc_r1"]})"}, "", "",
         {"inc_r1"}},
        {"a pending CPU card of its own", "cpu", "",
         {R"({"telegram_card_key":"inc_web-1_cpu_20250301T080000Z","external_incident_id":"inc_r0"})"}, "", "",
         {"inc_r0"}},
        {"a load card lists only CPU and load incidents", "disk", "",
         {R"({"telegram_card_key":")" + load + R"(","related_incident_ids":["inc_r0"]})"}, "", "", {}},
        {"damaged records read as none", "cpu", "{not json",
         {R"({"telegram_card_key":")" + load + R"(","related_incident_ids":["inc_r0"]})"}, "",
         "UPDATE notification_queue SET payload = '{\"related_incident_ids\":[\"inc_r0\"'", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one store, so whatever an earlier case left in these three tables would
        // change the outcome of the next.
        execSql(store.db, "DELETE FROM incidents; DELETE FROM notification_queue; DELETE FROM agent_state");
        for (int i = 0; i < 12; ++i) {
            char seen[32];
            std::snprintf(seen, sizeof seen, "2025-03-01T08:%02d:00Z", i);
            Incident incident = makeIncident("inc_r" + std::to_string(i), "fp" + std::to_string(i), seen,
                                             IncidentStatus::AutoResolved);
            // Only the two oldest, which are the two the prune may delete, take the case's type.
            // The other ten fall within the limit whatever their type.
            if (i < 2) incident.check_type = c.type;
            store.insertIncident(incident);
        }
        if (!c.due.empty()) store.setState(kAlertHandoffDueKey, c.due);
        for (const std::string& payload : c.cardPayloads) store.enqueueNotification("alert", payload);
        // The id is read back instead of assumed, since earlier cases used the same table. A case
        // queues at most one row, so the highest id is that row; ifnull covers the cases that
        // queue none.
        const auto row =
            static_cast<std::int32_t>(queryInt(store.db, "SELECT ifnull(max(id), 0) FROM notification_queue"));
        if (c.finish == "sent") store.markNotificationSent(row);
        if (c.finish == "expired") store.expireNotification(row, "x");
        if (!c.damage.empty()) execSql(store.db, c.damage);

        store.pruneResolvedIncidents(10);
        std::vector<std::string> kept;
        for (const char* id : {"inc_r0", "inc_r1"}) {
            if (store.findIncident(id)) kept.push_back(id);
        }
        EXPECT_EQ(kept, c.kept);
        // Also catches a prune that makes room for the protected incidents by deleting from the
        // newest ten.
        EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 10 + static_cast<long long>(c.kept.size()));
    }
}

// The incidents kept past the newest `keep` for their cards are at most as many as the due
// hand-offs can hold: those named there first, then the oldest.
TEST_F(IncidentStoreTest, PruneKeepsAtMostOneDueListOfIncidentsForTheirCards) {
    std::string due = "[";
    for (int i = 0; i < 150; ++i) {
        char seen[32];
        // Minutes roll over into hours so that the texts stay valid and sort by time: i = 149
        // gives 10:29.
        std::snprintf(seen, sizeof seen, "2025-03-01T%02d:%02d:00Z", 8 + i / 60, i % 60);
        const std::string id = "inc_d" + std::to_string(i);
        store.insertIncident(makeIncident(id, "fp" + std::to_string(i), seen, IncidentStatus::Resolved));
        // Each of the 150 incidents has a card waiting, so pending cards alone would protect them
        // all and the cap has to choose.
        store.enqueueNotification("alert_update", R"({"telegram_card_key":"incident:)" + id + R"("})");
        // The comma is left out while due is still just "[", that is, before the first entry.
        if (i >= 100 && i < 120) due += std::string(due.size() > 1 ? "," : "") + R"({"incident_id":")" + id + R"("})";
    }
    store.setState(kAlertHandoffDueKey, due + "]");
    store.pruneResolvedIncidents(10);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 10 + kMostDueAlertHandoffs);
    for (int i = 0; i < 150; ++i) {
        // The newest ten are 140 to 149. The 20 incidents in the due list come next, and the
        // oldest fill the remaining 80 places, 0 to 79. These numbers only fit a
        // kMostDueAlertHandoffs of 100, so they must change along with it.
        const bool kept = i < 80 || (i >= 100 && i < 120) || i >= 140;
        EXPECT_EQ(store.findIncident("inc_d" + std::to_string(i)).has_value(), kept) << i;
    }
}

TEST_F(IncidentStoreTest, ListsAndEvents) {
    // Insert order and time order differ, which proves that the listing sorts by last seen: 10:00,
    // 09:00, 08:00. The resolved inc_2 is listed as well.
    store.insertIncident(makeIncident("inc_1", "a", "2025-03-01T08:00:00Z"));
    store.insertIncident(makeIncident("inc_2", "b", "2025-03-01T10:00:00Z",
                                      IncidentStatus::Resolved));
    store.insertIncident(makeIncident("inc_3", "c", "2025-03-01T09:00:00Z"));
    struct Case {
        int limit;
        std::vector<std::string> ids;
    };
    // A limit of 0 gives nothing and a negative one gives everything.
    for (const Case& c : {Case{0, {}}, Case{2, {"inc_2", "inc_3"}},
                          Case{-1, {"inc_2", "inc_3", "inc_1"}}}) {
        std::vector<std::string> ids;
        for (const Incident& incident : store.listRecentIncidents(c.limit)) ids.push_back(incident.id);
        EXPECT_EQ(ids, c.ids) << c.limit;
    }

    store.addIncidentEvent({"evt_1", "inc_1", "incident_created", "2025-03-01T08:00:00Z", "{\"n\":1}"});
    // A repeated event id is dropped silently and the first record stays, unlike a repeated
    // incident id, which throws.
    store.addIncidentEvent({"evt_1", "inc_1", "check_failed", "2025-03-01T08:00:00Z", "{\"n\":2}"});
    store.addIncidentEvent({"evt_2", "inc_1", "check_failed", "2025-03-01T08:01:00Z", "{}"});
    // An event is accepted without a stored incident of that id; it simply doesn't show up under
    // inc_1.
    store.addIncidentEvent({"evt_3", "inc_9", "check_failed", "2025-03-01T08:02:00Z", "{}"});
    const std::vector<IncidentEvent> events = store.listIncidentEvents("inc_1", 10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_id, "evt_2");
    EXPECT_EQ(events[1].event_id, "evt_1");
    EXPECT_EQ(events[1].type, "incident_created");
    EXPECT_EQ(events[1].payload, "{\"n\":1}");
    EXPECT_EQ(store.listIncidentEvents("inc_1", 1).size(), 1u);
}

TEST_F(IncidentStoreTest, EventsOfOneSecondListLatestInsertFirst) {
    // Ids that sort against the insert order, so that only the insert order can give it.
    for (const char* id : {"evt_c", "evt_a", "evt_b"}) {
        store.addIncidentEvent({id, "inc_1", "check_failed", "2025-03-01T08:00:00Z", "{}"});
    }
    // Inserted last but one second older, so it must come last: time decides first, and insert
    // order only breaks ties.
    store.addIncidentEvent({"evt_0", "inc_1", "check_failed", "2025-03-01T07:59:59Z", "{}"});
    std::vector<std::string> ids;
    for (const IncidentEvent& event : store.listIncidentEvents("inc_1", 10)) ids.push_back(event.event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"evt_b", "evt_a", "evt_c", "evt_0"}));
}

}  // namespace
}  // namespace kelvo_monitoring
