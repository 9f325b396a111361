// service-key status, validate and import as the real program runs them, over key files made
// independently of the agent's loader (tests/support/service_key_files).
#include "cli/service_key_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_test_util.h"
#include "support/run_as_nobody.h"
#include "support/service_key_files.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_test::ChildResult;
using nlohmann::json;

// Contains spaces, so the tests also cover a pass phrase that must reach the program as one
// argument and come back whole from its file.
const std::string kPassphrase = "correct horse battery staple";
const std::string kWallet = "AgentWallet0000000000000000000001";
const std::string kTypedWarning =
    "WARN: --passphrase is visible to other users of this host; keep the pass phrase in the file named by "
    "telegram.service_key_passphrase_file instead\n";

// Builds the encrypted form of the valid test key: only the "secret" member is replaced, so
// wallet, DSR and relay stay equal to the plaintext key and both forms can share the same expected
// output.
std::string encryptedKey() {
    json key = kelvo_test::validServiceKey(kelvo_test::testSeed());
    // Taken out before the next statement overwrites key["secret"], which is the only place the
    // delegate secret is held.
    const std::string seed = json{{"delegate_secret", key["secret"]["delegate_secret"]}}.dump();
    key["secret"] = kelvo_test::encryptedSecret(kPassphrase, seed, std::vector<std::uint8_t>(16, 7),
                                                std::vector<std::uint8_t>(12, 9), 1000);
    return key.dump();
}

// Masking with perms::all keeps the special bits as well as rwx, so a stray setuid bit would fail
// a comparison with 0640. A missing file has unknown permissions, which mask to 07777 and also
// compare unequal.
fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

class ServiceKeyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the paths are set here; neither file is created, so each test starts with no key
        // and no pass phrase and adds what it needs.
        setup.config.telegram.service_key_file = setup.dir.file("keys/service-key.json");
        setup.config.telegram.service_key_passphrase_file = setup.dir.file("keys/service-key.pass");
        setup.write();
    }
    AgentSetup setup;
};

