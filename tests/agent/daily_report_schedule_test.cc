// Queueing of the daily report in its send window, the status view and the immediate send, over a
// real SQLite store and the Bot API stand-in, and the relay with its payments for a paid report.
// Local time is set through TZ to a zone where the hour is 12 when the test starts, so windows
// before, around and after it are fixed.
#include "agent/daily_report_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/delivery_gate.h"
#include "agent/notification_delivery.h"
#include "agent/report_format.h"
#include "foundation/default_config.h"
#include "sdk/discovery_http.h"
#include "store/history_writer.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/checks_off.h"
#include "support/payment_network.h"
#include "support/relay_stand_in.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/unreadable_answers.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// A POSIX zone in which the current hour is 12 (minutes as in UTC).
std::string noonZone() {
    // The seconds past the full hour are kept and the hour is replaced: at 17:25:40 UTC now % 3600
    // is 1540, and the local clock shows 12:25:40.
    const std::time_t now = std::time(nullptr);
    return kelvo_test::clockAt(now, 12 * 3600 + now % 3600).zone;
}

// Reads the zone in force at the moment of the call, so after the clock has been moved it has to
// be called again to get the new date.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return localDateText(local);
}

// Standard output and standard error of one call.
struct Captured {
    int code = 0;
    std::string out;
    std::string err;
};

