#pragma once
// Whether an incident's Telegram card needs a message now, and of which kind: a new card ("alert",
// paid first on the relay transport), or an update of an existing one under the update rules (text
// unchanged, level, top process, value jump, resolution or press, throttle). A card has at most one
// pending row of its own: a newer state brings that row up to date instead of queueing behind it.
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// What enqueueIncidentAlert did with the card.
enum class CardQueueing {
    Queued,     // a row was queued
    Updated,    // the card's pending rows were brought up to the newest payload
    NotNeeded,  // nothing to send (client not ready, send mode, text unchanged, throttled, pending
                // rows already current, the text Telegram refused for good less than an hour ago)
    Unpaid,     // a new relay card whose payment failed (or was not tried): nothing queued
};

// The member of a row's payload that counts its unconfirmed attempts (a 2xx answer without a
// success that can be read, HttpExchange::unconfirmed); it is never sent, and a row brought up to
// date keeps it.
inline constexpr const char* kUnreadableAnswersMember = "unreadable_answers";

// Who offers the card: a pass of the checks, whose drifting figures wait out the edit interval, or
// an operator's button press, whose status change is shown at once (as a resolution is).
enum class CardOffer { Pass, Press };

// At most one new row (or the card's pending rows updated) and one journal entry ("telegram" /
// "alert" or "alert_update"). A pending row brought up to date keeps its kind, message_id,
// idempotency key, count of unreadable answers, repeat members and payment receipt. With `mayPay`
// false a card that must be paid for first is not tried (Unpaid). An update offered by a press is
// never throttled; every other rule holds for it. Store, composition and JSON errors propagate. A
// payment whose row could not be written, or whose rows were given up (keepUnqueuedReceipt), is
// kept under the card's "unqueued_receipt" and reused by the next try. The card's pending reminder
// rows that may no longer go out are expired first (journal "telegram" / "alert_repeat" /
// "expired"): all of them once the incident shows resolved (no reminder goes out for it; with none
// of the card's own rows left, the rules below decide), and those beside a row of the card's own
// while the card is held.
CardQueueing enqueueIncidentAlert(StateStore& store, TelegramClient& client, const AgentConfig& config,
                                  const Incident& incident, bool mayPay = true, CardOffer offer = CardOffer::Pass);

// True when a pending "alert" or "alert_update" row carries `cardKey` as telegram_card_key (found
// by the queue's card-key index); rows whose payload cannot be read carry no key.
bool findPendingAlertUpdate(StateStore& store, const std::string& cardKey);

// Keeps the payment receipt of `row` (a row's payload of the card `cardKey`) under the card's
// "unqueued_receipt", which the card's next new row takes (enqueueIncidentAlert), so that a card
// paid for once is never paid again, whatever becomes of its rows. A row without a "tx_hash", and a
// reminder's row (paid for as a message of its own), keep nothing. True when a receipt was kept.
bool keepUnqueuedReceipt(StateStore& store, const std::string& cardKey, const nlohmann::json& row);

}  // namespace kelvo_monitoring
