/*
 * Runs bundle creation from request to archive and checks what is on disk against the result. A
 * request is checked before anything is written; then the areas run in a fixed order, the bundle
 * is scanned for secrets, and it is packed and, if large, split. The manifest and summary in the
 * directory name the finished archive, and the checksums must match those final files. The later
 * tests change one condition each: a refusal, a secret, a stuck tool, a failed archive, old
 * bundles or very long names.
 */
#include "diagnostics/bundle_creation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/bundle_listing.h"
#include "foundation/command_runner.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"
#include "diagnostics/diagnostics_test_util.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// The tests need a value that the scan reports when it stays in a file and that strict redaction
// removes.
const std::string kBotToken = "123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0";

// Looks at one level only, so an area shows up as its directory name and not as its files.
std::set<std::string> topLevel(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The diagnostics directory is not created here. That lets the refusal tests prove, by its
// absence, that nothing was written.
class BundleCreationTest : public ::testing::Test {
protected:
    BundleCreationTest() {
        config.agent.server_name = "web-1";
        config.diagnostics.root_dir = root.path() / "diagnostics";
        // An empty directory keeps the disk area quick and independent of the host's disks.
        config.diagnostics.disk.paths = {data.path().string()};
        // Fixed answers keep the host's containers and logs out of the bundle. A test that needs
        // other output registers the tool again.
        tools.addPrinting("docker", "ok");
        tools.addPrinting("journalctl", "all quiet");
        tools.addPrinting("dmesg", "");
    }
    fs::path diagnostics() const { return config.diagnostics.root_dir; }
    CommandResult inBundle(const DiagnosticResult& result, const std::string& script) const {
        return runCommand({"sh", "-c", "cd " + shellQuote(result.bundle_dir.string()) + " && " + script});
    }

    // Real tools are needed for packing, checking and measuring. It is declared before the fakes,
    // so it is in force when they are added.
    kelvo_test::RestrictedPath path{kelvo_test::shellTools({"tar", "gzip", "zstd", "sha256sum", "split", "find", "du", "base64"})};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir root;
    kelvo_test::TempDir data;
    AgentConfig config;
};

// One row for each profile. Each expects logs as the last area except hardware, which collects
// none.
struct ProfileCase {
    std::string profile;
    std::vector<std::string> areas;  // in run order
};

// GoogleTest finds this by its name and argument type and prints the profile in messages, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.profile; }

// Adds the parameter to the common fixture, so each profile runs with its own fresh directories
// and fakes.
class BundleProfileTest : public BundleCreationTest, public ::testing::WithParamInterface<ProfileCase> {};

// One pass over everything a successful bundle promises: its contents, the order of its records,
// agreement between memory and disk, valid checksums, a readable archive and the file modes.
TEST_P(BundleProfileTest, BundleIsCompleteSealedAndOwnerOnly) {
    const ProfileCase& c = GetParam();
    config.diagnostics.profiles.quick.require_confirmation = true;  // asked for, and given
    DiagnosticRequest request;
    request.profile = c.profile;
    // Some profiles ask for confirmation by default, and quick does so through the setting above.
    // The flag lets every row pass that check.
    request.confirmed = true;
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.status, "ok");
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.profile, c.profile);
    EXPECT_EQ(result.bundle_dir, diagnostics() / result.diag_id);
    EXPECT_EQ(result.diag_id.rfind("diag_web-1_" + c.profile + "_", 0), 0u) << result.diag_id;

    // Compared as a whole set, so an unexpected file or the directory of an area that should not
    // run fails too.
    std::set<std::string> expected = {"summary.md", "manifest.json", "redaction_report.json", "checksums.sha256"};
    expected.insert(c.areas.begin(), c.areas.end());
    EXPECT_EQ(topLevel(result.bundle_dir), expected);

    // Records come area by area in the fixed run order.
    std::vector<std::string> order;
    for (const nlohmann::json& record : result.manifest["collectors"]) {
        const std::string area = record["collector"];
        // Neighbouring records of one area fold into one entry. An area that came back later would
        // appear twice and break the comparison.
        if (order.empty() || order.back() != area) order.push_back(area);
    }
    EXPECT_EQ(order, c.areas);

    const nlohmann::json manifest = nlohmann::json::parse(kelvo_test::readText(result.manifest_path.string()));
    // The result's copy and the file must stay equal, so a late change such as the archive's size
    // has to reach both.
    EXPECT_EQ(manifest, result.manifest);
    EXPECT_EQ(manifest["schema"], "kelvo.monitoring.diagnostic-bundle.v1");
    EXPECT_EQ(manifest["status"], "ok");
    EXPECT_EQ(manifest["profile"], c.profile);
    EXPECT_EQ(manifest["requested_from"], "cli");
    EXPECT_EQ(manifest["archive"]["path"], result.archive_path.string());
    // The size is known only once the archive exists, so this manifest was written after packing.
    // The copy inside the archive cannot hold the final size.
    EXPECT_EQ(manifest["archive"]["size_bytes"], result.archive_size_bytes);
    EXPECT_EQ(kelvo_test::readText(result.summary_path.string()), result.summary_text);
    EXPECT_NE(result.summary_text.find("- Status: ok\n"), std::string::npos);
    EXPECT_NE(result.summary_text.find("\n## Archive\n\n- File: " + result.archive_path.string()), std::string::npos);

    const nlohmann::json report =
        nlohmann::json::parse(kelvo_test::readText((result.bundle_dir / "redaction_report.json").string()));
    EXPECT_EQ(report["mode"], "strict");
    EXPECT_EQ(report["possible_secret_findings"], nlohmann::json::array());
    EXPECT_TRUE(report["replacements"].is_object());

    // The manifest and summary change after packing, so the list must be made again after them or
    // this check would fail.
    const CommandResult check = inBundle(result, "sha256sum -c --quiet checksums.sha256");
    EXPECT_EQ(check.exit_code, 0) << check.output;

    EXPECT_EQ(result.archive_path, fs::path(result.bundle_dir.string() + ".tar.zst"));
    // The bundle is small, so the archive stays in one piece.
    EXPECT_TRUE(result.parts.empty());
    const CommandResult listing = runCommand({"tar", "--zstd", "-tf", result.archive_path.string()});
    EXPECT_EQ(listing.exit_code, 0) << listing.output;
    EXPECT_NE(listing.output.find(result.diag_id + "/manifest.json"), std::string::npos);
    EXPECT_EQ(kelvo_test::modeOf(result.archive_path), 0600u);

    // Covers files written by the collectors and those written at the end alike. The walk does not
    // visit the starting directory, which is why that is checked on its own below.
    for (const auto& entry : fs::recursive_directory_iterator(result.bundle_dir)) {
        EXPECT_EQ(kelvo_test::modeOf(entry.path()), entry.is_directory() ? 0750u : 0600u) << entry.path();
    }
    EXPECT_EQ(kelvo_test::modeOf(result.bundle_dir), 0750u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BundleProfileTest,
    ::testing::Values(ProfileCase{"quick", {"system", "disk", "logs"}},
                      ProfileCase{"incident", {"system", "disk", "docker", "logs"}},
                      ProfileCase{"disk", {"disk", "logs"}}, ProfileCase{"docker", {"docker", "logs"}},
                      ProfileCase{"network", {"network", "logs"}}, ProfileCase{"security", {"security", "logs"}},
                      ProfileCase{"hardware", {"disk", "hardware"}},
                      ProfileCase{"full", {"system", "disk", "docker", "network", "security", "hardware", "logs"}}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.profile; });

