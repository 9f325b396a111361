// Self-update against a local HTTPS package server: version decisions, refusals, the checked
// download and an install handed to a fake apt-get, and the install script's exact text.
#include "cli/update_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_util.h"
#include "support/child_process.h"
#include "support/fake_tools.h"
#include "support/http_stand_in.h"
#include "support/package_server_stand_in.h"
#include "support/run_as_nobody.h"
#include "support/service_wait.h"
#include "support/service_answer.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_test::ChildResult;
using kelvo_test::PackageServerStandIn;
using kelvo_test::readText;

// Expected outputs below are built from this string, so it has to equal the version the agent
// binary prints for itself; when that changes, this changes with it.
const std::string kRunning = "0.6.08.122111";
// Package bytes with a NUL and a high byte in them.
const std::string kPackage = [] {
    // The literal has a NUL inside, so its length comes from the array: sizeof counts the closing
    // NUL as well, and the minus one drops it. Building the string from a plain pointer would stop
    // at the inner NUL. The space after \xff ends that escape, which would otherwise take in
    // following hex digits.
    const char raw[] = "!<arch>\ndebian-binary   \x00\x01\xff kelvo package body\n";
    return std::string(raw, sizeof raw - 1);
}();

TEST(UpdateUrls, TrailingSlashesAndTheInstallerSuffix) {
    // Trailing slashes go however many there are, so "///" becomes empty, while inner and leading
    // slashes stay: "/a/b/" gives "/a/b".
    struct Case {
        std::string text, trimmed;
    } slashes[] = {{"https://h/a///", "https://h/a"}, {"///", ""}, {"", ""}, {"https://h/a", "https://h/a"},
                   {"/a/b/", "/a/b"}};
    for (const Case& c : slashes) EXPECT_EQ(trimTrailingSlashes(c.text), c.trimmed) << c.text;

    struct BaseCase {
        std::string base, installer, configured, expected;
    } bases[] = {
        {"", "", "https://pkg/agents/monitoring/", "https://pkg/agents/monitoring"},
        {"", "https://h/x/install.sh", "https://cfg", "https://h/x"},
        {"", "https://h/x/install.sh//", "https://cfg", "https://h/x"},
        {"", "https://h/x/setup.sh/", "https://cfg", "https://h/x/setup.sh"},
        {"", "https://h/x/install.sh/install.sh", "https://cfg", "https://h/x/install.sh"},
        {"https://b//", "https://h/x/install.sh", "https://cfg", "https://b"},
        {"", "https://h/install.sh/", "https://cfg", "https://h"},
    };
    for (const BaseCase& c : bases)
        EXPECT_EQ(updateBaseUrl(c.base, c.installer, c.configured), c.expected) << c.base << " " << c.installer;
}

// The scripts are compared as whole strings, so an edit to a flag, a limit, a message or a space
// in them has to be repeated here. Neighbouring literals join into one line of shell.
TEST(UpdateScripts, TextsAreExactAndDownloadOverHttpsOnly) {
    // curl is tried first and wget second; with neither, the script writes its message to stderr
    // and exits 1. The document goes to stdout, which is how update receives the version.
    EXPECT_EQ(versionFetchScript("https://h/agents/monitoring/latest/VERSION"),
              "if command -v curl >/dev/null 2>&1; then   curl --proto '=https' --proto-redir '=https' "
              "-fsSL --compressed --connect-timeout 30 --max-time 300 'https://h/agents/monitoring/latest/VERSION'; elif "
              "command -v wget >/dev/null 2>&1; then   wget --https-only --max-redirect=0 --tries=1 --timeout=60 -qO- "
              "'https://h/agents/monitoring/latest/VERSION'; "
              "else   echo 'Нужен curl или wget.' >&2; exit 1; fi");
    // The apostrophe in the base URL pins the shell quoting: it's must come out as 'it'\''s'. The
    // file limit is one 512-byte block above the allowed size, 65536 / 512 + 1 = 129 blocks for
    // the checksum list, so an oversized file can grow just past its limit and be caught by wc.
    // Ignoring XFSZ turns a write past the limit into an error instead of a killing signal, and
    // status 63 is curl's own report of an exceeded size.
    EXPECT_EQ(
        installScript("https://h/it's", "stable"),
        "set -e; tmp_dir=$(mktemp -d); trap 'rm -rf \"$tmp_dir\"' EXIT; cd \"$tmp_dir\"; download() {   status=0;   if "
        "command -v curl >/dev/null 2>&1; then     ( ulimit -f $(($3 / 512 + 1)); trap '' XFSZ; exec curl "
        "--proto '=https' --proto-redir '=https' -fsSL --compressed --connect-timeout 30 --max-time \"$4\" "
        "--max-filesize \"$3\" \"$1\" -o \"$2\" ) || "
        "status=$?;   elif command -v wget >/dev/null 2>&1; then     ( ulimit -f $(($3 / 512 + 1)); trap '' XFSZ; "
        "exec wget --https-only --max-redirect=0 --tries=1 --timeout=60 -qO \"$2\" \"$1\" ) || status=$?;   else     echo 'Нужен curl или "
        "wget.' >&2; exit 1;   fi;   if [ \"$status\" -eq 63 ] || { [ -f \"$2\" ] && [ $(wc -c < \"$2\") -gt \"$3\" ]; "
        "}; then     printf '%s с %s больше %s байт.\\n' \"$2\" \"$1\" \"$3\" >&2; exit 1;   fi;   [ \"$status\" -eq 0 "
        "] || exit \"$status\"; }; if ! command -v sha256sum >/dev/null 2>&1; then   echo 'Нужен sha256sum.' >&2; "
        "exit 1; fi; download 'https://h/it'\\''s/stable/SHA256SUMS' SHA256SUMS 65536 300; download "
        "'https://h/it'\\''s/stable/kelvo-monitoring-agent_amd64.deb' 'kelvo-monitoring-agent_amd64.deb' 536870912 1800; "
        "chmod 0644 'kelvo-monitoring-agent_amd64.deb' SHA256SUMS; if ! grep -F "
        "'  kelvo-monitoring-agent_amd64.deb' SHA256SUMS | sha256sum -c -; then   echo 'SHA256SUMS не "
        "совпадает.' >&2; exit 1; fi; export DEBIAN_FRONTEND=noninteractive; export "
        "APT_LISTCHANGES_FRONTEND=none; export NEEDRESTART_SUSPEND=1; apt-get install -y -o "
        "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
        "./'kelvo-monitoring-agent_amd64.deb'");
}

