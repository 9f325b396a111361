#pragma once
// The hand-off of incidents to their Telegram cards within one loop iteration, and the hand-offs
// still due. An incident whose card could not be queued (its payment failed, or composing or
// queueing it threw) is kept in the key/value state "telegram.alert_handoff.due" (survives
// restarts; at most 100 incidents) and handed off again, re-read from the store, on later
// iterations until its card is queued or nothing is needed any more. When the list is full a new
// hand-off takes the place of the oldest one, a resolved incident's (or one no longer stored) before
// an open one's, so that the newest cards of a long outage are the ones kept. Retention keeps the
// incidents of the list stored meanwhile.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One due hand-off as stored: oldest first.
struct DueAlertHandoff {
    std::string incident_id;
    std::string due_since;  // UTC text of the first failure
    std::int32_t attempts = 0;  // hand-offs that left it due
    std::string error;  // the last failure, cut to 512 bytes
};

// The stored due list; an absent or damaged record reads as empty. Store errors propagate.
std::vector<DueAlertHandoff> loadDueAlertHandoffs(StateStore& store);

// The hand-offs of one iteration; borrows all three, which must outlive it. After a failed payment
// no further card that must be paid for is tried in the iteration (it stays due). Nothing happens
// while the client is not ready. A hand-off's failure is journalled ("telegram" / "alert_handoff")
// when it becomes due or its error changes, never rethrown; so is each hand-off that gives way to a
// newer one, with a Warn at most hourly that counts them. Store errors of the due list propagate.
class AlertHandoff {
public:
    AlertHandoff(StateStore& store, TelegramClient& client, const AgentConfig& config);

    // Hands off the incident (normally as the incident engine returned it): queued, or kept due.
    void handOff(const Incident& incident);
    // Hands off every due incident again, oldest first, each as the store now holds it; one that
    // is no longer stored is dropped.
    void retryDue();

private:
    void attempt(const Incident& incident);
    std::vector<DueAlertHandoff>::iterator find(const std::string& incidentId);
    void keepDue(const std::string& incidentId, const std::string& error);
    void giveWay(const std::string& incidentId);
    void clearDue(const std::string& incidentId);
    void save();

    StateStore& store_;
    TelegramClient& client_;
    const AgentConfig& config_;
    std::vector<DueAlertHandoff> due_;
    bool paymentFailed_ = false;
};

}  // namespace kelvo_monitoring
