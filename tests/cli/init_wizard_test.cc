// The wizard of `init --wizard` and `configure`, driven through a real pseudo-terminal: the
// order and defaults of its questions, the three check presets, the hidden bot token and the
// refusal without a terminal.
#include "cli/init_wizard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/check_names.h"
#include "cli_test_util.h"
#include "foundation/config_loader.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_cli_test::kAgent;
using kelvo_test::TerminalChild;

// One question as the terminal shows it, and the line typed in answer (Enter is added).
struct Step {
    // Matched as the wizard prints it, default in brackets included, so waiting for "project_id
    // [project_local]: " checks the offered default along with the question.
    std::string prompt;
    // Empty means a bare Enter, which takes the default in the brackets.
    std::string answer;
};

// Runs the agent on a pseudo-terminal and plays the user. A test first answers the questions, then
// calls finish() on the terminal for the exit code, and only then reads the configuration file,
// because the file is complete only once the program has ended.
class Wizard {
public:
    // `prefix` goes before the program (a shell line that sets up the run, say).
    Wizard(const std::string& configPath, std::vector<std::string> words, std::vector<std::string> prefix = {})
        : terminal_(command(configPath, std::move(words), std::move(prefix)),
                    {{"KELVO_MONITORING_CONFIG", std::nullopt}}) {}

    // Answers the questions in turn; each prompt must appear before its answer is typed.
    ::testing::AssertionResult answer(const std::vector<Step>& steps) {
        // Stops at the first prompt that does not show up, so a failure names the earliest
        // question that is missing, reordered or offered with another default, and prints the
        // screen up to that point.
        for (const Step& step : steps) {
            if (!terminal_.waitFor(step.prompt)) {
                return ::testing::AssertionFailure() << "no prompt \"" << step.prompt << "\" in:\n" << terminal_.screen();
            }
            // The line feed stands for Enter; an empty answer therefore sends nothing but "\n".
            terminal_.type(step.answer + "\n");
        }
        return ::testing::AssertionSuccess();
    }
    // The reference points into this object, so it must not be used after the Wizard is gone.
    TerminalChild& terminal() { return terminal_; }

private:
    // Static because it runs in the constructor's initializer list, before terminal_ exists. With
    // the path "/t/c.yaml", the words {"configure"} and no prefix it gives {kAgent, "--config",
    // "/t/c.yaml", "configure"}.
    static std::vector<std::string> command(const std::string& configPath, std::vector<std::string> words,
                                            std::vector<std::string> prefix) {
        // Both inserts go to the front, so the later one ends up first: the program and its
        // --config must go in before the prefix, or the shell line would land behind the program
        // it has to start.
        words.insert(words.begin(), {kAgent, "--config", configPath});
        words.insert(words.begin(), prefix.begin(), prefix.end());
        return words;
    }
    TerminalChild terminal_;
};

// The questions of a fresh default record up to the preset, all answered with Enter, KVL and
// Telegram left off.
std::vector<Step> defaultsUpToPreset(const std::string& serverName) {
    // KVL needs a typed "no" because its default is yes, while Enter is enough to decline
    // Telegram. Declining both skips their follow-up questions, so the preset prompt comes next.
    // The agent id repeats the server name unchanged, which fits "web-1" but not a name with a
    // space: "web 1" is offered as agent_web_1.
    return {{"server_name [" + serverName + "]: ", ""},
            {"agent_id [agent_" + serverName + "]: ", ""},
            {"project_id [project_local]: ", ""},
            {"enable KVL history? yes/no [yes]: ", "no"},
            {"enable Telegram? yes/no [no]: ", ""}};
}

// The result follows the order of checkNames(), not the order of the file. Tests that compare it
// without sorting rely on that.
std::vector<std::string> enabledChecks(const AgentConfig& config) {
    std::vector<std::string> on;
    for (const std::string& name : checkNames())
        if (isCheckEnabled(config, name)) on.push_back(name);
    return on;
}

// Both ways into the wizard must fail with the same error when there is no terminal, and must
// leave the disk as it was, with or without a configuration already there.
TEST(InitWizard, RefusesWithoutATerminalBeforeAnyQuestion) {
    AgentSetup setup;
    // write() hands back the path of the configuration; the text to compare against later is read
    // on the next line.
    const std::string before = setup.write();
    const std::string existing = kelvo_test::readText(before);
    // --force is included to show that even permission to overwrite does not touch the file when
    // the wizard cannot run.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"configure"},
                                                  std::vector<std::string>{"init", "--wizard", "--force"}}) {
        const kelvo_test::ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 1) << words[0];
        // An empty standard output proves that no question was printed before the refusal.
        EXPECT_EQ(result.out, "") << words[0];
        EXPECT_EQ(result.err, "ERROR: wizard requires interactive terminal\n") << words[0];
        EXPECT_EQ(kelvo_test::readText(before), existing) << words[0];
    }
    // The same refusal where no configuration exists yet: it must not leave a new file behind.
    kelvo_test::TempDir fresh;
    const kelvo_test::ChildResult result =
        kelvo_test::runChild({kAgent, "--config", fresh.file("config.yaml"), "init", "--wizard"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(fresh.file("config.yaml")));
}

