#pragma once
// Announces the agent to the relay with its capabilities document and commands manifest, once per
// process and identity (integration id, executor key, commands agent id and server name), with the
// relay retry schedule after failures. State under "telegram.commands.manifest": .next_attempt_at
// and .last_success_at (µs) and .failures; journal category "telegram_commands".
#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// Nothing unless telegram_commands.enabled and register_manifest are on, the identity is not yet
// registered by this process and no retry is pending. The agent registration, else the manifest
// upload; a refused, failed or malformed relay answer counts as that attempt's failure. Store and
// document errors propagate.
void registerCommandManifest(StateStore& store, TelegramClient& client, const AgentConfig& config);

}  // namespace kelvo_monitoring
