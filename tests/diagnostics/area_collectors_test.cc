/*
 * Drives the collectors one area at a time against fake command line tools, then compares the
 * records they append, the files they write and the argument lists the fakes saw. The fixture owns
 * one context, which refers to the config, so a test changes settings first and calls the
 * collector afterwards. Records, bundle files and call lists pile up across calls within a test;
 * where a test calls a collector again, it clears the part it is about to compare. The fakes write
 * each argument in brackets and each call on its own line, which makes exact comparison possible.
 */
#include "diagnostics/area_collectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"
#include "diagnostics/diagnostics_test_util.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// Declaration order matters here: members are built top to bottom, so the path is restricted
// before the fakes are added, and config, result and bundle exist before context takes them.
class AreaCollectorsTest : public ::testing::Test {
protected:
    // The collectors are called directly, so the test fills in the redaction mode and the report
    // by hand. The disk paths are cleared so that a test sees only those it sets itself.
    AreaCollectorsTest() {
        context.request.redaction = "strict";
        context.redaction_report = {{"mode", "strict"}, {"replacements", nlohmann::json::object()}};
        config.diagnostics.disk.paths.clear();
    }
    // Returns the names in the order the records were appended and keeps duplicates, so a
    // comparison checks order and count as well as names.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const nlohmann::json& record : context.collectors) out.push_back(record["file"].get<std::string>());
        return out;
    }
    std::string file(const std::string& name) const { return kelvo_test::readText((bundle.path() / name).string()); }
    bool has(const std::string& name) const { return fs::exists(bundle.path() / name); }

    // A tool that is neither in this list nor faked counts as not installed, whatever the host
    // has. Several expectations below rest on that.
    kelvo_test::RestrictedPath path{kelvo_test::shellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir bundle;
    kelvo_test::TempDir data;
    AgentConfig config;
    DiagnosticResult result;
    // Tests change config after this line and the collectors still see the new values.
    BundleContext context{config, result, DiagnosticRequest{}, bundle.path()};
};

// Fixes the record order too: 13 system records take indexes 0 to 12 and 11 security records
// follow, so index 1 is hostname and index 12 is agent-version.
TEST_F(AreaCollectorsTest, SystemAndSecurityWriteTheirFixedFiles) {
    tools.addRecording("date", "2026-01-01T00:00:00Z");
    tools.addRecording("journalctl", "sshd[1]: Accepted publickey");
    collectSystem(context);
    collectSecurity(context);
    const std::vector<std::string> expected = {
        "system/date.txt", "system/hostname.txt", "system/uname.txt", "system/os-release.txt",
        "system/uptime.txt", "system/loadavg.txt", "system/free.txt", "system/lscpu.txt", "system/top.txt",
        "system/ps-cpu.txt", "system/ps-mem.txt", "system/systemd-failed.txt", "system/agent-version.txt",
        "security/ssh-failed.txt", "security/auth-failures.txt", "security/users-shell.txt",
        "security/sudoers-groups.txt", "security/timers.txt", "security/cron-list.txt", "security/fail2ban.txt",
        "security/authorized-keys-fingerprints.txt", "security/listening-ports.txt",
        "security/suspicious-processes.txt", "security/apt-history.txt"};
    EXPECT_EQ(files(), expected);
    // A missing tool must still leave its file, since the record names it.
    for (const std::string& name : expected) EXPECT_TRUE(has(name)) << name;
    // The file layout is the quoted command, the exit code, a blank line and then the output.
    EXPECT_EQ(file("system/date.txt"), "$ 'date' '-u' '+%Y-%m-%dT%H:%M:%SZ'\nexit_code=0\n\n2026-01-01T00:00:00Z\n");
    // The whole call list is compared, so this also proves that the two areas together ran
    // journalctl directly just once.
    EXPECT_EQ(tools.calls("journalctl"), "[_COMM=sshd][--since][-24 hours][--no-pager]\n");
    EXPECT_EQ(context.collectors[12]["command"],
              "'sh' '-c' 'kelvo-monitoring-agent --version 2>/dev/null || kelvo-monitor --version 2>/dev/null || "
              "true'");
    // Neither program is on the path, but the script ends in true, so its exit code is 0 and the
    // record is ok.
    EXPECT_EQ(context.collectors[12]["status"], "ok");
    EXPECT_EQ(context.collectors[1]["exit_code"], 127);  // hostnamectl is not on this path
}

