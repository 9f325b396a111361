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

bool serviceAccountExists() { return ::getpwnam("kelvo-monitoring") != nullptr; }

TEST(KvlWalletKey, FileConditionsBecomeFlagsAndOneProblem) {
    kelvo_test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;  // "" with dir=true: a directory; "(none)": nothing there
        unsigned mode;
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
        const std::string path = dir.file("key" + std::to_string(++n));
        if (c.content == "(dir)") {
            fs::create_directory(path);
            ::chmod(path.c_str(), c.mode);
        } else if (c.content != "(none)") {
            dir.write("key" + std::to_string(n), c.content, c.mode);
            ::chmod(path.c_str(), c.mode);
        }
        AgentConfig config = defaultConfig();
        config.config_path = dir.file("config.yaml");
        config.kvl.wallet_file = path;
        const KvlWalletKeyStatus status = kvlWalletProblems(config);
        EXPECT_EQ(status.path.string(), path);
        EXPECT_FALSE(status.required);
        EXPECT_FALSE(status.service_check);
        EXPECT_EQ(status.mode, c.expectedMode);
        EXPECT_EQ(kvlWalletKeyUsable(status), c.usable);
        EXPECT_EQ(status.problem, c.problem);
        EXPECT_EQ(status.exists, c.content != "(none)");
        if (c.content != "(dir)") {
            EXPECT_EQ(status.size, c.content == "(none)" ? 0 : static_cast<std::int64_t>(c.content.size()));
        }
    }

    AgentConfig empty = defaultConfig();
    empty.kvl.wallet_file = "";
    const KvlWalletKeyStatus none = kvlWalletProblems(empty);
    EXPECT_EQ(none.problem, "kvl.wallet_file не задан");
    EXPECT_EQ(none.mode, "missing");
    EXPECT_FALSE(none.exists);
}

TEST(KvlWalletKey, KeyTheCallerCannotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as another user";
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.write("agent.kvl", "key", 0600);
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
    kelvo_test::TempDir dir;
    const std::string path = dir.write("agent.kvl", "key", 0600);
    AgentConfig config = defaultConfig();
    config.config_path = kDefaultConfigPath;  // the installed configuration: the test applies
    config.kvl.wallet_file = path;
    const KvlWalletKeyStatus status = kvlWalletProblems(config);
    EXPECT_TRUE(status.service_check);
    if (serviceAccountExists()) GTEST_SKIP() << "the service account exists on this machine";
    EXPECT_FALSE(status.service_readable);
    EXPECT_EQ(status.problem, "сервисный пользователь kelvo-monitoring не сможет прочитать ключ");

    // A key path under the agent's /etc directory also turns the test on (nothing is created).
    config.config_path = dir.file("config.yaml");
    config.kvl.wallet_file = "/etc/kelvo/monitoring-agent/agent.kvl";
    EXPECT_TRUE(kvlWalletProblems(config).service_check);
}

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
    StateStore store(dir.file("agent.db"));
    testing::internal::CaptureStdout();
    const int status = printKvlKeyStatus(config, store);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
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