TEST_F(ServiceKeyCommands, StatusOfTheConfiguredKey) {
    const std::string header = "Telegram service-key\n  Файл: " + setup.dir.file("keys/service-key.json") +
                               "\n  Пароль: " + setup.dir.file("keys/service-key.pass") + "\n";
    // The steps below build on each other: no key, encrypted key without pass phrase, pass phrase
    // added, then a plaintext key over the encrypted one. Reordering them changes the expected
    // results.
    ChildResult result = setup.agent({"service-key", "status"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, header + "  Статус: missing\n");

    setup.dir.write("keys/service-key.json", encryptedKey(), 0600);
    const std::string details = "  Service: kelvo-relay\n  Wallet: " + kWallet +
                                "\n  Relay: auto (Network Registry)\n  DSR: dsr-1 / active\n  Transfer: true\n";
    result = setup.agent({"service-key", "status"});
    EXPECT_EQ(result.exit_code, 2) << "no pass phrase";
    // rfind with position 0 is a prefix test: it gives 0 only if the output starts with this text,
    // which leaves the wording after "ERROR: " open.
    EXPECT_EQ(result.out.rfind(header + "  Статус: problem\n  ERROR: ", 0), 0u) << result.out;

    // The tab and newline around the pass phrase must be ignored when the file is read, or
    // decryption would fail and the status would not be ok.
    setup.dir.write("keys/service-key.pass", "\t" + kPassphrase + "\n", 0600);
    result = setup.agent({"service-key", "status"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, header + "  Статус: ok\n" + details);
    EXPECT_EQ(result.err, "");

    result = setup.agent({"service-key", "status", "--passphrase", kPassphrase});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, kTypedWarning);

    // For status the plaintext warning is part of standard output and the exit code stays 0;
    // validate reports the same warning on standard error.
    setup.dir.write("keys/service-key.json", kelvo_test::validServiceKey(kelvo_test::testSeed()).dump(), 0600);
    result = setup.agent({"service-key", "status"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, header + "  Статус: ok\n" + details + "  WARN: plaintext delegate secret\n");
    EXPECT_EQ(result.out.find(kPassphrase), std::string::npos);
}

TEST_F(ServiceKeyCommands, ValidateAGivenFile) {
    const std::string encrypted = setup.dir.write("in/enc.json", encryptedKey(), 0600);
    // A revoked key is readable but unusable, which validate separates by exit code: 2 here,
    // against 1 for a missing file or a missing pass phrase.
    json revokedKey = kelvo_test::validServiceKey(kelvo_test::testSeed());
    revokedKey["dsr"]["status"] = "revoked";
    const std::string revoked = setup.dir.write("in/revoked.json", revokedKey.dump());
    const std::string plain = setup.dir.write("in/plain.json", kelvo_test::validServiceKey(kelvo_test::testSeed()).dump());
    // The configured pass phrase file is never read by validate.
    setup.dir.write("keys/service-key.pass", kPassphrase + "\n", 0600);
    const std::string ok = "Service-key OK\nwallet_id=" + kWallet + "\nrelay_url=auto\ndsr_id=dsr-1\n";
    struct Case {
        std::vector<std::string> words;
        int exit;
        std::string out, errPrefix;
    } cases[] = {
        {{"service-key", "validate", encrypted, "--passphrase", kPassphrase}, 0, ok, kTypedWarning},
        {{"service-key", "validate", encrypted}, 1, "", "ERROR: "},
        {{"service-key", "validate", revoked}, 2, "", "ERROR: "},
        {{"service-key", "validate", plain}, 0, ok, "WARN: plaintext delegate secret\n"},
        {{"service-key", "validate", setup.dir.file("in/none.json")}, 1, "", "ERROR: "},
        {{"service-key", "validate"}, 1, "", ""},
    };
    for (const Case& c : cases) {
        const ChildResult result = setup.agent(c.words);
        EXPECT_EQ(result.exit_code, c.exit) << c.words.back() << result.err;
        // The bare "validate" row has two words, so its output is not compared; with its empty
        // errPrefix, only exit code 1 is checked for it.
        if (c.words.size() > 2) {
            EXPECT_EQ(result.out, c.out) << c.words.back();
        }
        EXPECT_EQ(result.err.substr(0, c.errPrefix.size()), c.errPrefix) << result.err;
    }
}

TEST_F(ServiceKeyCommands, ImportWritesTheKeyAndThePassPhraseWithTheirModes) {
    // The source is 0644 on purpose: the 0640 expected below then cannot come from copying the
    // source's mode.
    const std::string encrypted = setup.dir.write("in/enc.json", encryptedKey(), 0644);
    ChildResult result = setup.agent({"service-key", "import", encrypted});
    EXPECT_EQ(result.exit_code, 1) << "no pass phrase: the loader's error";
    // A key that fails to load must leave nothing at the configured path.
    EXPECT_FALSE(fs::exists(setup.dir.file("keys/service-key.json")));

    result = setup.agent({"service-key", "import", encrypted, "--passphrase", kPassphrase});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Service-key imported\nwallet_id=" + kWallet + "\ndsr_id=dsr-1\n");
    // The import keeps the source text byte for byte, so the stored key is still encrypted and
    // needs the pass phrase file written beside it.
    EXPECT_EQ(kelvo_test::readText(setup.dir.file("keys/service-key.json")), kelvo_test::readText(encrypted));
    EXPECT_EQ(kelvo_test::readText(setup.dir.file("keys/service-key.pass")), kPassphrase + "\n");
    EXPECT_EQ(modeOf(setup.dir.file("keys/service-key.json")), fs::perms(0640));
    EXPECT_EQ(modeOf(setup.dir.file("keys/service-key.pass")), fs::perms(0640));
    for (const auto& entry : fs::directory_iterator(setup.dir.file("keys")))
        EXPECT_TRUE(entry.path().filename() == "service-key.json" || entry.path().filename() == "service-key.pass")
            << "no temporary left: " << entry.path();

    // Without --passphrase the pass phrase file is left alone.
    const std::string plain = setup.dir.write("in/plain.json", kelvo_test::validServiceKey(kelvo_test::testSeed()).dump());
    // This import also replaces an existing key: the plaintext one takes the place of the
    // encrypted one.
    result = setup.agent({"service-key", "import", plain});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(kelvo_test::readText(setup.dir.file("keys/service-key.pass")), kPassphrase + "\n");
    EXPECT_EQ(setup.agent({"service-key", "status"}).exit_code, 0);
}

TEST_F(ServiceKeyCommands, ImportIntoEtcNeedsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as another user";
    setup.config.telegram.service_key_file = "/etc/kelvo/monitoring-agent/service-key.json";
    // SetUp already wrote the configuration with the temporary path, so it has to be written again
    // for the program to see the /etc path.
    setup.write();
    // The other user must be able to enter the directory and read the configuration, otherwise the
    // run would fail before reaching the check under test.
    fs::permissions(setup.dir.path(), fs::perms(0755));
    fs::permissions(setup.configPath(), fs::perms(0644));
    const int status = kelvo_test::runAsNobody([&] {
        // The source does not exist, yet exit code 4 and the sudo message are expected, so the
        // privilege check has to come before the source is read.
        const ChildResult result = setup.agent({"service-key", "import", "/nonexistent/source.json"});
        return result.exit_code == 4 && result.err == "ERROR: импорт в /etc нужно запускать через sudo\n" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelvo_monitoring
