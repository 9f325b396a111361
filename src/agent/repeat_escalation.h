#pragma once
// Reminders for incidents that stay open and unacknowledged (status new, level warning or
// critical): the steps of incidents.repeat.schedule after the incident was first seen, then, for a
// critical incident, one reminder per critical_repeat_interval. CPU and load incidents that share
// the load card are reminded once per card. Markers: "telegram.repeat.<card key>.schedule.<i>" and
// ".critical.last" (UTC text); history event "incident_escalated" for each reminder queued. A
// reminder due while its card is held, with a row waiting out the hold, folds into that row: the
// step is recorded as queued (marker and event), with no row and no payment of its own.
#include "foundation/config.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One pass; nothing while the client is not ready or incidents.repeat.enabled is off. A reminder
// whose payment is refused, or that the card's update rules do not queue, records nothing and is
// tried again on the next pass. Store and composition errors propagate.
void queueRepeatNotifications(StateStore& store, TelegramClient& client, QueueingKvlHistoryWriter& history,
                              const AgentConfig& config);

}  // namespace kelvo_monitoring
