#include "agent/run_loop.h"

#include <time.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_button_actions.h"
#include "agent/alert_queueing.h"
#include "agent/command_manifest_registration.h"
#include "agent/daemon_support.h"
#include "agent/daily_report_schedule.h"
#include "agent/notification_delivery.h"
#include "agent/relay_command_polling.h"
#include "agent/relay_heartbeat.h"
#include "agent/repeat_escalation.h"
#include "checks/check_context.h"
#include "checks/check_runner.h"
#include "commands/traffic_history.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// Creates the database directory. An absolute path's directory is made with mode 0750 when this
// call creates it; an existing directory (possibly shared) keeps its mode.
void prepareDatabaseDirectory(const std::filesystem::path& database) {
    if (database.has_root_directory()) {
        ensureDirectory(database.parent_path());
    } else {
        ensureParentDirectory(database);
    }
}

// The objects that live for the whole run, created in this order and destroyed in reverse.
struct RunFrame {
    explicit RunFrame(const AgentConfig& config)
        : store(config.storage.local_db), history(&config, &store), engine(&config, &store, &history) {}

    StateStore store;
    QueueingKvlHistoryWriter history;
    IncidentEngine engine;
};

// One iteration; returns the number of results with the problem flag set. Any exception ends it.
std::int32_t runIteration(const AgentConfig& config, RunFrame& frame, bool once) {
    CheckContext context{&config, &frame.store};
    TelegramClient client(config);

    // Relay steps before the checks: each handles its own relay failures.
    registerCommandManifest(frame.store, client, config);
    sendAgentHeartbeat(frame.store, client, config);
    recordTrafficHistory(frame.store, config);
    pollTelegramCommands(frame.store, client, config);

    std::int32_t failures = 0;
    {
        std::vector<CheckResult> results =
            once ? runAllChecks(context) : runDueChecks(context, frame.store);
        const FailingChecks failing(results);
        for (const CheckResult& result : results) {
            if (result.problem) ++failures;
            // Every incident the result touched (a passing result can auto-resolve several open
            // incidents of its check); the alert hand-off of each belongs here.
            const std::vector<Incident> touched =
                frame.engine.processCheckResultAll(result, failing.contains(result));
            for (const Incident& incident : touched) {
                const bool alerting =
                    incident.status == IncidentStatus::New || incident.status == IncidentStatus::AutoResolved;
                if (alerting && client.isReady()) enqueueIncidentAlert(frame.store, client, config, incident);
            }
        }
    }

    queueDailyReport(frame.store, client, config);
    queueRepeatNotifications(frame.store, client, frame.history, config);

    // A peer that failed in transport or asked to wait is not called again in this iteration.
    DeliveryGate deliveryGate;
    deliverNotifications(frame.store, client, frame.history, config, deliveryGate);
    pollTelegramActions(frame.store, client, frame.engine, frame.history, config);
    // Replies and card updates that the button actions queued go out in the same iteration.
    deliverNotifications(frame.store, client, frame.history, config, deliveryGate);

    frame.store.maintain(static_cast<std::int32_t>(config.storage.max_local_incidents),
                         config.storage.max_local_bytes);
    frame.history.flush();
    frame.store.setState("last_run_at", nowIso8601());
    return failures;
}

void recordFailedIteration(RunFrame& frame, const std::string& what) {
    try {
        writeJournal(frame.store, "agent", "iteration", "failed", what, nlohmann::json::object());
        frame.history.append("agent_iteration_failed", {{"error", what}});
        frame.history.flush();
    } catch (const std::exception&) {
        // Recording the failure must not end the run.
    }
}

// The history writer's temporary event files that a killed delivery left behind.
void removeLeftEventFiles() {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (!error) removeStaleEventFiles(directory, std::time(nullptr));
}

}  // namespace

std::int32_t agentSleepSeconds(const AgentConfig& config) {
    if (!config.telegram_commands.enabled) return 30;
    const int interval = config.telegram_commands.poll_interval_sec;
    if (interval < 1) return 1;
    if (interval > 30) return 30;
    return interval;
}

void sleepWholeSeconds(std::int32_t seconds) {
    if (seconds <= 0) return;
    timespec remaining{seconds, 0};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int runAgent(const AgentConfig& config, bool once) {
    prepareDatabaseDirectory(config.storage.local_db);
    removeLeftEventFiles();
    RunFrame frame(config);
    frame.history.append("agent_started", {{"once", once}});
    writeJournal(frame.store, "agent", "start", "ok",
                 once ? "agent run once started" : "agent service started", {{"once", once}});

    for (;;) {
        bool failed = false;
        std::int32_t failures = 0;
        try {
            failures = runIteration(config, frame, once);
        } catch (const std::exception& error) {
            failed = true;
            const std::string what = error.what();
            logMessage(LogLevel::Error, "agent iteration failed: " + what);
            recordFailedIteration(frame, what);
        }

        if (once) {
            if (failed) {
                frame.store.close();
                return 2;
            }
            const nlohmann::json stopped = {{"once", true}, {"failures", failures}};
            frame.history.append("agent_stopped", stopped);
            writeJournal(frame.store, "agent", "stop", "ok", "agent stopped", stopped);
            frame.history.flush();
            frame.store.close();
            return 0;
        }
        sleepWholeSeconds(agentSleepSeconds(config));
    }
}

}  // namespace kelvo_monitoring