// Each row must stop before the first write. The rows also fix the order of the checks and how the
// profile name is read.
TEST_F(BundleCreationTest, RefusalsWriteNothingAndSayWhy) {
    // An unknown profile is reported even when diagnostics are off. Names are matched without
    // regard to case, as Hardware shows, but not trimmed, so "quick " is unknown. A container or
    // target that is too long or starts with a dash is refused, and a confirmed request gets no
    // exception.
    struct Case {
        std::string profile;
        std::string container, target;
        bool confirmed;
        std::function<void(AgentConfig&)> setup;
        std::string error;
        std::string status;
    } cases[] = {
        {"nope", "", "", false, nullptr, "unknown diagnostic profile: nope", "failed"},
        {"quick ", "", "", false, nullptr, "unknown diagnostic profile: quick ", "failed"},
        {"nope", "", "", false, [](AgentConfig& c) { c.diagnostics.enabled = false; },
         "unknown diagnostic profile: nope", "failed"},
        {"quick", "", "", false, [](AgentConfig& c) { c.diagnostics.enabled = false; }, "diagnostics are disabled",
         "failed"},
        {"disk", "", "", false, [](AgentConfig& c) { c.diagnostics.profiles.disk.enabled = false; },
         "diagnostic profile is disabled: disk", "failed"},
        {"full", "", "", false, nullptr, "profile requires confirmation: full", "confirmation_required"},
        {"Hardware", "", "", false, nullptr, "profile requires confirmation: hardware", "confirmation_required"},
        {"docker", "my app", "", false, nullptr, "invalid container name", "failed"},
        {"docker", std::string(129, 'c'), "", false, nullptr, "invalid container name", "failed"},
        {"docker", "--volumes", "", false, nullptr, "invalid container name", "failed"},
        {"network", "", std::string(254, 't'), false, nullptr, "invalid network target", "failed"},
        {"network", "", "-f", false, nullptr, "invalid network target", "failed"},
        {"network", "", "-K/etc/shadow", true, nullptr, "invalid network target", "failed"},
    };
    for (const Case& c : cases) {
        // The setup works on a copy, so a switched-off setting does not reach the next row.
        AgentConfig local = config;
        // Rows without a setup hold a null function, and calling that would throw.
        if (c.setup) c.setup(local);
        DiagnosticRequest request;
        request.profile = c.profile;
        request.container = c.container;
        request.target = c.target;
        request.confirmed = c.confirmed;
        const DiagnosticResult result = createDiagnosticBundle(local, request);
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.status, c.status) << c.error;
        // The flag and the status must agree, since a caller may look at either one to decide
        // whether to ask the user.
        EXPECT_EQ(result.confirmation_required, c.status == "confirmation_required") << c.error;
        EXPECT_TRUE(result.bundle_dir.empty());
        // The root itself must be missing, so even creating an empty directory before the checks
        // would fail here.
        EXPECT_FALSE(fs::exists(diagnostics())) << c.error;
    }
}