// A configuration whose update source is the local package server, fake apt-get and dpkg that
// record their arguments (dpkg compares versions with the real one when the host has it).
class UpdateCommand : public ::testing::Test {
protected:
    // The server is already up here, since members are built before SetUp runs, so its base URL
    // can go into the configuration. The configuration file itself is not written yet.
    void SetUp() override {
        setup.config.updates.base_url = server.baseUrl();
        // Arguments are appended, so repeated installs show up as more lines, while the
        // environment and directory files hold the latest run alone. The empty for loop leaves the
        // last argument, the package path, in $last; the copy is needed because the install script
        // deletes its directory on exit. FAKE_APT_STATUS lets a test make the install fail.
        tools.add("apt-get",
                  "printf '%s\\n' \"$*\" >> " + tools.scratch("apt-get.args") + "\n"
                  "printf '%s %s %s\\n' \"$DEBIAN_FRONTEND\" \"$APT_LISTCHANGES_FRONTEND\" \"$NEEDRESTART_SUSPEND\" > " +
                      tools.scratch("apt-get.env") + "\n"
                  "pwd > " + tools.scratch("apt-get.cwd") + "\n"
                  "for last; do :; done\ncp \"$last\" " + tools.scratch("installed.deb") + "\n"
                  "exit ${FAKE_APT_STATUS:-0}\n");
        // The call is recorded before the real dpkg takes over through exec, so a test can check
        // both that dpkg was asked and what it decided. Other calls, or a host without
        // /usr/bin/dpkg, end with status 2.
        tools.add("dpkg",
                  "printf '%s\\n' \"$*\" >> " + tools.scratch("dpkg.args") + "\n"
                  "if [ \"$1\" = --compare-versions ] && [ -x /usr/bin/dpkg ]; then exec /usr/bin/dpkg \"$@\"; fi\n"
                  "exit 2\n");
    }

    // Runs the agent's update command to its end, with the words given after "update" and the
    // environment that makes it accept the local server's certificate. The caller's changes are
    // appended after that environment.
    ChildResult update(std::vector<std::string> words, kelvo_test::EnvChanges env = {}) {
        // The file is written at the first call, so a test can still change setup.config before
        // it. Later changes reach the agent just when the test calls setup.write() itself.
        if (!written) setup.write();
        written = true;
        words.insert(words.begin(), "update");
        kelvo_test::EnvChanges all = server.trustEnv();
        all.insert(all.end(), env.begin(), env.end());
        return setup.agent(words, all);
    }
    // One line for each apt-get call since the test began; an empty string means that nothing was
    // handed to apt-get.
    std::string aptCalls() const { return readText(tools.scratch("apt-get.args")); }

    PackageServerStandIn server;
    kelvo_test::FakeTools tools;
    AgentSetup setup;
    // Tests that write the configuration themselves set this, so that update() does not write it
    // again.
    bool written = false;
};

