#pragma once
// Whether an incident's Telegram card needs a message now, and of which kind: a new card ("alert",
// paid first on the relay transport), or an update of an existing one under the update rules (text
// unchanged, level, top process, value jump, resolution, throttle, one pending row per card).
#include <string>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// At most one pending row and one journal entry ("telegram" / "alert" or "alert_update"). Nothing
// while the client is not ready. Store, composition and JSON errors propagate. A payment whose row
// could not be written is kept under the card's "unqueued_receipt" and reused by the next attempt.
// True when a row was queued.
bool enqueueIncidentAlert(StateStore& store, TelegramClient& client, const AgentConfig& config,
                          const Incident& incident);

// True when a pending "alert" or "alert_update" row carries `cardKey` as telegram_card_key; rows
// whose payload cannot be read are skipped.
bool findPendingAlertUpdate(StateStore& store, const std::string& cardKey);

}  // namespace kelvo_monitoring