TEST_F(BundleCreationTest, EveryProfileAsksForConfirmationWhenItsSettingSaysSo) {
    using Profiles = DiagnosticsProfilesConfig;
    const struct {
        std::string profile;
        // A pointer to member lets one loop read the default and set the flag for each profile
        // without a branch for each name.
        DiagnosticsProfileConfig Profiles::*settings;
        bool byDefault;
    } cases[] = {{"quick", &Profiles::quick, false},       {"incident", &Profiles::incident, false},
                 {"disk", &Profiles::disk, false},         {"docker", &Profiles::docker, false},
                 {"network", &Profiles::network, false},   {"security", &Profiles::security, true},
                 {"hardware", &Profiles::hardware, true},  {"full", &Profiles::full, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // Reads a fresh config, not the fixture's, so it fixes the defaults: security, hardware
        // and full ask, the other five do not.
        EXPECT_EQ((AgentConfig{}.diagnostics.profiles.*c.settings).require_confirmation, c.byDefault);
        AgentConfig local = config;
        (local.diagnostics.profiles.*c.settings).require_confirmation = true;
        DiagnosticRequest request;
        request.profile = c.profile;
        const DiagnosticResult result = createDiagnosticBundle(local, request);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.confirmation_required);
        EXPECT_EQ(result.status, "confirmation_required");
        EXPECT_EQ(result.error, "profile requires confirmation: " + c.profile);
        EXPECT_TRUE(result.bundle_dir.empty());
        EXPECT_FALSE(fs::exists(diagnostics())) << "nothing written";
    }
}

