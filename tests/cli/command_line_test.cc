// The program's entry: usage and version, global options anywhere, the configuration path,
// the exit codes and "ERROR: " lines, init and config validate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "cli/cli_helpers.h"
#include "cli_test_util.h"
#include "diagnostics/diagnostic_request.h"
#include "foundation/config_loader.h"
#include "support/child_process.h"
#include "support/fake_tools.h"
#include "support/installed_package.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_cli_test::kAgent;
using kelvo_test::ChildResult;
using kelvo_test::runChild;

// The expected usage text, read once before the tests start and compared byte for byte, so a
// change to the program's usage needs the same change in this data file.
const std::string kUsage = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/cli/data/usage.txt");

// The program in `cwd`, as on a machine without the agent's package.
ChildResult agentAt(const std::string& cwd, std::vector<std::string> words,
                    kelvo_test::EnvChanges env = {{"KELVO_MONITORING_CONFIG", std::nullopt}}) {
    // When withoutInstalledPackage gives no wrapped command, the words run as they are. A caller
    // that passes its own `env` replaces the default one, so it has to remove or set
    // KELVO_MONITORING_CONFIG itself.
    words.insert(words.begin(), kAgent);
    return runChild(kelvo_test::withoutInstalledPackage(words).value_or(words), env, cwd);
}

TEST(CommandLine, UsageAndVersionNeedNoConfiguration) {
    // With an empty reference the comparisons with kUsage would pass for a program that prints
    // nothing.
    ASSERT_FALSE(kUsage.empty());
    kelvo_test::TempDir dir;
    // The variable names a file that does not exist, so a command that tried to load the
    // configuration would fail; exit code 0 shows that these words are answered before that.
    const kelvo_test::EnvChanges missing = {{"KELVO_MONITORING_CONFIG", dir.file("none.yaml")}};
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"--verbose", "help"}}) {
        const ChildResult result = agentAt(dir.path(), words, missing);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
    }
    for (const std::string word : {"version", "--version"}) {
        const ChildResult result = agentAt(dir.path(), {word}, missing);
        EXPECT_EQ(result.exit_code, 0);
        ASSERT_EQ(result.err, "");
        const std::string& out = result.out;
        EXPECT_EQ(out.rfind("service=kelvo-monitoring-agent\nversion=0.6.08.122111\ncommit=", 0), 0u) << out;
        // 7 is the length of "commit=", so `commit` points at the first digit of the id; the 12
        // further down does the same for "\nbuild_time=".
        const auto commit = out.find("commit=") + 7;
        const std::string id = out.substr(commit, out.find('\n', commit) - commit);
        // The full hexadecimal commit id is expected, not the short form.
        EXPECT_EQ(id.size(), 40u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The build time is the commit's own time, so a rebuild of the commit is the same binary.
        const auto time = out.find("\nbuild_time=") + 12;
        const std::string buildTime = out.substr(time, out.find('\n', time) - time);
        // With "sh -c" the words after the script become $0 and $1, here the source directory and
        // the id, so neither needs quoting into the script. format-local together with TZ=UTC
        // makes the trailing Z true.
        const ChildResult commitTime = kelvo_test::runChild(
            {"/bin/sh", "-c", "git -C \"$0\" log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ \"$1\"",
             KELVO_SOURCE_DIR, id},
            {{"TZ", "UTC"}, {"SOURCE_DATE_EPOCH", std::nullopt}});
        // The comparison is made only where it means something: git knows the commit, the id is
        // not all zeros, and SOURCE_DATE_EPOCH, the common way to set a build's time from outside,
        // is absent from the test's environment.
        if (commitTime.exit_code == 0 && id != std::string(40, '0') && std::getenv("SOURCE_DATE_EPOCH") == nullptr) {
            // git ends its line with a newline, while buildTime was cut off just before its own.
            EXPECT_EQ(buildTime + "\n", commitTime.out);
        }
        EXPECT_NE(out.find("\nbuild_profile="), std::string::npos);
        // 21 is the length of the expected ending: 19 characters and the newline on either side.
        EXPECT_EQ(out.substr(out.size() - 21), "\npackage_revision=58\n");
        // One line each for service, version, commit, build_time, build_profile and
        // package_revision; an added field has to change this count.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
    }
}

