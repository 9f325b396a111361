/*
 * Checks how the agent judges its KVL wallet key. Each test starts from the default configuration,
 * changes the few fields it is about, and passes it to kvlWalletProblems(), whose status carries
 * separate flags plus a single problem text; kvlAppendReady() and printKvlKeyStatus() are tested
 * on configurations made the same way. Files live in temporary folders, so a local path keeps the
 * service account test off unless a case turns it on. The Russian messages are compared word for
 * word, so rewording one in the program means changing it here.
 */
#include "cli/kvl_wallet_key.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "store/state_store.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// Of the regular files with content, group read (0640) is accepted, while read for others (0644)
// or write for the group (0660) makes the key unusable.
TEST(KvlWalletKey, FileConditionsBecomeFlagsAndOneProblem) {
    kelvo_test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;  // "" with dir=true: a directory; "(none)": nothing there
        unsigned mode;
        // The mode as four octal digits in text, or "missing" when there is no file.
        std::string expectedMode;
        bool usable;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"owner only", "key", 0600, "0600", true, ""},
        {"group read is fine", "key", 0640, "0640", true, ""},
        {"other read is too wide", "key", 0644, "0644", false, "права ключа слишком широкие"},
        {"group write is too wide", "key", 0660, "0660", false, "права ключа слишком широкие"},
        {"empty file", "", 0600, "0600", false, "файл ключа пустой"},
        {"missing file", "(none)", 0, "missing", false, "файл ключа не создан"},
        {"directory", "(dir)", 0700, "0700", false, "путь ключа не является обычным файлом"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter goes up here, once per case, and the write below reuses its value, so both
        // name the same file: key1, key2 and so on.
        const std::string path = dir.file("key" + std::to_string(++n));
        // The two bracketed markers are never written out. Other content goes into a regular file,
        // and "" makes an empty one.
        if (c.content == "(dir)") {
            fs::create_directory(path);
            ::chmod(path.c_str(), c.mode);
        } else if (c.content != "(none)") {
            // The chmod that follows sets the mode exactly. Under a umask of 022 a file created
            // with 0660 comes out as 0640, and the case would then test a mode that is allowed.
            dir.write("key" + std::to_string(n), c.content, c.mode);
            ::chmod(path.c_str(), c.mode);
        }
        AgentConfig config = defaultConfig();
        config.config_path = dir.file("config.yaml");
        config.kvl.wallet_file = path;
        const KvlWalletKeyStatus status = kvlWalletProblems(config);
        EXPECT_EQ(status.path.string(), path);
        // The default configuration only queues locally, so no key is required, and with both
        // paths in a temporary folder the service account is not asked about.
        EXPECT_FALSE(status.required);
        EXPECT_FALSE(status.service_check);
        EXPECT_EQ(status.mode, c.expectedMode);
        EXPECT_EQ(kvlWalletKeyUsable(status), c.usable);
        EXPECT_EQ(status.problem, c.problem);
        EXPECT_EQ(status.exists, c.content != "(none)");
        // The size of a directory depends on the file system, so it is left unchecked. For "key"
        // the size is 3.
        if (c.content != "(dir)") {
            EXPECT_EQ(status.size, c.content == "(none)" ? 0 : static_cast<std::int64_t>(c.content.size()));
        }
    }

    AgentConfig empty = defaultConfig();
    // An empty setting gets a message of its own instead of the one for a file that was not
    // created.
    empty.kvl.wallet_file = "";
    const KvlWalletKeyStatus none = kvlWalletProblems(empty);
    EXPECT_EQ(none.problem, "kvl.wallet_file не задан");
    EXPECT_EQ(none.mode, "missing");
    EXPECT_FALSE(none.exists);
}

