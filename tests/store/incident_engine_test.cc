/*
 * Feeds check results to the incident engine and follows what it writes to the database: the
 * stored result, the incident row, the incident's events and a queued history event under the same
 * id. A failing result opens an incident or refreshes the open one with its fingerprint, while a
 * passing one resolves the open incidents of the same check, target and server. Operator changes
 * of status write events in the same way. The later tests break off a write with SQL triggers or a
 * killed process, to show that the stored result is committed first and that an incident and its
 * events then succeed or fail as one.
 */
#include "store/incident_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_store_test::queryInt;
using kelvo_store_test::queryText;
using nlohmann::json;

struct EventRow {
    std::string event_id;
    std::string incident_id;
    std::string type;
    json payload;
};

// The engine holds pointers to config, store and history, and history points to the first two, so
// they are declared before it. Tests change config between calls and the engine sees the new
// values.
class IncidentEngineTest : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
    QueueingKvlHistoryWriter history{&config, &store};
    IncidentEngine engine{&config, &store, &history};

    void SetUp() override {
        // The server name is the first part of each fingerprint, so it must be set before a result
        // is processed.
        config.agent.server_name = "web-1";
        setLogFile(dir.file("agent.log"));
    }
    void TearDown() override { setLogFile(""); }

    // This and passing() share check, name and target and differ in level, value and message. The
    // title is left to the caller because it is the last part of the fingerprint and decides which
    // incident is meant.
    static CheckResult failing(const std::string& title, Severity level = Severity::Warning,
                               std::map<std::string, std::string> labels = {}) {
        return CheckResult("ssl", "example.org", "example.org:443", level, title,
                           "certificate expires in 3 days", 3, "days", std::move(labels));
    }
    // Info is the level that the engine takes as passing.
    static CheckResult passing(const std::string& title,
                               std::map<std::string, std::string> labels = {}) {
        return CheckResult("ssl", "example.org", "example.org:443", Severity::Info, title,
                           "certificate valid for 80 days", 80, "days", std::move(labels));
    }

    // An acknowledged or muted incident still counts as open; an unknown id does not.
    bool isOpen(const std::string& id) {
        const std::optional<Incident> incident = store.findIncident(id);
        return incident && incident->status != IncidentStatus::Resolved &&
               incident->status != IncidentStatus::AutoResolved;
    }
    // Incident events in insertion order.
    std::vector<EventRow> events() {
        std::vector<EventRow> rows;
        // Ordering by rowid keeps events apart that were written within the same second, which
        // their times could not do.
        Statement statement(store.db, "SELECT event_id, incident_id, type, payload FROM "
                                      "incident_events ORDER BY rowid");
        while (statement.next()) {
            rows.push_back({columnText(statement.stmt, 0), columnText(statement.stmt, 1),
                            columnText(statement.stmt, 2),
                            json::parse(columnText(statement.stmt, 3))});
        }
        return rows;
    }
    // History events queued, by event id.
    json historyEvent(const std::string& eventId) {
        Statement statement(store.db, "SELECT payload FROM kvl_sync_queue WHERE event_id=?");
        statement.bindText(1, eventId);
        // Returns JSON null when no such event was queued, which one test below relies on.
        return statement.next() ? json::parse(columnText(statement.stmt, 0)) : json();
    }
};

