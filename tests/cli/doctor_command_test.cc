// doctor: every section's verdicts and failures over temporary configurations, run as the real
// program; the systemd unit section with unit files in a temporary directory and a fake systemctl.
#include "cli/doctor_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_util.h"
#include "cli/kvl_wallet_key.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "support/fake_tools.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;

// Path of the bridge program in the build tree. It serves both as the configured command and as
// part of the expected report text.
const std::string kBridge = KELVO_BINARY_DIR "/src/append_event/kelvo-kvl-append-event";

// The report without the systemd lines, which depend on the host (tested below on their own).
std::string withoutUnitLines(const std::string& report) {
    std::istringstream lines(report);
    std::string line, kept;
    while (std::getline(lines, line)) {
        // The match is on "systemd " with its space, anywhere in the line, so a temporary path
        // containing that text would be dropped as well. Kept lines get their newline back, which
        // getline removes.
        if (line.find("systemd ") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept;
}

struct Report {
    int exit_code;
    std::string lines;
};

// Writes setup.config before the run, so a test only has to change the fields and call this again.
// Each run is also expected to leave stderr empty: doctor's verdicts, failures included, belong on
// stdout.
Report doctor(AgentSetup& setup) {
    setup.write();
    const kelvo_test::ChildResult result = setup.agent({"doctor"});
    EXPECT_EQ(result.err, "");
    return {result.exit_code, withoutUnitLines(result.out)};
}

TEST(Doctor, HealthyDefaultsAndTheLastRunTime) {
    AgentSetup setup;
    const Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 0);
    // The whole text is compared, which fixes the order of the sections as well as their words.
    // Two [WARN] lines are in it and the exit code is still 0: only a [FAIL] makes doctor fail.
    EXPECT_EQ(report.lines, "[OK] config validation\n"
                            "[OK] SQLite local store: " + setup.dbPath() + "\n"
                            "[OK] log path writable: " + setup.dir.file("agent.log") + "\n"
                            "[WARN] Telegram disabled\n"
                            "[OK] KVL history enabled, transport=queue\n"
                            "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n");
    EXPECT_TRUE(fs::exists(setup.dir.file("agent.log")));
    const std::vector<std::string> stamp =
        kelvo_cli_test::queryRows(setup.dbPath(), "SELECT value FROM agent_state WHERE key='doctor.last_ok'");
    ASSERT_EQ(stamp.size(), 1u);
    // A run without failures leaves its time in agent_state. The value differs from run to run, so
    // only its length of 20 characters is compared.
    EXPECT_EQ(stamp[0].size(), 20u) << stamp[0];
}

// Under the umask of a shell (022) the log that doctor creates is its owner's only, as the
// service's own log is.
TEST(Doctor, CreatesAMissingLogForItsOwnerOnlyUnderTheUmaskOfAShell) {
    AgentSetup setup;
    setup.write();
    const std::string log = setup.dir.file("agent.log");
    // An existing log would keep the mode it already had, and the test would then say nothing
    // about how doctor creates one.
    ASSERT_FALSE(fs::exists(log));
    // With sh -c the first word after the script becomes $0 and the rest become $@, so the script
    // sets the umask and then replaces itself with the agent and its arguments. The umask survives
    // exec, so it applies to the files the agent creates.
    const std::vector<std::string> argv = {"/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\"", kelvo_cli_test::kAgent,
                                           "--config", setup.configPath(), "doctor"};
    const kelvo_test::ChildResult result = kelvo_test::runChild(
        kelvo_test::withoutInstalledPackage(argv).value_or(argv), {{"KELVO_MONITORING_CONFIG", std::nullopt}});
    EXPECT_NE(result.out.find("[OK] log path writable: " + log + "\n"), std::string::npos) << result.out << result.err;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask drops the file type bits. A umask of 022 would only turn a requested 0666 into
    // 0644, so 0600 shows that the program itself asks for the narrower mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Doctor, UndeliveredHistoryHoldingTheDatabaseAboveItsCap) {
    AgentSetup setup;
    // 256 * 1024 is the 262144 bytes named in the expected warning. With queue_only off and a
    // spool to write to, history counts as waiting for delivery rather than as kept locally on
    // purpose.
    setup.config.storage.max_local_bytes = 256 * 1024;
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "spool";
    setup.config.kvl.export_dir = setup.dir.file("spool");
    // Baseline: before the incident there is nothing undelivered, so the warning further down can
    // only come from the 400 passes that follow.
    EXPECT_EQ(doctor(setup).lines.find("undelivered history"), std::string::npos);

    // The service's retention found the history it may not drop above the cap.
    kelvo_cli_test::runLastingIncident(setup, 400);
    // The start time is set while the incident runs, so it is read back from the store and put
    // into the expected line. Exactly one row also proves that the holding state was recorded
    // before doctor looks for it.
    const std::vector<std::string> since = kelvo_cli_test::queryRows(
        setup.dbPath(), std::string("SELECT value FROM agent_state WHERE key='") + kHistoryHoldsCapSinceKey + "'");
    ASSERT_EQ(since.size(), 1u);
    const Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 0) << report.lines;
    // The text must follow the SQLite line directly, which stays [OK]: a database over its cap is
    // usable and the exit code remains 0. The match ends after "pending, " and leaves the rest of
    // the line open.
    EXPECT_NE(report.lines.find("[OK] SQLite local store: " + setup.dbPath() +
                                "\n[WARN] undelivered history holds the database above its cap of 262144 bytes since " +
                                since[0] + ": 400 history events pending, "),
              std::string::npos)
        << report.lines;
}