// Under an empty umask the folders that init and configure make are 0750 all the same (a folder
// open to others would let any local user replace the configuration the service reads as root); a
// folder that is there keeps its mode.
TEST(InitWizard, InitAndConfigureMakeTheirFolders0750WhateverTheUmask) {
    // The shell takes the first word after the script as $0 and the rest as $@, so appending the
    // agent and its arguments makes the exec line run exactly that command. exec replaces the
    // shell, which leaves the agent with the terminal and its own exit code. With umask 000 no
    // permission bit is filtered out, so the modes seen are the ones the agent chose itself.
    const std::vector<std::string> emptyUmask = {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\""};
    const struct {
        const char* command;
        bool existing;  // var/ is there before, with mode 0711
    } cases[] = {{"init", false}, {"init", true}, {"configure", false}, {"configure", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.existing ? " in an existing folder" : " in new folders"));
        kelvo_test::TempDir dir;
        // 0711 differs from the 0750 given to new folders, so a change of mode on an existing
        // folder would show. The mode is set in a separate call because the umask of the test
        // process filters the one used at creation.
        if (c.existing) {
            fs::create_directory(dir.file("var"));
            fs::permissions(dir.file("var"), fs::perms(0711));
        }
        // In the new case two levels are missing, var and var/etc, and both are checked below. In
        // the existing case the folder is var itself, so the two folder checks look at the same
        // directory.
        const std::string folder = c.existing ? dir.file("var") : dir.file("var/etc");
        const std::string path = folder + "/config.yaml";
        if (std::string(c.command) == "init") {
            std::vector<std::string> argv = emptyUmask;
            argv.insert(argv.end(), {kAgent, "--config", path, "init"});
            const kelvo_test::ChildResult result =
                kelvo_test::runChild(argv, {{"KELVO_MONITORING_CONFIG", std::nullopt}, {"HOSTNAME", "h"}});
            ASSERT_EQ(result.exit_code, 0) << result.err;
        } else {
            // The same shell prefix goes before the wizard, so configure also runs under the empty
            // umask.
            Wizard wizard(path, {"configure"}, emptyUmask);
            ASSERT_TRUE(wizard.answer({{"server_name [localhost]: ", ""},
                                       {"agent_id [agent_local]: ", ""},
                                       {"project_id [project_local]: ", ""},
                                       {"enable KVL history? yes/no [yes]: ", "no"},
                                       {"enable Telegram? yes/no [no]: ", ""},
                                       {"checks preset: all/basic/manual [basic]: ", ""}}));
            // Ending the program comes before the mode checks; until then the file may not be
            // written.
            ASSERT_EQ(wizard.terminal().finish(), 0) << wizard.terminal().screen();
        }
        // perms::mask covers 07777, so a stray setuid, setgid or sticky bit would fail the
        // comparison too. The cast lets gtest print a plain number, in decimal: 0750 appears as
        // 488.
        const auto modeOf = [](const std::string& file) {
            return static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask);
        };
        EXPECT_EQ(modeOf(dir.file("var")), c.existing ? 0711u : 0750u);
        EXPECT_EQ(modeOf(folder), c.existing ? 0711u : 0750u);
        EXPECT_EQ(modeOf(path), 0640u);
    }
}