// A listing of every file under the directory with its content, to compare before and after.
std::string snapshotOf(const std::string& directory) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // Directories are listed too, so one that was newly created shows up even when it is
        // empty. A directory with nothing in it gives an empty snapshot.
        entries.push_back(entry.path().string() + "=" +
                          (entry.is_regular_file() ? kelvo_test::readText(entry.path().string()) : "<dir>"));
    }
    // The iterator promises no order, and two snapshots of the same tree must be equal as text.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& entry : entries) text += entry + "\n";
    return text;
}

// Runs every job, up to `threads` of them side by side; their results in the jobs' order. A job
// that throws gives exit code -1 and the exception's text as its standard error.
std::vector<ChildResult> runSideBySide(const std::vector<std::function<ChildResult()>>& jobs, unsigned threads) {
    // Sized before the threads start: each job writes only its own element and the vector never
    // grows, so no lock is needed and the results keep the jobs' order.
    std::vector<ChildResult> results(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&]() {
            // Each increment hands an index to exactly one thread. With 3 jobs and 2 threads the
            // indices 0, 1 and 2 are worked off, then the threads draw 3 and 4 and stop.
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                // An exception that left the thread's function would end the whole test program,
                // so it is turned into a result that the caller's checks report.
                try {
                    results[i] = jobs[i]();
                } catch (const std::exception& error) {
                    results[i].exit_code = -1;
                    results[i].err = error.what();
                }
            }
        });
    }
    // The threads use `results`, `next` and `jobs` by reference, so they must be finished before
    // this function returns.
    for (std::thread& thread : pool) thread.join();
    return results;
}

TEST(CommandLine, HelpAfterAnyCommandWordPrintsTheUsageAndRunsNothing) {
    // Many of these would write, delete or reach out if they ran, with or without further words,
    // so the help word has to be noticed before the command starts.
    const std::vector<std::vector<std::string>> commands = {
        {"init"}, {"init", "--force"}, {"configure"}, {"config"}, {"config", "validate"}, {"doctor"},
        {"overview"}, {"journal"}, {"run"}, {"run", "--once"}, {"status"}, {"status", "current"},
        {"details"}, {"disk"}, {"containers"}, {"capabilities"}, {"check", "cpu"}, {"diag", "quick"},
        {"diag", "clean", "--all"}, {"update"}, {"test"}, {"test", "kvl"}, {"checks", "enable", "cpu"},
        {"checks", "disable", "cpu"}, {"incidents", "resolve", "inc_1"}, {"telegram", "setup-bot"},
        {"telegram", "disable"}, {"service-key", "import", "key.json"}, {"kvl", "sync"},
    };
    // One directory without a configuration (init would write one) and one with a database.
    AgentSetup existing;
    existing.write();
    // This run creates the database, so it must come before the snapshot; otherwise the new files
    // would look like something a help run wrote.
    existing.agent({"incidents", "list"});
    kelvo_test::TempDir empty;
    const std::string emptyConfig = empty.file("config.yaml");
    const std::string before = snapshotOf(existing.dir.path().string());
    // Each command word with each help word, beside the configuration and without one; the runs
    // go side by side (none of them writes anything).
    std::vector<std::function<ChildResult()>> jobs;
    for (const auto& command : commands) {
        for (const char* help : {"--help", "-h"}) {
            std::vector<std::string> words = command;
            words.push_back(help);
            // `words` is copied into the job because it is gone when the loop goes on, long before
            // the job runs. `existing` outlives the jobs and is taken by reference.
            jobs.push_back([&existing, words]() { return existing.agent(words); });
            std::vector<std::string> withoutConfig = words;
            // agentAt adds no --config of its own, unlike AgentSetup::agent, so the path of the
            // absent file is put in front here.
            withoutConfig.insert(withoutConfig.begin(), {"--config", emptyConfig});
            jobs.push_back([&empty, withoutConfig]() { return agentAt(empty.path().string(), withoutConfig); });
        }
    }
    const std::vector<ChildResult> results = runSideBySide(jobs, 4);
    std::size_t at = 0;
    for (const auto& command : commands) {
        for (const char* help : {"--help", "-h"}) {
            // The results are read back in the order the jobs were added: for each command and
            // help word first the run with a configuration, then the one without. The 29 commands
            // give 29 * 2 * 2 = 116 runs, and a change to one pair of loops needs the same change
            // in the other.
            const ChildResult& withConfig = results[at++];
            EXPECT_EQ(withConfig.exit_code, 0) << command[0] << " " << help << ": " << withConfig.err;
            EXPECT_EQ(withConfig.out, kUsage) << command[0] << " " << help;
            const ChildResult& withoutConfig = results[at++];
            EXPECT_EQ(withoutConfig.exit_code, 0) << command[0] << " " << help << ": " << withoutConfig.err;
            EXPECT_EQ(withoutConfig.out, kUsage) << command[0] << " " << help;
        }
    }
    EXPECT_EQ(snapshotOf(existing.dir.path().string()), before);
    // Even "init --help", whose command would create the file named by --config, leaves the
    // directory empty.
    EXPECT_TRUE(fs::is_empty(empty.path()));
    // An unknown first word stays an unknown command.
    const ChildResult unknown = existing.agent({"frobnicate", "--help"});
    EXPECT_EQ(unknown.exit_code, 1);
}