// Sees what is written through std::cout and std::cerr, not output that goes straight to the file
// descriptors.
template <typename Call>
Captured capture(Call call) {
    std::ostringstream out;
    std::ostringstream err;
    // The streams point at buffers local to this function until they are put back. That is why the
    // exception path restores them too: later output would otherwise go to destroyed buffers.
    std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
    Captured result;
    try {
        result.code = call();
    } catch (...) {
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        throw;
    }
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// The local clock walked through one day's send window: the window (60 minutes) starts at the hour
// UTC is in now, and the local clock is set to a number of seconds after the local midnight that
// begins UTC's date of now (the next day's too: at most 24 hours east of UTC).
class WindowClock {
public:
    // Changes the config it is given, so it has to be built before the first pass reads the send
    // time. Started at 17:25:40 UTC, it keeps 61200 as the start and sets the time to 17:00. It
    // counts from UTC, so the zone the fixture has set does not matter.
    explicit WindowClock(AgentConfig& config) {
        const std::time_t started = std::time(nullptr);
        midnight_ = started - started % 86400;
        start_ = static_cast<long>(started % 86400 / 3600 * 3600);
        const long hour = start_ / 3600;
        // The leading zero is needed because a time such as 8:00 is not accepted as HH:MM.
        config.reports.daily.time = (hour < 10 ? "0" : "") + std::to_string(hour) + ":00";
        config.reports.daily.send_window_minutes = 60;
    }
    // `seconds` after the window opens, `day` days on.
    void set(long seconds, long day = 0) {
        // The zone offset is the wanted local time minus the real time. At 17:25:40 UTC, 10
        // seconds into a window opening at 17:00 gives -1530 seconds, and the same moment a day on
        // gives 84870. As the real time is read again on each call, a slow test does not drift
        // through the window.
        clock_.reset();
        clock_.emplace(kelvo_test::clockEastOfUtc(
            static_cast<long>(midnight_ + day * 86400 + start_ + seconds - std::time(nullptr))).zone);
    }
    // Calls `pass` twice a minute, at 10 and 40 seconds, through the whole window.
    template <typename Pass>
    void walkTheWindow(Pass pass) {
        // Makes 120 calls and leaves the clock at 59:40 of the window, so today() still names the
        // walked day afterwards.
        for (long minute = 0; minute < 60; ++minute) {
            for (const long second : {10L, 40L}) {
                set(minute * 60 + second);
                pass();
            }
        }
    }

private:
    std::time_t midnight_ = 0;
    long start_ = 0;
    // Empty until the first set(); before that the zone of the surrounding fixture applies.
    std::optional<kelvo_test::ScopedTimeZone> clock_;
};

// One pass as the run loop makes it: the queueing, then two deliveries.
void runLoopPass(StateStore& store, const AgentConfig& config) {
    // Client, history writer and gate are new in each pass, so what has to last from one pass to
    // the next, such as attempt counts or a day given up, must come from the store.
    TelegramClient client(config);
    QueueingKvlHistoryWriter history(&config, &store);
    DeliveryGate gate;
    // Queueing comes first, so a report that falls due is sent in the same pass. The second
    // delivery gives a row that failed in the first another try.
    queueDailyReport(store, client, config);
    deliverNotifications(store, client, history, config, gate);
    deliverNotifications(store, client, history, config, gate);
}

// The day's "given_up" journal rows of the daily report.
std::vector<JournalEntry> givenUpRows(StateStore& store) {
    std::vector<JournalEntry> rows;
    // The limit is well above what a walk through the window should write, so that no row is cut
    // off. The entries are moved out of a temporary list that nothing else uses.
    for (JournalEntry& entry : store.listJournal(1000, "telegram")) {
        if (entry.action == "daily_report" && entry.status == "given_up") rows.push_back(std::move(entry));
    }
    return rows;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Goes on after the end of each match, so overlapping matches count once. The part must not be
    // empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class DailyReportSchedule : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

protected:
    // The zone is set before anything else is built. The store comes last because its path is
    // taken from the config.
    DailyReportSchedule() : zone_(noonZone()) {
        config_ = defaultConfig();
        kelvo_test::disableAllChecks(config_.checks);
        config_.storage.local_db = dir_.file("agent.db");
        config_.telegram.enabled = true;
        config_.telegram.transport = "bot";
        config_.telegram.project_id = "p1";
        config_.telegram.bot_api_base = bot_.baseUrl();
        config_.telegram.bot_token = bot_.token();
        config_.telegram.bot_chat_id = "-100200";
        config_.reports.daily.time = "12:00";
        // Two hours from 12:00, so a test that starts at 12:59 and runs past the full hour is
        // still inside the window.
        config_.reports.daily.send_window_minutes = 120;
        store_ = std::make_unique<StateStore>(config_.storage.local_db);
    }

    // Builds the client from the config as it is now, so a test can change settings between two
    // calls.
    void queue() {
        TelegramClient client(config_);
        queueDailyReport(*store_, client, config_);
    }
    std::vector<NotificationQueueItem> rows() { return store_->listPendingNotifications(100); }

    kelvo_test::ScopedTimeZone zone_;
    kelvo_test::TempDir dir_;
    kelvo_test::BotApiStandIn bot_;
    AgentConfig config_;
    // A pointer, so that a test can go over to another database file. Declared after the
    // directory, it is closed before the directory goes.
    std::unique_ptr<StateStore> store_;
};

TEST_F(DailyReportSchedule, QueuesOneReportPerDayInsideTheWindow) {
    queue();
    std::vector<NotificationQueueItem> pending = rows();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].kind, "message");
    const json payload = json::parse(pending[0].payload);
    EXPECT_EQ(payload.at("report"), "daily");
    EXPECT_EQ(payload.at("local_date"), today());
    // The key is made of the project and the local date, so another copy of the same day's report
    // carries the same key.
    EXPECT_EQ(payload.at("idempotency_key"), "p1:daily_report:" + today());
    // Twenty characters is the length of a UTC time in the form 2024-05-01T10:00:00Z.
    EXPECT_EQ(payload.at("created_at").get<std::string>().size(), 20u);
    EXPECT_NE(payload.at("text").get<std::string>().find("Ежедневный отчёт Kelvo Monitoring"), std::string::npos);
    EXPECT_EQ(pending[0].payload, payload.dump());  // stored compact
    const std::vector<JournalEntry> journal = store_->listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].action, "daily_report");
    EXPECT_EQ(journal[0].status, "queued");
    EXPECT_EQ(journal[0].message, "daily report queued for " + today());
    EXPECT_EQ(journal[0].details, json({{"local_date", today()}, {"time", "12:00"}}).dump());

    queue();  // pending: nothing more
    EXPECT_EQ(rows().size(), 1u);

    // Stands in for a delivery. Marking the row takes it off the pending list, and the stored date
    // is then the one thing that keeps a second report from being queued.
    store_->markNotificationSent(pending[0].id);
    store_->setState("reports.daily.last_sent_date", today());
    queue();  // sent today: nothing more
    EXPECT_EQ(rows().size(), 0u);
    EXPECT_TRUE(bot_.calls("sendMessage").empty());  // queueing never sends
}

