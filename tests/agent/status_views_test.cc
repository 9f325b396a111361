// The service-key state and the views' failure path, called in-process; what the views print is
// checked through the real program in tests/cli/status_commands_test.cc.
#include "agent/status_views.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(ServiceKeyStatus, StateOfEveryCase) {
    kelvo_test::TempDir dir;
    const std::string key = dir.write("service-key.json", "{}");
    const std::string passphrase = dir.write("service-key.pass", "  secret \n");
    std::filesystem::create_directories(dir.file("pass-dir"));
    const std::string notAFile = dir.write("plain.txt", "x");

    struct Case {
        std::string name;
        bool enabled;
        std::string transport;
        std::string keyFile;
        std::string passphraseFile;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Telegram off", false, "service", key, passphrase, "not_required"},
        {"bot transport with a key file", true, "bot", key, passphrase, "not_required"},
        {"direct transport", true, "direct", key, passphrase, "not_required"},
        {"transport compared exactly", true, "Service", key, passphrase, "not_required"},
        {"no key file set", true, "service", "", passphrase, "missing"},
        {"key file absent", true, "service", dir.file("none.json"), passphrase, "missing"},
        {"status of the key path fails", true, "service", notAFile + "/key.json", passphrase, "missing"},
        {"passphrase file unreadable", true, "service", key, dir.file("pass-dir"), "problem"},
        // The key loader is not part of this build: a key that exists cannot be loaded yet.
        {"key present, no passphrase file", true, "service", key, dir.file("none.pass"), "problem"},
        {"key present with passphrase", true, "service", key, passphrase, "problem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config = defaultConfig();
        config.telegram.enabled = c.enabled;
        config.telegram.transport = c.transport;
        config.telegram.service_key_file = c.keyFile;
        config.telegram.service_key_passphrase_file = c.passphraseFile;
        EXPECT_EQ(serviceKeyStatus(config), c.expected);
    }
}

TEST(StatusViews, StoreThatCannotBeOpenedLeavesTheView) {
    kelvo_test::TempDir dir;
    AgentConfig config = defaultConfig();
    // A file stands where the database's directory must be: even root cannot open it.
    config.storage.local_db = dir.write("blocker", "x") + "/agent.db";
    EXPECT_ANY_THROW(printStatus(config));
    EXPECT_ANY_THROW(printJournal(config, 5, ""));
    EXPECT_ANY_THROW(printCurrentStatus(config));
}

}  // namespace
}  // namespace kelvo_monitoring