TEST(Doctor, WorkingTransportPastTheCapHoldsNoUndeliveredHistory) {
    // One lasting incident whose newest refreshes, with the check results that stay, need more
    // than a cap of 192 KiB; its history goes out over the spool pass after pass, flushed as the
    // service flushes it, after retention.
    AgentSetup setup;
    setup.config.storage.max_local_bytes = 192 * 1024;
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "spool";
    setup.config.kvl.export_dir = setup.dir.file("spool");
    {
        // The store lives in its own block so that it is closed before the agent process opens the
        // same database. The writer and the engine hold pointers to objects declared above them,
        // and reverse destruction takes them down first.
        StateStore store(setup.dbPath());
        QueueingKvlHistoryWriter history(&setup.config, &store);
        IncidentEngine engine(&setup.config, &store, &history);
        const CheckResult failing("disk", "/", "/", Severity::Warning, "Disk usage high on /",
                                  "disk / is 91.4% full (warning at 90%)", 91.4, "%", {{"mount", "/"}});
        // The same result 300 times keeps refreshing one incident instead of opening new ones,
        // which is why the expected warning counts 1 open incident. Each pass ends with
        // maintain(), which is handed the flush as a callback, so the queue is emptied pass by
        // pass.
        for (int pass = 0; pass < 300; ++pass) {
            engine.processCheckResultAll(failing);
            store.maintain(static_cast<std::int32_t>(setup.config.storage.max_local_incidents),
                           setup.config.storage.max_local_bytes, setup.config.telegram.alert_group_window_sec,
                           setup.config.kvl.queue_only, [&history] { history.flush(); });
        }
        // Both conditions are needed for the case: the file is over its cap, yet no event is
        // pending. Without the first there would be nothing to warn about; without the second the
        // undelivered-history warning would be the right one.
        ASSERT_GT(store.databaseSizeBytes(), setup.config.storage.max_local_bytes);
        ASSERT_EQ(countPendingKvlEvents(store), 0u);
    }
    // The needed size depends on how the rows are stored, so the test takes the figure retention
    // recorded in the store and expects doctor to repeat it, next to the cap of 192 * 1024 =
    // 196608 bytes.
    const std::vector<std::string> needed = kelvo_cli_test::queryRows(
        setup.dbPath(),
        std::string("SELECT json_extract(value, '$.bytes') FROM agent_state WHERE key='") + kCapFloorKey + "'");
    ASSERT_EQ(needed.size(), 1u);
    const Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 0) << report.lines;
    EXPECT_EQ(report.lines.find("undelivered history"), std::string::npos) << report.lines;
    EXPECT_NE(report.lines.find("[OK] SQLite local store: " + setup.dbPath() +
                                "\n[WARN] the newest refresh events of 1 open incidents need " + needed[0] +
                                " bytes, above the cap of 196608\n"),
              std::string::npos)
        << report.lines;
}

