#pragma once
// The alert payload of an incident's Telegram card: the client's payload with its card key, turned
// into the grouped server-load card for CPU and load incidents while grouping is on, and the
// payload of a repeat reminder. Nothing is written or queued here.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/incident.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// The payload with telegram_card_key set; grouped cards carry group, related_incident_ids and the
// card key as their alert, incident and idempotency identity. Store errors, a check event payload
// that is not JSON and JSON type errors propagate.
nlohmann::json composeIncidentAlert(StateStore& store, const TelegramClient& client, const AgentConfig& config,
                                    const Incident& incident);

// composeIncidentAlert with the idempotency key "<project>:incident:<id>:repeat:<repeatKey>" and
// template_vars repeat "true", repeat_key and repeat_count.
nlohmann::json composeRepeatAlert(StateStore& store, const TelegramClient& client, const AgentConfig& config,
                                  const Incident& incident, const std::string& repeatKey);

// The stored incident `id` as the incident engine last handed it on: its check event payload is the
// diagnostic snapshot of its newest event that carries one (among its 20 newest). Nothing for an
// unknown id. Store errors propagate.
std::optional<Incident> storedIncidentWithSnapshot(StateStore& store, const std::string& id);

}  // namespace kelvo_monitoring
