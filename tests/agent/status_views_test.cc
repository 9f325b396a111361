// The service-key state, `telegram status` and the views' failure path, called in-process; what
// the other views print is checked through the real program in tests/cli/status_commands_test.cc.
#include "agent/status_views.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "sdk/codec.h"
#include "store/state_store.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// Checks how Telegram settings and the state store turn into a service-key status, printed lines
// and exit codes, working on files in a temporary directory. The first test builds key and
// passphrase files, then runs a table of configurations through serviceKeyStatus. The Telegram
// view runs inside capture, which diverts std::cout and hands back the text with the exit status;
// its test changes one configuration step by step, so its blocks depend on their order. The last
// test calls the views directly, because there only the exception matters.
TEST(ServiceKeyStatus, StateOfEveryCase) {
    kelvo_test::TempDir dir;
    const kelvo_test::ByteVector seed = kelvo_test::testSeed();
    const std::string plainKey = dir.write("plain-key.json", kelvo_test::validServiceKey(seed).dump());
    nlohmann::json encrypted = kelvo_test::validServiceKey(seed);
    // The encrypted text is itself a small JSON object holding the same seed in base64url, so this
    // key differs from the plain one only in how its secret is stored.
    encrypted["secret"] = kelvo_test::encryptedSecret(
        "correct horse", nlohmann::json{{"delegate_secret", kelvo::encodeBase64Url(seed)}}.dump(),
        kelvo_test::ByteVector(16, 0x5a), kelvo_test::ByteVector(12, 0x11), 1000);
    const std::string encryptedKey = dir.write("encrypted-key.json", encrypted.dump());
    nlohmann::json noWallet = kelvo_test::validServiceKey(seed);
    // Still well-formed JSON, so it reaches "problem" by its content, while broken-key.json is cut
    // off after a colon and fails to parse. The "not_required" cases use this key too: if the file
    // were judged there, the result would be "problem" instead.
    noWallet["wallet_id"] = "";
    const std::string invalidKey = dir.write("invalid-key.json", noWallet.dump());
    const std::string brokenKey = dir.write("broken-key.json", "{\"schema\": ");
    // The passphrase file is trimmed at both ends.
    const std::string passphrase = dir.write("service-key.pass", "  correct horse \n");
    const std::string wrongPassphrase = dir.write("wrong.pass", "incorrect horse\n");
    // A directory exists but cannot be read as a file, which separates "unreadable" from "absent"
    // for both the passphrase path and the key path.
    std::filesystem::create_directories(dir.file("pass-dir"));
    // Used as if it were a directory: a path below a regular file cannot be resolved, and the
    // expected answer is "missing", not "problem".
    const std::string notAFile = dir.write("plain.txt", "x");

    struct Case {
        std::string name;
        bool enabled;
        std::string transport;
        std::string keyFile;
        std::string passphraseFile;
        std::string expected;
    };
    // The rows pin an order of decisions. Telegram off or a transport other than exactly "service"
    // wins over everything else; next comes a key path that is empty or leads to nothing. A
    // passphrase file that is absent does not hurt a plain key, but one that exists and cannot be
    // read gives "problem" even though a plain key needs no passphrase.
    const std::vector<Case> cases = {
        {"Telegram off", false, "service", invalidKey, passphrase, "not_required"},
        {"bot transport with a key file", true, "bot", invalidKey, passphrase, "not_required"},
        {"direct transport", true, "direct", invalidKey, passphrase, "not_required"},
        {"transport compared exactly", true, "Service", invalidKey, passphrase, "not_required"},
        {"no key file set", true, "service", "", passphrase, "missing"},
        {"key file absent", true, "service", dir.file("none.json"), passphrase, "missing"},
        {"status of the key path fails", true, "service", notAFile + "/key.json", passphrase, "missing"},
        {"plain key, no passphrase file", true, "service", plainKey, dir.file("none.pass"), "ok"},
        {"plain key, passphrase file unset", true, "service", plainKey, "", "ok"},
        {"encrypted key with its passphrase", true, "service", encryptedKey, passphrase, "ok"},
        {"encrypted key, wrong passphrase", true, "service", encryptedKey, wrongPassphrase, "problem"},
        {"encrypted key, no passphrase", true, "service", encryptedKey, "", "problem"},
        {"passphrase file unreadable", true, "service", plainKey, dir.file("pass-dir"), "problem"},
        {"key with a problem", true, "service", invalidKey, passphrase, "problem"},
        {"key that is not JSON", true, "service", brokenKey, passphrase, "problem"},
        {"key path is a directory", true, "service", dir.file("pass-dir"), passphrase, "problem"},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        AgentConfig config = defaultConfig();
        config.telegram.enabled = c.enabled;
        config.telegram.transport = c.transport;
        config.telegram.service_key_file = c.keyFile;
        config.telegram.service_key_passphrase_file = c.passphraseFile;
        EXPECT_EQ(serviceKeyStatus(config), c.expected);
    }
}

// What a view writes to standard output, and its exit status.
struct Printed {
    int status = -1;
    std::string out;
};

