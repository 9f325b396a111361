// The Telegram commands as the real program runs them, against the Bot API stand-in: connect,
// disable, setup-bot (token check, the one-time start code, the hidden token prompt), poll-actions.
#include "cli/telegram_commands.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_test_util.h"
#include "foundation/config_loader.h"
#include "store/state_store.h"
#include "support/bot_api_stand_in.h"
#include "support/child_process.h"
#include "support/incident_fixtures.h"
#include "support/unreadable_answers.h"
#include "telegram/callback_data.h"

namespace kelvo_monitoring {
namespace {

using kelvo_cli_test::AgentSetup;
using kelvo_test::ChildResult;
using nlohmann::json;

// The three commands work on the same file one after the other, so each step starts from what the
// previous one saved. The file is read back with loadConfig, the program's own loader, and not
// compared as text.
TEST(TelegramCommands, ConnectAndDisableRewriteTheFile) {
    AgentSetup setup;
    // The two project ids differ so that the result shows which one connect takes: without an
    // option it is the agent's, and it replaces the old Telegram one.
    setup.config.agent.project_id = "proj-agent";
    setup.config.telegram.project_id = "proj-old";
    setup.config.telegram.payment_mode = "other";
    setup.config.telegram.api_base = "https://relay.example";
    setup.write();
    // Without options connect switches the integration on, chooses the service transport, sets the
    // payment mode to dsr and turns polling on. The relay address has no such fixed value and is
    // kept from the file.
    ChildResult result = setup.agent({"telegram", "connect"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Telegram configured\n");
    AgentConfig config = loadConfig(setup.configPath());
    EXPECT_TRUE(config.telegram.enabled);
    EXPECT_EQ(config.telegram.transport, "service");
    EXPECT_EQ(config.telegram.api_base, "https://relay.example");
    EXPECT_EQ(config.telegram.project_id, "proj-agent");
    EXPECT_EQ(config.telegram.payment_mode, "dsr");
    EXPECT_TRUE(config.telegram.poll_actions);

    // --project-id stands last on purpose. It has no value after it, so it counts as absent, and
    // the other options are still applied.
    result = setup.agent({"telegram", "connect", "--api-base", "https://r2", "--integration-id", "int",
                          "--recipient-ref", "ref", "--poll-interval", "9s", "--no-poll-actions", "--project-id"});
    EXPECT_EQ(result.exit_code, 0);
    config = loadConfig(setup.configPath());
    EXPECT_EQ(config.telegram.api_base, "https://r2");
    EXPECT_EQ(config.telegram.integration_id, "int");
    EXPECT_EQ(config.telegram.recipient_ref, "ref");
    EXPECT_EQ(config.telegram.poll_interval, "9s");
    EXPECT_FALSE(config.telegram.poll_actions);
    EXPECT_EQ(config.telegram.project_id, "proj-agent") << "an option standing last has no value";

    // Disabling only clears the switch. The integration id and the rest stay in the file, so
    // connecting again needs no new values.
    result = setup.agent({"telegram", "disable"});
    EXPECT_EQ(result.out, "Telegram disabled\n");
    config = loadConfig(setup.configPath());
    EXPECT_FALSE(config.telegram.enabled);
    EXPECT_EQ(config.telegram.integration_id, "int");

    result = setup.agent({"telegram"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind("kelvo-monitoring-agent ", 0), 0u);
}

TEST(TelegramCommands, SetupBotChecksTheTokenAndBindsAGivenChat) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    // Both settings start as the opposite of what is expected at the end, so the checks below
    // prove that setup-bot changed them: actions polling goes off and the daily report goes on.
    setup.config.telegram.poll_actions = true;
    setup.config.reports.daily.enabled = false;
    setup.write();
    ChildResult result = setup.agent({"telegram", "setup-bot", "--bot-token", bot.token(), "--bot-api-base",
                                      bot.baseUrl(), "--chat-id", "-1005"});
    // The bot settings are read from the file below, which makes sense only after a successful
    // setup.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Telegram bot настроен, chat_id=-1005\n");
    // The token is checked with a single getMe before anything is saved. A second call would mean
    // that the check is repeated.
    EXPECT_EQ(bot.calls("getMe").size(), 1u);
    EXPECT_TRUE(bot.calls("getUpdates").empty()) << "a given chat is not waited for";
    const AgentConfig config = loadConfig(setup.configPath());
    EXPECT_TRUE(config.telegram.enabled);
    EXPECT_EQ(config.telegram.transport, "bot");
    EXPECT_EQ(config.telegram.bot_token, bot.token());
    EXPECT_EQ(config.telegram.bot_chat_id, "-1005");
    EXPECT_FALSE(config.telegram.poll_actions);
    EXPECT_TRUE(config.reports.daily.enabled);
    EXPECT_EQ(config.reports.daily.time, "08:00");

    // The expected error is only the start of the message, because what follows comes from the Bot
    // API's answer or from the loaded configuration.
    struct Case {
        std::vector<std::string> words;
        kelvo_test::EnvChanges env;
        std::string err;
    } failures[] = {
        {{"telegram", "setup-bot", "--chat-id", "1"}, {}, "ERROR: telegram bot token is required\n"},
        {{"telegram", "setup-bot", "--bot-token", "1:wrong", "--bot-api-base", bot.baseUrl(), "--chat-id", "1"},
         {},
         "ERROR: Telegram bot token check failed: "},
        {{"telegram", "setup-bot", "--bot-token", bot.token(), "--bot-api-base", bot.baseUrl(), "--chat-id", "1"},
         {{"TELEGRAM_DELIVERY_MODE", "service"}},
         "ERROR: Telegram config was not saved correctly: "},
    };
    // A new setup is needed, as the first one now has a working token in its file and the case
    // without --bot-token would find it. That case also stands first in the table, before a
    // command that could save a token here.
    AgentSetup fresh;
    fresh.write();
    // The last case has a good token and a chat, and fails only because of TELEGRAM_DELIVERY_MODE
    // in the environment. It contradicts the bot transport that was just configured, so the
    // command reports an error instead of success.
    for (const Case& c : failures) {
        result = fresh.agent(c.words, c.env);
        EXPECT_EQ(result.exit_code, 1) << c.err;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
        EXPECT_EQ(result.err.find("wrong"), std::string::npos) << "the token is masked: " << result.err;
    }
}

// The one-time code ties the chat to the person at this terminal. Anyone can write to a bot, so a
// message without the code must not decide where the alerts go.
TEST(TelegramCommands, SetupBotBindsOnlyTheChatThatSendsItsStartCode) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.write();
    // The command runs on a terminal of its own, because the token is asked for at a prompt and
    // not given as an option. The timeout limits how long it waits for the start message.
    kelvo_test::TerminalChild terminal({kelvo_cli_test::kAgent, "--config", setup.configPath(), "telegram",
                                        "setup-bot", "--bot-api-base", bot.baseUrl(), "--timeout", "20"},
                                       {{"KELVO_MONITORING_CONFIG", std::nullopt}});
    ASSERT_TRUE(terminal.waitFor("Telegram bot token []: "));
    terminal.type(bot.token() + "\n");
    ASSERT_TRUE(terminal.waitFor("Откройте бота и нажмите Start: https://t.me/kelvo_test_bot?start="))
        << terminal.screen();
    // The code stands at the end of the link. It is read only after the line has ended, since the
    // screen could otherwise hold just a part of it.
    ASSERT_TRUE(terminal.waitFor("\n"));
    const std::string screen = terminal.screen();
    // 7 is the length of "?start=", so the code begins right after it and runs to the end of the
    // line.
    const std::size_t at = screen.find("?start=") + 7;
    const std::string code = screen.substr(at, screen.find('\n', at) - at);
    EXPECT_EQ(code.size(), 32u) << code;
    // Message dates are whole seconds. One second is added so that the messages can't look older
    // than the command that is waiting for them.
    const long now = static_cast<long>(std::time(nullptr)) + 1;
    const auto message = [&](int id, long chat, const std::string& text) {
        return json{{"update_id", id},
                    {"message", {{"chat", {{"id", chat}, {"type", "private"}}}, {"date", now}, {"text", text}}}};
    };
    // The updates can be queued only now, because the third one needs the code from the screen. A
    // bare /start and one with a fixed word arrive first and must both be passed over, so chat 333
    // is bound although it wrote last.
    bot.queueUpdates({json::array({message(10, 111, "/start"), message(11, 222, "/start kelvo_monitoring"),
                                   message(12, 333, "/start " + code)})});
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find("Telegram bot настроен, chat_id=333\n"), std::string::npos) << terminal.screen();
    // The screen holds everything the terminal showed, so an echoed token would be found here.
    EXPECT_EQ(terminal.screen().find(bot.token()), std::string::npos) << "the typed token must not echo";
    EXPECT_EQ(loadConfig(setup.configPath()).telegram.bot_chat_id, "333");
}

// The first run has nothing to fetch, the second gets four presses with different outcomes, and
// the third is refused by the Bot API. An action that can't be applied is only a warning, while a
// failed poll ends the command with an error.
TEST(TelegramCommands, PollActionsAppliesWarnsAcknowledgesAndMovesTheCursor) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.config.telegram.enabled = true;
    setup.config.telegram.transport = "bot";
    setup.config.telegram.bot_api_base = bot.baseUrl();
    setup.config.telegram.bot_token = bot.token();
    setup.config.telegram.bot_chat_id = "-1001";
    setup.write();