TEST_F(IncidentEngineTest, PassingResultWithoutIncidentIsOnlyStored) {
    EXPECT_FALSE(engine.processCheckResult(passing("Certificate valid")));
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results"), 1);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(IncidentEngineTest, LifecycleCreatedRefreshedAndAutoResolvedWithMatchingHistory) {
    // The labels cover three kinds of text: a number, a JSON object and a boolean, all passed in
    // as strings.
    const CheckResult first = failing("Certificate expires soon", Severity::Warning,
                                      {{"days_left", "3"}, {"chain", "{\"a\":1}"}, {"ok", "true"}});
    const std::optional<Incident> created = engine.processCheckResult(first);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, IncidentStatus::New);
    EXPECT_EQ(created->repeat_count, 0);
    // The parts are server, check, name, target and title, joined by bars. A change in one of them
    // makes another incident.
    EXPECT_EQ(created->fingerprint,
              "web-1|ssl|example.org|example.org:443|Certificate expires soon");
    // The value is written with two decimals and the unit follows without a space.
    EXPECT_EQ(created->current_value, "3.00days");
    EXPECT_EQ(created->first_seen_at, first.created_at);
    ASSERT_EQ(events().size(), 1u);
    EventRow createdEvent = events()[0];
    EXPECT_EQ(createdEvent.type, "incident_created");
    EXPECT_EQ(createdEvent.incident_id, created->id);

    const json snapshot = json::parse(created->check_event_payload);
    EXPECT_EQ(createdEvent.payload["diagnostic_snapshot"], snapshot);
    EXPECT_EQ(snapshot["check"], "ssl");
    // In the snapshot server_name holds the check's target, while the history event further down
    // carries the configured name web-1 under the same key.
    EXPECT_EQ(snapshot["server_name"], "example.org:443");
    EXPECT_EQ(snapshot["state"], "failed");
    EXPECT_EQ(snapshot["current"], 3);
    // The label that holds a JSON object is nested as an object, but "3" and "true" stay strings.
    EXPECT_EQ(snapshot["labels"], (json{{"chain", {{"a", 1}}}, {"days_left", "3"}, {"ok", "true"}}));
    // The five-minute figures include the result being processed, because it is stored before they
    // are worked out. With this one result both are 3.
    EXPECT_EQ(snapshot["avg_5m"], 3.0);
    EXPECT_EQ(snapshot["max_5m"], 3.0);
    EXPECT_EQ(createdEvent.payload["message"], "certificate expires in 3 days");
    EXPECT_EQ(createdEvent.payload["incident_status"], "new");
    EXPECT_EQ(createdEvent.payload["event_id"], createdEvent.event_id);

    const json createdHistory = historyEvent(createdEvent.event_id);
    EXPECT_EQ(createdHistory["type"], "incident_created");
    EXPECT_EQ(createdHistory["level"], "warning");
    EXPECT_EQ(createdHistory["server_name"], "web-1");
    EXPECT_EQ(createdHistory["payload"]["incident_id"], created->id);
    // The incident event repeats its id inside its payload; in the history event the id has moved
    // out to the event itself.
    EXPECT_FALSE(createdHistory["payload"].contains("event_id"));

    // Second failure, now critical: the same incident, refreshed.
    const std::optional<Incident> refreshed =
        engine.processCheckResult(failing("Certificate expires soon", Severity::Critical));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->id, created->id);
    // The returned incident still has the count from before the refresh, while the stored row and
    // the new event say 1. A caller that needs the new count must read the store again.
    EXPECT_EQ(refreshed->repeat_count, 0);
    EXPECT_EQ(store.findIncident(created->id)->repeat_count, 1);
    EXPECT_EQ(store.findIncident(created->id)->level, Severity::Critical);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1].type, "check_failed");
    EXPECT_EQ(events()[1].payload["repeat_count"], 1);
    EXPECT_EQ(historyEvent(events()[1].event_id)["level"], "critical");

    // A passing result still inside its threshold duration keeps the incident open.
    EXPECT_FALSE(engine.processCheckResult(
        passing("Certificate expires soon", {{"threshold_active", "true"}})));
    // The result is stored, but nothing is resolved and no event is written.
    EXPECT_EQ(store.countOpenIncidents(), 1);
    EXPECT_EQ(events().size(), 2u);

    // Then it recovers.
    CheckResult recovered = passing("Certificate expires soon", {{"threshold_active", "false"}});
    const std::optional<Incident> resolved = engine.processCheckResult(recovered);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->status, IncidentStatus::AutoResolved);
    // The time of resolution is taken from the result, not from the clock at the moment of
    // processing.
    EXPECT_EQ(resolved->resolved_at, recovered.created_at);
    EXPECT_EQ(resolved->current_value, "80.00days");
    const Incident stored = *store.findIncident(created->id);
    EXPECT_EQ(stored.status, IncidentStatus::AutoResolved);
    EXPECT_EQ(stored.resolved_at, recovered.created_at);
    EXPECT_EQ(store.countOpenIncidents(), 0);

    const std::vector<EventRow> all = events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].type, "check_recovered");
    EXPECT_EQ(all[3].type, "incident_auto_resolved");
    EXPECT_EQ(all[3].payload["message"], "check recovered");
    // Both events keep the level the incident had reached, critical since the second failure.
    // Their snapshot describes the passing result instead, hence info and ok.
    for (int i : {2, 3}) {
        EXPECT_EQ(all[i].payload["level"], "critical");
        EXPECT_EQ(all[i].payload["incident_status"], "auto_resolved");
        EXPECT_EQ(all[i].payload["diagnostic_snapshot"]["level"], "info");
        EXPECT_EQ(all[i].payload["diagnostic_snapshot"]["state"], "ok");
    }
    // Every incident event has its history event under the same id and type.
    for (const EventRow& row : all) {
        const json event = historyEvent(row.event_id);
        EXPECT_EQ(event["type"], row.type);
        EXPECT_EQ(event["payload"]["incident_id"], row.incident_id);
    }
    // Four events were written: created, failed, recovered and auto-resolved. The four stored
    // results are two failing and two passing, the one held back by its threshold included.
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 4);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results"), 4);
}