TEST(Doctor, BrokenConfigurationAndStoreStillRunTheOtherChecks) {
    AgentSetup setup;
    // Two settings are wrong at once, and each has to get its own [FAIL] line: validation does not
    // stop at the first problem.
    setup.config.kvl.max_batch = 0;
    setup.config.kvl.transport = "tape";
    // A file stands where the database's directory must be.
    setup.dir.write("blocked", "not a directory\n");
    // The log is looked for beside the database, so this one path breaks both checks:
    // "blocked/agent.db" and "blocked/agent.log" would each need a directory where a regular file
    // stands.
    setup.config.storage.local_db = setup.dir.file("blocked/agent.db");
    const Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 1);
    const std::string& out = report.lines;
    // The report must begin with these lines, and the comparison ends before the reason the store
    // gives. The later checks show that doctor went on after the failures, still naming the
    // transport "tape" as configured.
    EXPECT_EQ(out.rfind("[FAIL] kvl.max_batch must be between 1 and 1000\n"
                        "[FAIL] kvl.transport must be queue, spool or command\n"
                        "[FAIL] SQLite local store unavailable: ", 0), 0u) << out;
    EXPECT_EQ(out.find("[OK] config validation"), std::string::npos);
    EXPECT_NE(out.find("[FAIL] log path is not writable: " + setup.dir.file("blocked/agent.log") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN] Telegram disabled\n[OK] KVL history enabled, transport=tape\n"), std::string::npos) << out;
}

// A database and a log that are symbolic links to missing files: both fail by name, and neither
// target is made.
TEST(Doctor, DanglingLinksForTheDatabaseAndTheLogAreRefusedByName) {
    AgentSetup setup;
    // The directory the links point into does exist, so opening either link with creation allowed
    // would succeed and leave a file there. That is what makes the emptiness check at the end
    // meaningful.
    fs::create_directory(setup.dir.file("targets"));
    fs::create_symlink(setup.dir.file("targets/agent.db"), setup.dbPath());
    fs::create_symlink(setup.dir.file("targets/agent.log"), setup.dir.file("agent.log"));
    const Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 1);
    EXPECT_NE(report.lines.find("[FAIL] SQLite local store unavailable: cannot open the database " + setup.dbPath() +
                                ": it is a symbolic link to a file that does not exist\n"
                                "[FAIL] log path is not writable: " + setup.dir.file("agent.log") + "\n"),
              std::string::npos)
        << report.lines;
    EXPECT_TRUE(fs::is_empty(setup.dir.file("targets")));
}

