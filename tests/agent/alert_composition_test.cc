/*
 * Composes alert payloads from incidents and checks the JSON that results, for a card of one
 * incident, a shared CPU and load card, and a repeat. The incident asked about is passed in
 * directly, while other members of its group are found in the store, so a test inserts those
 * before composing. The key naming the card and the idempotency key are separate values, and the
 * cases show when they agree and when they part.
 */
#include "agent/alert_composition.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "store/state_store.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// The id is part of the fingerprint, so two incidents of one type stay distinct. Status is left at
// its default, which the payloads show as new.
Incident incident(const std::string& id, const std::string& type, Severity level, const std::string& first,
                  const std::string& last) {
    Incident i;
    i.id = id;
    i.fingerprint = "web-1|" + type + "|" + id;
    i.check_type = type;
    i.check_name = type;
    i.title = type + " high";
    i.level = level;
    i.current_value = "93.50%";
    i.first_seen_at = first;
    i.last_seen_at = last;
    return i;
}

// Members are built in declaration order: dir must precede store, which opens a file in it, and
// config must precede client. Destruction runs the other way, so the store goes before its
// directory.
struct Composer {
    Composer() : store(dir.file("agent.db")), client(config) {
        config.agent.server_name = "web-1";
        config.telegram.project_id = "p1";
        config.telegram.integration_id = "int1";
        config.telegram.recipient_ref = "ops";
        config.telegram.alert_ack_enabled = false;
    }
    // The composed payload without its composition time.
    json compose(const Incident& i) {
        json payload = composeIncidentAlert(store, client, config, i);
        // The time differs on each run, so it is checked for type and then removed to allow
        // whole-object comparison. Indexing a missing key yields null here, so an absent time
        // fails the check instead of throwing.
        EXPECT_TRUE(payload["template_vars"]["time"].is_string());
        payload["template_vars"].erase("time");
        return payload;
    }
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    StateStore store;
    TelegramClient client;
};

TEST(AlertComposition, SingleIncidentCard) {
    Composer c;
    const json expected = json::parse(R"({
      "project_id": "p1", "integration_id": "int1", "recipient_ref": "ops", "payment_mode": "dsr",
      "idempotency_key": "p1:incident:inc_A", "external_alert_id": "inc_A", "external_incident_id": "inc_A",
      "template_vars": {"alert_title": "disk high", "server_name": "web-1", "level": "warning",
        "current": "93.50%", "check_name": "disk", "first_seen_at": "2025-03-01T10:00:00Z",
        "last_seen_at": "2025-03-01T10:05:00Z", "incident_status": "new"},
      "buttons": [], "telegram_card_key": "incident:inc_A"})");
    // Comparing the whole object also proves what is absent: without a check_event_payload there
    // is no diagnostic, and a disk card has no group.
    EXPECT_EQ(c.compose(incident("inc_A", "disk", Severity::Warning, "2025-03-01T10:00:00Z", "2025-03-01T10:05:00Z")),
              expected);

    c.config.telegram.alert_group_cpu_load = false;
    const json cpu =
        c.compose(incident("inc_C", "cpu", Severity::Warning, "2025-03-01T10:17:45Z", "2025-03-01T10:20:00Z"));
    // With grouping off the card is still named by server, type and minute, 10:17:45 becoming
    // 101700, while the idempotency key and external id use the incident's own id.
    EXPECT_EQ(cpu["telegram_card_key"], "inc_web-1_cpu_20250301T101700Z");
    EXPECT_EQ(cpu["idempotency_key"], "p1:incident:inc_C");
    EXPECT_EQ(cpu["external_incident_id"], "inc_C");
    EXPECT_FALSE(cpu.contains("group"));
}