TEST_F(DailyReportSchedule, NothingQueuedOutsideTheRules) {
    struct Case {
        const char* name;
        const char* time;
        int window;
        bool reportEnabled;
        bool telegramEnabled;
        const char* chat;
    };
    // Each row breaks one condition and leaves the others as they should be, with the local hour
    // at 12: a window from 10:00 is over after 10:59, and one from 14:00 has not begun.
    const std::vector<Case> cases = {
        {"window closed", "10:00", 60, true, true, "-100200"},
        {"before the time", "14:00", 60, true, true, "-100200"},
        {"not HH:MM", "8:00", 60, true, true, "-100200"},
        {"hour 24", "24:00", 60, true, true, "-100200"},
        {"report disabled", "12:00", 120, false, true, "-100200"},
        {"telegram disabled", "12:00", 120, true, false, "-100200"},
        {"client not ready", "12:00", 120, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All five settings are written in each round, so nothing is left over from the row
        // before.
        config_.reports.daily.time = c.time;
        config_.reports.daily.send_window_minutes = c.window;
        config_.reports.daily.enabled = c.reportEnabled;
        config_.telegram.enabled = c.telegramEnabled;
        config_.telegram.bot_chat_id = c.chat;
        queue();
        EXPECT_TRUE(rows().empty());
        // Not being due is no event: no journal row is written, so repeated passes outside the
        // window do not fill the journal.
        EXPECT_TRUE(store_->listJournal(10, "").empty());
    }
}

TEST_F(DailyReportSchedule, AnyPendingDailyRowBlocksQueueing) {
    // Three rows that look similar but do not count as a pending daily report: a payload that
    // cannot be parsed, another report, and another kind of row.
    store_->enqueueNotification("message", "not json");
    store_->enqueueNotification("message", R"({"report":"weekly"})");
    store_->enqueueNotification("alert", R"({"report":"daily"})");
    EXPECT_TRUE(listPendingDailyReports(*store_).empty());
    queue();
    EXPECT_EQ(listPendingDailyReports(*store_).size(), 1u);

    // A row of another day still blocks; the delivery expires it.
    kelvo_test::TempDir other;
    // A new database is needed because the first one now holds today's report, which would block
    // the queueing by itself.
    config_.storage.local_db = other.file("agent.db");
    store_ = std::make_unique<StateStore>(config_.storage.local_db);
    store_->enqueueNotification("message", R"({"report":"daily","local_date":"2020-01-01"})");
    queue();
    // The one row is the old one from 2020; its date is not compared with today when deciding
    // whether to queue.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DailyReportSchedule, StatusView) {
    struct Case {
        const char* name;
        const char* time;
        int window;
        bool reportEnabled;
        bool telegramEnabled;
        const char* chat;
        bool sentToday;
        bool pending;
        const char* reason;
        const char* sendWindow;  // nullptr: no send_window line
        bool dueNow;
        int code;
    };
    // The window is shown with its last minute included: 12:00 plus 120 minutes ends at 13:59. A
    // length of 5000 is cut off at 23:59, and 0 counts as one minute, 14:00-14:00. Where several
    // reasons apply one is shown, so a closed window wins over a report already sent. Code 2 marks
    // settings with which no report can go out; a report that is switched off on purpose gives 0.
    const std::vector<Case> cases = {
        {"due", "12:00", 120, true, true, "-1", false, false, "ready", "12:00-13:59", true, 0},
        {"sent today", "12:00", 120, true, true, "-1", true, false, "already sent today", "12:00-13:59", false, 0},
        {"pending", "12:00", 120, true, true, "-1", false, true, "daily report is already pending", "12:00-13:59",
         false, 0},
        {"closed, even when sent", "10:00", 60, true, true, "-1", true, false, "daily report send window is closed",
         "10:00-10:59", false, 0},
        {"waiting", "14:00", 5000, true, true, "-1", false, false, "waiting for configured time", "14:00-23:59",
         false, 0},
        {"zero window is one minute", "14:00", 0, true, true, "-1", false, false, "waiting for configured time",
         "14:00-14:00", false, 0},
        {"bad time", "08:60", 60, true, true, "-1", false, false, "reports.daily.time must use HH:MM", nullptr, false,
         2},
        {"telegram off", "12:00", 60, true, false, "-1", false, false, "telegram.enabled=false", "12:00-12:59", false,
         2},
        {"not ready", "12:00", 60, true, true, "", false, false, "telegram integration is not ready", "12:00-12:59",
         false, 2},
        {"report off", "12:00", 60, false, false, "-1", false, false, "reports.daily.enabled=false", "12:00-12:59",
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A database of its own for each row, so a sent date or pending report does not reach the
        // next one.
        kelvo_test::TempDir dir;
        config_.storage.local_db = dir.file("agent.db");
        config_.reports.daily.time = c.time;
        config_.reports.daily.send_window_minutes = c.window;
        config_.reports.daily.enabled = c.reportEnabled;
        config_.telegram.enabled = c.telegramEnabled;
        config_.telegram.bot_chat_id = c.chat;
        {
            StateStore store(config_.storage.local_db);
            // The inner block closes this store before the status view opens the same file by its
            // path.
            if (c.sentToday) store.setState("reports.daily.last_sent_date", today());
            if (c.pending) {
                store.enqueueNotification("message", R"({"report":"daily","local_date":"2020-01-02"})");
                // The row just added is the first in a new database and so has id 1; the failure
                // gives the view an attempt count and an error to show.
                store.recordNotificationFailure(1, "HTTP 502");
            }
        }
        const Captured shown = capture([&] { return printDailyReportStatus(config_); });
        EXPECT_EQ(shown.code, c.code);
        const std::string& out = shown.out;
        // Looking backwards from position 0 can match nowhere but at the start, so these three
        // lines must open the output.
        EXPECT_EQ(out.rfind(std::string("daily_report=") + (c.reportEnabled ? "enabled" : "disabled") +
                                "\nconfigured_time=" + c.time + "\nsend_window_minutes=" + std::to_string(c.window) +
                                "\n",
                            0),
                  0u)
            << out;
        // The line must be missing when the time cannot be read, since no window can be worked out
        // from it.
        EXPECT_EQ(out.find("send_window=\"") != std::string::npos, c.sendWindow != nullptr) << out;
        if (c.sendWindow != nullptr) {
            EXPECT_NE(out.find(std::string("send_window=\"") + c.sendWindow + "\"\n"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("today=" + today() + "\ntelegram="), std::string::npos) << out;
        EXPECT_NE(out.find("telegram_transport=bot\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("due_now=") + (c.dueNow ? "true" : "false") + "\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("last_sent_date=") + (c.sentToday ? today() : "never") + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find(std::string("pending_daily_reports=") + (c.pending ? "1" : "0") + "\nreason=\"" +
                           c.reason + "\"\n"),
                  std::string::npos)
            << out;
        if (c.pending) {
            // The pending report is of another day, yet it is listed and counted, in line with the
            // rule that it blocks queueing.
            EXPECT_NE(out.find(" local_date=2020-01-02 attempts=1 last_error=\"HTTP 502\"\n"), std::string::npos)
                << out;
            // The first and last match are the same, so the report is listed once.
            EXPECT_EQ(out.rfind("pending_report id=1 created_at="), out.find("pending_report id=1 created_at="));
        }
    }
}

TEST_F(DailyReportSchedule, SendNowOutsideTheQueue) {
    config_.reports.daily.enabled = false;  // not consulted
    bot_.answerOk("sendMessage", {{"message_id", 77}});
    Captured sent = capture([&] { return sendDailyReportNow(config_); });
    EXPECT_EQ(sent.code, 0);
    EXPECT_EQ(sent.out, "Daily report sent\n");
    ASSERT_EQ(bot_.calls("sendMessage").size(), 1u);
    const json body = json::parse(bot_.calls("sendMessage")[0].body);
    EXPECT_EQ(body.at("chat_id"), "-100200");
    EXPECT_NE(body.at("text").get<std::string>().find("Ежедневный отчёт"), std::string::npos);
    // The manual send leaves no row and does not touch the last sent date, so the scheduled report
    // of the day remains due.
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", "none"), "none");
    std::vector<JournalEntry> journal = store_->listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].action, "daily_report_manual");
    EXPECT_EQ(journal[0].status, "sent");
    // Telegram gives the message id as a number; the journal keeps it as text.
    EXPECT_EQ(json::parse(journal[0].details).at("send_id"), "77");

    bot_.refuse("sendMessage", 400, "Bad Request: chat not found");
    Captured failed = capture([&] { return sendDailyReportNow(config_); });
    // Code 3 means the send was tried and refused. The reason goes to standard error and a failed
    // row to the journal.
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.err.rfind("ERROR: ", 0), 0u);
    EXPECT_NE(failed.err.find("chat not found"), std::string::npos);
    journal = store_->listJournal(10, "telegram");
    EXPECT_EQ(journal[0].status, "failed");

    config_.telegram.bot_token = "";
    Captured unready = capture([&] { return sendDailyReportNow(config_); });
    // Code 1 means the client was not ready and nothing was tried; this is journalled as well.
    EXPECT_EQ(unready.code, 1);
    EXPECT_EQ(unready.err, "ERROR: telegram integration is disabled\n");
    EXPECT_EQ(store_->listJournal(1, "telegram")[0].message, "telegram integration is disabled");
}

// On the relay transport the report is paid before it is queued. A refused transfer queues nothing
// and leaves the day's report due (the status view still says so); the next pass renders and pays
// again, and the delivery then sends the paid row without paying twice.
TEST_F(DailyReportSchedule, RefusedPaymentOnTheRelayQueuesNothingAndIsRetried) {
    kelvo_test::RelayStandIn relay;
    kelvo_test::PaymentNetwork network;
    // Moves the config from the bot to the relay and sets a price of 0.1 for text_message, the
    // template the report is paid as.
    network.payOnRelayTransport(config_, dir_, relay, {{"text_message", "0.1"}});
    // The transfer itself is refused, so the payment fails at its last step and not while prices
    // or keys are read.
    network.relayA.fail("/wallet/transfer", 402, R"({"error":"insufficient balance"})");

    const std::string failure = R"(telegram payment failed: HTTP 402: {"error":"insufficient balance"})";
    testing::internal::CaptureStderr();
    queue();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARN " + failure + "\n"), std::string::npos) << err;
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", "none"), "none");
    std::vector<JournalEntry> journal = store_->listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 1u) << "no \"queued\" row";
    EXPECT_EQ(journal[0].action, "daily_report");
    EXPECT_EQ(journal[0].status, "failed");
    EXPECT_EQ(journal[0].message, failure);
    // Compared as JSON values, so the order of the keys does not matter here.
    EXPECT_EQ(json::parse(journal[0].details),
              json({{"template", "text_message"}, {"error", R"(HTTP 402: {"error":"insufficient balance"})"}}));
    // The view works from the same database: with no row, no sent date and the window still open,
    // the report is due.
    const Captured status = capture([&] { return printDailyReportStatus(config_); });
    EXPECT_NE(status.out.find("due_now=true\nlast_sent_date=never\npending_daily_reports=0\nreason=\"ready\"\n"),
              std::string::npos)
        << status.out;
    EXPECT_TRUE(network.ledger.bookings().empty());

    // From here transfers are accepted and written to the ledger, where the test can count what
    // was really paid.
    network.relayA.acceptTransfers(network.ledger);
    queue();
    ASSERT_EQ(network.ledger.bookings().size(), 1u);
    std::vector<NotificationQueueItem> pending = rows();
    ASSERT_EQ(pending.size(), 1u);
    const json payload = json::parse(pending[0].payload);
    // The receipt is stored in the queued row itself, which lets a later delivery prove the
    // payment without making a new one.
    EXPECT_EQ(payload.at("tx_hash"), network.ledger.bookings()[0].tx_hash);
    journal = store_->listJournal(10, "telegram");
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].status, "queued");

    TelegramClient client(config_);
    QueueingKvlHistoryWriter history(&config_, store_.get());
    // A delivery without the queueing step, so a second payment could come from nowhere but the
    // delivery.
    deliverNotifications(*store_, client, history, config_);
    const std::vector<kelvo_test::RecordedRequest> sends = relay.requestsTo("/api/v1/send");
    ASSERT_EQ(sends.size(), 1u);
    const json body = json::parse(sends[0].body);
    EXPECT_EQ(body.at("template"), "text_message");
    EXPECT_EQ(body.at("idempotency_key"), "p1:daily_report:" + today());
    EXPECT_EQ(body.at("tx_hash"), network.ledger.bookings()[0].tx_hash);
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "the delivery does not pay again";
    EXPECT_TRUE(rows().empty());
    // The delivery sets this date itself once the relay has confirmed the send.
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", ""), today());
}