// Runs a callable whose result converts to int and collects what it writes to std::cout meanwhile.
// The stream is global, so output from another thread would land in the same buffer.
template <typename View>
Printed capture(View view) {
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    Printed printed;
    try {
        printed.status = view();
    } catch (...) {
        // The buffer must be put back before the exception leaves: out is local, and std::cout
        // would otherwise keep a pointer to a destroyed buffer.
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    printed.out = out.str();
    return printed;
}

TEST(TelegramStatus, SettingsLinesWithoutSecrets) {
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    config.storage.local_db = dir.file("agent.db");
    config.telegram.service_key_file = dir.file("key.json");
    config.telegram.service_key_passphrase_file = "";
    config.agent.id = "agent_web1";
    config.agent.server_name = "web1";
    // The whole output is compared, so an added, dropped or reordered line fails here. With no
    // separate command identity set, the agent id and server name come from config.agent.
    const std::string defaults =
        "telegram=disabled\ntransport=service\nready=false\nbot_api_base=https://api.telegram.org\n"
        "bot_token_set=false\nbot_chat_id=not_set\napi_base_set=false\nproject_id=not_set\n"
        "integration_id_set=false\nrecipient_ref_set=false\npayment_mode=dsr\nservice_key_file=" +
        dir.file("key.json") +
        "\nservice_key_passphrase_file=\nservice_key=not_required\npoll_actions=true\npoll_interval=15s\n"
        "telegram_commands=disabled\ntelegram_commands_register_manifest=true\n"
        "telegram_commands_ack_enabled=false\ntelegram_commands_executor_key=monitoring-agent\n"
        "telegram_commands_agent_id=agent_web1\ntelegram_commands_server_name=web1\n"
        "telegram_commands_poll_interval_sec=5\ntelegram_commands_poll_limit=20\n"
        "monitoring_commands_allow_actions=false\ndaily_report=enabled\ndaily_report_time=08:00\n"
        "daily_report_send_window_minutes=60\nlast_daily_report=never\npending_telegram_notifications=0\n";
    Printed printed = capture([&] { return printTelegramStatus(config); });
    EXPECT_EQ(printed.status, 0) << "a disabled Telegram is no failure";
    EXPECT_EQ(printed.out, defaults);

    // On the bot transport without a chat id: not ready, exit 2; the token is never printed.
    config.telegram.enabled = true;
    config.telegram.transport = "bot";
    config.telegram.bot_token = "123456:SECRET-token";
    config.telegram.project_id = "proj_1";
    // These now take precedence over agent_web1 and web1, as the expected lines below show.
    config.telegram_commands.agent_id = "relay_agent";
    config.telegram_commands.server_name = "relay_web";
    {
        // The inner block destroys this store before the view reads the same database path. The
        // two writes turn "never" into 2025-03-07 and the pending count from 0 into 1.
        StateStore store(config.storage.local_db);
        store.setState("reports.daily.last_sent_date", "2025-03-07");
        store.enqueueNotification("alert", "{}");
    }
    printed = capture([&] { return printTelegramStatus(config); });
    EXPECT_EQ(printed.status, 2);
    EXPECT_EQ(printed.out.find("SECRET"), std::string::npos) << printed.out;
    // The newlines around each fragment tie it to whole lines, so a longer value cannot match by
    // its prefix. The first fragment has no leading newline because it opens the output.
    for (const std::string line :
         {"telegram=enabled\ntransport=bot\nready=false\n", "\nbot_token_set=true\nbot_chat_id=not_set\n",
          "\nproject_id=proj_1\n", "\nservice_key=not_required\n",
          "\ntelegram_commands_agent_id=relay_agent\ntelegram_commands_server_name=relay_web\n",
          "\nlast_daily_report=2025-03-07\npending_telegram_notifications=1\n"}) {
        EXPECT_NE(printed.out.find(line), std::string::npos) << line << "\n" << printed.out;
    }

    config.telegram.bot_chat_id = "-100200";
    // Only the chat id has changed since the last call, so it alone moves the status from 2 to 0;
    // the notification still queued does not count against readiness.
    printed = capture([&] { return printTelegramStatus(config); });
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.out.find("\nready=true\n"), std::string::npos);
    EXPECT_NE(printed.out.find("\nbot_chat_id=-100200\n"), std::string::npos);

    // Disabled again: exit 0 whatever the other settings.
    config.telegram.enabled = false;
    // Brings back the gap that gave exit 2 above, so the 0 here can only come from Telegram being
    // disabled.
    config.telegram.bot_chat_id = "";
    EXPECT_EQ(capture([&] { return printTelegramStatus(config); }).status, 0);
}

TEST(StatusViews, StoreThatCannotBeOpenedLeavesTheView) {
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    // A file stands where the database's directory must be: even root cannot open it.
    config.storage.local_db = dir.write("blocker", "x") + "/agent.db";
    // The exception has to reach the caller rather than become an exit status; its type is left
    // open.
    EXPECT_ANY_THROW(printStatus(config));
    EXPECT_ANY_THROW(printJournal(config, 5, ""));
    EXPECT_ANY_THROW(printCurrentStatus(config));
    EXPECT_ANY_THROW(printTelegramStatus(config));
}

}  // namespace
}  // namespace kelvo_monitoring