TEST_F(IncidentEngineTest, PassingResultWithAnotherTitleResolvesEveryOpenIncidentOfTheCheck) {
    const Incident expiring = *engine.processCheckResult(failing("Certificate expires soon"));
    const Incident broken = *engine.processCheckResult(failing("SSL check failed"));
    EXPECT_NE(expiring.id, broken.id);  // another title is another incident
    // This result has another target, and the one after it comes from another server. Either
    // difference must keep its incident out of reach of the passing result below.
    CheckResult elsewhere("ssl", "example.org", "example.org:8443", Severity::Warning,
                          "SSL check failed", "m", 1, "", {});
    const Incident otherTarget = *engine.processCheckResult(elsewhere);
    config.agent.server_name = "web-2";
    const Incident otherServer = *engine.processCheckResult(failing("SSL check failed"));
    config.agent.server_name = "web-1";
    // Both incidents may have been seen within the same second; moving one into the past makes the
    // expected order definite.
    kelvo_store_test::execSql(store.db, "UPDATE incidents SET last_seen_at='2025-03-01T08:00:00Z' "
                                        "WHERE id='" + expiring.id + "'");

    const std::vector<Incident> resolved = engine.processCheckResultAll(passing("Certificate valid"));
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].id, broken.id);  // most recently seen first
    EXPECT_EQ(resolved[1].id, expiring.id);
    for (const Incident& incident : resolved) {
        EXPECT_EQ(store.findIncident(incident.id)->status, IncidentStatus::AutoResolved);
    }
    EXPECT_TRUE(isOpen(otherTarget.id));
    EXPECT_TRUE(isOpen(otherServer.id));
    // Each of the two resolved incidents gets both a check_recovered and an incident_auto_resolved
    // event.
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events WHERE type IN "
                                 "('check_recovered','incident_auto_resolved')"),
              4);
}

TEST_F(IncidentEngineTest, ExactFingerprintIsTheOneReturned) {
    engine.processCheckResult(failing("Other title"));
    const Incident exact = *engine.processCheckResult(failing("Certificate valid"));
    ASSERT_NE(store.findIncident(exact.id), std::nullopt);
    // Acknowledged is still an open status, so this incident can be resolved by a passing result.
    store.setIncidentStatus(exact.id, IncidentStatus::Acknowledged, "");
    // The exact fingerprint comes first, whatever the other one's times.
    engine.processCheckResult(failing("Other title"));
    // This form returns a single incident, yet the other one is resolved by the same call, as the
    // count of 0 shows.
    EXPECT_EQ(engine.processCheckResult(passing("Certificate valid"))->id, exact.id);
    EXPECT_EQ(store.countOpenIncidents(), 0);
}

TEST_F(IncidentEngineTest, MutedIncidentStaysMutedWhileFailing) {
    const Incident incident = *engine.processCheckResult(failing("Certificate expires soon"));
    engine.changeIncidentStatus(incident.id, IncidentStatus::Muted, "maintenance");
    // A further failure refreshes the incident and writes an event but leaves the status alone, so
    // a mute lasts until the status is changed.
    const Incident again = *engine.processCheckResult(failing("Certificate expires soon"));
    EXPECT_EQ(again.id, incident.id);
    EXPECT_EQ(again.status, IncidentStatus::Muted);
    EXPECT_EQ(store.findIncident(incident.id)->status, IncidentStatus::Muted);
    EXPECT_EQ(events().back().type, "check_failed");
    EXPECT_EQ(events()[1].type, "incident_muted");
    EXPECT_EQ(events()[1].payload["reason"], "maintenance");
}

