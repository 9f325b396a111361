#include "agent/run_loop.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_button_actions.h"
#include "agent/alert_handoff.h"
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
#include "foundation/mirrored_settings.h"
#include "foundation/stop_signal.h"
#include "foundation/time_utils.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// Creates the database directory. An absolute path's directory is made with mode 0750 when this
// call creates it; an existing directory (possibly shared, such as /var/lib or /tmp) keeps its mode.
void prepareDatabaseDirectory(const std::filesystem::path& database) {
    if (database.has_root_directory()) {
        createMissingDirectories(database.parent_path());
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
// A stop request ends it between two steps: the steps left wait for the next start.
std::int32_t runIteration(const AgentConfig& config, RunFrame& frame, bool once) {
    CheckContext context{&config, &frame.store};
    TelegramClient client(config);

    // Relay steps before the checks: each handles its own relay failures.
    registerCommandManifest(frame.store, client, config);
    if (stopRequested()) return 0;
    sendAgentHeartbeat(frame.store, client, config);
    if (stopRequested()) return 0;
    recordTrafficHistory(frame.store, config);
    if (stopRequested()) return 0;
    pollTelegramCommands(frame.store, client, config);
    if (stopRequested()) return 0;

    // Cards that earlier iterations could not queue go first, oldest first, as their incidents are now.
    AlertHandoff handoff(frame.store, client, config);
    handoff.retryDue();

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
                if (alerting) handoff.handOff(incident);
            }
        }
    }

    if (stopRequested()) return failures;
    queueDailyReport(frame.store, client, config);
    if (stopRequested()) return failures;
    queueRepeatNotifications(frame.store, client, frame.history, config);
    if (stopRequested()) return failures;

    // A peer that failed in transport or asked to wait is not called again in this iteration (on the
    // bot transport the button poll included).
    DeliveryGate deliveryGate;
    deliverNotifications(frame.store, client, frame.history, config, deliveryGate);
    if (stopRequested()) return failures;
    pollTelegramActions(frame.store, client, frame.engine, frame.history, config, deliveryGate);
    if (stopRequested()) return failures;
    // Replies and card updates that the button actions queued go out in the same iteration.
    deliverNotifications(frame.store, client, frame.history, config, deliveryGate);
    if (stopRequested()) return failures;

    // Retention, then the flush of the pass's history; what holds the database above its cap is
    // judged after the flush, so that history a working transport hands on is not counted.
    frame.store.maintain(static_cast<std::int32_t>(config.storage.max_local_incidents),
                         config.storage.max_local_bytes, config.telegram.alert_group_window_sec,
                         config.kvl.queue_only, [&frame] { frame.history.flush(); });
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

bool sleepWholeSeconds(std::int32_t seconds) {
    return sleepUnlessStopped(seconds <= 0 ? 0 : static_cast<std::int64_t>(seconds) * 1000);
}

int runAgent(const AgentConfig& config, bool once) {
    for (const std::string& warning : mirroredSettingWarnings(config.config_path)) {
        logMessage(LogLevel::Warn, warning);
    }
    prepareDatabaseDirectory(config.storage.local_db);
    removeLeftEventFiles();
    if (!once) installStopHandlers();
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
        if (stopRequested() || sleepWholeSeconds(agentSleepSeconds(config))) {
            const std::string signal = stopSignalName();
            logMessage(LogLevel::Info, "agent service stopping on " + signal);
            const nlohmann::json stopped = {{"once", false}, {"signal", signal}};
            frame.history.append("agent_stopped", stopped);
            writeJournal(frame.store, "agent", "stop", "ok", "agent stopped", stopped);
            frame.history.flush();
            frame.store.close();
            return 0;
        }
    }
}

}  // namespace kelvo_monitoring
