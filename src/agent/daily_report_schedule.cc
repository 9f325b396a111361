/*
 * Decides whether today's report is due and puts it in the notification queue, from which it is
 * delivered separately. Three facts prevent a second report for the same local date: the stored
 * date of the last one sent, the stored date of one given up, and a row still pending. The status
 * command evaluates the same conditions without queueing and names the first that blocks. The
 * manual command bypasses them and sends directly.
 */
#include "agent/daily_report_schedule.h"

#include <array>
#include <ctime>
#include <iostream>
#include <string>

#include "agent/daemon_support.h"
#include "agent/daily_report.h"
#include "agent/notification_delivery.h"
#include "agent/report_format.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

// Large enough to cover the whole queue in practice: a pending report beyond a smaller limit would
// be overlooked and a second one queued.
constexpr std::int32_t kAllPendingRows = 1000000;

// Clock time and date come from a single reading, so the window test and the date comparisons
// cannot fall on different sides of midnight.
struct LocalNow {
    std::tm time{};
    std::string date;
};

LocalNow localNow() {
    LocalNow now;
    const std::time_t seconds = std::time(nullptr);
    localtime_r(&seconds, &now.time);
    now.date = localDateText(now.time);
    return now;
}

std::string strftimeText(const std::tm& time, const char* format) {
    std::array<char, 128> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &time);
    // strftime returns 0 when the result does not fit, and the buffer is then unspecified.
    // Building the string from the length gives an empty text in that case.
    return std::string(buffer.data(), length);
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// A row of another kind is rejected before any parsing, and one with unreadable JSON is simply not
// a daily report. `payload` is written only when the answer is true.
bool isDailyReportRow(const NotificationQueueItem& row, nlohmann::json* payload) {
    if (row.kind != "message") return false;
    try {
        nlohmann::json parsed = readBoundedJson(row.payload);
        if (!isDailyReportMessage(row.kind, parsed)) return false;
        if (payload != nullptr) *payload = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<NotificationQueueItem> listPendingDailyReports(StateStore& store) {
    std::vector<NotificationQueueItem> daily;
    // The reference is not const so that matching rows can be moved out of the temporary list,
    // which lives until the loop ends.
    for (NotificationQueueItem& row : store.listPendingNotifications(kAllPendingRows)) {
        if (isDailyReportRow(row)) daily.push_back(std::move(row));
    }
    return daily;
}

// Meant to be called repeatedly: each unmet condition returns silently, and the cheap tests on
// settings and time come before the store lookups and the rendering.
void queueDailyReport(StateStore& store, TelegramClient& client, const AgentConfig& config) {
    if (!client.isReady()) return;
    if (!config.reports.daily.enabled || !config.telegram.enabled) return;
    const LocalNow now = localNow();
    const DailyReportWindow window = dailyReportWindow(config, now.time);
    if (!window.valid || !window.in_window) return;
    // Only read here. Between queueing and the moment this date is recorded, the check for pending
    // rows is what stops the next call from queueing again.
    if (store.getState("reports.daily.last_sent_date", "") == now.date) return;
    // Blocks the current date only; on the next local day the stored date no longer matches and a
    // report can be queued again.
    if (store.getState(kDailyReportGivenUpKey, "") == now.date) return;
    if (!listPendingDailyReports(store).empty()) return;

    // The idempotency key is made of project and local date alone, so a report rendered again on
    // the same day carries the same key even though its text differs.
    nlohmann::json payload = {
        {"report", "daily"},
        {"local_date", now.date},
        {"created_at", nowIso8601()},
        {"text", renderDailyReport(config, store)},
        {"idempotency_key", config.telegram.project_id + ":daily_report:" + now.date},
    };
    // Has to precede the dump below, because the payment adds its receipt to `payload`. A refusal
    // queues nothing and records no date, so a later call inside the window tries again.
    if (!payTelegramTemplate(store, client, config, payload, "text_message", "daily_report")) return;
    // Invalid UTF-8, for instance in an incident title, is replaced instead of making dump throw
    // after the payment has already been made.
    store.enqueueNotification("message", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    writeJournal(store, "telegram", "daily_report", "queued", "daily report queued for " + now.date,
                 {{"local_date", now.date}, {"time", config.reports.daily.time}});
    logMessage(LogLevel::Info, "daily telegram report queued for " + now.date);
}

int printDailyReportStatus(const AgentConfig& config) {
    StateStore store(config.storage.local_db);
    const TelegramClient client(config);
    const LocalNow now = localNow();
    const DailyReportWindow window = dailyReportWindow(config, now.time);
    // The default is meant for display, but it also never equals a date, so the comparisons below
    // need no special case.
    const std::string lastSent = store.getState("reports.daily.last_sent_date", "never");
    const std::vector<NotificationQueueItem> pending = listPendingDailyReports(store);
    const bool givenUp = store.getState(kDailyReportGivenUpKey, "") == now.date;
    const bool ready = client.isReady();
    const DailyReportConfig& daily = config.reports.daily;

    // Tells whether the settings permit automatic sending at all; dueNow adds the conditions of
    // this moment. Together they repeat the tests of queueDailyReport and must change with them.
    const bool autoSupported = daily.enabled && config.telegram.enabled && ready && window.valid;
    const bool dueNow = autoSupported && window.in_window && lastSent != now.date && !givenUp && pending.empty();
    // The first matching branch wins, settings before passing states: with a row pending after the
    // window has closed, the answer is the pending row. "ready" remains when no branch applies,
    // which is the case in which dueNow is true.
    std::string reason = "ready";
    if (!daily.enabled) {
        reason = "reports.daily.enabled=false";
    } else if (!window.valid) {
        reason = "reports.daily.time must use HH:MM";
    } else if (!config.telegram.enabled) {
        reason = "telegram.enabled=false";
    } else if (!ready) {
        reason = "telegram integration is not ready";
    } else if (!pending.empty()) {
        reason = "daily report is already pending";
    } else if (!window.in_window) {
        reason = window.window_passed ? "daily report send window is closed" : "waiting for configured time";
    } else if (lastSent == now.date) {
        reason = "already sent today";
    } else if (givenUp) {
        // A give-up recorded without its reason was one at the last unconfirmed answer.
        reason = store.getState(kDailyReportGivenUpReasonKey, "");
        if (reason.empty()) {
            reason = "daily report given up after " + std::to_string(kUnconfirmedAnswersPerRow) + " unconfirmed answers";
        }
    }

    std::ostream& out = std::cout;
    out << "daily_report=" << (daily.enabled ? "enabled" : "disabled") << "\n";
    out << "configured_time=" << daily.time << "\n";
    out << "send_window_minutes=" << daily.send_window_minutes << "\n";
    if (window.valid) {
        out << "send_window=\"" << minuteOfDayText(window.start_minute) << "-" << minuteOfDayText(window.end_minute)
            << "\"\n";
    }
    out << "server_local_time=\"" << strftimeText(now.time, "%Y-%m-%d %H:%M:%S %z") << "\"\n";
    out << "today=" << now.date << "\n";
    out << "telegram=" << (config.telegram.enabled ? "enabled" : "disabled") << "\n";
    out << "telegram_transport=" << config.telegram.transport << "\n";
    out << "telegram_ready=" << flag(ready) << "\n";
    out << "auto_supported=" << flag(autoSupported) << "\n";
    // Reflects the window alone; due_now is the line that takes all conditions into account.
    out << "due_by_time=" << flag(window.in_window) << "\n";
    out << "due_now=" << flag(dueNow) << "\n";
    out << "last_sent_date=" << lastSent << "\n";
    if (givenUp) out << "given_up_date=" << now.date << "\n";
    out << "pending_daily_reports=" << pending.size() << "\n";
    out << "reason=\"" << reason << "\"\n";
    for (const NotificationQueueItem& row : pending) {
        nlohmann::json payload;
        // Parses the row again to obtain its payload. The result can be ignored because
        // listPendingDailyReports kept only rows that passed this same test.
        isDailyReportRow(row, &payload);
        out << "pending_report id=" << row.id << " created_at=" << row.created_at
            << " local_date=" << jsonFieldAsString(payload, "local_date", "") << " attempts=" << row.attempt_count
            << " last_error=\"" << row.last_error << "\"\n";
    }
    out.flush();
    // The exit code judges the setup, not the moment: 0 if automatic sending is possible, even
    // when today's report is already out, and also if the daily report is switched off. An enabled
    // report that cannot be sent, for example with telegram disabled, gives 2.
    if (autoSupported) return 0;
    return daily.enabled ? 2 : 0;
}

// Ignores the window, earlier reports and pending rows, and does not set the last sent date, so a
// manual report does not replace the scheduled one. Returns 1 when the client is not ready, 3 when
// delivery fails and 0 on success.
int sendDailyReportNow(const AgentConfig& config) {
    StateStore store(config.storage.local_db);
    const TelegramClient client(config);
    if (!client.isReady()) {
        writeJournal(store, "telegram", "daily_report_manual", "failed", "telegram integration is disabled",
                     nlohmann::json::object());
        std::cerr << "ERROR: telegram integration is disabled\n";
        return 1;
    }
    nlohmann::json payment = nlohmann::json::object();
    const TelegramDeliveryResult result = client.sendTextMessage(renderDailyReport(config, store), payment, "");
    // The failure goes to both the journal and stderr, so it stays traceable after the terminal
    // output is gone.
    if (!result.ok) {
        writeJournal(store, "telegram", "daily_report_manual", "failed", result.error, nlohmann::json::object());
        std::cerr << "ERROR: " << result.error << "\n";
        return 3;
    }
    writeJournal(store, "telegram", "daily_report_manual", "sent", "manual daily report sent",
                 {{"send_id", result.send_id},
                  {"telegram_status", result.status},
                  {"payment_status", result.payment_status}});
    std::cout << "Daily report sent\n";
    return 0;
}

}  // namespace kelvo_monitoring