TEST(InitWizard, CheckPresets) {
    // Fifteen checks; EndOfInputTakesEveryRemainingDefault counts on the same number. A check
    // added to the basic preset has to be added here and counted there.
    const std::vector<std::string> basic = {"cpu",          "ram",        "swap",      "load",       "disk",
                                            "inodes",       "disk_trend", "disk_io",   "network",    "uptime",
                                            "open_files",   "ubuntu_health", "containers_health", "os_updates",
                                            "disk_health"};
    // The preset word is matched exactly: "all" turns on every check, while "ALL" and the unknown
    // word "none" fall back to basic just as Enter does. So "none" does not switch the checks off.
    struct Case {
        std::string answer;
        std::vector<std::string> expected;
    } cases[] = {{"all", checkNames()}, {"", basic}, {"ALL", basic}, {"basic", basic}, {"none", basic}};
    for (const Case& c : cases) {
        kelvo_test::TempDir dir;
        const std::string path = dir.file("config.yaml");
        Wizard wizard(path, {"init", "--wizard", "--server-name", "web-1"});
        std::vector<Step> steps = defaultsUpToPreset("web-1");
        steps.push_back({"checks preset: all/basic/manual [basic]: ", c.answer});
        ASSERT_TRUE(wizard.answer(steps)) << c.answer;
        EXPECT_EQ(wizard.terminal().finish(), 0) << wizard.terminal().screen();
        // The message is looked for after the program has ended, in the output the terminal has
        // kept.
        EXPECT_TRUE(wizard.terminal().waitFor("Config written: " + path + "\n")) << wizard.terminal().screen();
        // Loading the saved file checks what a later run will really use, not just what the wizard
        // printed.
        const AgentConfig config = loadConfig(path);
        // Holds the expected list of the current case, which for "all" is the full list. Both
        // sides are sorted because only the set of checks matters here, not its order.
        std::vector<std::string> sortedBasic = c.expected;
        std::vector<std::string> got = enabledChecks(config);
        std::sort(sortedBasic.begin(), sortedBasic.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sortedBasic) << "preset \"" << c.answer << "\"";
    }
}

TEST(InitWizard, ManualPresetAsksEveryCheckInOrderWithItsCurrentFlag) {
    AgentSetup setup;
    // Two checks start switched on so that the questions have both [yes] and [no] defaults to
    // show.
    setup.config.checks.cpu.enabled = true;
    setup.config.checks.backups.enabled = true;
    const std::string path = setup.write();
    Wizard wizard(path, {"configure"});
    std::vector<Step> steps = {{"server_name [localhost]: ", ""},
                               {"agent_id [agent_local]: ", ""},
                               {"project_id [project_local]: ", ""},
                               {"enable KVL history? yes/no [yes]: ", "no"},
                               {"enable Telegram? yes/no [no]: ", ""},
                               {"checks preset: all/basic/manual [basic]: ", "manual"}};
    // The steps are built from checkNames(), so the test demands one question per check in that
    // very order, and a newly added check is covered without a change here.
    for (const std::string& name : checkNames()) {
        // The bracketed default must be the flag stored in the file. For cpu the prompt ends in
        // [yes] and Enter keeps it on; for ssl it ends in [no].
        const bool on = name == "cpu" || name == "backups";
        // cpu keeps its flag, backups is switched off, ssl on, and an odd answer means yes.
        std::string answer;
        if (name == "backups") answer = "n";
        // Only the lower-case form is a no, so "N" switches ssl on although its default was no.
        if (name == "ssl") answer = "N";
        steps.push_back({"enable check " + name + "? yes/no [" + (on ? "yes" : "no") + "]: ", answer});
    }
    ASSERT_TRUE(wizard.answer(steps));
    EXPECT_EQ(wizard.terminal().finish(), 0) << wizard.terminal().screen();
    const AgentConfig config = loadConfig(path);
    // Compared unsorted: cpu comes before ssl in checkNames(). backups is gone because of its "n".
    EXPECT_EQ(enabledChecks(config), (std::vector<std::string>{"cpu", "ssl"}));
    EXPECT_EQ(config.storage.local_db, setup.config.storage.local_db) << "an existing file keeps its paths";
}