// Six paths go in and three kinds of outcome come out: existing paths get a du and a large-files
// record, the empty and the absent one get nothing, and one that cannot be tested gets a single
// failed record.
TEST_F(AreaCollectorsTest, DiskPathsAreLabelledFlooredAndTestedOneByOne) {
    tools.addRecording("du", "4.0K\t/x");
    tools.addRecording("find", "");
    fs::create_directories(data.path() / "data x");
    // The space in the first name becomes an underscore in the label, so both directories end up
    // with the same label. Each must still get its own records.
    fs::create_directories(data.path() / "data_x");
    fs::create_symlink(data.path() / "loop", data.path() / "loop");  // its test fails with ELOOP
    config.diagnostics.disk.paths = {"/", (data.path() / "data x").string(), (data.path() / "data_x").string(), "",
                                     (data.path() / "absent").string(), (data.path() / "loop" / "x").string()};
    // Both values lie below their floors: depth 0 runs as 1, and 3 entries run as 10, which is the
    // head -10 in the command checked below.
    config.diagnostics.disk.max_depth = 0;
    config.diagnostics.disk.max_entries = 3;
    config.diagnostics.disk.timeout_sec = 1;
    collectDisk(context);

    const std::string same = safeNamePart((data.path() / "data x").string(), "root");
    const std::string loop = safeNamePart((data.path() / "loop" / "x").string(), "root");
    const std::vector<std::string> expected = {
        "disk/df.txt", "disk/df-inodes.txt", "disk/lsblk.txt", "disk/findmnt.txt", "disk/mdstat.txt",
        "disk/block-devices.txt", "disk/du-root.txt", "disk/large-files-root.txt", "disk/du-" + same + ".txt",
        "disk/large-files-" + same + ".txt", "disk/du-" + same + ".txt", "disk/large-files-" + same + ".txt",
        "disk/du-" + loop + ".txt"};
    EXPECT_EQ(files(), expected);  // no docker on this path, no record for the absent path
    // The path is quoted twice, once for the inner shell and once when the whole script is shown
    // as one argument. That is why '/' appears with '\'' on either side.
    EXPECT_EQ(context.collectors[6]["command"],
              "'sh' '-c' 'du -xhd 1 '\\''/'\\'' 2>/dev/null | sort -hr | head -10'");
    // The first 16 characters cover the complete call for / and the start of the next one, which
    // shows that du ran again for a further path.
    EXPECT_EQ(tools.calls("du").substr(0, 16), "[-xhd][1][/]\n[-x");
    // The path that cannot be tested comes last in the list. Its error became a record and did not
    // end the collection.
    const nlohmann::json& failed = context.collectors.back();
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_NE(failed["error"].get<std::string>().find("cannot test "), std::string::npos);
    EXPECT_EQ(file("disk/du-" + loop + ".txt"), "collector failed: " + failed["error"].get<std::string>() + "\n");
}

// Each case runs the same collector and compares the full list of journalctl calls. Incident looks
// back 2 hours and quick 30 minutes, while a since and until in the request replace the profile's
// window. The previous-boot call is limited by a line count and ignores the window.
TEST_F(AreaCollectorsTest, LogWindowsFollowTheProfileAndTheRequest) {
    tools.addRecording("journalctl", "");
    tools.addRecording("tail", "");
    struct Case {
        std::string profile, since, until;
        bool previousBoot;
        std::string calls;
    } cases[] = {
        {"incident", "", "", true,
         "[-p][warning..alert][--since][-2 hours][--no-pager]\n[-p][err][--since][-2 hours][--no-pager]\n"
         "[-u][kelvo-monitoring-agent][--since][-2 hours][--no-pager]\n"
         "[-b][-1][-p][warning..alert][-n][300][--no-pager]\n"},
        {"quick", "", "", false,
         "[-p][warning..alert][--since][-30 minutes][--no-pager]\n[-p][err][--since][-30 minutes][--no-pager]\n"
         "[-u][kelvo-monitoring-agent][--since][-30 minutes][--no-pager]\n"},
        {"disk", "2026-01-01", "2026-01-02", true,
         "[-p][warning..alert][--since][2026-01-01][--until][2026-01-02][--no-pager]\n"
         "[-p][err][--since][2026-01-01][--until][2026-01-02][--no-pager]\n"
         "[-u][kelvo-monitoring-agent][--since][2026-01-01][--until][2026-01-02][--no-pager]\n"
         "[-b][-1][-p][warning..alert][-n][300][--no-pager]\n"},
    };
    for (const Case& c : cases) {
        // The fake appends to its calls file, so without this each case would also see the calls
        // of the cases before it.
        fs::remove(tools.callsFile("journalctl"));
        context.request.profile = c.profile;
        context.request.since = c.since;
        context.request.until = c.until;
        config.diagnostics.logs.include_previous_boot = c.previousBoot;
        collectLogs(context);
        EXPECT_EQ(tools.calls("journalctl"), c.calls) << c.profile;
    }
    // Only the log files this host has are tailed, with the line floor of 50.
    context.collectors = nlohmann::json::array();
    config.diagnostics.logs.max_lines_per_file = 20;
    collectLogs(context);
    // These are real host paths, so the expectation has to follow what this machine has.
    for (const char* log : {"/var/log/syslog", "/var/log/auth.log", "/var/log/kern.log", "/var/log/nginx/error.log",
                            "/var/log/apache2/error.log"}) {
        EXPECT_EQ(has("logs/tail-" + safeNamePart(log, "log") + ".txt"), fs::exists(log)) << log;
        if (fs::exists(log)) {
            // The tail calls of the three cases above are still in the list, hence a search and
            // not an exact comparison.
            EXPECT_NE(tools.calls("tail").find(std::string("[-n][50][") + log + "]"), std::string::npos);
        }
    }
}