// Each case asks for no redaction with a secret in the journal. What happens then depends on who
// asks and on the setting.
TEST_F(BundleCreationTest, SecretsLeftInTheBundleBlockItUnlessConfiguredOtherwise) {
    // Replaces the quiet journal of the fixture. The network profile is enough to bring it in, as
    // it also collects logs.
    tools.addPrinting("journalctl", "sent with " + kBotToken);
    // With redaction off the secret is found both times, and the setting only decides between
    // blocked and ok. A request from Telegram is raised to strict, so nothing is left to find and
    // the same setting does not block.
    struct Case {
        bool telegram;
        bool failOnSecret;
        std::string mode;
        std::string status;
        bool findings;
    } cases[] = {
        {false, true, "off", "blocked_for_secrets", true},
        {false, false, "off", "ok", true},
        {true, true, "strict", "ok", false},  // Telegram never gets an unredacted bundle
    };
    for (const Case& c : cases) {
        config.diagnostics.redaction.fail_on_possible_secret = c.failOnSecret;
        DiagnosticRequest request;
        request.profile = "network";
        request.redaction = "off";
        request.from_telegram = c.telegram;
        const DiagnosticResult result = createDiagnosticBundle(config, request);
        // A blocked bundle still counts as created: ok is true and the archive is there. A caller
        // must therefore look at the status or the flag before sending it.
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.blocked_for_secrets, c.status == "blocked_for_secrets");
        EXPECT_FALSE(result.archive_path.empty());
        const nlohmann::json& redaction = result.manifest["redaction"];
        // The manifest names the mode that was used, which for Telegram is not the one requested.
        EXPECT_EQ(redaction["mode"], c.mode);
        const nlohmann::json findings = redaction["possible_secret_findings"];
        EXPECT_EQ(!findings.empty(), c.findings);
        // A finding must name the file, so that someone can look it up.
        if (c.findings) {
            EXPECT_NE(findings.dump().find("logs/journal-errors.txt"), std::string::npos);
        }
        // The status is known only after the scan, so the manifest and then the checksums have to
        // be written after it.
        EXPECT_EQ(result.manifest["status"], c.status);
        EXPECT_EQ(inBundle(result, "sha256sum -c --quiet checksums.sha256").exit_code, 0);
    }
}

// Neither a tool that hangs nor one that prints too much may spoil the bundle: both leave their
// record and the run still ends ok.
TEST_F(BundleCreationTest, AStuckToolEndsAtItsLimitAndBigOutputIsCapped) {
    kelvo_test::addQuickTimeout(tools, 1);
    tools.addNeverEnding("uptime");
    // Ten bytes more than the limit of 1 MiB, so the cut falls just before the end.
    tools.addLargeOutput("dmesg", 1024 * 1024 + 10);
    DiagnosticRequest request;
    request.profile = "quick";
    // The profile's own setting below says no archive, so the archive found later comes from the
    // request alone.
    request.archive = true;
    config.diagnostics.profiles.quick.archive = false;
    const auto started = std::chrono::steady_clock::now();
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    // A wide bound: it only shows that the endless tool was stopped, and leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.archive_path.empty());  // the request's archive flag
    // Without this the test would pass if the record were missing, as the checks inside the loop
    // would never run.
    bool sawStuck = false;
    for (const nlohmann::json& record : result.manifest["collectors"]) {
        if (record["file"] == "system/uptime.txt") {
            sawStuck = true;
            // 124 is the exit status of the timeout command when it ends a program.
            EXPECT_EQ(record["exit_code"], 124);
            EXPECT_EQ(record["status"], "failed");
        }
    }
    EXPECT_TRUE(sawStuck);
    const std::string capped = kelvo_test::readText((result.bundle_dir / "logs/dmesg-warn-error.txt").string());
    const std::string header = "$ 'dmesg' '--level=err,warn' '--ctime'\nexit_code=0\n\n";
    // The limit applies to the tool's output and not to the header: 1,048,576 characters stay, ten
    // are dropped and the notice follows.
    EXPECT_EQ(capped, header + std::string(1024 * 1024, 'x') + "\n\n[output truncated by diagnostic bundle]\n");
}

