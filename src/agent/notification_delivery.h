#pragma once
// Sends what the notification queue holds: alert cards, card edits, replies under a card and text
// messages, 50 pending rows a pass (the cards first, each kind oldest first), over the Bot API or the
// relay. Each row ends sent, stays pending with its failure counted, or is expired (a stale daily
// report, a Bot API refusal with HTTP 400, a row that can never succeed, or the third unconfirmed
// attempt: a 2xx answer without a success that can be read); the card state of a delivered card is
// kept for the update rules and the buttons, and a card refused for good records
// "refused_text_hash", "refused_at" and "refused_reason". A failed send keeps in its row what it
// paid. The unconfirmed attempts of a card's rows count together; the third holds the card for
// kCardHoldSec ("held_until", from the attempt's moment rounded up), its row queued again as it
// stands to wait out the hold: no row of a held card is tried, nor takes the place of another row,
// until the hold ends or a readable success of the card ends it. A card that would be held a third
// time in a row is given up: its pending rows expire (one journal row and one warning name the
// card) and its counts start again, but for that last hold; the card keeps what it paid for (its
// rows' receipt, as its "unqueued_receipt") and its delivery (send_id, message_id, last_edit_at):
// a later state pays nothing again and edits the card the peer took, never sending it anew as a
// new card, whatever the peer answers. A readable success ends both counts. A daily
// report's row given up so, or refused for good, gives up that day's report (kDailyReportGivenUpKey).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "agent/delivery_gate.h"
#include "foundation/config.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// A peer that acts on a request but answers no success that can be read would get the row again on
// every pass: after this many such answers the row is given up, so it costs at most this many
// copies, and a card is held (kCardHoldSec), so that its next rows cost no more before the hold ends.
inline constexpr std::int32_t kUnconfirmedAnswersPerRow = 3;

// The local date ("%Y-%m-%d") whose daily report was given up at its row's last unconfirmed answer
// (kUnconfirmedAnswersPerRow) or at a refusal for good (a Bot API refusal, a request that can never
// be made): no other row of that day's report is queued, nor paid for.
inline constexpr const char* kDailyReportGivenUpKey = "reports.daily.given_up_date";
// Why that day's report was given up: "daily report given up " and kDailyReportRefusedText or
// "after <n> unconfirmed answers".
inline constexpr const char* kDailyReportGivenUpReasonKey = "reports.daily.given_up_reason";
inline constexpr const char* kDailyReportRefusedText = "after a permanent refusal";

// One pass; nothing while the client is not ready, its peer did not answer earlier in this pass
// (peerUnreachable) or `gate` is shut (deliveryPeerOpen). A transport
// failure or a 429 shuts the gate and ends the pass, the rest of the rows untouched. Store and
// history errors outside the send propagate (rows handled before stay handled).
void deliverNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                          const AgentConfig& config, DeliveryGate& gate);
// One pass with a gate of its own.
void deliverNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                          const AgentConfig& config);

// Kind "message" whose payload is an object with "report" "daily".
bool isDailyReportMessage(const std::string& kind, const nlohmann::json& payload);

}  // namespace kelvo_monitoring
