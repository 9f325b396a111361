#pragma once
// Button presses under the alert cards: polled from the relay's action queue or the Bot API,
// recorded as history events, applied (a status change of the card's incidents, offered to the card
// at once, or a details reply under the card), answered with a short text on the Bot API transport,
// and acknowledged.
#include <string>

#include "agent/delivery_gate.h"
#include "foundation/config.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One poll, at most once per telegram.poll_interval since the last successful one, and none when the
// client's peer did not answer earlier in this pass. On the Bot API transport the poll is one more
// call of the delivery peer: none while `gate` is shut or a stored 429 wait lies ahead
// (deliveryPeerOpen), and a 429 or transport failure of its getUpdates or answerCallbackQuery shuts
// the gate (noteDeliveryTransport). A press on the
// Bot API transport from a chat other than telegram.bot_chat_id is recorded and acknowledged but
// changes nothing. Errors other than a failed poll or acknowledgement propagate, leaving the
// cursor where it was.
void pollTelegramActions(StateStore& store, TelegramClient& client, IncidentEngine& engine,
                         QueueingKvlHistoryWriter& history, const AgentConfig& config, DeliveryGate& gate);
// One poll with a gate of its own.
void pollTelegramActions(StateStore& store, TelegramClient& client, IncidentEngine& engine,
                         QueueingKvlHistoryWriter& history, const AgentConfig& config);

// Queues a "message" row with the text on the Bot API transport while Telegram is enabled;
// nothing otherwise.
void queueTextReply(StateStore& store, const AgentConfig& config, const std::string& text);

}  // namespace kelvo_monitoring
