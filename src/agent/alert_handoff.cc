/*
 * Passes incidents on to the alert queue and remembers those that could not be queued, so a later
 * retryDue can try them again. handOff and retryDue both go through attempt, which either clears
 * the incident's entry or keeps it through keepDue. due_ is the working copy of the list, read
 * once at construction, ordered oldest first and written back whole by save. The list is bounded:
 * when it is full, giveWay removes one entry to make room. A failed payment stops further payments
 * by the same object.
 */
#include "agent/alert_handoff.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/alert_composition.h"
#include "agent/alert_queueing.h"
#include "agent/daemon_support.h"
#include "agent/relay_heartbeat.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "foundation/utf8_text.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

constexpr const char* kDueKey = kAlertHandoffDueKey;
// When the last Warn about hand-offs that gave way was written, and how many gave way since.
constexpr const char* kOverflowKey = "telegram.alert_handoff.overflow_journaled_at";
// Counts the entries given up while the hourly warning was held back; the next warning reports the
// sum and sets it to zero.
constexpr const char* kGivenWayKey = "telegram.alert_handoff.given_way_since_warning";
constexpr std::size_t kMostDue = kMostDueAlertHandoffs;
constexpr std::size_t kErrorBytes = 512;
constexpr const char* kPaymentFailed = "telegram payment failed";

// The text is made valid UTF-8 first and cut second, so that the cut falls between characters and
// not inside one.
std::string cutError(const std::string& text) {
    std::string valid = validUtf8(text);
    valid.resize(utf8CutLength(valid, kErrorBytes));
    return valid;
}

bool isResolved(IncidentStatus status) {
    return status == IncidentStatus::Resolved || status == IncidentStatus::AutoResolved;
}

void journalHandoff(StateStore& store, const std::string& status, const std::string& message,
                    const std::string& incidentId) {
    writeJournal(store, "telegram", "alert_handoff", status, message, {{"incident_id", incidentId}});
}

}  // namespace

std::vector<DueAlertHandoff> loadDueAlertHandoffs(StateStore& store) {
    std::vector<DueAlertHandoff> due;
    // Damaged or missing state reads as an empty list, so a bad value loses the pending entries
    // but does not stop the agent.
    const json stored = readBoundedJsonOrDiscarded(store.getState(kDueKey, ""));
    if (!stored.is_array()) return due;
    for (const json& entry : stored) {
        DueAlertHandoff item;
        item.incident_id = jsonFieldAsString(entry, "incident_id", "");
        // Entries without an id cannot be retried and are left out. Beyond the limit the later
        // entries are dropped, so the oldest stay.
        if (item.incident_id.empty() || due.size() >= kMostDue) continue;
        item.due_since = jsonFieldAsString(entry, "due_since", "");
        item.error = jsonFieldAsString(entry, "error", "");
        const auto attempts = entry.find("attempts");
        if (attempts != entry.end() && attempts->is_number_integer()) item.attempts = attempts->get<std::int32_t>();
        due.push_back(std::move(item));
    }
    return due;
}

AlertHandoff::AlertHandoff(StateStore& store, TelegramClient& client, const AgentConfig& config)
    : store_(store), client_(client), config_(config), due_(loadDueAlertHandoffs(store)) {}

void AlertHandoff::handOff(const Incident& incident) {
    // With a client that is not ready the incident is neither tried nor recorded as due.
    if (client_.isReady()) attempt(incident);
}

void AlertHandoff::retryDue() {
    if (!client_.isReady()) return;
    // A copy is needed twice over: attempt, keepDue and clearDue change due_ while the loop runs,
    // and entry.incident_id is still used after clearDue has erased the original entry.
    const std::vector<DueAlertHandoff> waiting = due_;
    for (const DueAlertHandoff& entry : waiting) {
        std::optional<Incident> incident;
        try {
            incident = storedIncidentWithSnapshot(store_, entry.incident_id);
        } catch (const std::exception& error) {
            // A failed read counts as a failed attempt, so the entry stays with the new error and
            // the loop goes on to the next one.
            keepDue(entry.incident_id, cutError(error.what()));
            continue;
        }
        if (!incident) {
            clearDue(entry.incident_id);
            journalHandoff(store_, "dropped", "telegram alert hand-off dropped: incident no longer stored",
                           entry.incident_id);
            continue;
        }
        attempt(*incident);
    }
}