TEST_F(BundleCreationTest, ALargeBundleIsSplitIntoPartsThatJoinBack) {
    // Base64 text of random bytes shrinks only to about three quarters. One journal file, capped
    // at 1 MiB, still takes about 0.75 MiB, and the logs area makes several, each with new bytes,
    // so the archive passes 1 MiB.
    tools.add("journalctl", "head -c 1100000 /dev/urandom | base64\n");
    config.diagnostics.archive.max_part_mb = 1;
    config.diagnostics.archive.format = "tar.gz";
    DiagnosticRequest request;
    request.profile = "network";
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    ASSERT_TRUE(result.ok) << result.error;
    // The exact number depends on how well the random text packs, so only the lower bound is
    // fixed.
    ASSERT_GE(result.parts.size(), 2u);
    EXPECT_EQ(result.manifest["archive"]["parts"].size(), result.parts.size());
    EXPECT_NE(result.summary_text.find("- Parts: " + std::to_string(result.parts.size()) + "\n"), std::string::npos);
    // The parts are joined in the order of the result, which must be the order of the bytes for
    // tar to read them.
    std::string words;
    for (const DiagnosticArchivePart& part : result.parts) {
        words += " " + shellQuote(part.path.string());
        EXPECT_EQ(kelvo_test::modeOf(part.path), 0600u);
        EXPECT_EQ(part.sha256.size(), 64u);
    }
    const CommandResult joined = runCommand({"sh", "-c", "cat" + words + " | tar -tzf -"});
    EXPECT_EQ(joined.exit_code, 0) << joined.output;
    // The checksum list is already inside the archive, so the receiver can check the unpacked
    // files.
    EXPECT_NE(joined.output.find(result.diag_id + "/checksums.sha256"), std::string::npos);
}

// The collected files are still useful when packing fails, so the directory must be left sealed,
// with the failure written into it.
TEST_F(BundleCreationTest, ArchiveFailureLeavesACompleteBundle) {
    tools.addPrinting("tar", "tar: write error", 2);
    DiagnosticRequest request;
    request.profile = "docker";
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, "archive_failed");
    EXPECT_EQ(result.error, "archive failed: tar: write error\n");
    EXPECT_TRUE(result.archive_path.empty());
    // The status changes after the first manifest was written, so manifest, summary and checksums
    // are all brought up to date, in that order, for the check below to pass.
    EXPECT_EQ(nlohmann::json::parse(kelvo_test::readText(result.manifest_path.string()))["status"], "archive_failed");
    EXPECT_NE(kelvo_test::readText(result.summary_path.string()).find("- Status: archive_failed\n"), std::string::npos);
    EXPECT_EQ(inBundle(result, "sha256sum -c --quiet checksums.sha256").exit_code, 0);
}

// Old bundles are swept in the same run that creates a new one, so the leftovers are planted
// before the call.
TEST_F(BundleCreationTest, ModesIdentifiersAndTheSweep) {
    const auto now = fs::file_time_type::clock::now();
    kelvo_test::TempDir& r = root;
    r.write("diagnostics/diag_old/summary.md", "old");
    r.write("diagnostics/diag_old.tar.zst", "archive");
    r.write("diagnostics/diag_old.tar.zst.part000", "piece");
    r.write("diagnostics/diag_young/summary.md", "young");
    r.write("diagnostics/notes.txt", "not ours");
    r.write("diagnostics/keep/data", "not ours");
    // The ages are set after all files are written, because adding a file to a directory renews
    // its time. Eight days is past the default limit.
    for (const char* old : {"diag_old", "notes.txt", "keep"}) {
        fs::last_write_time(diagnostics() / old, now - std::chrono::hours(24 * 8));
    }
    config.agent.server_name = "web 1/a";
    // The request names no mode, so this default must show up in the manifest.
    config.diagnostics.default_redaction = "normal";
    DiagnosticRequest request;
    request.profile = "";  // quick
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.profile, "quick");
    EXPECT_EQ(result.manifest["redaction"]["mode"], "normal");
    // The space and the slash in the server name become underscores; a slash kept as it is would
    // start a subdirectory.
    EXPECT_EQ(result.diag_id.rfind("diag_web_1_a_quick_", 0), 0u) << result.diag_id;
    EXPECT_NE(result.diag_id.find("_id_"), std::string::npos);

    const std::set<std::string> left = topLevel(diagnostics());
    EXPECT_EQ(left.count("diag_old"), 0u);
    // The archive and its piece are new, as only the directory was aged. They go because they
    // belong to the swept bundle by name.
    EXPECT_EQ(left.count("diag_old.tar.zst"), 0u);
    EXPECT_EQ(left.count("diag_old.tar.zst.part000"), 0u);
    EXPECT_EQ(left.count("diag_young"), 1u);
    // These two are just as old as the swept bundle but lack its name prefix, so the sweep must
    // leave them.
    EXPECT_EQ(left.count("notes.txt"), 1u);
    EXPECT_EQ(left.count("keep"), 1u);
}