// A peer that takes the day's report but answers it with an HTML page and status 200, on each
// transport. The local clock walks through the whole send window (60 minutes, two passes a minute,
// each pass as the run loop makes it: queueing, then two deliveries): the report goes out three
// times, then the day's report is given up (journalled, a WARN, shown by the status view), and on
// the relay it is paid for once. The next day's report goes out as usual.
TEST_F(DailyReportSchedule, APeerAnsweringAnHtmlPageGetsThreeCopiesOfTheDaysReport) {
    for (const bool viaBot : {true, false}) {
        SCOPED_TRACE(viaBot ? "Bot API" : "relay");
        kelvo_test::TempDir dir;
        // A copy with its own database, because both transports walk through the same day and a
        // date given up by the first would stop the second.
        AgentConfig config = config_;
        config.storage.local_db = dir.file("agent.db");
        kelvo_test::BotApiStandIn bot;
        kelvo_test::RelayStandIn relay;
        kelvo_test::PaymentNetwork network;
        const std::vector<kelvo_test::UnreadableAnswer> forms = kelvo_test::unconfirmedAnswers(viaBot);
        // The form is picked by name, and the ASSERT after it matters because the result is
        // dereferenced below.
        const auto html = std::find_if(forms.begin(), forms.end(),
                                       [](const kelvo_test::UnreadableAnswer& form) { return form.name == "HTML page"; });
        ASSERT_NE(html, forms.end());
        if (viaBot) {
            config.telegram.bot_api_base = bot.baseUrl();
            config.telegram.bot_token = bot.token();
            bot.answer("sendMessage", html->response);
        } else {
            network.payOnRelayTransport(config, dir, relay, {{"text_message", "0.1"}});
            network.relayA.acceptTransfers(network.ledger);
            relay.setRoute("/api/v1/send", html->response);
        }
        const auto sends = [&]() {
            return viaBot ? bot.calls("sendMessage").size() : relay.requestsTo("/api/v1/send").size();
        };

        // Built before the first pass, as it writes the opening hour and the 60 minutes into this
        // round's config.
        WindowClock clock(config);
        StateStore store(config.storage.local_db);
        const auto pass = [&]() { runLoopPass(store, config); };

        // Takes in the whole walk, so a warning repeated in a later pass would be seen.
        testing::internal::CaptureStderr();
        clock.walkTheWindow(pass);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string day = today();
        const std::string givenUp = "daily report for " + day + " given up after 3 unconfirmed answers";
        // The walk makes 120 passes with two deliveries each, 240 chances to send. The count of
        // three has to hold across passes although each one starts with a new client and gate.
        EXPECT_EQ(sends(), 3u) << "three copies over the whole window";
        if (!viaBot) {
            // Attempts include transfers that were not booked, so this also rules out a payment
            // that was tried again and refused.
            EXPECT_EQ(network.ledger.attempts(), 1u) << "one payment";
            EXPECT_EQ(network.ledger.bookings().size(), 1u);
        }
        EXPECT_TRUE(store.listPendingNotifications(10).empty());
        // Giving up has a date of its own. The last sent date stays unset, because nobody
        // confirmed that the report arrived.
        EXPECT_EQ(store.getState("reports.daily.given_up_date", ""), day);
        EXPECT_EQ(store.getState("reports.daily.last_sent_date", "never"), "never");
        std::size_t queued = 0;
        std::size_t givenUpRows = 0;
        for (const JournalEntry& entry : store.listJournal(1000, "telegram")) {
            if (entry.action != "daily_report") continue;
            if (entry.status == "queued") ++queued;
            if (entry.status != "given_up") continue;
            ++givenUpRows;
            EXPECT_EQ(entry.message, givenUp);
            const json details = json::parse(entry.details);
            EXPECT_EQ(details.at("local_date"), day);
            EXPECT_EQ(details.at("error"), html->error);
        }
        // With the row gone from the queue, later passes could queue and pay for a new report; the
        // stored date keeps them from doing so.
        EXPECT_EQ(queued, 1u) << "one row that day";
        EXPECT_EQ(givenUpRows, 1u);
        const std::string warn = " WARN telegram " + givenUp + ": no other copy goes out today\n";
        EXPECT_NE(err.find(warn), std::string::npos) << err;
        // The first and the last match are the same, so the warning appears once in the whole
        // window.
        EXPECT_EQ(err.find(warn), err.rfind(warn));

        // Still inside the window, the status view says so.
        clock.set(59 * 60 + 50);
        const Captured status = capture([&] { return printDailyReportStatus(config); });
        EXPECT_EQ(status.code, 0);
        EXPECT_NE(status.out.find("due_by_time=true\ndue_now=false\nlast_sent_date=never\ngiven_up_date=" + day +
                                  "\npending_daily_reports=0\nreason=\"daily report given up after 3 unconfirmed "
                                  "answers\"\n"),
                  std::string::npos)
            << status.out;

        // The next day, at the same time, the peer answers well again: the report goes out.
        if (viaBot) {
            bot.answerMessageOk("sendMessage");
        } else {
            relay.setRoute("/api/v1/send", kelvo_test::StandInResponse(200, R"({"id":"msg_2","status":"sent"})"));
        }
        // Ten seconds into the next day's window.
        clock.set(10, 1);
        const std::string nextDay = today();
        // Without a new date the checks below would prove nothing, so the test stops here if the
        // clock did not move on.
        ASSERT_NE(nextDay, day);
        pass();
        // Three copies from the day before and one for this day, which is confirmed at the first
        // try.
        EXPECT_EQ(sends(), 4u);
        EXPECT_EQ(store.getState("reports.daily.last_sent_date", ""), nextDay);
        if (!viaBot) {
            EXPECT_EQ(network.ledger.bookings().size(), 2u) << "the next day's report is paid for";
        }
        const Captured next = capture([&] { return printDailyReportStatus(config); });
        // A date given up counts for its own day only; the next day the view drops the line.
        EXPECT_EQ(next.out.find("given_up_date="), std::string::npos) << next.out;
        EXPECT_NE(next.out.find("reason=\"already sent today\"\n"), std::string::npos) << next.out;
    }
}

