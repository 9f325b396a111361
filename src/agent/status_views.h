#pragma once
// The views that the command line prints for an operator at a shell: `status`, `status current`,
// `journal` and `telegram status`, and the one-word state of the relay service key. Each view
// opens its own store at storage.local_db, writes lines to standard output and returns the
// process exit status; a store or check error leaves the view as the exception.
#include <cstdint>
#include <string>

#include "foundation/config.h"

namespace kelvo_monitoring {

// service=, agent_id=, server_name=, project_id=, active_incidents=,
// pending_telegram_notifications=, pending_kvl_events=, last_run_at= lines; returns 0.
int printStatus(const AgentConfig& config);

// Runs every enabled check now (no result is stored, no incident touched) and prints overall=,
// checked_at=, server_name=, active_incidents=, checks= and one line per result; returns 2 when
// the overall level is warning or critical, else 0.
int printCurrentStatus(const AgentConfig& config);

// The newest journal rows, at most `limit`, of one category or of all when it is empty, under a
// Russian heading ("Журнал пуст" when there are none); returns 0.
int printJournal(const AgentConfig& config, std::uint32_t limit, const std::string& category);

// The Telegram, relay-command and daily-report settings as key=value lines (the bot token and the
// relay identifiers only as set or not), the last daily report date and the pending Telegram
// notifications; returns 2 when telegram.enabled is on and the client is not ready, else 0.
// Readiness is a test of the settings: nothing is sent.
int printTelegramStatus(const AgentConfig& config);

// "not_required" (Telegram off or not the "service" transport), "missing" (no key file), "ok"
// (the key loads and validates) or "problem". Never throws.
std::string serviceKeyStatus(const AgentConfig& config);

}  // namespace kelvo_monitoring