TEST_F(IncidentEngineTest, CreationDetails) {
    struct Case {
        const char* what;
        CheckResult result;
        std::string title;
        std::string currentValue;
        std::string firstSeen;
    };
    // With no title the message takes its place, so the incident still has something to show.
    CheckResult untitled("cpu", "cpu", "system", Severity::Critical, "", "CPU at 99%", 5, "%", {});
    CheckResult plain("load", "load1", "system", Severity::Warning, "Load high", "m", 12.344, "", {});
    // The condition_started_at label wins over the result's own time as the moment the incident
    // was first seen. The value 93.456 is rounded to 93.46.
    CheckResult started("ram", "ram", "system", Severity::Warning, "RAM high", "m", 93.456, "%",
                        {{"condition_started_at", "2025-03-01T07:55:00Z"}});
    // A double near 1e70 has 71 digits before the point when written out in full, so formatting
    // into a short fixed buffer would cut it off.
    CheckResult huge("network", "eth0", "system", Severity::Warning, "Traffic", "m", 1e70, "B", {});
    const Case cases[] = {
        {"empty title", untitled, "CPU at 99%", "5.00%", untitled.created_at},
        {"no unit", plain, "Load high", "12.34", plain.created_at},
        {"started label", started, "RAM high", "93.46%", "2025-03-01T07:55:00Z"},
        {"every digit of a large value", huge, "Traffic",
         "10000000000000000725314363815292351261583744096465219555182101554790400.00B",
         huge.created_at},
    };
    for (const Case& c : cases) {
        // Each case uses another check, so each opens a new incident and none refreshes an earlier
        // one.
        const Incident incident = *engine.processCheckResult(c.result);
        EXPECT_EQ(incident.title, c.title) << c.what;
        EXPECT_EQ(incident.current_value, c.currentValue) << c.what;
        EXPECT_EQ(incident.first_seen_at, c.firstSeen) << c.what;
        EXPECT_EQ(store.findIncident(incident.id)->first_seen_at, c.firstSeen) << c.what;
    }
}

TEST_F(IncidentEngineTest, OldResultsHaveNoFiveMinuteStatistics) {
    CheckResult old = failing("Certificate expires soon");
    // A result from 2020 lies outside the last five minutes, so there is nothing to average and
    // both fields are left out, not written as 0.
    old.created_at = "2020-01-01T00:00:00Z";
    const json snapshot = json::parse(engine.processCheckResult(old)->check_event_payload);
    EXPECT_FALSE(snapshot.contains("avg_5m"));
    EXPECT_FALSE(snapshot.contains("max_5m"));
    EXPECT_EQ(snapshot["captured_at"], "2020-01-01T00:00:00Z");

    CheckResult undated = failing("Another");
    // A result without a time still gets a first_seen_at, filled in by the engine or the store.
    undated.created_at.clear();
    const Incident incident = *engine.processCheckResult(undated);
    EXPECT_FALSE(incident.first_seen_at.empty());
}