TEST_F(UpdateCommand, VersionDecisions) {
    // With --check, 10 means an update is available and 0 means there is none; --dry-run gives 0
    // even when it would update. An older served version counts as up to date, but --force offers
    // it, and the same version too. Blanks, tabs and line ends around the version are dropped, and
    // a --channel without a value falls back to latest.
    struct Case {
        std::string version;  // as served in latest/VERSION
        std::vector<std::string> words;
        int exit;
        std::string out;
    } cases[] = {
        {kRunning + "\n", {}, 0, "Already up to date: " + kRunning + "\n"},
        {"0.5.1\n", {}, 0, "Already up to date: " + kRunning + "\n"},
        {"0.6.08.122111", {"--check"}, 0, "Already up to date: " + kRunning + "\n"},
        {" \t0.7.0\r\n", {"--check"}, 10, "Update available: " + kRunning + " -> 0.7.0\n"},
        {kRunning, {"--check", "--force"}, 10, "Update available: " + kRunning + " -> " + kRunning + "\n"},
        {"0.5.1", {"--check", "--force"}, 10, "Update available: " + kRunning + " -> 0.5.1\n"},
        {"0.7.0", {"--dry-run"}, 0,
         "Would update: " + kRunning + " -> 0.7.0\nSource: " + "BASE" + "\nChannel: latest\n"},
        {"0.7.0", {"--dry-run", "--channel"}, 0,
         "Would update: " + kRunning + " -> 0.7.0\nSource: " + "BASE" + "\nChannel: latest\n"},
    };
    for (Case& c : cases) {
        server.serve("latest", "VERSION", c.version);
        const std::string base = server.baseUrl();
        // The server's address is not known when the table is written, so BASE stands in for it
        // there. This is why the loop takes the cases by non-const reference.
        if (auto at = c.out.find("BASE"); at != std::string::npos) c.out.replace(at, 4, base);
        const ChildResult result = update(c.words);
        EXPECT_EQ(result.exit_code, c.exit) << c.version << " " << result.err;
        EXPECT_EQ(result.out, c.out) << c.version;
        EXPECT_EQ(result.err, "") << c.version;
    }
    EXPECT_EQ(aptCalls(), "") << "nothing may be installed by a check, a dry run or an up-to-date run";
    // The question to dpkg is whether the running version is lower than the served one, in that
    // order; swapped operands would turn upgrades into downgrades.
    EXPECT_NE(readText(tools.scratch("dpkg.args")).find("--compare-versions " + kRunning + " lt 0.5.1"),
              std::string::npos);
}

TEST_F(UpdateCommand, WithoutDpkgEveryOtherVersionIsNewer) {
    // A search path that holds curl and nothing else: no dpkg to compare with.
    kelvo_test::TempDir bin;
    // PATH is replaced as a whole, so the fake dpkg of the fixture is out of reach along with the
    // real one.
    fs::create_symlink("/usr/bin/curl", bin.file("curl"));
    server.serve("latest", "VERSION", "0.0.1\n");
    const ChildResult result = update({"--check"}, {{"PATH", bin.path().string()}});
    EXPECT_EQ(result.exit_code, 10) << result.err;
    // 0.0.1 is lower than the running version and is still offered: without dpkg a version that
    // differs counts as newer.
    EXPECT_EQ(result.out, "Update available: " + kRunning + " -> 0.0.1\n");
    // An empty record shows that the fake dpkg was not reached through some other path, which
    // would make the result above meaningless.
    EXPECT_EQ(readText(tools.scratch("dpkg.args")), "");
}