TEST(InitWizard, HistoryAndBotQuestionsWithAHiddenToken) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("config.yaml");
    // A distinctive made-up value, so finding it on the screen can only mean that the typed answer
    // was echoed.
    const std::string token = "123456:secret-token-typed";
    Wizard wizard(path, {"init", "--wizard", "--server-name", "web 1"});
    ASSERT_TRUE(wizard.answer({
        {"server_name [web 1]: ", ""},
        {"agent_id [agent_web_1]: ", "  spaced id "},
        {"project_id [project_local]: ", "proj-9"},
        {"enable KVL history? yes/no [yes]: ", "No"},
        {"kvl relay_url []: ", "https://relay.example"},
        {"kvl storage_ws_url []: ", ""},
        {"kvl wallet_file [" + dir.file("agent.kvl") + "]: ", ""},
        {"queue KVL locally only until transport is ready? yes/no [yes]: ", "no"},
        {"kvl transport (spool|command) [spool]: ", ""},
        {"kvl export_dir [" + dir.file("kvl-export") + "]: ", dir.file("spool")},
        {"enable Telegram? yes/no [no]: ", "yes"},
        {"telegram transport (bot|service) [bot]: ", ""},
        {"telegram bot_api_base [https://api.telegram.org]: ", "https://bot.example"},
        {"telegram bot_token []: ", token},
        {"telegram bot_chat_id (или используйте telegram setup-bot) []: ", "-10042"},
        {"checks preset: all/basic/manual [basic]: ", "all"},
    }));
    EXPECT_EQ(wizard.terminal().finish(), 0);
    const std::string screen = wizard.terminal().screen();
    EXPECT_EQ(screen.find(token), std::string::npos) << "the typed token must not echo:\n" << screen;
    // With echo off the Enter is not shown either, so the wizard has to print the line feed
    // itself, or the next question would continue on the token's line.
    EXPECT_NE(screen.find("telegram bot_token []: \ntelegram bot_chat_id"), std::string::npos)
        << "a line feed follows the hidden answer:\n" << screen;
    // The counterpart to the token check: the prompt offers an empty default, so this number can
    // only be on the screen through echo, which shows that echo is back on after the hidden
    // answer.
    EXPECT_NE(screen.find("-10042"), std::string::npos) << "ordinary answers echo";

    const AgentConfig config = loadConfig(path);
    EXPECT_EQ(config.agent.server_name, "web 1");
    // Answers are stored untrimmed; the spaces at both ends survive.
    EXPECT_EQ(config.agent.id, "  spaced id ");
    EXPECT_EQ(config.agent.project_id, "proj-9");
    // "No" with a capital is not one of those words, so history stays on and the KVL questions
    // follow.
    EXPECT_TRUE(config.kvl.enabled) << "only the exact no words mean no";
    EXPECT_EQ(config.kvl.relay_url, "https://relay.example");
    EXPECT_FALSE(config.kvl.queue_only);
    // Once queue-only is declined, the transport offered and taken with Enter is spool, and that
    // choice leads to the export_dir question.
    EXPECT_EQ(config.kvl.transport, "spool");
    EXPECT_EQ(config.kvl.export_dir, dir.file("spool"));
    EXPECT_EQ(config.storage.local_db, dir.file("agent.db"));
    EXPECT_TRUE(config.telegram.enabled);
    EXPECT_EQ(config.telegram.transport, "bot");
    EXPECT_EQ(config.telegram.bot_api_base, "https://bot.example");
    EXPECT_EQ(config.telegram.bot_token, token);
    EXPECT_EQ(config.telegram.bot_chat_id, "-10042");
    // The bot branch has no question about polling, and the saved record has it off.
    EXPECT_FALSE(config.telegram.poll_actions);
    // No sorting is needed, since enabledChecks() walks the same list.
    EXPECT_EQ(enabledChecks(config), checkNames());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(InitWizard, ConfigureKeepsAStoredTokenAndAsksTheRelayQuestions) {
    // Values without a matching default are stored first, so that the two runs below can show
    // which ones the wizard offers, keeps or replaces.
    AgentSetup setup;
    setup.config.agent.project_id = "proj-a";
    setup.config.telegram.bot_token = "999:stored-token-never-shown";
    setup.config.kvl.transport = "command";
    setup.config.kvl.queue_only = false;
    setup.config.kvl.history_block_id = "blk";
    const std::string path = setup.write();

    // Relay transport: the Telegram project defaults to the agent's project.
    {
        // With the command transport the wizard asks for append_command, where spool would ask for
        // export_dir.
        Wizard wizard(path, {"configure"});
        ASSERT_TRUE(wizard.answer({
            {"server_name [localhost]: ", ""},
            {"agent_id [agent_local]: ", ""},
            {"project_id [proj-a]: ", ""},
            {"enable KVL history? yes/no [yes]: ", ""},
            {"kvl relay_url []: ", ""},
            {"kvl storage_ws_url []: ", ""},
            {"kvl wallet_file [" + setup.dir.file("agent.kvl") + "]: ", ""},
            {"queue KVL locally only until transport is ready? yes/no [no]: ", ""},
            {"kvl transport (spool|command) [command]: ", ""},
            {"kvl append_command []: ", "kelvo-kvl-append-event --quiet"},
            {"enable Telegram? yes/no [no]: ", "y"},
            {"telegram transport (bot|service) [service]: ", "direct"},
            {"telegram api_base []: ", "https://relay.example/api"},
            {"telegram project_id [proj-a]: ", ""},
            {"telegram integration_id []: ", "int-1"},
            {"telegram recipient_ref []: ", "rcpt"},
            {"telegram service_key_file [/etc/kelvo/monitoring-agent/service-key.json]: ", setup.dir.file("key.json")},
            {"telegram service_key_passphrase_file [/etc/kelvo/monitoring-agent/service-key.pass]: ", ""},
            {"poll Telegram actions? yes/no [yes]: ", "0"},
            {"telegram poll_interval [15s]: ", "30s"},
            {"checks preset: all/basic/manual [basic]: ", ""},
        }));
        EXPECT_EQ(wizard.terminal().finish(), 0) << wizard.terminal().screen();
        const AgentConfig config = loadConfig(path);
        EXPECT_EQ(config.kvl.append_command, "kelvo-kvl-append-event --quiet");
        EXPECT_EQ(config.kvl.history_block_id, "blk") << "fields without a question keep their values";
        EXPECT_EQ(config.telegram.transport, "direct") << "stored as typed; only \"bot\" asks the bot questions";
        EXPECT_EQ(config.telegram.project_id, "proj-a");
        EXPECT_EQ(config.telegram.integration_id, "int-1");
        EXPECT_EQ(config.telegram.payment_mode, "dsr");
        EXPECT_EQ(config.telegram.service_key_file, setup.dir.file("key.json"));
        // "0" counts as a no here, as "false" does in the second run.
        EXPECT_FALSE(config.telegram.poll_actions);
        EXPECT_EQ(config.telegram.poll_interval, "30s");
        // The relay branch never asks for the bot token, and saving must not drop it; the second
        // run depends on it still being there.
        EXPECT_EQ(config.telegram.bot_token, "999:stored-token-never-shown");
    }
    // Bot transport: the stored token is shown as a placeholder and Enter keeps it.
    {
        // Starts from the file the first run saved, hence the defaults [yes] for Telegram and
        // [direct] for its transport. The two blocks cannot be swapped.
        Wizard wizard(path, {"configure"});
        ASSERT_TRUE(wizard.answer({
            {"server_name [localhost]: ", ""},
            {"agent_id [agent_local]: ", ""},
            {"project_id [proj-a]: ", ""},
            {"enable KVL history? yes/no [yes]: ", "false"},
            {"enable Telegram? yes/no [yes]: ", ""},
            {"telegram transport (bot|service) [direct]: ", "bot"},
            {"telegram bot_api_base [https://api.telegram.org]: ", ""},
            {"telegram bot_token [******]: ", ""},
            {"telegram bot_chat_id (или используйте telegram setup-bot) []: ", "7"},
            {"checks preset: all/basic/manual [basic]: ", ""},
        }));
        EXPECT_EQ(wizard.terminal().finish(), 0);
        EXPECT_EQ(wizard.terminal().screen().find("stored-token-never-shown"), std::string::npos);
        const AgentConfig config = loadConfig(path);
        EXPECT_EQ(config.telegram.bot_token, "999:stored-token-never-shown");
        EXPECT_EQ(config.telegram.bot_chat_id, "7");
        EXPECT_FALSE(config.kvl.enabled);
        // Turning history off skips its questions but does not clear the answers given earlier.
        EXPECT_EQ(config.kvl.append_command, "kelvo-kvl-append-event --quiet");
    }
}