TEST_F(IncidentEngineTest, OperatorStatusChanges) {
    const Incident incident = *engine.processCheckResult(failing("Certificate expires soon"));
    engine.changeIncidentStatus(incident.id, IncidentStatus::Resolved, "fixed");
    Incident stored = *store.findIncident(incident.id);
    EXPECT_EQ(stored.status, IncidentStatus::Resolved);
    // An operator's change has no result to take a time from, so the current clock is used; two
    // seconds of difference are allowed.
    EXPECT_LE(std::abs(kelvo_store_test::epochOf(stored.resolved_at) - kelvo_store_test::epochNow()),
              2);
    EXPECT_FALSE(store.findOpenIncidentByFingerprint(incident.fingerprint));

    // Returning to an open status clears resolved_at and lets the fingerprint find the incident
    // again, so a later failure would refresh it and not open a second one.
    engine.changeIncidentStatus(incident.id, IncidentStatus::Acknowledged, "reopened");
    stored = *store.findIncident(incident.id);
    EXPECT_EQ(stored.resolved_at, "");
    EXPECT_EQ(store.findOpenIncidentByFingerprint(incident.fingerprint)->id, incident.id);
    const EventRow last = events().back();
    EXPECT_EQ(last.type, "incident_acknowledged");
    EXPECT_EQ(historyEvent(last.event_id)["payload"]["reason"], "reopened");

    try {
        engine.changeIncidentStatus("inc_missing", IncidentStatus::Resolved, "x");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "incident not found: inc_missing");
    }

    // "incident_new" is no history type: the event row stays, the history writer refuses it.
    engine.changeIncidentStatus(incident.id, IncidentStatus::New, "again");
    EXPECT_EQ(events().back().type, "incident_new");
    EXPECT_TRUE(historyEvent(events().back().event_id).is_null());
    EXPECT_NE(kelvo_test::readText(dir.file("agent.log"))
                  .find("invalid kvl history event: unknown event type: incident_new"),
              std::string::npos);
}

TEST_F(IncidentEngineTest, ToolOutputWithInvalidUtf8NeverFailsTheResult) {
    // The byte C3 announces a two-byte character but 28 is a plain "(", so the first becomes
    // U+FFFD and the bracket stays. FF and FE in the message are never valid in UTF-8.
    CheckResult odd("process", "nginx", "system", Severity::Critical, "Process missing",
                    "nginx \xff\xfe not running", 0, "", {{"cmdline", "nginx -g \xc3\x28"}});
    const std::optional<Incident> incident = engine.processCheckResult(odd);
    ASSERT_TRUE(incident);
    const json snapshot = json::parse(incident->check_event_payload);
    EXPECT_EQ(snapshot["labels"]["cmdline"], "nginx -g \xEF\xBF\xBD(");
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 1);
}

TEST_F(IncidentEngineTest, IncidentChangeAndItsEventsStandOrFallTogether) {
    // A write that fails after the incident's row stands for a kill at that moment.
    struct Case {
        const char* table;
    } cases[] = {{"incident_events"}, {"kvl_sync_queue"}};
    for (const Case& c : cases) {
        // A temporary trigger belongs to this connection and leaves the database file as it is.
        // RAISE(ABORT) makes the insert fail, which the store reports as an exception.
        const std::string trigger = std::string("CREATE TEMP TRIGGER fail_after_row BEFORE INSERT ON main.") +
                                    c.table + " BEGIN SELECT RAISE(ABORT, 'forced failure'); END";
        kelvo_store_test::execSql(store.db, trigger);
        // In the second round the incident and its event are already written when the queue insert
        // fails, so the zero counts show that both are rolled back.
        EXPECT_THROW(engine.processCheckResult(failing("Certificate expires soon")), std::runtime_error);
        EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incidents"), 0) << c.table;
        EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM incident_events"), 0) << c.table;
        EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 0) << c.table;
        kelvo_store_test::execSql(store.db, "DROP TRIGGER fail_after_row");
    }
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results"), 2);  // stored first, kept

    // Refresh and automatic resolution: the row keeps its state when the event cannot be written.
    const Incident incident = *engine.processCheckResult(failing("Certificate expires soon"));
    kelvo_store_test::execSql(store.db, "CREATE TEMP TRIGGER fail_after_row BEFORE INSERT ON "
                                        "main.incident_events BEGIN SELECT RAISE(ABORT, 'x'); END");
    // These three calls cover the refresh, the automatic resolution and the operator's change.
    // Each would alter the row before writing its event, so an unchanged row afterwards proves the
    // rollback.
    EXPECT_THROW(engine.processCheckResult(failing("Certificate expires soon")), std::runtime_error);
    EXPECT_THROW(engine.processCheckResult(passing("Certificate valid")), std::runtime_error);
    EXPECT_THROW(engine.changeIncidentStatus(incident.id, IncidentStatus::Muted, "r"), std::runtime_error);
    kelvo_store_test::execSql(store.db, "DROP TRIGGER fail_after_row");
    const Incident stored = *store.findIncident(incident.id);
    EXPECT_EQ(stored.status, IncidentStatus::New);
    EXPECT_EQ(stored.repeat_count, 0);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM kvl_sync_queue"), 1);
}