TEST(Doctor, WarnsWhenRemoteActionsOverridesMonitoringCommands) {
    AgentSetup setup;
    kelvo_cli_test::writeNarrowedServices(setup);
    // The agent is run directly here, because the doctor() helper would write setup.config again
    // before the run. The override is a [WARN] placed between the configuration and store lines,
    // and the exit code stays 0.
    const kelvo_test::ChildResult result = setup.agent({"doctor"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(withoutUnitLines(result.out).rfind("[OK] config validation\n[WARN] " +
                                                 kelvo_cli_test::kServicesOverridden + "\n[OK] SQLite",
                                                 0),
              0u)
        << result.out;
}

TEST(Doctor, TelegramTransports) {
    struct Case {
        std::string what;
        std::string transport;
        // When true, the bot token and chat id are filled in. The "pigeon" row has both and still
        // fails, so an unknown transport is incomplete whatever else is set.
        bool filled;
        std::string expected;  // the Telegram part of the report
    } cases[] = {
        {"bot", "bot", true, "[OK] libcurl available for Telegram transport\n[OK] Telegram config complete\n"},
        {"direct is the bot transport", "direct", true,
         "[OK] libcurl available for Telegram transport\n[OK] Telegram config complete\n"},
        {"unknown transport", "pigeon", true,
         "[OK] libcurl available for Telegram transport\n[FAIL] Telegram config is incomplete\n"},
        {"incomplete relay", "service", false,
         "[OK] libcurl available for Telegram transport\n[FAIL] Telegram config is incomplete\n"
         "[FAIL] Telegram service-key is missing: KEY\n"},
    };
    for (const Case& c : cases) {
        AgentSetup setup;
        setup.config.telegram.enabled = true;
        setup.config.telegram.transport = c.transport;
        setup.config.telegram.service_key_file = setup.dir.file("missing-key.json");
        if (c.filled) {
            setup.config.telegram.bot_token = "1:t";
            setup.config.telegram.bot_chat_id = "5";
        }
        std::string expected = c.expected;
        // KEY stands in the table for a path known only once the temporary directory of the case
        // exists.
        if (auto at = expected.find("KEY"); at != std::string::npos) expected.replace(at, 3, setup.dir.file("missing-key.json"));
        const Report report = doctor(setup);
        // Zero is expected only when neither the table's text nor the rest of the report holds a
        // failure. Looking at the report too ties the exit code to the printed lines, even for a
        // [FAIL] outside the Telegram part.
        EXPECT_EQ(report.exit_code, c.expected.find("FAIL") == std::string::npos &&
                                            report.lines.find("[FAIL]") == std::string::npos ? 0 : 1) << c.what;
        // The Telegram part is cut out from its libcurl line up to the history line, so a surplus
        // line between the two breaks the comparison as surely as a missing one.
        const auto from = report.lines.find("[OK] libcurl");
        const auto to = report.lines.find("[OK] KVL history");
        ASSERT_NE(from, std::string::npos) << c.what << report.lines;
        EXPECT_EQ(report.lines.substr(from, to - from), expected) << c.what;
    }
}

TEST(Doctor, OnlyTheNewestTelegramJournalEntryTellsOfAPaymentFailure) {
    struct Entry {
        std::string status, message, details;
    };
    // A payment failure needs both a "failed" status and a telling mark in the message or the
    // details. The "ok" row has the mark without the status, "network down" the status without the
    // mark, and in "an older failure" a newer "sent" entry hides the failed one.
    struct Case {
        std::string what;
        std::vector<Entry> entries;  // oldest first
        bool failure;
    } cases[] = {
        {"payment failed in the message", {{"failed", "alert not sent: payment failed", "{}"}}, true},
        {"signature in the details", {{"failed", "send refused", "{\"error\":\"WALLET_SIGNATURE_INVALID\"}"}}, true},
        {"wallet transfer", {{"failed", "wallet transfer rejected", ""}}, true},
        {"failed for another reason", {{"failed", "network down", "{}"}}, false},
        {"mark but not failed", {{"ok", "payment failed earlier, retried", "{}"}}, false},
        {"an older failure", {{"failed", "payment failed", "{}"}, {"sent", "alert sent", "{}"}}, false},
        {"no entries", {}, false},
    };
    for (const Case& c : cases) {
        AgentSetup setup;
        setup.config.telegram.enabled = true;
        setup.config.telegram.transport = "service";
        {
            StateStore store(setup.dbPath());
            // Present in every case, this entry has the right words under another component,
            // "agent". In the "no entries" case it is the only one, and it must not be reported.
            store.addJournalEntry("agent", "run", "failed", "payment failed elsewhere", "{}");
            for (const Entry& e : c.entries) store.addJournalEntry("telegram", "send", e.status, e.message, e.details);
        }
        const Report report = doctor(setup);
        const std::string line = "[FAIL] Recent Telegram payment failure: " +
                                 (c.entries.empty() ? std::string() : c.entries.back().message) + "\n";
        // The first check wants the newest entry's message in the line. The second looks for the
        // line with whatever message, so a negative case cannot pass just because a different
        // entry was quoted. Other failures may appear, since the relay is left without settings,
        // and the exit code is therefore not compared.
        EXPECT_EQ(report.lines.find(line) != std::string::npos, c.failure) << c.what << "\n" << report.lines;
        EXPECT_EQ(report.lines.find("Recent Telegram payment failure") != std::string::npos, c.failure) << c.what;
    }
}

TEST(Doctor, HistoryTransports) {
    kelvo_test::TempDir spare;
    // A regular file used as a parent directory makes creating anything beneath it fail. It sits
    // in a directory of its own that outlives all cases.
    const std::string blocked = spare.write("file", "x");
    struct Case {
        std::string what;
        // Applied to a fresh default configuration before it is written. It also gets the setup,
        // for the case that needs a path in that setup's temporary directory.
        std::function<void(AgentConfig&, const AgentSetup&)> change;
        std::string expected;  // the report from the history line on
    } cases[] = {
        {"disabled", [](AgentConfig& c, const AgentSetup&) { c.kvl.enabled = false; }, "[WARN] KVL history disabled\n"},
        {"spool",
         [](AgentConfig& c, const AgentSetup& s) {
             c.kvl.queue_only = true;
             c.kvl.transport = "spool";
             // Neither level of this path is created by the test, yet the verdict is [OK], so a
             // missing spool directory is made rather than reported.
             c.kvl.export_dir = s.dir.file("spool/deep");
         },
         "[OK] KVL history enabled, transport=spool\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[OK] KVL spool directory writable: SPOOL\n"},
        {"spool under a file",
         [blocked](AgentConfig& c, const AgentSetup&) {
             c.kvl.transport = "spool";
             c.kvl.export_dir = blocked + "/spool";
         },
         "[OK] KVL history enabled, transport=spool\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[FAIL] KVL spool directory unavailable: "},
        {"empty command",
         [](AgentConfig& c, const AgentSetup&) { c.kvl.transport = "command"; },
         "[OK] KVL history enabled, transport=command\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[FAIL] KVL append_command is empty\n"},
        {"command not on the path",
         [](AgentConfig& c, const AgentSetup&) {
             c.kvl.transport = "command";
             // The leading spaces and the option are deliberate: only the first word,
             // "no-such-append-tool", is looked up and named in the failure.
             c.kvl.append_command = "  no-such-append-tool --flag";
         },
         "[OK] KVL history enabled, transport=command\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[FAIL] KVL command bridge is not in PATH: no-such-append-tool\n"},
        {"the bridge by its full path, with an option",
         [](AgentConfig& c, const AgentSetup&) {
             c.kvl.transport = "command";
             // The option does not hide which program this is: the bridge is found by its full
             // path and then checked for its own two settings. Each missing one has its own [FAIL]
             // line.
             c.kvl.append_command = kBridge + " --verbose";
         },
         "[OK] KVL history enabled, transport=command\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[OK] KVL command bridge found: " + kBridge + "\n"
         "[FAIL] kvl.bridge_command is required for kelvo-kvl-append-event\n"
         "[FAIL] kvl.history_block_id is required for production KVL append\n"},
        {"the bridge fully configured",
         [](AgentConfig& c, const AgentSetup&) {
             c.kvl.transport = "command";
             c.kvl.append_command = kBridge;
             c.kvl.bridge_command = "/bin/true";
             c.kvl.history_block_id = "blk";
         },
         "[OK] KVL history enabled, transport=command\n"
         "[WARN] KVL wallet key is not created yet, not required while queue_only=true\n"
         "[OK] KVL command bridge found: " + kBridge + "\n[OK] KVL backend bridge configured\n"},
    };
    for (const Case& c : cases) {
        AgentSetup setup;
        c.change(setup.config, setup);
        std::string expected = c.expected;
        if (auto at = expected.find("SPOOL"); at != std::string::npos) expected.replace(at, 5, setup.dir.file("spool/deep"));
        const Report report = doctor(setup);
        const auto from = report.lines.find("KVL history");
        ASSERT_NE(from, std::string::npos) << c.what;
        // The search finds "KVL history" in the middle of a line, since its tag may be [OK] or
        // [WARN]. Going back to the previous newline and one character on restores the tag; on a
        // first line rfind gives npos, and npos + 1 is 0, the start of the text.
        const std::string tail = report.lines.substr(report.lines.rfind('\n', from) + 1);
        // Only as many characters as expected are compared, so a row may end in "unavailable: "
        // and leave the system's reason open. A further failure after that text would still show
        // in the exit code of a row expecting 0.
        EXPECT_EQ(tail.substr(0, expected.size()), expected) << c.what << "\n" << report.lines;
        EXPECT_EQ(report.exit_code, expected.find("FAIL") == std::string::npos ? 0 : 1) << c.what;
    }
}

TEST(Doctor, RequiredWalletKey) {
    AgentSetup setup;
    // Turning queue_only off makes the key a requirement: its absence, a [WARN] in the default
    // setup, is now a [FAIL]. The append command only has to be one that exists.
    setup.config.kvl.queue_only = false;
    setup.config.kvl.transport = "command";
    setup.config.kvl.append_command = "/bin/true";
    // Missing, then present with loose permissions, then ready.
    const std::string key = setup.dir.file("agent.kvl");
    Report report = doctor(setup);
    EXPECT_EQ(report.exit_code, 1);
    EXPECT_NE(report.lines.find("[FAIL] KVL wallet key is not ready: "), std::string::npos) << report.lines;

    setup.dir.write("agent.kvl", "key material\n", 0644);
    report = doctor(setup);
    EXPECT_EQ(report.exit_code, 1);
    EXPECT_NE(report.lines.find("[FAIL] KVL wallet key is not ready: "), std::string::npos) << report.lines;

    // Nothing but the mode changes between the second run and the third, so the permissions alone
    // decided the earlier failure. The file's text is no real key, and doctor still calls it
    // ready.
    fs::permissions(key, fs::perms(0600));
    report = doctor(setup);
    EXPECT_NE(report.lines.find("[OK] KVL wallet key ready: " + key + "\n"), std::string::npos) << report.lines;
}

TEST(Doctor, RelayServiceKey) {
    const std::string passphrase = "correct horse battery staple";
    // Fixed salt and IV keep the encrypted keys the same from run to run.
    const kelvo_test::ByteVector salt(16, 0x5a), iv(12, 0x21);
    // Turns the valid plaintext key into an encrypted one for the given service. The delegate
    // secret has to be read out before "secret" is overwritten with its encrypted form, or there
    // would be nothing left to encrypt.
    const auto encrypted = [&](const std::string& service) {
        nlohmann::json key = kelvo_test::validServiceKey(kelvo_test::testSeed());
        key["service"] = service;
        const std::string seed = nlohmann::json{{"delegate_secret", key["secret"]["delegate_secret"]}}.dump();
        key["secret"] = kelvo_test::encryptedSecret(passphrase, seed, salt, iv, 1000);
        return key.dump();
    };
    nlohmann::json revoked = kelvo_test::validServiceKey(kelvo_test::testSeed());
    revoked["dsr"]["status"] = "revoked";
    const std::string ready = "[OK] Telegram service-key ready: wallet=AgentWallet0000000000000000000001, dsr=dsr-1\n";
    // The first row pads the pass phrase with spaces and a newline, which must be trimmed for
    // decryption to work. A foreign service name adds an [OK] line instead of failing, and a
    // plaintext secret is only a [WARN].
    struct Case {
        std::string what, key, passFile, expected;  // expected: the key's lines; "FAIL" alone for a prefix
    } cases[] = {
        {"encrypted, pass phrase file", encrypted("kelvo-monitoring-agent"), "  " + passphrase + " \n", ready},
        {"other service accepted", encrypted("kelvo-relay"), passphrase,
         ready + "[OK] Telegram service-key service metadata accepted: kelvo-relay\n"},
        {"plaintext secret", kelvo_test::validServiceKey(kelvo_test::testSeed()).dump(), "",
         ready + "[OK] Telegram service-key service metadata accepted: kelvo-relay\n[WARN] plaintext delegate secret\n"},
        {"wrong pass phrase", encrypted("kelvo-monitoring-agent"), "not it", "FAIL"},
        {"problem", revoked.dump(), "", "FAIL"},
    };
    for (const Case& c : cases) {
        AgentSetup setup;
        TelegramConfig& t = setup.config.telegram;
        t.enabled = true;
        t.transport = "service";
        // The relay needs its address and the three ids to count as complete. Without them the
        // report would lack the "Telegram config complete" line that the search below starts from.
        t.api_base = "https://relay.example";
        t.project_id = "p";
        t.integration_id = "i";
        t.recipient_ref = "r";
        t.service_key_file = setup.dir.write("key.json", c.key, 0600);
        // A row without a pass phrase still names a file, one that does not exist, so the
        // plaintext row also shows that its absence does no harm when nothing is encrypted.
        t.service_key_passphrase_file = c.passFile.empty() ? setup.dir.file("none.pass")
                                                           : setup.dir.write("key.pass", c.passFile, 0600);
        const Report report = doctor(setup);
        const auto from = report.lines.find("Telegram config complete\n");
        ASSERT_NE(from, std::string::npos) << c.what << report.lines;
        // 25 is the length of "Telegram config complete\n", so the cut starts with the first line
        // about the key and ends before the history line.
        const std::string keyLines = report.lines.substr(from + 25, report.lines.find("[OK] KVL history") - from - 25);
        if (c.expected == "FAIL") {
            EXPECT_EQ(keyLines.rfind("[FAIL] Telegram service-key invalid: ", 0), 0u) << c.what << "\n" << keyLines;
            EXPECT_EQ(report.exit_code, 1) << c.what;
        } else {
            EXPECT_EQ(keyLines, c.expected) << c.what;
            EXPECT_EQ(report.exit_code, 0) << c.what << report.lines;
        }
        // Holds for each row, failures included: the pass phrase must not reach the report, not
        // even as part of an error message.
        EXPECT_EQ(report.lines.find(passphrase), std::string::npos) << c.what;
    }
}

// The unit section in-process, with unit files in a temporary directory, a fake systemctl and
// systemd's runtime directory in a temporary directory too (present unless a test passes another).
class DoctorUnit : public ::testing::Test {
protected:
    std::string run(const std::vector<fs::path>& units, bool& failed) { return run(units, systemd.path(), failed); }
    std::string run(const std::vector<fs::path>& units, const fs::path& runtimeDirectory, bool& failed) {
        ::testing::internal::CaptureStdout();
        // The configuration goes in directly, so no file is written for these tests. runDoctor
        // returns true when a check failed and prints its report to stdout, which is why the call
        // sits between capturing and collecting that stream.
        failed = runDoctor(setup.config, units, runtimeDirectory);
        return ::testing::internal::GetCapturedStdout();
    }
    // Counterpart of withoutUnitLines: it keeps just the lines the other drops, so the unit tests
    // do not depend on the remaining sections.
    static std::string unitLines(const std::string& report) {
        std::istringstream lines(report);
        std::string line, kept;
        while (std::getline(lines, line))
            if (line.find("systemd ") != std::string::npos) kept += line + "\n";
        return kept;
    }
    AgentSetup setup;
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir units;
    kelvo_test::TempDir systemd;
};

TEST_F(DoctorUnit, NoUnitFileWarnsAndAsksNothing) {
    // The fake would report success and log its arguments if it were called, so an empty log shows
    // that without a unit file nobody asked. failed starts as true to prove that the run itself
    // clears it.
    tools.add("systemctl", "echo \"$*\" >> " + tools.scratch("systemctl.args") + "\nexit 0\n");
    bool failed = true;
    const std::string report = run({units.file("lib.service"), units.file("etc.service")}, failed);
    EXPECT_FALSE(failed) << report;
    EXPECT_EQ(unitLines(report), "[WARN] systemd unit is not installed in /lib/systemd/system\n");
    EXPECT_EQ(kelvo_test::readText(tools.scratch("systemctl.args")), "");
}

TEST_F(DoctorUnit, InstalledUnitAsksSystemctl) {
    struct Case {
        std::string where;
        int systemctlExit;
        std::string expected;
    } cases[] = {
        {"lib.service", 0, "[OK] systemd unit installed\n[OK] systemd service active\n"},
        {"etc.service", 0, "[OK] systemd unit installed\n[OK] systemd service active\n"},
        {"lib.service", 3, "[OK] systemd unit installed\n[FAIL] systemd service is not active\n"},
    };
    for (const Case& c : cases) {
        // A new directory for each case holds just the one unit file named in the row, so either
        // of the two paths has to be enough by itself.
        kelvo_test::TempDir dir;
        dir.write(c.where, "[Unit]\n");
        // A single ">" starts the argument log afresh, so the comparison below sees this case's
        // call and not an earlier one. The fake's exit status is the whole answer: 0 means active,
        // 3 turns the service line into a failure.
        tools.add("systemctl", "echo \"$*\" > " + tools.scratch("systemctl.args") + "\nexit " +
                                   std::to_string(c.systemctlExit) + "\n");
        bool failed = false;
        const std::string report = run({dir.file("lib.service"), dir.file("etc.service")}, failed);
        EXPECT_EQ(unitLines(report), c.expected) << c.where;
        EXPECT_EQ(failed, c.systemctlExit != 0) << report;
        EXPECT_EQ(kelvo_test::readText(tools.scratch("systemctl.args")), "is-active --quiet kelvo-monitoring-agent\n");
    }
}

// Where systemd is not the init system (a container), the installed unit is not asked about: the
// service line says why it is not active and what to do instead of enabling the unit.
TEST_F(DoctorUnit, WithoutSystemdSaysSoAndAsksNothing) {
    units.write("lib.service", "[Unit]\n");
    // The fake claims that the service is active, so a doctor that asked it would print [OK].
    // Appending with ">>" keeps a call from any of the three runs below visible in the log.
    tools.add("systemctl", "echo \"$*\" >> " + tools.scratch("systemctl.args") + "\necho active\nexit 0\n");
    // No directory there, or only a link to one (sd_booted() does not follow it either).
    const std::string linked = systemd.file("linked");
    fs::create_directory_symlink(systemd.path(), linked);
    // The directory has to be a real one: a missing path, a regular file and a link to an existing
    // directory all count as no systemd. The unit file is still reported as installed, and only
    // the service line fails.
    for (const std::string& runtimeDirectory : {systemd.file("absent"), systemd.write("file", ""), linked}) {
        SCOPED_TRACE(runtimeDirectory);
        bool failed = false;
        const std::string report = run({units.file("lib.service"), units.file("etc.service")}, runtimeDirectory, failed);
        EXPECT_TRUE(failed) << report;
        EXPECT_EQ(unitLines(report),
                  "[OK] systemd unit installed\n"
                  "[FAIL] systemd service is not active: systemd is not running here (PID 1 is not systemd, as in "
                  "a container), so the service has to be started another way: kelvo-monitoring-agent run\n");
        EXPECT_EQ(report.find("systemctl"), std::string::npos) << report;
        EXPECT_EQ(kelvo_test::readText(tools.scratch("systemctl.args")), "");
    }
}

}  // namespace
}  // namespace kelvo_monitoring
