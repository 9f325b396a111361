/*
 * Walks the store's recent incidents and queues the reminders that are due: first the schedule
 * steps, then the repeating one for critical incidents. Each goes through queueRepeat, and only a
 * true result writes the marker and the history event; the marker is what keeps later passes from
 * repeating the step. Grouped CPU and load incidents with the same card key share their markers,
 * so the first one queued settles the step for the rest.
 */
#include "agent/repeat_escalation.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/alert_queueing.h"
#include "agent/daemon_support.h"
#include "agent/load_grouping.h"
#include "agent/relay_heartbeat.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

// Unreadable text gives about 0, so such an incident looks just seen and such a marker just
// written.
std::int64_t secondsSince(const std::string& utcText, std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - isoTimeOrNow(utcText)).count();
}

// Queues one reminder; true when a row was really queued, or when the card `rowsKey` (the card key
// its rows carry) is held with a row waiting out the hold: the reminder folds into that row, which
// the hand-off keeps in the card's latest state, so that the card goes out once when the hold ends.
bool queueRepeat(StateStore& store, TelegramClient& client, const AgentConfig& config, const Incident& incident,
                 bool grouped, const std::string& rowsKey, const std::string& repeatKey) {
    if (store.cardHeld(rowsKey) && findPendingAlertUpdate(store, rowsKey)) return true;
    // A grouped reminder is an update of the shared card and does not use repeatKey; only the
    // Queued result counts as done.
    if (grouped) return enqueueIncidentAlert(store, client, config, incident) == CardQueueing::Queued;
    nlohmann::json payload = composeRepeatAlert(store, client, config, incident, repeatKey);
    // Must come before the enqueue, so that a refusal leaves no row behind.
    if (!payTelegramTemplate(store, client, config, payload, "server_alert_basic", "alert_repeat")) return false;
    store.enqueueNotification("alert", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
}

}  // namespace

void queueRepeatNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                              const AgentConfig& config) {
    if (!client.isReady() || !config.incidents.repeat.enabled) return;
    const IncidentRepeatConfig& repeat = config.incidents.repeat;
    // Read once, so that the whole pass measures against the same moment.
    const auto now = std::chrono::system_clock::now();
    const std::string nowText = nowIso8601();
    const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

    for (const Incident& incident : store.listRecentIncidents(1000)) {
        if (incident.status != IncidentStatus::New) continue;
        if (incident.level != Severity::Warning && incident.level != Severity::Critical) continue;
        const bool grouped = config.telegram.alert_group_cpu_load && isCpuOrLoadIncident(incident);
        const std::string cardKey = grouped ? alertGroupKey(store, config, incident) : incident.id;
        // Markers and history go by cardKey, queued rows by rowsKey. The two are equal for a
        // grouped incident; otherwise the markers use the incident id.
        const std::string rowsKey = grouped ? cardKey : alertCardKey(config, incident);
        const std::int64_t elapsed = secondsSince(incident.first_seen_at, now);
        auto escalated = [&](const std::string& repeatKey, const std::string& after) {
            history.append("incident_escalated", {{"incident_id", incident.id},
                                                  {"repeat_key", repeatKey},
                                                  {"after", after},
                                                  {"telegram_card_key", cardKey}});
        };

        std::int64_t latest = 0;
        for (std::size_t i = 0; i < repeat.schedule.size(); ++i) {
            const std::int64_t after = parseDurationSeconds(repeat.schedule[i].after, 300);
            // Taken before the due test, so it covers steps still to come. With steps at 300 and
            // 900 s and 600 s elapsed, step 0 is due and `latest` ends at 900. The steps need not
            // be sorted, and several overdue ones can be queued in one pass.
            latest = std::max(latest, after);
            if (after > elapsed) continue;
            // The marker names the position in the schedule, so after a reordering it applies to
            // whichever step now stands there.
            const std::string stateKey = "telegram.repeat." + cardKey + ".schedule." + std::to_string(i);
            if (!store.getState(stateKey, "").empty()) continue;
            const std::string repeatKey = "schedule-" + std::to_string(i);
            if (!queueRepeat(store, client, config, incident, grouped, rowsKey, repeatKey)) continue;
            store.setState(stateKey, nowText);
            escalated(repeatKey, repeat.schedule[i].after);
        }

        if (incident.level != Severity::Critical || !repeat.critical_repeat_until_ack) continue;
        const std::int64_t interval = parseDurationSeconds(repeat.critical_repeat_interval, 1800);
        // The first repeat waits one interval after the latest step: 900 and 1800 give 2700 s.
        // Turning away 0 also protects the division below.
        if (interval <= 0 || latest + interval > elapsed) continue;
        const std::string stateKey = "telegram.repeat." + cardKey + ".critical.last";
        const std::string last = store.getState(stateKey, "");
        if (!last.empty() && secondsSince(last, now) < interval) continue;
        // The number counts whole intervals since the epoch: 5400 s at 1800 gives "critical-3".
        const std::string repeatKey = "critical-" + std::to_string(nowSeconds / interval);
        if (!queueRepeat(store, client, config, incident, grouped, rowsKey, repeatKey)) continue;
        store.setState(stateKey, nowText);
        escalated(repeatKey, repeat.critical_repeat_interval);
    }
}

}  // namespace kelvo_monitoring
