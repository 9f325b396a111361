#pragma once
// When the daily report goes out: once per local date, inside the send window from
// reports.daily.time, queued as one "message" row of the notification queue (report "daily",
// local_date, created_at, text, idempotency_key "<project>:daily_report:<date>"), paid for first on
// the relay transport. The delivery sends it, expires a stale one and records
// reports.daily.last_sent_date, or gives the day's report up at its row's third unconfirmed answer
// or at a refusal for good (reports.daily.given_up_date): no other is queued, nor paid for, that
// day. Also the operator's status view and the immediate send.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

// One pass of the run loop: queues today's report when the client is ready, the report and
// Telegram are enabled, the window is open, today's report was neither sent nor given up and none
// is pending.
// A refused payment queues nothing (the next pass renders and pays again). Store and rendering
// errors propagate.
void queueDailyReport(StateStore& store, TelegramClient& client, const AgentConfig& config);

// A pending "message" row whose payload is a daily report; the parsed payload is moved into
// `payload` when given. A payload that is not JSON is not one. Never throws.
bool isDailyReportRow(const NotificationQueueItem& row, nlohmann::json* payload = nullptr);

// The pending daily report rows, oldest first. Store errors propagate.
std::vector<NotificationQueueItem> listPendingDailyReports(StateStore& store);

// `telegram report status`: key=value lines on standard output (given_up_date and its reason when
// today's report was given up), then one line per pending daily report. 0 when the report can go
// out automatically or is disabled, else 2.
int printDailyReportStatus(const AgentConfig& config);

// `telegram report`: renders and sends the report at once, outside the queue and the window.
// 0 sent ("Daily report sent"), 1 Telegram not ready, 3 the send failed ("ERROR: <why>" on
// standard error). Store and rendering errors propagate.
int sendDailyReportNow(const AgentConfig& config);

}  // namespace kelvo_monitoring