TEST(CommandLine, UnknownAndIncompleteCommands) {
    AgentSetup setup;
    setup.write();
    struct Case {
        std::vector<std::string> words;
    };
    // These cover wrong case, unknown words and commands that lack a subcommand or an argument.
    // They print the same usage text as "help", still on standard output, and only exit code 1
    // tells a script that nothing was done.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"Help"}, {"bogus"}, {"config"}, {"config", "check"}, {"incidents"},
             {"incidents", "show"}, {"incidents", "ack"}, {"checks"}, {"checks", "enable"},
             {"checks", "other"}, {"kvl"}, {"kvl", "key"}, {"kvl", "key", "other"}, {"kvl", "bogus"},
             {"check"}, {"telegram"}, {"service-key", "validate"}, {"service-key", "import"}}) {
        SCOPED_TRACE(words[0] + " " + (words.size() > 1 ? words[1] : ""));
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
    }
    // Without a configuration file the loader's error comes first.
    const ChildResult missing = agentAt(setup.dir.path(), {"--config", setup.dir.file("none.yaml"), "bogus"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ERROR: config not found: " + setup.dir.file("none.yaml") + "\n");
}

TEST(CommandLine, ConfigurationPathFromEnvironmentAndOption) {
    AgentSetup setup;
    const std::string good = setup.write();
    const std::string none = setup.dir.file("none.yaml");
    struct Case {
        const char* name;
        std::vector<std::string> words;
        kelvo_test::EnvChanges env;
        std::string expectedErr;  // "" = the valid file was used
    };
    // Each row sets or removes the variable itself, and the expected error names the path that was
    // chosen. Where two sources compete, the losing one names the missing file, so picking the
    // wrong one fails at once.
    const std::vector<Case> cases = {
        {"environment", {"checks", "list"}, {{"KELVO_MONITORING_CONFIG", good}}, ""},
        {"option wins over environment", {"--config", good, "checks", "list"},
         {{"KELVO_MONITORING_CONFIG", none}}, ""},
        {"option after the command words", {"checks", "list", "--config", good},
         {{"KELVO_MONITORING_CONFIG", none}}, ""},
        {"later option wins", {"--config", none, "checks", "--config", good, "list"},
         {{"KELVO_MONITORING_CONFIG", std::nullopt}}, ""},
        {"environment names a missing file", {"checks", "list"},
         {{"KELVO_MONITORING_CONFIG", none}}, "ERROR: config not found: " + none + "\n"},
        // Run as on a machine without the package, whatever this one has at the default path.
        {"empty environment keeps the default path", {"checks", "list"},
         {{"KELVO_MONITORING_CONFIG", ""}},
         "ERROR: config not found: /etc/kelvo/monitoring-agent/config.yaml\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // AgentSetup::agent would not do here: it puts its own --config first and removes the
        // variable under test.
        const ChildResult result = agentAt(setup.dir.path(), c.words, c.env);
        if (c.expectedErr.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            // "checks list" prints one line for each of the 28 check names.
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 28);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, c.expectedErr);
        }
    }
    // "--config" as the last word is a command word: with a valid file that is the usage text.
    const ChildResult last = agentAt(setup.dir.path(), {"--config"}, {{"KELVO_MONITORING_CONFIG", good}});
    EXPECT_EQ(last.exit_code, 1);
    EXPECT_EQ(last.out, kUsage);
}