TEST(AlertComposition, GroupedServerLoadCard) {
    Composer c;
    // Only the CPU incident is passed to compose below, so the load incident can join the group
    // solely by being stored.
    c.store.insertIncident(
        incident("inc_L", "load", Severity::Critical, "2025-03-01T10:17:45Z", "2025-03-01T10:25:00Z"));
    Incident cpu = incident("inc_C", "cpu", Severity::Warning, "2025-03-01T10:19:02Z", "2025-03-01T10:20:00Z");
    cpu.check_event_payload = R"({"current":93.5,"labels":{"top_cpu_processes":[{"name":"php-fpm"}]}})";
    c.store.insertIncident(cpu);
    // The earliest member sets the minute: the load incident began at 10:17:45, so the key ends in
    // 101700, not the 101900 of the CPU incident's 10:19:02.
    const std::string key = "inc_web-1_resource_pressure_20250301T101700Z";
    const json expected = json::parse(R"({
      "project_id": "p1", "integration_id": "int1", "recipient_ref": "ops", "payment_mode": "dsr",
      "idempotency_key": "p1:incident:)" + key + R"(",
      "external_alert_id": ")" + key + R"(", "external_incident_id": ")" + key + R"(",
      "template_vars": {"alert_title": "Высокая нагрузка сервера", "server_name": "web-1", "level": "critical",
        "current": "93.50%", "check_name": "server_load", "first_seen_at": "2025-03-01T10:17:45Z",
        "last_seen_at": "2025-03-01T10:25:00Z", "incident_status": "new"},
      "buttons": [],
      "diagnostic": {"current": 93.5, "labels": {"top_cpu_processes": [{"name": "php-fpm"}]}},
      "telegram_card_key": ")" + key + R"(",
      "group": {"type": "server_load", "server_name": "web-1", "status": "new", "level": "critical",
        "first_seen_at": "2025-03-01T10:17:45Z", "last_seen_at": "2025-03-01T10:25:00Z",
        "incident_ids": ["inc_C", "inc_L"],
        "cpu": {"current": 93.5, "labels": {"top_cpu_processes": [{"name": "php-fpm"}]}, "incident_id": "inc_C"}},
      "related_incident_ids": ["inc_C", "inc_L"]})");
    // The group takes the worst level and the latest last_seen_at, both from inc_L here, and lists
    // ids by check type, cpu before load. Only inc_C has a check payload, so it supplies the
    // diagnostic and inc_L gets no entry of its own.
    EXPECT_EQ(c.compose(cpu), expected);
}

TEST(AlertComposition, GroupStatusIsResolvedOnlyWhenEveryMemberIs) {
    for (const IncidentStatus other : {IncidentStatus::Resolved, IncidentStatus::AutoResolved,
                                       IncidentStatus::Acknowledged}) {
        // Each status needs a fresh store, since inc_L is inserted again under the same id.
        Composer c;
        Incident load = incident("inc_L", "load", Severity::Warning, "2025-03-01T10:17:45Z", "bad time");
        load.status = IncidentStatus::AutoResolved;
        c.store.insertIncident(load);
        Incident cpu = incident("inc_C", "cpu", Severity::Warning, "2025-03-01T10:18:00Z", "2025-03-01T10:20:00Z");
        cpu.status = other;
        const json payload = c.compose(cpu);
        // A resolved incident asked about is its own member even though a resolved one never joins.
        const std::string status = other == IncidentStatus::Acknowledged ? "new" : "auto_resolved";
        // A group has no separate resolved or acknowledged state here: Resolved reads as
        // auto_resolved, and Acknowledged still counts as open and reads as new.
        EXPECT_EQ(payload["group"]["status"], status);
        EXPECT_EQ(payload["template_vars"]["incident_status"], status);
        EXPECT_EQ(payload["group"]["last_seen_at"], "2025-03-01T10:20:00Z") << "an unparsable time never wins";
    }
}

TEST(AlertComposition, RepeatKeepsTheCardAndChangesTheIdempotencyKey) {
    Composer c;
    Incident disk = incident("inc_B", "disk", Severity::Critical, "2025-03-01T10:00:00Z", "2025-03-01T10:05:00Z");
    disk.repeat_count = 4;
    const json payload = composeRepeatAlert(c.store, c.client, c.config, disk, "schedule-2");
    // The schedule key makes each repeat a distinct request, while the unchanged card key below
    // keeps it on the card of the first alert.
    EXPECT_EQ(payload["idempotency_key"], "p1:incident:inc_B:repeat:schedule-2");
    // The json wrapper pins the type too: repeat is the string true, not a boolean, whereas
    // repeat_count is a number.
    EXPECT_EQ(payload["template_vars"]["repeat"], json("true"));
    EXPECT_EQ(payload["template_vars"]["repeat_key"], "schedule-2");
    EXPECT_EQ(payload["template_vars"]["repeat_count"], json(4));
    EXPECT_EQ(payload["telegram_card_key"], "incident:inc_B");

    Incident cpu = incident("inc_C", "cpu", Severity::Critical, "2025-03-01T10:17:45Z", "2025-03-01T10:20:00Z");
    const json grouped = composeRepeatAlert(c.store, c.client, c.config, cpu, "critical-7");
    // A grouped repeat builds this key from the incident's id, unlike a first grouped alert, which
    // uses the group key. The external id remains the group key.
    EXPECT_EQ(grouped["idempotency_key"], "p1:incident:inc_C:repeat:critical-7");
    EXPECT_EQ(grouped["external_incident_id"], "inc_web-1_resource_pressure_20250301T101700Z");
}

}  // namespace
}  // namespace kelvo_monitoring