    ChildResult result = setup.agent({"telegram", "poll-actions"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // With no update received there is no position to remember, so the cursor isn't written at
    // all.
    EXPECT_TRUE(kelvo_cli_test::queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key='telegram.actions.cursor'").empty());

    const auto press = [](int update, const std::string& id, const std::string& data, long chat) {
        return json{{"update_id", update},
                    {"callback_query",
                     {{"id", id}, {"data", data}, {"from", {{"id", 42}}},
                      {"message", {{"chat", {{"id", chat}}}, {"message_id", 5}}}}}};
    };
    // Of the four only q1 can be carried out: q2 names an unknown action, q3 an incident that
    // isn't in the store, and q4 comes from chat -999 instead of the configured -1001.
    bot.queueUpdates({json::array({press(7, "q1", "details:inc_1", -1001), press(8, "q2", "explode:inc_1", -1001),
                                   press(9, "q3", "ack:inc_missing", -1001), press(10, "q4", "ack:inc_1", -999)})});
    result = setup.agent({"telegram", "poll-actions"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Each polled action is printed whether or not it could be applied; the warnings go to
    // standard error.
    EXPECT_EQ(result.out, "q1 details incident=inc_1\nq2 explode incident=inc_1\nq3 ack incident=inc_missing\n"
                          "q4 ack incident=inc_1\n");
    EXPECT_NE(result.err.find("WARN: cannot apply action q2: unknown incident action: explode\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("WARN: cannot apply action q3: incident not found: inc_missing\n"), std::string::npos);
    EXPECT_NE(result.err.find("WARN: cannot apply action q4: "), std::string::npos) << "a press from another chat";
    EXPECT_EQ(result.err.find("WARN: cannot apply action q1"), std::string::npos);
    // Acknowledging the failed ones as well matters to the person pressing: until the callback is
    // answered, Telegram shows the button as still working.
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 4u) << "every polled action is acknowledged";
    // The cursor is the highest update id plus one, 10 + 1 = 11, which is the offset the Bot API
    // expects for the next request. It moves past the failed presses too, so they aren't fetched
    // again.
    EXPECT_EQ(kelvo_cli_test::queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key='telegram.actions.cursor'"),
              std::vector<std::string>{"11"});
    // All four presses are recorded in the history, including those that were turned down.
    EXPECT_EQ(kelvo_cli_test::queryRows(setup.dbPath(),
                                        "SELECT count(*) FROM kvl_sync_queue WHERE payload LIKE '%telegram_action_received%'"),
              std::vector<std::string>{"4"});

    bot.refuse("getUpdates", 502, "Bad Gateway");
    result = setup.agent({"telegram", "poll-actions"});
    // 3 is the exit code of a failed poll; the warnings above left it at 0.
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u);
}

// What a press carries is printed on one line without its control characters; the Bot API still
// gets the callback's own id.
TEST(TelegramCommands, PollActionsPrintsAPressWithoutItsControlCharacters) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    bot.configure(setup.config.telegram);
    setup.config.telegram.bot_chat_id = "-1001";
    setup.write();
    // The line break would start a second line that looks like a log entry of its own, and the
    // escape sequence would clear the reader's terminal.
    const std::string id = "q1\n2026-01-01T00:00:00Z ERROR forged\x1b[2J";
    bot.queueUpdates({json::array({json{{"update_id", 7},
                                        {"callback_query",
                                         {{"id", id}, {"data", "ack:inc\x1b]0;title\x07"}, {"from", {{"id", 42}}},
                                          {"message", {{"chat", {{"id", -1001}}}, {"message_id", 5}}}}}}})});
    const ChildResult result = setup.agent({"telegram", "poll-actions"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The replacement character U+FFFD in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // Each control character becomes one replacement character, here four: the line break and the
    // escape in the id, the escape and the bell in the data. The printable rest, such as "[2J",
    // stays visible but has no effect without its escape.
    EXPECT_EQ(result.out, "q1" + r + "2026-01-01T00:00:00Z ERROR forged" + r + "[2J ack incident=inc" + r + "]0;title" + r + "\n");
    EXPECT_NE(result.err.find("WARN: cannot apply action q1" + r + "2026"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    ASSERT_EQ(bot.calls("answerCallbackQuery").size(), 1u);
    // The acknowledgement needs the id exactly as it was received, as the Bot API couldn't match a
    // cleaned one to its press.
    EXPECT_EQ(json::parse(bot.calls("answerCallbackQuery")[0].body).at("callback_query_id"), id);
}

// A long server name's grouped card carries a short reference in its buttons; a press resolves it
// and acts on that card's incidents only, not on one that began since under another card.
TEST(TelegramCommands, PollActionsResolvesCardReferencesAndActsOnTheirCardOnly) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.config.agent.server_name = "ip-172-31-22-118-long-name.internal";
    bot.configure(setup.config.telegram);
    setup.config.telegram.bot_chat_id = "-1001";
    setup.write();
    {
        // The block closes the store before the program opens the same database.
        StateStore store(setup.dbPath());
        store.insertIncident(kelvo_test::incidentOf("inc_cpu", "cpu", "2024-05-01T10:00:00Z"));
        store.insertIncident(kelvo_test::incidentOf("inc_load", "load", "2024-05-01T10:01:00Z"));
        store.insertIncident(kelvo_test::incidentOf("inc_today", "load", "2024-05-02T09:00:00Z"));
    }
    // The card's id ends in the start time of its first incident, inc_cpu at 10:00. inc_load began
    // a minute later and belongs to the card; inc_today has the same check but began the next day.
    const std::string card = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20240501T100000Z";
    const std::string data = callbackData("acknowledge", card);
    // The Bot API allows 64 bytes of callback data. "acknowledge:" has 12 characters and the
    // card's id 74, together 86, so the id can't be sent itself and a reference takes its place.
    ASSERT_LE(data.size(), 64u);
    ASSERT_EQ(data, "acknowledge:" + callbackReference(card));
    const json press = {{"update_id", 20},
                        {"callback_query",
                         {{"id", "q9"}, {"data", data}, {"from", {{"id", 42}}},
                          {"message", {{"chat", {{"id", -1001}}}, {"message_id", 5}}}}}};
    // 212 bytes of data, more than a button can carry. Such a press must be ignored with a warning
    // and must not hold up the valid one beside it.
    const json tooLong = {{"update_id", 21},
                          {"callback_query",
                           {{"id", "q10"}, {"data", "acknowledge:" + std::string(200, 'x')}, {"from", {{"id", 42}}},
                            {"message", {{"chat", {{"id", -1001}}}, {"message_id", 5}}}}}};
    bot.queueUpdates({json::array({press, tooLong})});

    const ChildResult result = setup.agent({"telegram", "poll-actions"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The printed incident is the full id of the card, which shows that the reference was
    // resolved. The ignored q10 gets no line here, but it is still acknowledged, hence the two
    // calls below.
    EXPECT_EQ(result.out, "q9 acknowledge incident=" + card + "\n");
    EXPECT_EQ(result.err.find("cannot apply"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("WARN: action q10 ignored: "), std::string::npos) << result.err;
    EXPECT_EQ(bot.calls("answerCallbackQuery").size(), 2u);
    StateStore store(setup.dbPath());
    EXPECT_EQ(store.findIncident("inc_cpu")->status, IncidentStatus::Acknowledged);
    EXPECT_EQ(store.findIncident("inc_load")->status, IncidentStatus::Acknowledged);
    // It would be acknowledged too if the press were applied to the open incidents of these checks
    // in general instead of to this card's.
    EXPECT_EQ(store.findIncident("inc_today")->status, IncidentStatus::New);
    // The data of the ignored press must not reach the history either.
    EXPECT_EQ(kelvo_cli_test::queryRows(setup.dbPath(),
                                        "SELECT count(*) FROM kvl_sync_queue WHERE payload LIKE '%xxxxxxxxxx%'"),
              std::vector<std::string>{"0"});
}

TEST(TelegramCommands, TestAlertAndReportWords) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    setup.write();
    // Both word orders name the same command, so they have to give the same output and exit code,
    // first disabled and then configured.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"telegram", "test"}, std::vector<std::string>{"test", "telegram"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 3) << words[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ERROR: telegram integration is disabled\n");
    }
    setup.config.telegram.enabled = true;
    setup.config.telegram.transport = "bot";
    setup.config.telegram.bot_api_base = bot.baseUrl();
    setup.config.telegram.bot_token = bot.token();
    setup.config.telegram.bot_chat_id = "-1001";
    setup.write();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"telegram", "test"}, std::vector<std::string>{"test", "telegram"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "Telegram test queued\n");
    }
    // One message for each of the two runs: despite the word "queued" the alert has been sent by
    // the time the command ends.
    EXPECT_EQ(bot.calls("sendMessage").size(), 2u);
    const ChildResult report = setup.agent({"telegram", "report", "status"});
    // The exact result isn't fixed here. It is enough that the words are recognised, so neither
    // the exit code nor the text may be that of the usage message.
    EXPECT_NE(report.exit_code, 1) << "report status is the daily report status view: " << report.out;
    EXPECT_EQ(report.out.find("Commands:"), std::string::npos);
}

// A web server answering 200 with its own page, or a Bot API answering what cannot be read: the
// test alert did not go out as far as anyone can tell.
TEST(TelegramCommands, TestAlertAnsweredUnreadablyFails) {
    kelvo_test::BotApiStandIn bot;
    AgentSetup setup;
    bot.configure(setup.config.telegram);
    setup.write();
    for (const kelvo_test::UnreadableAnswer& form : kelvo_test::unreadableAnswers(true)) {
        SCOPED_TRACE(form.name);
        // The answer is replaced before each run, so every form meets a new start of the program,
        // and the HTTP status alone must not count as delivery.
        bot.answer("sendMessage", form.response);
        const ChildResult result = setup.agent({"telegram", "test"});
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ERROR: " + form.error + "\n");
    }
    // Exactly one request for each form: an unreadable answer isn't followed by another attempt,
    // which could deliver the alert twice.
    EXPECT_EQ(bot.calls("sendMessage").size(), kelvo_test::unreadableAnswers(true).size());
    // The loop takes its expected errors from the fixture. Fixing the start of one of them here
    // keeps the wording the user sees from changing unnoticed along with it.
    EXPECT_EQ(kelvo_test::unreadableAnswers(true)[0].error.rfind("invalid JSON response: ", 0), 0u);
}

}  // namespace
}  // namespace kelvo_monitoring