// A report the Bot API refuses for good ("chat not found", HTTP 400), on every pass of the whole
// window: it is sent once, the day's report is given up (journalled, one WARN, shown by the status
// view), and the next day's report goes out as usual. The relay's refusals are retried on the row
// as it stands: the day's report is paid for once.
TEST_F(DailyReportSchedule, AReportRefusedForGoodIsGivenUpForTheDay) {
    const std::string description = "Bad Request: chat not found";
    bot_.refuse("sendMessage", 400, description);
    WindowClock clock(config_);

    testing::internal::CaptureStderr();
    // The refusal is final, so one answer ends the day, where an answer that confirms nothing is
    // tried three times.
    clock.walkTheWindow([&] { runLoopPass(*store_, config_); });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string day = today();
    // 120 passes follow one another, and the refusal in the first one has to hold for the other
    // 119.
    EXPECT_EQ(bot_.calls("sendMessage").size(), 1u) << "one send over the whole window";
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", "never"), "never");
    EXPECT_EQ(store_->getState("reports.daily.given_up_date", ""), day);
    const std::string givenUp = "daily report for " + day + " given up after a permanent refusal";
    const std::vector<JournalEntry> given = givenUpRows(*store_);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].message, givenUp);
    const json details = json::parse(given[0].details);
    EXPECT_EQ(details.at("local_date"), day);
    // The stored error starts with the HTTP status and also holds the description from the Bot
    // API.
    EXPECT_EQ(details.at("error").get<std::string>().rfind("HTTP 400: ", 0), 0u) << details;
    EXPECT_NE(details.at("error").get<std::string>().find(description), std::string::npos) << details;
    std::size_t queued = 0;
    for (const JournalEntry& entry : store_->listJournal(1000, "telegram")) {
        // Shows that the refused row was not replaced by a new one later in the window.
        if (entry.action == "daily_report" && entry.status == "queued") ++queued;
    }
    EXPECT_EQ(queued, 1u) << "one row that day";
    EXPECT_EQ(occurrences(err, " WARN telegram " + givenUp + ": no other copy goes out today\n"), 1u) << err;

    // Still inside the window, the status view says so.
    clock.set(59 * 60 + 50);
    const Captured status = capture([&] { return printDailyReportStatus(config_); });
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(status.out.find("due_by_time=true\ndue_now=false\nlast_sent_date=never\ngiven_up_date=" + day +
                              "\npending_daily_reports=0\nreason=\"daily report given up after a permanent "
                              "refusal\"\n"),
              std::string::npos)
        << status.out;

    // The next day, the chat found again: the report goes out.
    bot_.answerMessageOk("sendMessage");
    clock.set(10, 1);
    const std::string nextDay = today();
    ASSERT_NE(nextDay, day);
    runLoopPass(*store_, config_);
    // One refused send from the day before and one for this day.
    EXPECT_EQ(bot_.calls("sendMessage").size(), 2u);
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", ""), nextDay);
    const Captured next = capture([&] { return printDailyReportStatus(config_); });
    EXPECT_EQ(next.out.find("given_up_date="), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("reason=\"already sent today\"\n"), std::string::npos) << next.out;

    // The relay: its 400 is tried again with the receipt the row keeps, never paid for anew.
    kelvo_test::TempDir dir;
    // Takes over the send time and window that the clock wrote into the fixture's config, while
    // the new database knows nothing of the day given up on the bot.
    AgentConfig config = config_;
    config.storage.local_db = dir.file("agent.db");
    kelvo_test::RelayStandIn relay;
    kelvo_test::PaymentNetwork network;
    network.payOnRelayTransport(config, dir, relay, {{"text_message", "0.1"}});
    network.relayA.acceptTransfers(network.ledger);
    relay.setRoute("/api/v1/send", kelvo_test::StandInResponse(400, R"({"error":"chat not found"})"));
    StateStore store(config.storage.local_db);
    testing::internal::CaptureStderr();
    // Six passes, at 10, 40, 70, 100, 130 and 160 seconds. The clock goes back to the first day
    // for them, since set() takes day 0 when none is given.
    for (long second = 10; second < 190; second += 30) {
        clock.set(second);
        runLoopPass(store, config);
    }
    testing::internal::GetCapturedStderr();
    // A lower bound, as the exact number of tries is not what this part settles; the single
    // payment is.
    EXPECT_GE(relay.requestsTo("/api/v1/send").size(), 2u) << "the refused row is tried again";
    EXPECT_EQ(network.ledger.attempts(), 1u) << "one payment for the day";
    EXPECT_EQ(store.getState("reports.daily.last_sent_date", "never"), "never");
}