TEST(InitWizard, EndOfInputTakesEveryRemainingDefault) {
    kelvo_test::TempDir dir;
    // The folder sub does not exist yet, so configure has to create it before it can save.
    const std::string path = dir.file("sub/config.yaml");
    Wizard wizard(path, {"configure"});
    // Input is ended only once the first question is up, so the end of input reaches a wizard that
    // is already asking.
    ASSERT_TRUE(wizard.terminal().waitFor("server_name [localhost]: "));
    wizard.terminal().endInput();
    EXPECT_EQ(wizard.terminal().finish(), 0) << wizard.terminal().screen();
    // The last question still appears, so the wizard goes through the whole list rather than
    // stopping at the end of input.
    EXPECT_NE(wizard.terminal().screen().find("checks preset: all/basic/manual [basic]: "), std::string::npos);
    const AgentConfig config = loadConfig(path);
    EXPECT_EQ(config.agent.server_name, "localhost");
    EXPECT_TRUE(config.kvl.queue_only);
    // With queue-only left on, the stored transport is "queue", not the "spool" offered once
    // queue-only is declined.
    EXPECT_EQ(config.kvl.transport, "queue");
    EXPECT_FALSE(config.telegram.enabled);
    EXPECT_EQ(config.storage.local_db, dir.file("sub/agent.db")) << "a new file outside /etc keeps its files beside it";
    // The size of the basic preset, which is the default answer.
    EXPECT_EQ(enabledChecks(config).size(), 15u);
}

}  // namespace
}  // namespace kelvo_monitoring