TEST(KvlWalletKey, KeyTheCallerCannotRead) {
    // Root is needed to switch to another account, and running as root alone would not do, since
    // root can read a 0600 file whatever its owner.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as another user";
    // The folder is opened to 0755 so that the other user can reach the file; the refusal must
    // come from the key's own 0600 mode, not from the folder.
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.write("agent.kvl", "key", 0600);
    // The result comes back as a number, 0 when both the flag and the message are as expected and
    // 1 otherwise, and is checked by the caller.
    const int status = kelvo_test::runAsNobody([&] {
        AgentConfig config = defaultConfig();
        config.config_path = dir.file("config.yaml");
        config.kvl.wallet_file = path;
        const KvlWalletKeyStatus s = kvlWalletProblems(config);
        return !s.readable_now && s.problem == "файл ключа не читается текущим пользователем" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(KvlWalletKey, ServiceAccountTestForTheInstalledLayout) {
    // The account is named by the test, never looked up as the machine happens to have it: the
    // runner's own account owns the key, a name that no account can have ("a:b", the passwd
    // separator) does not exist anywhere.
    const passwd* runner = ::getpwuid(::geteuid());
    // Stops the test before the null pointer would be read on the next line.
    ASSERT_NE(runner, nullptr);
    // Copied at once, because getpwuid() may reuse its buffer on the next lookup.
    const std::string owner = runner->pw_name;
    const std::string absent = "no:such-account";
    kelvo_test::TempDir dir;
    const std::string path = dir.write("agent.kvl", "key", 0600);
    ::chmod(path.c_str(), 0600);
    struct Case {
        const char* name;
        std::string configPath;
        std::string walletFile;
        std::string account;
        bool serviceCheck;
        // Also true when no test was made, as in the local case, so it means something only
        // together with service_check.
        bool serviceReadable;
        std::string problem;
    };
    // The last row shows the order of the findings: the account cannot read the key either, but
    // the missing file is what gets reported.
    const std::vector<Case> cases = {
        {"installed configuration, owner is the account", kDefaultConfigPath, path, owner, true, true, ""},
        {"installed configuration, no such account", kDefaultConfigPath, path, absent, true, false,
         "сервисный пользователь " + absent + " не сможет прочитать ключ"},
        {"local configuration: no test", dir.file("config.yaml"), path, absent, false, true, ""},
        // A key path under the agent's /etc directory also turns the test on (nothing is read).
        {"key under /etc", dir.file("config.yaml"), "/etc/kelvo/monitoring-agent/agent.kvl", absent, true,
         false, "файл ключа не создан"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config = defaultConfig();
        config.config_path = c.configPath;
        config.kvl.wallet_file = c.walletFile;
        const KvlWalletKeyStatus status = kvlWalletProblems(config, c.account);
        EXPECT_EQ(status.service_check, c.serviceCheck);
        EXPECT_EQ(status.service_readable, c.serviceReadable);
        EXPECT_EQ(status.problem, c.problem);
        // A key is usable exactly when there is no problem text.
        EXPECT_EQ(kvlWalletKeyUsable(status), c.problem.empty());
    }
    // By default the service's own account is asked about. A 0600 key of the runner's is never
    // readable to it, whether the package created it on this machine or not.
    AgentConfig config = defaultConfig();
    // Without a second argument the account is kelvo-monitoring, as the expected message shows.
    config.config_path = kDefaultConfigPath;
    config.kvl.wallet_file = path;
    const KvlWalletKeyStatus status = kvlWalletProblems(config);
    EXPECT_TRUE(status.service_check);
    EXPECT_FALSE(status.service_readable);
    EXPECT_EQ(status.problem, "сервисный пользователь kelvo-monitoring не сможет прочитать ключ");
}

// Being required and being ready are separate: a key can be needed while appending is not yet
// possible.
TEST(KvlWalletKey, RequiredAndAppendReadiness) {
    struct Case {
        const char* name;
        bool enabled;
        bool queueOnly;
        std::string transport;
        std::string appendCommand;
        std::string blockId;
        std::string bridge;
        bool required;
        bool ready;
    };
    // The key is required in the rows with history enabled, queue-only off and the "command"
    // transport. Ready asks for more: an append command, a history block id and, when the command
    // is kelvo-kvl-append-event, a bridge command as well. /bin/append is ready without one.
    const std::vector<Case> cases = {
        {"defaults", true, true, "queue", "", "", "", false, false},
        {"command transport", true, false, "command", "/bin/append", "b", "", true, true},
        {"disabled", false, false, "command", "/bin/append", "b", "", false, false},
        {"spool", true, false, "spool", "/bin/append", "b", "", false, false},
        {"no command", true, false, "command", "", "b", "", true, false},
        {"no block id", true, false, "command", "/bin/append", "", "", true, false},
        {"bridge without backend", true, false, "command", "/usr/bin/kelvo-kvl-append-event", "b", "",
         true, false},
        {"bridge with backend", true, false, "command", "/usr/bin/kelvo-kvl-append-event", "b",
         "/bin/backend", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config = defaultConfig();
        config.kvl.enabled = c.enabled;
        config.kvl.queue_only = c.queueOnly;
        config.kvl.transport = c.transport;
        config.kvl.append_command = c.appendCommand;
        config.kvl.history_block_id = c.blockId;
        config.kvl.bridge_command = c.bridge;
        EXPECT_EQ(kvlWalletProblems(config).required, c.required);
        EXPECT_EQ(kvlAppendReady(config), c.ready);
    }
}

TEST(KvlWalletKey, StatusBlockForAKeyThatIsNotNeeded) {
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    config.config_path = dir.file("config.yaml");
    config.kvl.wallet_file = dir.file("agent.kvl");
    // A new database, so the queue length in the output is 0.
    StateStore store(dir.file("agent.db"));
    // Capturing has to start before the print call and end before the checks, or the block would
    // go to the test log instead.
    testing::internal::CaptureStdout();
    const int status = printKvlKeyStatus(config, store);
    const std::string out = testing::internal::GetCapturedStdout();
    // A missing key is still reported as the reason, but the command succeeds because nothing
    // needs the key now.
    EXPECT_EQ(status, 0);
    // The whole text is compared, so the order of the lines and their indentation count too.
    // "not_checked" stands there because the configuration is local and the service account was
    // not tested.
    EXPECT_EQ(out, "Kelvo Protocol key\n"
                   "  Статус: not_required\n"
                   "  Файл: " + dir.file("agent.kvl") + "\n"
                   "  Создан: no\n"
                   "  Размер: 0 bytes\n"
                   "  Права: missing\n"
                   "  Читается сейчас: no\n"
                   "  Читается сервисом: not_checked\n"
                   "  Нужен сейчас: no\n"
                   "  Запись в Protocol: not_ready\n"
                   "  Очередь KVL: 0\n"
                   "  Причина: файл ключа не создан\n"
                   "  Сейчас включена локальная очередь: kvl.queue_only=true, transport=queue\n");
}

}  // namespace
}  // namespace kelvo_monitoring