// Each reason must give exactly one record and no container or engine files. The name in the
// second case starts with a dash, which docker would read as an option.
TEST_F(AreaCollectorsTest, DockerIsSkippedWithOneRecordForEachReason) {
    struct Case {
        bool enabled;
        std::string container;
        bool installed;
        std::string reason;
    } cases[] = {
        {false, "", true, "disabled by diagnostics.docker.enabled=false"},
        {true, "-v", true, "invalid container name"},
        {true, "web", false, "docker command is not installed"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the docker of an earlier case is gone when the last one
        // needs it to be missing.
        kelvo_test::FakeTools local;
        if (c.installed) local.addPrinting("docker", "");
        context.collectors = nlohmann::json::array();
        config.diagnostics.docker.enabled = c.enabled;
        context.request.container = c.container;
        collectDocker(context);
        ASSERT_EQ(context.collectors.size(), 1u) << c.reason;
        EXPECT_EQ(context.collectors[0]["status"], "skipped");
        EXPECT_EQ(context.collectors[0]["reason"], c.reason);
        // All cases write the same file, so its text must be that of the latest reason.
        EXPECT_EQ(file("docker/skipped.txt"), "skipped: " + c.reason + "\n");
    }
}

// A docker that lists `names` (or fails the listing) and records every call.
void addFakeDocker(kelvo_test::FakeTools& tools, const std::string& names, int listExit = 0) {
    // The arguments are recorded before anything is answered, so a failed listing is recorded too.
    // Only the listing gets names, and every other command answers ok. The names become printf's
    // format string, so callers pass a backslash and n for a line end and must not use a percent
    // sign.
    tools.add("docker", "printf '[%s]' \"$@\" >> '" + tools.callsFile("docker") + "'\necho >> '" +
                            tools.callsFile("docker") +
                            "'\nif [ \"$1 $2 $3 $4\" = 'ps -a --format {{.Names}}' ]; then printf '" + names +
                            "'; exit " + std::to_string(listExit) + "; fi\necho ok\n");
}

// The listing holds a plain name, one with spaces around it, an empty line and one with a space
// inside. The second is trimmed to db, the empty line is dropped and the last is refused.
TEST_F(AreaCollectorsTest, DockerContainersAreCollectedWithoutTheirEnvironment) {
    addFakeDocker(tools, "web\\n  db \\n\\nbad name\\n");
    // Zero is raised to 1, as the logs call below shows.
    config.diagnostics.docker.logs_tail_lines = 0;
    collectDocker(context);
    for (const char* name : {"web", "db"}) {
        for (const char* suffix : {"-inspect.txt", "-inspect-size.txt", "-log-size.txt", "-top.txt", "-logs.txt"}) {
            EXPECT_TRUE(has(std::string("docker/containers/") + name + suffix)) << name << suffix;
        }
    }
    EXPECT_FALSE(has("docker/containers/bad_name-inspect.txt"));
    const std::string calls = tools.calls("docker");
    EXPECT_NE(calls.find("[inspect][--size][--format][size_rw={{.SizeRw}}\nsize_root_fs={{.SizeRootFs}}][--][web]"),
              std::string::npos);
    // This would be the full inspect, whose output includes the container's environment. By
    // default only chosen fields are asked for.
    EXPECT_EQ(calls.find("[inspect][--size][--][web]"), std::string::npos);
    EXPECT_NE(calls.find("[top][--][db]"), std::string::npos);
    EXPECT_NE(calls.find("[logs][--tail][1][--][db]"), std::string::npos);
    EXPECT_NE(calls.find("[inspect][--format][{{.LogPath}}][--][web]"), std::string::npos);
    EXPECT_EQ(files().front(), "docker/version.txt");
    // Six engine records come first, then five for each of two containers: 16 in all.
    EXPECT_EQ(files().size(), 6u + 2u * 5u);
}

// The requested name is tried although the listing lacks it, and the listed ones are left alone. A
// failed listing stops even the requested container.
TEST_F(AreaCollectorsTest, ARequestedContainerIsTheOnlyOneTriedAndOnlyWhenTheListingWorked) {
    addFakeDocker(tools, "web\\ndb\\n");
    config.diagnostics.docker.include_logs = false;
    config.diagnostics.docker.include_env = "on";
    context.request.container = "ghost";
    collectDocker(context);
    EXPECT_TRUE(has("docker/containers/ghost-inspect.txt"));
    EXPECT_FALSE(has("docker/containers/ghost-logs.txt"));
    EXPECT_FALSE(has("docker/containers/web-inspect.txt"));
    // With include_env on, the full inspect that the default avoids is run.
    EXPECT_NE(tools.calls("docker").find("[inspect][--size][--][ghost]"), std::string::npos);

    // Its docker takes the place of the one above. Files of the first half are still in the
    // bundle, so the check counts records.
    kelvo_test::FakeTools failing;
    addFakeDocker(failing, "", 1);
    context.collectors = nlohmann::json::array();
    context.request.container = "web";
    collectDocker(context);
    EXPECT_EQ(files().size(), 6u);  // the engine state only
}

TEST_F(AreaCollectorsTest, NetworkTargetsNeverBecomeOptions) {
    tools.addRecording("ping", "");
    tools.addRecording("curl", "");
    tools.addRecording("tracepath", "");
    tools.addRecording("vnstat", "");
    // Zero seconds is raised to 1, seen as --max-time 1 in the curl call.
    config.diagnostics.network.curl_timeout_sec = 0;
    context.request.target = "example.org";
    collectNetwork(context);
    EXPECT_EQ(tools.calls("ping"), "[-c][4][-W][3][--][example.org]\n");
    EXPECT_EQ(tools.calls("curl"),
              "[-sS][-o][/dev/null][-w][remote_ip=%{remote_ip}\nhttp_code=%{http_code}\ntime_connect=%{time_connect}\n"
              "time_starttransfer=%{time_starttransfer}\ntime_total=%{time_total}\n][--max-time][1][--][example.org]\n");
    EXPECT_EQ(tools.calls("tracepath"), "[--][example.org]\n");
    EXPECT_TRUE(has("network/vnstat.txt"));
    EXPECT_FALSE(has("network/mtr-target.txt"));  // mtr is not installed here
    // Seven fixed records, three for the faked target tools and one for vnstat. The missing mtr
    // leaves no record.
    EXPECT_EQ(files().size(), 7u + 3u + 1u);

    // The first target would be taken as an option and the second holds a space. Either one leaves
    // the seven fixed records and a skip note, 8 in all, and vnstat is not collected.
    for (const char* bad : {"-f", "a b"}) {
        context.collectors = nlohmann::json::array();
        // Left over from the valid run; without removing it the last check in this loop could not
        // tell whether vnstat ran again.
        fs::remove(bundle.path() / "network" / "vnstat.txt");
        context.request.target = bad;
        collectNetwork(context);
        EXPECT_EQ(file("network/target-skipped.txt"), "skipped: invalid target\n");
        EXPECT_EQ(files().size(), 8u) << bad;
        EXPECT_FALSE(has("network/vnstat.txt"));
    }
    EXPECT_EQ(tools.calls("ping"), "[-c][4][-W][3][--][example.org]\n");  // never called again
}

// The fake prints the same four lines for every call, the scan included. Only a first word below
// /dev/ counts as a device, so foo and the bare /dev are dropped, as is the rest of each line.
TEST_F(AreaCollectorsTest, HardwareReadsEveryScannedDevice) {
    tools.addRecording("smartctl", "/dev/sda -d sat # /dev/sda, ATA device\n/dev/nvme0 -d nvme\nfoo bar\n/dev\n");
    collectHardware(context);
    EXPECT_TRUE(has("hardware/smart-_dev_sda.txt"));
    EXPECT_TRUE(has("hardware/smart-_dev_nvme0.txt"));
    const std::string calls = tools.calls("smartctl");
    // The two reads stand next to each other in scan order, with -- before the device.
    EXPECT_NE(calls.find("[-H][-A][--][/dev/sda]\n[-H][-A][--][/dev/nvme0]\n"), std::string::npos);
    EXPECT_EQ(files().size(), 12u + 2u);  // the second scan leaves no file
    EXPECT_EQ(files().back(), "hardware/sysfs-block.txt");
}

}  // namespace
}  // namespace kelvo_monitoring