// Three results are told apart: queued or not needing it clears the entry, Unpaid keeps it with
// the payment error, and an exception, which leaves outcome empty, keeps it with its own text.
void AlertHandoff::attempt(const Incident& incident) {
    // After one failed payment the rest are offered with mayPay false. With three entries due and
    // the first payment failing, only the first gains an attempt; the other two, if they come back
    // Unpaid, stay unchanged.
    const bool mayPay = !paymentFailed_;
    std::optional<CardQueueing> outcome;
    std::string error = kPaymentFailed;
    try {
        outcome = enqueueIncidentAlert(store_, client_, config_, incident, mayPay);
    } catch (const std::exception& failure) {
        error = cutError(failure.what());
    }
    if (outcome && *outcome != CardQueueing::Unpaid) {
        clearDue(incident.id);
        return;
    }
    if (outcome) {
        // A card that was not tried keeps its entry as it is.
        if (!mayPay && find(incident.id) != due_.end()) return;
        // No method below sets this back, so it holds for the life of the object.
        paymentFailed_ = true;
    }
    keepDue(incident.id, error);
}

// The iterator points into due_ and is no longer valid after an erase or a push_back.
std::vector<DueAlertHandoff>::iterator AlertHandoff::find(const std::string& incidentId) {
    return std::find_if(due_.begin(), due_.end(),
                        [&](const DueAlertHandoff& entry) { return entry.incident_id == incidentId; });
}

void AlertHandoff::keepDue(const std::string& incidentId, const std::string& error) {
    const auto found = find(incidentId);
    // Worked out before the entry is touched, since the error is overwritten below. It limits the
    // journal to new entries and changed errors, so an outage with one lasting error is journalled
    // once per incident while attempts keeps rising.
    const bool changed = found == due_.end() || found->error != error;
    if (found == due_.end()) {
        // Room is made before the push, so the list does not grow past kMostDue. giveWay does not
        // save; the save below writes the removal and the new entry together.
        if (due_.size() >= kMostDue) giveWay(incidentId);
        due_.push_back({incidentId, nowIso8601(), 1, error});
    } else {
        ++found->attempts;
        found->error = error;
    }
    save();
    if (!changed) return;
    const std::string message = "telegram alert hand-off due: " + error;
    journalHandoff(store_, "failed", message, incidentId);
    if (error != kPaymentFailed) logMessage(LogLevel::Warn, message);
}

// Expects a list that is not empty, which holds because keepDue calls it only when the list is
// full.
void AlertHandoff::giveWay(const std::string& incidentId) {
    // The oldest entry whose incident is resolved or no longer stored, else the oldest of all.
    auto leaving = due_.begin();
    for (auto entry = due_.begin(); entry != due_.end(); ++entry) {
        const std::optional<Incident> stored = store_.findIncident(entry->incident_id);
        if (!stored || isResolved(stored->status)) {
            leaving = entry;
            break;
        }
    }
    // Copied before the erase, because the journal entry and the warning still need the id.
    const std::string gone = leaving->incident_id;
    due_.erase(leaving);
    const std::string head = "telegram alert hand-off dropped: " + std::to_string(kMostDue) + " hand-offs already due";
    writeJournal(store_, "telegram", "alert_handoff", "dropped", head + ", gave way to a newer one",
                 {{"incident_id", gone}, {"replaced_by", incidentId}});

    // The Warn once an hour at most: a long outage gives way on nearly every pass.
    const std::int64_t given = std::max<std::int64_t>(readStateInt64(store_, kGivenWayKey), 0) + 1;
    if (!store_.hourlyNoticeDue(kOverflowKey)) {
        store_.setState(kGivenWayKey, std::to_string(given));
        return;
    }
    store_.setState(kGivenWayKey, "0");
    logMessage(LogLevel::Warn, head + ", " + std::to_string(given) + " gave way to newer ones since the last warning (" +
                                   gone + " to " + incidentId + ")");
}

void AlertHandoff::clearDue(const std::string& incidentId) {
    const auto found = find(incidentId);
    if (found == due_.end()) return;
    due_.erase(found);
    save();
}

// The field names must match those read by loadDueAlertHandoffs, or the entries would be lost at
// the next start. An empty list is written as an empty array.
void AlertHandoff::save() {
    json stored = json::array();
    for (const DueAlertHandoff& entry : due_) {
        stored.push_back({{"incident_id", entry.incident_id},
                          {"due_since", entry.due_since},
                          {"attempts", entry.attempts},
                          {"error", entry.error}});
    }
    store_.setState(kDueKey, compactJson(stored));
}

}  // namespace kelvo_monitoring