TEST(CommandLine, GlobalOptionsAnywhereGiveTheSameRun) {
    AgentSetup setup;
    setup.write();
    // The plain run is the reference, so the test does not depend on what the list looks like.
    const ChildResult plain = setup.agent({"checks", "list"});
    ASSERT_EQ(plain.exit_code, 0);
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--verbose", "checks", "list"}, {"checks", "--debug", "list"},
             {"checks", "list", "--json-log", "--force", "--dry-run"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, plain.out);
    }
}

TEST(CommandLine, JsonLogSwitchesTheLogLines) {
    AgentSetup setup;
    // One check has to be on, or the pass would have no result to store and the forced failure
    // would not be reached. The mode does not matter to the trigger, which refuses every insert,
    // that of an OK result included.
    setup.config.checks.test_incident.enabled = true;
    setup.config.checks.test_incident.mode = "always_ok";
    setup.write();
    // Needs the configuration written just before, since it runs the program once to create the
    // tables that the trigger is attached to.
    kelvo_cli_test::failCheckResultWrites(setup, "forced failure");
    const ChildResult result = setup.agent({"run", "--json-log", "--once"});
    // A failed iteration ends with 2, apart from the 1 of usage and configuration errors and the 4
    // of file system errors.
    EXPECT_EQ(result.exit_code, 2);
    // The text stops at "ts" because the time that follows differs from run to run.
    EXPECT_NE(result.err.find("{\"level\":\"ERROR\",\"message\":\"agent iteration failed: forced failure\",\"ts\":"),
              std::string::npos)
        << result.err;
}

TEST(CommandLine, FileSystemErrorsExitWithFour) {
    AgentSetup setup;
    // A file stands where the database directory must be created.
    setup.dir.write("blocker", "x");
    setup.config.storage.local_db = setup.dir.file("blocker/state/agent.db");
    setup.write();
    const ChildResult result = setup.agent({"run", "--once"});
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u);
    // The operating system's wording may vary, so only the "ERROR: " prefix and the path that
    // caused the failure are required.
    EXPECT_NE(result.err.find("blocker"), std::string::npos) << result.err;
}

TEST(CommandLine, ConfigValidate) {
    AgentSetup setup;
    setup.write();
    ChildResult result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Config OK\n");
    EXPECT_FALSE(fs::exists(setup.dir.file("agent.log"))) << "no log file for this command";

    // Two faults in one file: both must be reported in one run, so validation may not stop at the
    // first.
    setup.config.kvl.transport = "pigeon";
    setup.config.agent.id = "";
    setup.write();
    result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("ERROR: agent.id is required\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ERROR: kvl.transport must be queue, spool or command\n"),
              std::string::npos);

    // Here the file cannot even be parsed, so the text comes from the YAML library and only the
    // prefix is compared.
    setup.dir.write("config.yaml", "agent: [unclosed\n");
    result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u);
}

TEST(CommandLine, ConfigValidateWarnsOnStandardErrorOnly) {
    AgentSetup setup;
    setup.config.checks.cpu.interval = "5min";
    setup.write();
    const std::string path = setup.dir.file("config.yaml");
    // AgentConfig has no such field, so the unknown key is appended as text. Every later write()
    // replaces the file and drops it, which is why it is appended again further down.
    setup.dir.write("config.yaml", kelvo_test::readText(path) + "checks_extra: 1\n");
    ChildResult result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Config OK\n");
    // The whole text is compared, which also fixes the order. Warnings leave the exit code at 0
    // and standard output unchanged, so a script that reads either is not disturbed.
    EXPECT_EQ(result.err,
              "warning: checks.cpu.interval \"5min\" is not a duration; the default 30s applies\n"
              "warning: unknown key checks_extra\n");

    // With errors too, the warnings come first and the status stays the validator's.
    setup.config.agent.id = "";
    setup.write();
    setup.dir.write("config.yaml", kelvo_test::readText(path) + "checks_extra: 1\n");
    result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("warning: checks.cpu.interval", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("ERROR: agent.id is required\n"), std::string::npos) << result.err;
}