// An empty 200 to the relay's text send confirms nothing: the report is not taken as sent, its row
// is tried again with the receipt it paid, and a readable answer then sends it.
TEST_F(DailyReportSchedule, AnEmpty200ToTheRelaysTextSendIsNotRecordedAsSent) {
    kelvo_test::RelayStandIn relay;
    kelvo_test::PaymentNetwork network;
    // Uses the fixture's own store and its window from 12:00, so the clock does not have to be
    // moved.
    network.payOnRelayTransport(config_, dir_, relay, {{"text_message", "0.1"}});
    network.relayA.acceptTransfers(network.ledger);
    relay.setRoute("/api/v1/send", kelvo_test::StandInResponse(200, ""));

    testing::internal::CaptureStderr();
    runLoopPass(*store_, config_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay.requestsTo("/api/v1/send").size(), 2u) << "each delivery of the pass tries it";
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", "never"), "never");
    const std::vector<NotificationQueueItem> pending = listPendingDailyReports(*store_);
    ASSERT_EQ(pending.size(), 1u);
    // Both deliveries of the pass count as attempts on the same row, which stays pending with its
    // receipt.
    EXPECT_EQ(pending[0].attempt_count, 2);
    EXPECT_EQ(pending[0].last_error, "{}");
    std::size_t sent = 0;
    std::size_t unreadable = 0;
    for (const JournalEntry& entry : store_->listJournal(100, "telegram")) {
        if (entry.action != "daily_report") continue;
        if (entry.status == "sent") ++sent;
        // An entry without the field counts as false, so failures of another sort are left out of
        // the count.
        if (entry.status == "failed" && json::parse(entry.details).value("reply_unreadable", false)) ++unreadable;
    }
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(unreadable, 2u);

    relay.setRoute("/api/v1/send", kelvo_test::StandInResponse(200, R"({"id":"msg_2","status":"sent"})"));
    // The report is still pending, so the queueing step adds nothing and the delivery sends the
    // old row.
    runLoopPass(*store_, config_);
    EXPECT_EQ(store_->getState("reports.daily.last_sent_date", ""), today());
    EXPECT_TRUE(listPendingDailyReports(*store_).empty());
    // Three sends in total with one booking: the retry used the receipt from the row.
    EXPECT_EQ(network.ledger.bookings().size(), 1u) << "paid once";
}

}  // namespace
}  // namespace kelvo_monitoring