// Checks both ends: the masked text is where the secret was, and the secret is in no file of the
// directory or of the unpacked archive.
TEST_F(BundleCreationTest, PlantedSecretsAreInNoFileOfTheBundleOrItsArchive) {
    // A URL password with no user, a key ending in _KEY and a password given to mysql, in the
    // process lists and in the journal.
    const std::string commands = "celery worker -b redis://:password@cache:6379\nenv SECRET_KEY=value python app.py\n"
                                 "mysql -pPassword app\n";
    std::string ps = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
    // Turns each command into a process row with the usual columns in front. A line counts only if
    // it ends in a line break, so the last one needs it too.
    for (std::size_t start = 0, end; (end = commands.find('\n', start)) != std::string::npos; start = end + 1) {
        ps += "app 7 1.0 1.0 100 10 ? S 10:00 0:00 " + commands.substr(start, end - start) + "\n";
    }
    tools.addPrinting("ps", ps);
    tools.addPrinting("journalctl", commands);
    config.diagnostics.archive.format = "tar.gz";
    DiagnosticRequest request;
    request.profile = "quick";
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.status, "ok");  // nothing left for the possible-secret scan
    // Only the secret part is replaced. User-less URL, key name and option letter stay, so the
    // line can still be read.
    const std::string masked = "celery worker -b redis://:[redacted]@cache:6379\nenv SECRET_KEY=[redacted] python app.py\n"
                               "mysql -p[redacted] app\n";
    EXPECT_NE(kelvo_test::readText((result.bundle_dir / "logs/journal-errors.txt").string()).find(masked),
              std::string::npos);
    // The match spans two rows including the columns between them, which shows that masking one
    // command did not eat into the next row.
    const std::string processes = kelvo_test::readText((result.bundle_dir / "system/ps-cpu.txt").string());
    EXPECT_NE(processes.find("0:00 env SECRET_KEY=[redacted] python app.py\napp 7 1.0 1.0 100 10 ? S 10:00 0:00 "
                             "mysql -p[redacted] app\n"),
              std::string::npos)
        << processes;
    const nlohmann::json replacements = result.manifest["redaction"]["replacements"];
    // Lower bounds, since the same commands appear in more than one file and each place adds to
    // the counts.
    EXPECT_GE(replacements.value("urls_with_passwords", 0), 1) << replacements;
    EXPECT_GE(replacements.value("secret_assignments", 0), 2) << replacements;

    // The archive was packed before the final files were written, so its contents are checked on
    // their own and not assumed equal to the directory.
    kelvo_test::TempDir unpacked;
    ASSERT_FALSE(result.archive_path.empty());
    const CommandResult unpack =
        runCommand({"tar", "-xzf", result.archive_path.string(), "-C", unpacked.path().string()});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.output;
    std::size_t files = 0;
    for (const fs::path& tree : {result.bundle_dir, unpacked.path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const std::string text = kelvo_test::readText(entry.path().string());
            for (const char* secret : {":password@", "SECRET_KEY=value", "-pPassword"}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
            }
        }
    }
    // Guards against an empty walk, in which no secret would be found either.
    EXPECT_GT(files, 20u);
}