TEST_F(UpdateCommand, WgetWhenCurlIsMissingAndNeitherRedirectLeavesHttps) {
    kelvo_test::TempDir onlyWget, neither;
    fs::create_symlink("/usr/bin/wget", onlyWget.file("wget"));
    // This server would answer with a valid, higher version, so a followed redirect would look
    // like a success; its request list is the proof that no one came.
    kelvo_test::HttpStandIn plain;
    plain.reply("/VERSION", kelvo_test::StandInResponse(200, "9.9.9\n", "text/plain"));
    const std::string versionUrl = server.baseUrl() + "/latest/VERSION";

    server.serve("latest", "VERSION", "0.7.0\n");
    ChildResult result = update({"--check"}, {{"PATH", onlyWget.path().string()}});
    EXPECT_EQ(result.exit_code, 10) << result.err;
    EXPECT_EQ(result.out, "Update available: " + kRunning + " -> 0.7.0\n");

    // With an empty search path the script takes its last branch. Its message ends with a line end
    // from echo and the error line adds another, hence the two at the end of the expected text.
    result = update({"--check"}, {{"PATH", neither.path().string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ERROR: cannot download " + versionUrl + ": Нужен curl или wget.\n\n");

    // The redirect leads from https to plain http. wget runs with --max-redirect=0, so it has to
    // fail at the first answer rather than ask the second server.
    server.redirect("latest", "VERSION", plain.url("/VERSION"));
    result = update({"--check"}, {{"PATH", onlyWget.path().string()}});
    EXPECT_EQ(result.exit_code, 1);
    // rfind with position 0 is a prefix test. What follows the prefix is wget's own wording, which
    // differs between versions and is not pinned.
    EXPECT_EQ(result.err.rfind("ERROR: cannot download " + versionUrl + ": ", 0), 0u) << result.err;
    EXPECT_TRUE(plain.requests().empty()) << "wget must not follow a redirect to plain http";
}

TEST_F(UpdateCommand, AutomaticRunsObeyTheConfiguration) {
    server.serve("latest", "VERSION", "0.7.0\n");
    setup.config.updates.enabled = false;
    setup.write();
    written = true;
    ChildResult result = update({"--auto"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Update disabled by config\n");
    // The configuration is consulted before the network, so switching updates off also stops the
    // version request.
    EXPECT_TRUE(server.requests().empty()) << "a disabled automatic run fetches nothing";

    setup.config.updates.enabled = true;
    setup.config.updates.auto_install = false;
    // An explicit write is needed, because update() skips its own once the flag is set; without it
    // the agent would still read the disabled configuration.
    setup.write();
    // With auto_install off, --auto reports the update like --check does but exits 0, not 10, so a
    // scheduled run does not count as failed.
    result = update({"--auto"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Update available: " + kRunning + " -> 0.7.0\n");
    // One request over both runs: the disabled run made none and this one fetched the version
    // once.
    EXPECT_EQ(server.requestsTo("latest", "VERSION").size(), 1u);
    EXPECT_EQ(aptCalls(), "");
}

TEST_F(UpdateCommand, RefusedSourcesAndChannelsFetchNothing) {
    // Both channels hold a valid update, so a refusal that came too late would leave requests at
    // the server.
    server.publish("latest", "0.7.0", kPackage);
    server.publish("stable", "0.7.0", kPackage);
    const std::string https = server.baseUrl();
    // Dropping the first five characters removes "https" and keeps "://" and the rest, which gives
    // the same address under http.
    const std::string plain = "http" + https.substr(5);
    const std::string channelError = "ERROR: канал обновлений должен быть latest или stable\n";
    const std::string httpsError = "ERROR: источник обновлений должен использовать https://\n";
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--channel", "Latest"}, channelError},
        {{"--channel", "beta", "--base-url", plain}, channelError},
        {{"--base-url", plain}, httpsError},
        {{"--base-url", "HTTPS://127.0.0.1/agents/monitoring"}, httpsError},
        {{"--url", plain + "/install.sh"}, httpsError},
        {{"--base-url", https, "--url", plain + "/install.sh"}, httpsError},
    };
    for (const Case& c : cases) {
        const ChildResult result = update(c.words);
        EXPECT_EQ(result.exit_code, 1) << c.words[1];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_TRUE(server.requests().empty());

    setup.config.updates.channel = "stable";
    setup.write();
    // The accepted counterpart: the channel comes from the configuration, and the base comes from
    // --url once its trailing slash and "/install.sh" are cut off.
    const ChildResult fromConfig = update({"--check", "--url", https + "/install.sh/"});
    EXPECT_EQ(fromConfig.exit_code, 10) << fromConfig.err;
    EXPECT_EQ(server.requestsTo("stable", "VERSION").size(), 1u);
}

// The state and the process group of a process from its /proc stat file; false when it is gone.
bool processStateAndGroup(const std::string& pid, char& state, long& group) {
    const std::string stat = readText("/proc/" + pid + "/stat");
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last ')'. From "12 (a) b) S 1 12 ..." it reads
    // state S, parent 1 and group 12.
    const std::size_t close = stat.rfind(')');
    long parent = 0;
    return close != std::string::npos &&
           std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3;
}

// The live (not zombie) processes of a process group, as "pid pid ..."; "" when none is left.
std::string liveMembersOfGroup(long group) {
    std::string members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Entries of /proc whose names are not made of digits alone are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        long processGroup = 0;
        // A zombie keeps its process group until its parent collects it, so counting it would
        // report a process that has already ended. A process that vanishes between the listing and
        // the read is skipped as well.
        if (processStateAndGroup(pid, state, processGroup) && processGroup == group && state != 'Z' &&
            state != 'X') {
            members += (members.empty() ? "" : " ") + pid;
        }
    }
    return members;
}

// Whether the process ignores the signal (its SigIgn mask in /proc).
bool ignores(pid_t pid, int signal) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigIgn:");
    if (at == std::string::npos) return false;
    // The mask is hexadecimal, with signal n at bit n - 1: SIGINT is 2, so an ignored SIGINT sets
    // bit 1, the value 0x2. stoull skips the tab before the number and stops at the line end.
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask >> (signal - 1) & 1) != 0;
}

// SIGTERM (as timeout and systemd send it), SIGINT, SIGHUP (the ssh session closed) or SIGQUIT to
// update alone while its VERSION download stalls: the download, which runs in a process group of
// its own, is ended before update ends by that signal, and nothing of the download is left. A
// signal that update was started ignoring stays ignored.
TEST_F(UpdateCommand, AStopDuringTheVersionDownloadEndsTheDownloadFirst) {
    const std::string pids = tools.scratch("curl.pids");
    // A download that never ends, by a curl and a child of its own.
    tools.add("curl", "echo $$ >> '" + pids + "'\nsleep 300 &\necho $! >> '" + pids + "'\nwait\n");
    // The agent is started directly as a background child here, not through update(), so the
    // configuration has to be written by hand.
    setup.write();
    written = true;
    const struct {
        std::string name;
        std::string ignored;  // what the shell that starts update ignores ("" nothing)
        std::vector<int> sent;
        int endedBy;
    } cases[] = {
        {"SIGTERM", "", {SIGTERM}, SIGTERM},
        {"SIGINT", "", {SIGINT}, SIGINT},
        {"SIGHUP", "", {SIGHUP}, SIGHUP},
        {"SIGQUIT", "", {SIGQUIT}, SIGQUIT},
        {"SIGINT ignored from the start, then SIGTERM", "INT", {SIGINT, SIGTERM}, SIGTERM},
        {"SIGHUP ignored from the start (nohup), then SIGQUIT", "HUP", {SIGHUP, SIGQUIT}, SIGQUIT},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake curl appends to this file; lines left by the previous case would be taken for a
        // download that has started.
        fs::remove(pids);
        const std::string logDir = tools.scratch("log-" + std::to_string(index++));
        fs::create_directories(logDir);
        // A signal ignored by a shell stays ignored across exec, which is how nohup works. Because
        // of exec the agent takes over the shell's process ID, so signals sent to the child reach
        // update itself and not a shell around it.
        const std::string ignoring = c.ignored.empty() ? "" : "trap '' " + c.ignored + "; ";
        kelvo_test::BackgroundChild agent({"/bin/sh", "-c", ignoring + "exec \"$0\" \"$@\"",
                                           kelvo_cli_test::kAgent, "--config", setup.configPath(), "update", "--check"},
                                          {{"KELVO_MONITORING_CONFIG", std::nullopt}}, "", logDir);
        std::vector<std::string> started;
        // Two lines mean that both the fake curl and its sleep are running. An agent that ends
        // early also ends the wait, so that the next check fails at once. The list is rebuilt on
        // each poll because the file is read from its start.
        ASSERT_TRUE(kelvo_test::waitUntil([&] {
            started.clear();
            std::istringstream lines(readText(pids));
            for (std::string line; std::getline(lines, line);) started.push_back(line);
            return started.size() == 2 || !agent.running();
        }));
        ASSERT_EQ(started.size(), 2u) << "the download did not start";
        char state = 0;
        long downloadGroup = 0;
        // The group has to be read while the download is alive; after the stop there would be no
        // process left to ask.
        ASSERT_TRUE(processStateAndGroup(started[0], state, downloadGroup));
        const long group = downloadGroup;
        // The cleanup at the end of the loop sends SIGKILL to the negative of this number. With 0
        // that would hit the test's own group, and with 1 every process it may signal.
        ASSERT_GT(group, 1);
        ASSERT_NE(group, static_cast<long>(agent.pid())) << "the download runs in a process group of its own";

        if (!c.ignored.empty()) {
            EXPECT_TRUE(ignores(agent.pid(), c.sent.front())) << "update catches the signal it was started ignoring";
        }
        // In the cases with two signals the first is the ignored one and must change nothing. The
        // expected status belongs to the second, so an update ended by the first would fail.
        for (const int signal : c.sent) agent.signal(signal);
        // 128 plus the signal number is the shell's form for an end by signal, for example 143 for
        // SIGTERM, which is 15.
        EXPECT_EQ(agent.wait(120000), 128 + c.endedBy);
        EXPECT_EQ(liveMembersOfGroup(group), "") << "the download's process group is left";
        for (const std::string& pid : started) {
            long ofGroup = 0;
            // A process ID can be given to a new process once the old one is gone, so a live
            // process counts as left over when it is still in the download's group.
            const bool there = processStateAndGroup(pid, state, ofGroup);
            EXPECT_TRUE(!there || state == 'Z' || ofGroup != group) << pid << " is left";
        }
        EXPECT_EQ(readText(logDir + "/stdout.log"), "");
        if (!liveMembersOfGroup(group).empty()) ::kill(-static_cast<pid_t>(group), SIGKILL);  // what a failure left
    }
}

// The live processes started by the runs of the agent process `agent` (their environment carries a
// run marker of that process), as "pid pid ..."; "" when none is left.
std::string processesOfRunsOf(pid_t agent) {
    // The variable holds run markers separated by spaces, and a marker belongs to this agent when
    // it starts with the agent's process ID and a dash.
    const std::string prefix = "KELVO_COMMAND_RUN=";
    const std::string ofAgent = std::to_string(agent) + "-";
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        long group = 0;
        if (!processStateAndGroup(pid, state, group) || state == 'Z' || state == 'X') continue;
        const std::string environment = readText("/proc/" + pid + "/environ");
        // The environ file is a row of NAME=value entries, each ended by a NUL. Taking the smaller
        // of the found position and the size covers a last entry without one.
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            const std::string variable = environment.substr(at, end - at);
            // A space is put before the value and before the searched ID, so a marker matches at
            // its start alone: for agent 123, "123-4" and "9-1 123-4" match but "5123-4" does not.
            if (variable.rfind(prefix, 0) == 0 && (" " + variable.substr(prefix.size())).find(" " + ofAgent) !=
                                                       std::string::npos) {
                found += (found.empty() ? "" : " ") + pid;
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// A stop while the package itself stalls (the real curl against a server that sent its headers and
// nothing more): the whole install, its download included, is ended before update ends by that
// signal; nothing is installed.
TEST_F(UpdateCommand, AStopDuringThePackageDownloadEndsTheInstallFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step needs root";
    server.publish("latest", "0.7.0", kPackage);
    // Stalling comes after publishing and concerns the package alone, so VERSION and SHA256SUMS
    // are still answered and the install gets as far as the package download.
    server.stall("latest", PackageServerStandIn::kPackageName);
    setup.write();
    written = true;
    // This run bypasses update(), which would have added the server's certificate settings;
    // without them curl would refuse the server before the package is asked for.
    kelvo_test::EnvChanges env = server.trustEnv();
    env.emplace_back("KELVO_MONITORING_CONFIG", std::nullopt);
    int index = 0;
    for (const int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGQUIT");
        // The server keeps its requests across both signals, so the second round must wait for a
        // count above this one and not be satisfied by the first round's request.
        const std::size_t asked = server.requestsTo("latest", PackageServerStandIn::kPackageName).size();
        const std::string logDir = tools.scratch("install-log-" + std::to_string(index++));
        fs::create_directories(logDir);
        kelvo_test::BackgroundChild agent({kelvo_cli_test::kAgent, "--config", setup.configPath(), "update"}, env, "",
                                          logDir);
        // Both conditions are needed before the signal is sent: the server has been asked for the
        // package, and a process marked as the agent's is found. Otherwise the stop might come
        // before there is an install to end.
        ASSERT_TRUE(kelvo_test::waitUntil([&] {
            return !agent.running() ||
                   (server.requestsTo("latest", PackageServerStandIn::kPackageName).size() > asked &&
                    !processesOfRunsOf(agent.pid()).empty());
        }));
        ASSERT_TRUE(agent.running()) << readText(logDir + "/stderr.log");
        // The ID is kept from before the wait, since the run markers are looked up by it after the
        // agent has ended.
        const pid_t pid = agent.pid();
        agent.signal(signal);
        const int status = agent.wait(60000);
        EXPECT_EQ(status, 128 + signal);
        // A negative status is no exit status, so the agent is killed here rather than left
        // running into the next round.
        if (status < 0) agent.signal(SIGKILL);
        const std::string left = processesOfRunsOf(pid);
        EXPECT_EQ(left, "") << "the install is left running";
        std::istringstream pids(left);
        for (pid_t leftover = 0; pids >> leftover;) ::kill(leftover, SIGKILL);  // what a failure left
    }
    EXPECT_EQ(aptCalls(), "");
}

// Each download, the VERSION file, the checksum list and the package, is made under a time limit of
// the downloader's own, so that nothing stalled outlives update even where update itself is killed.
TEST_F(UpdateCommand, EveryDownloadHasATimeLimitOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step needs root";
    // The wrapper notes its arguments and then becomes the real curl, so the downloads go through
    // and the install reaches its end; a failure halfway would leave later downloads unchecked.
    tools.add("curl", "printf '%s\\n' \"$*\" >> " + tools.scratch("curl.args") + "\nexec /usr/bin/curl \"$@\"\n");
    server.publish("latest", "0.7.0", kPackage);
    const ChildResult result = update({});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream calls(readText(tools.scratch("curl.args")));
    int downloads = 0;
    for (std::string call; std::getline(calls, call); ++downloads) {
        const std::size_t at = call.find("--max-time ");
        ASSERT_NE(at, std::string::npos) << call;
        // The option and its space are 11 characters, and atoi reads the digits up to the next
        // space, 300 for VERSION and 1800 for the package. Text that is not a number gives 0 and
        // fails the next check.
        const int seconds = std::atoi(call.c_str() + at + 11);
        EXPECT_GT(seconds, 0) << call;
        EXPECT_LE(seconds, 3600) << call;
    }
    EXPECT_EQ(downloads, 3) << "VERSION, SHA256SUMS and the package";
}

TEST_F(UpdateCommand, VersionFetchFailures) {
    kelvo_test::HttpStandIn plain;
    plain.reply("/agents/monitoring/latest/VERSION", kelvo_test::StandInResponse(200, "9.9.9\n", "text/plain"));
    const std::string versionUrl = server.baseUrl() + "/latest/VERSION";
    // The status is unused where a redirect is set. For the blank body the whole message is known,
    // because trimming leaves nothing; for the failed downloads just the beginning is, since the
    // downloader's own words follow.
    struct Case {
        std::string what;
        int status;
        std::string body;
        std::string redirectTo;
        std::string errPrefix;
    } cases[] = {
        {"missing", 404, "", "", "ERROR: cannot download " + versionUrl + ": "},
        {"blank", 200, " \r\n\t", "", "ERROR: latest version is empty\n"},
        {"redirect to http", 0, "", plain.url("/agents/monitoring/latest/VERSION"),
         "ERROR: cannot download " + versionUrl + ": "},
    };
    for (const Case& c : cases) {
        if (c.redirectTo.empty())
            server.serve("latest", "VERSION", c.body, c.status);
        else
            server.redirect("latest", "VERSION", c.redirectTo);
        const ChildResult result = update({"--check"});
        EXPECT_EQ(result.exit_code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err.rfind(c.errPrefix, 0), 0u) << c.what << ": " << result.err;
    }
    EXPECT_TRUE(plain.requests().empty()) << "a redirect to plain http must not be followed";
}

// A VERSION of 200 MB, sent as it is made: the check fails by name once more than a version file
// can hold has arrived, over curl and over wget, and the agent stays small (its peak together with
// the downloader's: in an AddressSanitizer build the growth over a check of a short VERSION).
TEST_F(UpdateCommand, AnOversizedVersionFailsByNameAndKeepsTheAgentSmall) {
    kelvo_test::TempDir onlyWget;
    fs::create_symlink("/usr/bin/wget", onlyWget.file("wget"));
    const std::string versionUrl = server.baseUrl() + "/latest/VERSION";
    const struct {
        std::string name;
        kelvo_test::EnvChanges env;
    } downloaders[] = {{"curl", {}}, {"wget", {{"PATH", onlyWget.path().string()}}}};
    for (const auto& downloader : downloaders) {
        SCOPED_TRACE(downloader.name);
        // The short version is checked first with the same downloader, so its peak memory can
        // serve as the baseline for the large one.
        server.serve("latest", "VERSION", "0.7.0\n");
        const ChildResult small = update({"--check"}, downloader.env);
        ASSERT_EQ(small.exit_code, 10) << small.err;
        // A peak of zero would mean that nothing was measured, and the comparison below would say
        // nothing.
        ASSERT_GT(small.peak_kib, 0);

        // The body is 200,000,000 bytes, repeated from one block of 64 KiB, against a limit of
        // 4096 bytes. It is all digits, so its size is the reason for refusing it.
        server.serveRepeated("latest", "VERSION", std::string(65536, '7'), 200 * 1000 * 1000);
        const ChildResult large = update({"--check"}, downloader.env);
        EXPECT_EQ(large.exit_code, 1);
        EXPECT_EQ(large.out, "");
        EXPECT_EQ(large.err, "ERROR: VERSION from " + versionUrl + " is larger than 4096 bytes\n");
        std::cout << downloader.name << ": peak " << large.peak_kib / 1024.0 << " MiB, over a short VERSION "
                  << small.peak_kib / 1024.0 << " MiB\n";
        kelvo_test::expectPeakWithinBound(large.peak_kib, small.peak_kib, "the check of a short VERSION");
    }
}

// A checksum list past 64 KiB or a package past 512 MiB fails the install by name before anything
// is installed; neither is held whole by the server.
TEST_F(UpdateCommand, OversizedChecksumListsAndPackagesAreNotInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step needs root";
    const std::string channelUrl = server.baseUrl() + "/latest/";
    // Each expected line follows the script's format of file name, URL and limit. The limits are
    // the third arguments of its download calls, 65536 and 536870912; the package case sends 600
    // MiB to pass the second.
    const struct {
        std::string name;
        std::size_t bytes;
        std::string err;
    } cases[] = {
        {"SHA256SUMS", 200 * 1000 * 1000, "SHA256SUMS с " + channelUrl + "SHA256SUMS больше 65536 байт.\n"},
        {PackageServerStandIn::kPackageName, 600ull * 1024 * 1024,
         std::string(PackageServerStandIn::kPackageName) + " с " + channelUrl + PackageServerStandIn::kPackageName +
             " больше 536870912 байт.\n"},
    };
    for (const auto& c : cases) {
        // Publishing again replaces the oversized checksum list of the first case; otherwise the
        // second would fail at that list and not reach the package.
        server.publish("latest", "0.7.0", kPackage);
        server.serveRepeated("latest", c.name, std::string(65536, 'a'), c.bytes);
        const ChildResult result = update({});
        EXPECT_EQ(result.exit_code, 1) << c.name;
        // After what curl itself says, the script's last line names the file.
        ASSERT_GE(result.err.size(), c.err.size()) << c.name;
        // The comparison is made on the end of stderr, because curl may write an error of its own
        // before the script's line.
        EXPECT_EQ(result.err.substr(result.err.size() - c.err.size()), c.err) << c.name << ": " << result.err;
        EXPECT_EQ(result.out.find("Обновление завершено."), std::string::npos) << c.name;
    }
    EXPECT_EQ(aptCalls(), "");
}

TEST_F(UpdateCommand, InstallsTheVerifiedPackageThroughAptGet) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step needs root";
    server.publish("latest", "0.7.0", kPackage);
    const ChildResult result = update({});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out.substr(result.out.size() - std::string("Обновление завершено.\n").size()),
              "Обновление завершено.\n");
    EXPECT_EQ(aptCalls(),
              "install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
              "./kelvo-monitoring-agent_amd64.deb\n");
    EXPECT_EQ(readText(tools.scratch("apt-get.env")), "noninteractive none 1\n");
    // Equality over all bytes shows that the NUL and the high byte came through the download
    // unchanged.
    EXPECT_EQ(readText(tools.scratch("installed.deb")), kPackage);
    std::string workDir = readText(tools.scratch("apt-get.cwd"));
    // pwd ends its output with a line end. Left in place, it would name a path that does not
    // exist, and the check below would pass even with the directory still there.
    workDir.pop_back();
    EXPECT_FALSE(fs::exists(workDir)) << "the download directory is removed afterwards";
    EXPECT_EQ(server.requestsTo("latest", "SHA256SUMS").size(), 1u);
    EXPECT_EQ(server.requestsTo("latest", PackageServerStandIn::kPackageName).size(), 1u);

    // apt-get's own failure is the command's exit status; the directory goes all the same.
    const ChildResult failed = update({}, {{"FAKE_APT_STATUS", "100"}});
    EXPECT_EQ(failed.exit_code, 100);
    EXPECT_EQ(failed.out.find("Обновление завершено."), std::string::npos);
    workDir = readText(tools.scratch("apt-get.cwd"));
    workDir.pop_back();
    EXPECT_FALSE(fs::exists(workDir));
}

TEST_F(UpdateCommand, PackageThatDoesNotMatchItsChecksumIsNotInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step needs root";
    kelvo_test::HttpStandIn plain;
    plain.reply("/pkg.deb", kelvo_test::StandInResponse(200, kPackage, "application/octet-stream"));
    const std::string digest = PackageServerStandIn::sha256Hex(kPackage);
    std::string wrong = digest;
    // Changing one hex digit keeps the digest well formed, so sha256sum rejects it for its value
    // and not for its format.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        std::string what;
        std::string sums;
        bool redirectPackage;
    } cases[] = {
        {"other digest", wrong + "  kelvo-monitoring-agent_amd64.deb\n", false},
        {"no line for the package", digest + "  other_amd64.deb\n", false},
        {"empty list", "", false},
        {"package redirected to http", digest + "  kelvo-monitoring-agent_amd64.deb\n", true},
    };
    for (const Case& c : cases) {
        // Publishing comes first because it sets up a complete, valid channel; the bad list or the
        // redirect then replaces one part of it.
        server.publish("latest", "0.7.0", kPackage);
        server.serve("latest", "SHA256SUMS", c.sums);
        if (c.redirectPackage) server.redirect("latest", PackageServerStandIn::kPackageName, plain.url("/pkg.deb"));
        const ChildResult result = update({});
        EXPECT_NE(result.exit_code, 0) << c.what;
        // A refused redirect ends the script with the downloader's own status before the checksum
        // step, so that case is held just to a nonzero exit and to the checks below.
        if (!c.redirectPackage) {
            EXPECT_EQ(result.exit_code, 1) << c.what;
            EXPECT_NE(result.err.find("SHA256SUMS не совпадает.\n"), std::string::npos) << c.what << result.err;
        }
        EXPECT_EQ(result.out.find("Обновление завершено."), std::string::npos) << c.what;
    }
    EXPECT_EQ(aptCalls(), "");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdateCommand, OnlyRootInstallsButAnyoneMayLook) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as another user";
    server.publish("latest", "0.7.0", kPackage);
    setup.write();
    written = true;
    // The other user has to enter the directory and read the configuration; without these
    // permissions both cases would fail on the file and not show the rule about root. The file is
    // written beforehand, while the test still runs as root.
    fs::permissions(setup.dir.path(), fs::perms(0755));
    fs::permissions(setup.configPath(), fs::perms(0644));
    // Looking works for an ordinary user, while an install is refused with status 4 and a hint to
    // use sudo.
    struct Case {
        std::vector<std::string> words;
        int exit;
        std::string out, err;
    } cases[] = {
        {{"--dry-run"}, 0, "Would update: " + kRunning + " -> 0.7.0\nSource: " + server.baseUrl() + "\nChannel: latest\n", ""},
        {{}, 4, "", "ERROR: обновление нужно запускать через sudo:\n  sudo kelvo-monitoring-agent update\n"},
    };
    for (const Case& c : cases) {
        // What comes back from the other user's run is a status number, so the three comparisons
        // are folded into 0 or 1 and checked outside.
        const int status = kelvo_test::runAsNobody([&] {
            const ChildResult result = update(c.words);
            return result.exit_code == c.exit && result.out == c.out && result.err == c.err ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << (c.words.empty() ? "install" : c.words[0]);
    }
    EXPECT_EQ(aptCalls(), "");
    // The refusal comes before the install's first download, the checksum list. VERSION is left
    // out of this check because the dry run fetches it.
    EXPECT_TRUE(server.requestsTo("latest", "SHA256SUMS").empty());
}

}  // namespace
}  // namespace kelvo_monitoring
