#pragma once
// Answers the monitoring commands that the relay holds for this agent: at most once per
// telegram_commands.poll_interval_sec and with the relay retry schedule after failed polls
// ("telegram.commands.poll": .next_attempt_at, .last_poll_at, .failures). Each command for this
// server gets a progress report, runs through the dispatcher, gets the agent's timing and is
// answered; the answered ones and those for other servers are then acknowledged. A ping also
// leaves its timings ("telegram.ping.*") and a "telegram_ping" check result. Journal category
// "telegram_commands".
//
// A command is run once per id: the ids handled last (the newest 500, with their time, and the
// replies of the newest 20) are kept in "telegram.commands.handled". An id handled before, in the
// same poll or an earlier one, is not run again; its kept reply is sent again, or "ℹ️ Команда уже
// обработана." where none is kept, and the id is acknowledged (once per poll).
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// Nothing while telegram_commands.enabled is off. A failed or malformed poll backs off; a command
// whose run throws is answered as failed with the error text (and acknowledged once answered), and
// the batch goes on. Store errors outside a command's run propagate.
void pollTelegramCommands(StateStore& store, TelegramClient& client, const AgentConfig& config);

}  // namespace kelvo_monitoring