TEST_F(BundleCreationTest, LongPathsAndServerNamesAreCutSoEveryNameFits) {
    // Two disk paths whose last names have 250 bytes and differ only in their last byte, and a
    // server name longer than a file name may be.
    const fs::path first = data.path() / (std::string(249, 'd') + "1");
    // A name of 250 bytes is allowed, but with du- in front and .txt behind it would have 257,
    // over the usual limit of 255.
    const fs::path second = data.path() / (std::string(249, 'd') + "2");
    for (const fs::path& dir : {first, second}) {
        fs::create_directories(dir);
        std::ofstream(dir / "file") << "x";
    }
    config.diagnostics.disk.paths = {first.string(), second.string()};
    config.agent.server_name = std::string(300, 's');
    DiagnosticRequest request;
    request.profile = "disk";
    const DiagnosticResult result = createDiagnosticBundle(config, request);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.status, "ok");

    // A set, so that two records with the same file name would count once and fail the size check
    // below.
    std::set<std::string> duFiles;
    for (const nlohmann::json& record : result.manifest["collectors"]) {
        const std::string file = record["file"];
        EXPECT_LE(fs::path(file).filename().string().size(), 255u) << file;
        if (file.rfind("disk/du-", 0) == 0) {
            duFiles.insert(file);
            EXPECT_EQ(record["status"], "ok") << file;
        }
    }
    // The names differ only in the byte that a plain cut would drop, so the shortened labels must
    // keep them apart some other way.
    ASSERT_EQ(duFiles.size(), 2u);  // one each, under different names
    // Builds the label with the same two calls, so the test can find the file without copying the
    // shortened text.
    const std::string label = fitFileLabel(safeNamePart(first.string(), "root"));
    EXPECT_EQ(label.size(), kMaxFileLabelBytes);
    const std::string du = kelvo_test::readText((result.bundle_dir / "disk" / ("du-" + label + ".txt")).string());
    EXPECT_NE(du.find("exit_code=0\n"), std::string::npos) << du;
    // Only the file name is cut. The contents still show the whole path, so the reader can tell
    // which directory was measured.
    EXPECT_NE(du.find(first.string()), std::string::npos) << du;

    // Starts at the diagnostics root, so the bundle directory and the archive are measured too.
    for (const auto& entry : fs::recursive_directory_iterator(diagnostics())) {
        EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
    }
    // This archive is not split, so the longest name a bundle can need is built by hand: 16
    // characters more than the identifier.
    EXPECT_LE((result.diag_id + ".tar.zst.part000").size(), 255u);
    EXPECT_EQ(result.diag_id.rfind("diag_" + std::string(kMaxFileLabelBytes - 17, 's'), 0), 0u) << result.diag_id;
    const CommandResult listing = runCommand({"tar", "--zstd", "-tf", result.archive_path.string()});
    EXPECT_EQ(listing.exit_code, 0) << listing.output;
    EXPECT_NE(listing.output.find("/disk/du-" + label + ".txt"), std::string::npos);
    EXPECT_EQ(inBundle(result, "sha256sum -c --quiet checksums.sha256").exit_code, 0);
}

// The limit is 262,144 bytes from the start of each file. In late.txt the token starts just after
// it and is not seen; in edge.txt it ends exactly on it and is.
TEST(BundleScanTest, FindingsNameFilesAndStopAt256KiB) {
    kelvo_test::TempDir bundle;
    bundle.write("logs/early.txt", "x\n" + kBotToken + "\n");
    bundle.write("logs/late.txt", std::string(262144, 'a') + kBotToken);
    bundle.write("logs/edge.txt", std::string(262144 - kBotToken.size(), 'a') + kBotToken);
    // The report and the checksum lists are skipped by name, the latter in subdirectories too, so
    // a token in them gives no finding.
    bundle.write("redaction_report.json", kBotToken);
    bundle.write("checksums.sha256", kBotToken);
    bundle.write("sub/checksums.sha256", kBotToken);
    bundle.write("clean.txt", "nothing here");
    const nlohmann::json findings = scanBundleForPossibleSecrets(bundle.path());
    std::set<std::string> files;
    // Collected into a set because the test is about which files are named, not how many findings
    // each has.
    for (const nlohmann::json& finding : findings) files.insert(finding["file"].get<std::string>());
    EXPECT_EQ(files, (std::set<std::string>{"logs/early.txt", "logs/edge.txt"}));
}

}  // namespace
}  // namespace kelvo_monitoring