// An SQL function that ends the process on the spot. SIGKILL can't be caught, so no destructor or
// rollback runs and it is left to SQLite to restore the file.
void killThisProcess(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }

TEST_F(IncidentEngineTest, KillBetweenTheIncidentRowAndItsEventLeavesNeither) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the database anew, because an SQLite connection must not be carried
        // across a fork.
        StateStore own(dir.file("agent.db"));
        QueueingKvlHistoryWriter ownHistory(&config, &own);
        IncidentEngine ownEngine(&config, &own, &ownHistory);
        // The function must be registered before the trigger can call it, and it is known to this
        // connection alone.
        sqlite3_create_function(own.db, "kill_now", 0, SQLITE_UTF8, nullptr, killThisProcess,
                                nullptr, nullptr);
        own.exec("CREATE TEMP TRIGGER kill_at_event BEFORE INSERT ON main.incident_events "
                 "BEGIN SELECT kill_now(); END");
        // The trigger fires after the incident row is written and before its event, so this call
        // does not return. If it did, the child would leave with status 0 and the parent would
        // notice.
        ownEngine.processCheckResult(failing("Certificate expires soon"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checking for the signal proves that the kill really happened; without it the counts below
    // would say nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Opening the file again discards the unfinished transaction. The check result was committed
    // before it and stays.
    StateStore after(dir.file("agent.db"));
    EXPECT_EQ(queryInt(after.db, "SELECT count(*) FROM check_results"), 1);
    EXPECT_EQ(queryInt(after.db, "SELECT count(*) FROM incidents"), 0);
    // The next failing result opens the incident with its event.
    QueueingKvlHistoryWriter afterHistory(&config, &after);
    IncidentEngine again(&config, &after, &afterHistory);
    const Incident incident = *again.processCheckResult(failing("Certificate expires soon"));
    // One type and no comma in the joined text means exactly one event for the new incident.
    EXPECT_EQ(queryText(after.db, "SELECT group_concat(type) FROM incident_events WHERE incident_id='" +
                                      incident.id + "'"),
              "incident_created");
}

TEST_F(IncidentEngineTest, FailingSiblingOfTheSamePassKeepsTheIncidentOpen) {
    const Incident incident = *engine.processCheckResult(failing("Log pattern threshold"));
    const CheckResult sibling = passing("Log pattern threshold");
    // FailingChecks is built from all results of one pass and tells whether a given result has a
    // failing sibling, so that a passing one does not close what its sibling reports.
    const FailingChecks pass({failing("Log pattern threshold"), sibling});
    EXPECT_TRUE(pass.contains(sibling));
    // With true as the second argument the passing result is stored but resolves nothing, hence
    // two stored results and an open incident.
    EXPECT_TRUE(engine.processCheckResultAll(sibling, pass.contains(sibling)).empty());
    EXPECT_TRUE(isOpen(incident.id));
    EXPECT_EQ(queryInt(store.db, "SELECT count(*) FROM check_results"), 2);

    CheckResult otherTarget = failing("Log pattern threshold");
    otherTarget.target = "elsewhere";
    // A failing result for another target is no sibling, and a passing result does not count as
    // failing on its own account.
    EXPECT_FALSE(FailingChecks({otherTarget, sibling}).contains(sibling));
    EXPECT_FALSE(FailingChecks({sibling}).contains(sibling));
    EXPECT_EQ(engine.processCheckResultAll(sibling, false).size(), 1u);
    EXPECT_FALSE(isOpen(incident.id));
}

TEST_F(IncidentEngineTest, ValueThatIsNotANumberStillOpensTheIncident) {
    CheckResult result = failing("Certificate expires soon");
    result.value = std::nan("");
    const std::optional<Incident> incident = engine.processCheckResult(result);
    ASSERT_TRUE(incident);
    // SQLite turns a NaN into NULL when it is bound, so the value is replaced by 0 before it is
    // stored and the message still tells what happened.
    EXPECT_EQ(queryText(store.db, "SELECT value FROM check_results"), "0.0");
    EXPECT_EQ(queryText(store.db, "SELECT message FROM check_results"), result.message);
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace kelvo_monitoring