TEST(CommandLine, ConfigValidateWarnsWhenRemoteActionsOverridesMonitoringCommands) {
    AgentSetup setup;
    kelvo_cli_test::writeNarrowedServices(setup);
    const ChildResult result = setup.agent({"config", "validate"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Config OK\n");
    // The exact comparison also shows that the narrowed list brings up no second warning.
    EXPECT_EQ(result.err, "warning: " + kelvo_cli_test::kServicesOverridden + "\n");
}

TEST(CommandLine, ConfigValidateWarnsWhenRepliesMayPassOneTelegramMessage) {
    AgentSetup setup;
    // 4096 is the last value without a warning; the limit itself is still allowed.
    const struct {
        int limit;
        std::string err;
    } cases[] = {
        {4096, ""},
        {20000,
         "warning: monitoring_commands.max_output_chars 20000 is above the 4096 characters of one Telegram "
         "message; longer replies are cut at 4096\n"},
    };
    for (const auto& c : cases) {
        setup.config.monitoring_commands.max_output_chars = c.limit;
        setup.write();
        const ChildResult result = setup.agent({"config", "validate"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "Config OK\n");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(Init, WritesDefaultsWithIdentityAndPathsBesideTheFile) {
    kelvo_test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> words;
        kelvo_test::EnvChanges env;
        std::string serverName;
        std::string agentId;
        std::string projectId;
        std::string hostnameTool = "";  // body of a `hostname` script first on PATH, "" = none
    };
    // A host name is cleaned before use, so "web 1:prod" becomes "web_1_prod" in both name and id.
    // A name given by option keeps its space and only the id derived from it is cleaned: "db 2"
    // gives "agent_db_2". In the first row the tool's "other" must not appear, as HOSTNAME wins. A
    // tool that fails is ignored even though it printed "srv", and one that prints only line ends
    // counts as no name.
    const std::vector<Case> cases = {
        {"host name from the environment", {}, {{"HOSTNAME", "web 1:prod"}}, "web_1_prod",
         "agent_web_1_prod", "project_local", "printf 'other\\n'\n"},
        {"options", {"--server-name", "db 2", "--agent-id", "a-9", "--project-id", "p7"},
         {{"HOSTNAME", "ignored"}}, "db 2", "a-9", "p7"},
        {"derived id is sanitised", {"--server-name", "db 2"}, {{"HOSTNAME", "x"}}, "db 2",
         "agent_db_2", "project_local"},
        {"empty HOSTNAME: the hostname command, trailing CR and LF removed", {},
         {{"HOSTNAME", ""}}, "srv_1", "agent_srv_1", "project_local",
         "printf 'srv@1\\r\\n\\n'\n"},
        {"hostname command fails", {}, {{"HOSTNAME", std::nullopt}}, "localhost",
         "agent_localhost", "project_local", "printf 'srv\\n'\nexit 1\n"},
        {"hostname command prints only line ends", {}, {{"HOSTNAME", std::nullopt}},
         "localhost", "agent_localhost", "project_local", "printf '\\r\\n'\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made only for rows that bring a script, and destroyed at the end of the row, so one
        // row's fake hostname does not reach the next.
        std::optional<kelvo_test::FakeTools> tools;
        if (!c.hostnameTool.empty()) {
            tools.emplace();
            tools->add("hostname", c.hostnameTool);
        }
        // Each row gets a subdirectory of its own that the test does not create, so init starts
        // without an existing file and has to make the directory as well.
        const std::string path = dir.file("c" + std::to_string(++n) + "/config.yaml");
        std::vector<std::string> words = {"init", "--config", path};
        words.insert(words.end(), c.words.begin(), c.words.end());
        kelvo_test::EnvChanges env = c.env;
        env.push_back({"KELVO_MONITORING_CONFIG", std::nullopt});
        const ChildResult result = agentAt(dir.path(), words, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "Config written: " + path + "\n");
        // Reading the file back with the real loader checks that what init writes is also
        // understood, not only that it was written.
        const kelvo_monitoring::AgentConfig loaded = kelvo_monitoring::loadConfig(path);
        EXPECT_EQ(loaded.agent.server_name, c.serverName);
        EXPECT_EQ(loaded.agent.id, c.agentId);
        EXPECT_EQ(loaded.agent.project_id, c.projectId);
        EXPECT_EQ(loaded.storage.local_db, fs::path(path).parent_path() / "agent.db");
        EXPECT_EQ(loaded.kvl.wallet_file, fs::path(path).parent_path() / "agent.kvl");
        EXPECT_FALSE(loaded.telegram.enabled);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The owner may write, the group may read, and others have no access.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }

    // A bare file name: the database goes into the absolute working directory.
    const ChildResult bare = agentAt(dir.path(), {"init", "--config", "bare.yaml"},
                                     {{"HOSTNAME", "h"}, {"KELVO_MONITORING_CONFIG", std::nullopt}});
    // "bare.yaml" has no directory part to put the database beside. canonical() is needed in the
    // comparison because the temporary directory may be reached through a symbolic link.
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_EQ(kelvo_monitoring::loadConfig(dir.file("bare.yaml")).storage.local_db,
              fs::canonical(dir.path()) / "agent.db");
}

// Every text of the document with a "/" in it, by its key path ("kvl.export_dir",
// "checks.disk.paths[].path").
void collectPathTexts(const YAML::Node& node, const std::string& key,
                      std::vector<std::pair<std::string, std::string>>& found) {
    // Walks the document depth first and extends the key on the way down: a map adds its key's
    // name, a list adds "[]" for all its items alike. Items of one list therefore share a key, and
    // nulls, numbers and texts without a slash leave no entry.
    if (node.IsMap()) {
        for (const auto& item : node) {
            const std::string name = item.first.as<std::string>();
            collectPathTexts(item.second, key.empty() ? name : key + "." + name, found);
        }
    } else if (node.IsSequence()) {
        for (const YAML::Node& item : node) collectPathTexts(item, key + "[]", found);
    } else if (node.IsScalar() && node.as<std::string>().find('/') != std::string::npos) {
        found.emplace_back(key, node.as<std::string>());
    }
}

// `make run` writes its configuration with `--config var/config.yaml init` in the clone: every
// file the agent keeps or writes is then under var/, and nothing it names lies outside the
// clone but the host's own file systems that the checks look at and the https sources.
TEST(Init, TheLocalRunKeepsEveryPathItNamesUnderVar) {
    kelvo_test::TempDir clone;
    const ChildResult result = agentAt(clone.path(), {"--config", "var/config.yaml", "init"},
                                       {{"HOSTNAME", "h"}, {"KELVO_MONITORING_CONFIG", std::nullopt}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const fs::path root = fs::canonical(clone.path());
    const fs::path var = root / "var";
    // Compares whole path components after resolving "..": "var/../etc" counts as outside, and so
    // does a neighbour such as "variable", which a plain text prefix would let through. A relative
    // path is read from the clone's root, where the program runs.
    const auto underVar = [&](const fs::path& path) {
        const fs::path absolute = (path.is_absolute() ? path : root / path).lexically_normal();
        const auto [end, unused] = std::mismatch(var.begin(), var.end(), absolute.begin(), absolute.end());
        // All components of `var` were matched, so the path is that directory or something below
        // it.
        return end == var.end();
    };
    // The host's file systems that the disk checks and the disk diagnostics look at.
    const std::vector<std::string> watched = {"checks.disk.paths[].path", "checks.inodes.paths[].path",
                                              "checks.disk_health.paths[].path", "diagnostics.disk.paths[]",
                                              "diagnostics.disk.exclude_paths[]"};
    std::vector<std::pair<std::string, std::string>> texts;
    collectPathTexts(YAML::LoadFile(clone.file("var/config.yaml")), "", texts);
    // Without any entries the loop below would check nothing and pass.
    ASSERT_FALSE(texts.empty());
    std::vector<std::string> kept;
    for (const auto& [key, text] : texts) {
        SCOPED_TRACE(key + ": " + text);
        if (text.rfind("https://", 0) == 0) continue;
        if (std::find(watched.begin(), watched.end(), key) != watched.end()) continue;
        EXPECT_TRUE(underVar(text));
        kept.push_back(key);
    }
    // The loop judges only the paths it finds. This makes sure that the important ones were in the
    // file and were really checked, so a renamed or dropped key fails here.
    for (const char* key : {"storage.local_db", "kvl.wallet_file", "kvl.export_dir", "telegram.service_key_file",
                            "telegram.service_key_passphrase_file", "checks.disk_health.io_probe.test_file_dir"}) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), key), kept.end()) << key;
    }
    // The places that follow from the database: the log, the diagnostic bundles.
    const kelvo_monitoring::AgentConfig config = kelvo_monitoring::loadConfig(clone.file("var/config.yaml"));
    EXPECT_TRUE(underVar(kelvo_monitoring::logFilePath(config))) << kelvo_monitoring::logFilePath(config);
    EXPECT_TRUE(underVar(kelvo_monitoring::diagnosticsDirectory(config)));
    // No directory for diagnostics is named in the file, so the one checked above was not simply
    // read from a setting.
    EXPECT_TRUE(config.diagnostics.root_dir.empty());
}

// The local run's configuration names its files by absolute paths: given from another working
// folder, every command uses the same database, log, spool and keys, and writes nothing there.
TEST(Init, TheLocalConfigurationNamesTheSameFilesFromAnyWorkingFolder) {
    kelvo_test::TempDir clone;
    kelvo_test::TempDir elsewhere;
    const kelvo_test::EnvChanges env = {{"HOSTNAME", "h"}, {"KELVO_MONITORING_CONFIG", std::nullopt}};
    // The leading "./" is deliberate: it must not survive in the stored paths, which are compared
    // as exact absolute paths below.
    ASSERT_EQ(agentAt(clone.path(), {"--config", "./var/config.yaml", "init"}, env).exit_code, 0);
    const fs::path var = fs::canonical(clone.path()) / "var";
    const kelvo_monitoring::AgentConfig config = kelvo_monitoring::loadConfig(clone.file("var/config.yaml"));
    const std::pair<fs::path, const char*> files[] = {
        {config.storage.local_db, "agent.db"},
        {config.kvl.wallet_file, "agent.kvl"},
        {config.kvl.export_dir, "kvl-export"},
        {config.telegram.service_key_file, "service-key.json"},
        {config.telegram.service_key_passphrase_file, "service-key.pass"},
        {config.checks.disk_health.io_probe.test_file_dir, "probe"},
    };
    for (const auto& [named, name] : files) EXPECT_EQ(named, var / name);

    // doctor opens the database and the log and names both.
    const std::string relative = fs::relative(var / "config.yaml", fs::canonical(elsewhere.path())).string();
    const ChildResult inClone = agentAt(clone.path(), {"--config", "var/config.yaml", "doctor"}, env);
    // `relative` climbs from the other folder into the clone, so both runs read the same file
    // while their working directories differ.
    const ChildResult fromElsewhere = agentAt(elsewhere.path(), {"--config", relative, "doctor"}, env);
    EXPECT_EQ(inClone.err, "");
    EXPECT_NE(inClone.out.find("[OK] SQLite local store: " + (var / "agent.db").string() + "\n"), std::string::npos)
        << inClone.out;
    EXPECT_NE(inClone.out.find("[OK] log path writable: " + (var / "agent.log").string() + "\n"), std::string::npos)
        << inClone.out;
    // doctor prints the paths it uses, so a path resolved against the working directory would make
    // the two outputs differ.
    EXPECT_EQ(fromElsewhere.out, inClone.out);
    EXPECT_EQ(fromElsewhere.exit_code, inClone.exit_code);
    EXPECT_EQ(snapshotOf(elsewhere.path()), "");
    // The row must be in the clone's database. queryRows gives an empty list when the file cannot
    // be opened, so a missing database fails too, and "1" shows that the second run did not add
    // another row.
    EXPECT_EQ(kelvo_cli_test::queryRows((var / "agent.db").string(),
                                        "SELECT COUNT(*) FROM agent_state WHERE key='doctor.last_ok'"),
              std::vector<std::string>{"1"});
}

TEST(Init, KeepsAnExistingFileUnlessForced) {
    kelvo_test::TempDir dir;
    const std::string path = dir.write("config.yaml", "agent:\n  id: mine\n");
    const kelvo_test::EnvChanges env = {{"KELVO_MONITORING_CONFIG", path}, {"HOSTNAME", "h"}};
    ChildResult result = agentAt(dir.path(), {"init"}, env);
    // Finding a file already there is no error, so init can be repeated in a script without harm
    // to an edited configuration.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Config already exists: " + path + "\n");
    EXPECT_EQ(kelvo_test::readText(path), "agent:\n  id: mine\n");

    // --force replaces the whole file and does not merge: the id "mine" is lost and a new one is
    // derived from HOSTNAME.
    result = agentAt(dir.path(), {"init", "--force"}, env);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Config written: " + path + "\n");
    EXPECT_EQ(kelvo_monitoring::loadConfig(path).agent.id, "agent_h") << "rewritten from the defaults";
}

}  // namespace
