/*
 * Carries out the telegram sub-commands. The ones that configure a transport work on a copy of the
 * loaded configuration, change its Telegram part and write the copy to options.config_path.
 * poll-actions fetches button presses from the relay, applies them to incidents in the local
 * store, acknowledges them and only then moves its stored cursor. runTelegramCommand does the
 * dispatch, and failed Telegram requests in test and poll-actions give exit status 3 while other
 * errors are thrown.
 */
#include "cli/telegram_commands.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/alert_card_keys.h"
#include "agent/button_targets.h"
#include "agent/daily_report_schedule.h"
#include "agent/status_views.h"
#include "cli/cli_helpers.h"
#include "cli/init_wizard.h"
#include "cli/usage.h"
#include "foundation/config_loader.h"
#include "foundation/config_writer.h"
#include "foundation/peer_text.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "telegram/alert_actions.h"
#include "telegram/bot_setup.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

namespace {

constexpr std::size_t kOptions = 2;  // options follow "telegram <sub-command>"
const char* const kActionCursor = "telegram.actions.cursor";
const char* const kTelegramLinkHost = "https://t.me/";

// Most options fall back to the value already configured, so a repeated connect keeps them. Three
// do not: the project id falls back to the agent's own, the payment mode to "dsr", and action
// polling is on unless --no-poll-actions is given.
int connect(const AgentConfig& loaded, const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    AgentConfig config = loaded;
    TelegramConfig& t = config.telegram;
    t.enabled = true;
    t.transport = "service";
    t.api_base = optionValue(args, "--api-base", t.api_base, kOptions);
    t.project_id = optionValue(args, "--project-id", config.agent.project_id, kOptions);
    t.integration_id = optionValue(args, "--integration-id", t.integration_id, kOptions);
    t.recipient_ref = optionValue(args, "--recipient-ref", t.recipient_ref, kOptions);
    t.payment_mode = optionValue(args, "--payment-mode", "dsr", kOptions);
    t.poll_actions = !hasFlag(args, "--no-poll-actions", kOptions);
    t.poll_interval = optionValue(args, "--poll-interval", t.poll_interval, kOptions);
    writeConfigYaml(config, options.config_path);
    std::cout << "Telegram configured\n";
    return 0;
}

// "0" and "-5" both give 1, so the wait has a positive limit. Text without a leading number makes
// std::stoi throw to the caller.
std::int32_t waitSeconds(const std::string& text) {
    const int seconds = std::stoi(text);
    return seconds <= 0 ? 1 : seconds;
}

// Checks the token and finds the chat before anything is written, so a failure in either step
// leaves the configuration file as it was.
int setupBot(const AgentConfig& loaded, const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    const TelegramConfig& current = loaded.telegram;
    std::string token = optionValue(args, "--bot-token", current.bot_token, kOptions);
    const std::string base = optionValue(
        args, "--bot-api-base", current.bot_api_base.empty() ? kDefaultBotApiBase : current.bot_api_base, kOptions);
    std::string chatId = optionValue(args, "--chat-id", current.bot_chat_id, kOptions);
    const std::string timeoutText = optionValue(args, "--timeout", "120", kOptions);

    // The token comes from the option, then from the configuration, then from a hidden prompt. The
    // prompt needs a terminal on standard input; a script without a token gets the error below
    // instead of waiting for input.
    if (token.empty() && ::isatty(STDIN_FILENO) == 1) token = promptHidden("Telegram bot token", "");
    if (token.empty()) throw std::runtime_error("telegram bot token is required");
    // The reply also supplies the bot's username, from which the start link below is built.
    const BotSetupResult me = botGetMe(token, base);
    if (!me.ok) throw std::runtime_error("Telegram bot token check failed: " + me.error);

    // A chat id from the option or the configuration skips the wait, and --timeout is then not
    // parsed.
    if (chatId.empty()) {
        // Only the chat that sends this one-time code is bound, not whoever writes to the bot first.
        const std::string code = newBotStartCode();
        // The link carries the code as its start parameter, so pressing Start sends it. Without a
        // username no link can be built, and the operator has to type the command.
        if (!me.bot_username.empty()) {
            std::cout << "Откройте бота и нажмите Start: " << kTelegramLinkHost << me.bot_username << "?start=" << code
                      << "\n";
        } else {
            std::cout << "Откройте вашего Telegram-бота и отправьте /start " << code << "\n";
        }
        // Flushed because the next call blocks, and the operator must see the instructions before
        // it does.
        std::cout << "Жду сообщение от нужного чата...\n" << std::flush;
        const BotSetupResult chat = waitForBotChat(token, base, waitSeconds(timeoutText), code);
        if (!chat.ok) throw std::runtime_error("Telegram chat init failed: " + chat.error);
        chatId = chat.chat_id;
    }

    AgentConfig config = loaded;
    TelegramConfig& t = config.telegram;
    t.enabled = true;
    t.transport = "bot";
    t.bot_api_base = base;
    t.bot_token = token;
    t.bot_chat_id = chatId;
    t.poll_actions = false;
    // Setting up the bot also turns on the daily report and sets its time to 08:00, replacing a
    // time configured earlier.
    config.reports.daily.enabled = true;
    config.reports.daily.time = "08:00";
    writeConfigYaml(config, options.config_path);
    // The file is read back through the normal loader, so success is reported only when the
    // settings survive the round trip. The message names the file but not the token.
    const AgentConfig saved = loadConfig(options.config_path);
    if (!saved.telegram.enabled || saved.telegram.transport != "bot" || saved.telegram.bot_token.empty() ||
        saved.telegram.bot_chat_id != chatId || !saved.reports.daily.enabled) {
        throw std::runtime_error("Telegram config was not saved correctly: " + options.config_path.string());
    }
    std::cout << "Telegram bot настроен, chat_id=" << chatId << "\n";
    return 0;
}

// Only the switch changes. The token and chat id stay in the file, so a later setup-bot can reuse
// them without options.
int disable(const AgentConfig& loaded, const CliOptions& options) {
    AgentConfig config = loaded;
    config.telegram.enabled = false;
    writeConfigYaml(config, options.config_path);
    std::cout << "Telegram disabled\n";
    return 0;
}

// Handles one batch of presses. A press that cannot be applied is reported and does not stop the
// others; a failed poll or acknowledgement ends the command with 3.
int pollActions(const AgentConfig& config) {
    // The store is declared first because the history writer and the engine are given its address;
    // locals are destroyed in reverse order, so it outlives both.
    StateStore store(config.storage.local_db);
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const TelegramClient client(config);

    const std::string cursor = store.getState(kActionCursor, "");
    std::vector<AlertAction> actions;
    std::string nextCursor;
    std::string error;
    // A failed poll returns before the cursor or an incident is touched.
    if (!client.pollAlertActions(cursor, actions, nextCursor, &error)) {
        printErrorMessage(error);
        return 3;
    }
    std::vector<std::string> handled;
    for (const AlertAction& action : actions) {
        // Recorded before the press is examined, so that ignored and failed presses are
        // acknowledged too.
        handled.push_back(action.id);
        if (!action.ignored_reason.empty()) {
            std::cerr << "WARN: action " << peerText(action.id) << " ignored: " << action.ignored_reason << "\n";
            continue;
        }
        // The incident id is preferred; the alert id stands in when it is empty.
        const std::string target =
            action.external_incident_id.empty() ? action.external_alert_id : action.external_incident_id;
        // For a press from elsewhere the target is not looked up in the store. It is still printed
        // and recorded as received, and then refused below.
        const bool trusted = alertActionFromTrustedChat(config, action);
        // A press names its card's incident, its load card, or a short reference to either.
        const std::string incidentId = trusted ? resolveButtonTarget(store, config, target) : target;
        std::cout << peerText(action.id) << " " << peerText(action.action) << " incident=" << peerText(incidentId)
                  << "\n";
        // Recorded before the press is applied, so the history also holds the presses that then
        // fail.
        history.append("telegram_action_received", {{"incident_id", incidentId},
                                                    {"telegram_action_id", action.id},
                                                    {"action", action.action},
                                                    {"payload", action.payload},
                                                    {"telegram_user_id", action.telegram_user_id}});
        // Leaves before the trust check because details changes no incident status.
        if (action.action == "details") continue;
        try {
            if (!trusted) throw std::runtime_error("pressed outside the configured chat");
            std::vector<std::string> ids{incidentId};
            // A load card stands for several incidents, so its key is replaced by their ids. If
            // the card leads to three incidents, the loop below runs three times; if it leads to
            // none, the press fails as not found.
            if (isLoadCardKey(incidentId)) {
                ids.clear();
                for (const Incident& incident : buttonTargetIncidents(store, config, incidentId)) ids.push_back(incident.id);
                if (ids.empty()) throw std::runtime_error("incident not found: " + incidentId);
            }
            // The first id that throws ends this press: ids already changed stay changed, the
            // remaining ones are skipped, and the outer loop goes on with the next press.
            for (const std::string& id : ids) {
                engine.changeIncidentStatus(id, incidentActionName(action.action), "telegram:" + action.id);
            }
        } catch (const std::exception& failure) {
            std::cerr << "WARN: cannot apply action " << peerText(action.id) << ": " << peerText(failure.what())
                      << "\n";
        }
    }
    std::cout.flush();
    // Comes before the cursor is stored. If the acknowledgement fails, the old cursor remains and
    // the next run polls from the same place.
    if (!client.ackAlertActions(handled, &error)) {
        printErrorMessage(error);
        return 3;
    }
    // Without a next cursor from the relay, the id of the last press is used: after presses "a1"
    // and "a2" the cursor becomes "a2". An empty batch leaves the cursor unchanged.
    if (!actions.empty()) store.setState(kActionCursor, nextCursor.empty() ? actions.back().id : nextCursor);
    history.flush();
    return 0;
}

}  // namespace

int runTelegramTest(const AgentConfig& config) {
    const TelegramClient client(config);
    std::string error;
    if (!client.sendTestAlert(&error)) {
        printErrorMessage(error);
        return 3;
    }
    std::cout << "Telegram test queued\n";
    return 0;
}

int runTelegramCommand(const AgentConfig& config, const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    const std::string sub = args.size() >= 2 ? args[1] : "";
    if (sub == "connect") return connect(config, options);
    if (sub == "setup-bot") return setupBot(config, options);
    if (sub == "disable") return disable(config, options);
    if (sub == "status") return printTelegramStatus(config);
    if (sub == "test") return runTelegramTest(config);
    if (sub == "report") {
        // Only the exact word "status" asks for the schedule; report alone or with another word
        // sends a report at once.
        return args.size() >= 3 && args[2] == "status" ? printDailyReportStatus(config) : sendDailyReportNow(config);
    }
    if (sub == "poll-actions") return pollActions(config);
    return printUsage(1);
}

}  // namespace kelvo_monitoring
