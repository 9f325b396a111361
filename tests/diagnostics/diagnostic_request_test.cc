/*
 * Checks the helpers that turn request and config text into names, paths and profiles, and the
 * rules for files in a diagnostics bundle. The helpers are called directly on values built in each
 * test. The last test works on disk: it writes a bundle file, reads the modes and moves the file's
 * time back to try the expiry rule. Length and age limits are tried on both sides.
 */
#include "diagnostics/diagnostic_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/fnv1a_digest.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticRequestTest, OperandNamesAcceptOnlyPlainNamesThatCannotBeOptions) {
    // Both checks treat characters and a leading dash alike and differ in length: 128 bytes is the
    // most for a container and 253 for a target, so 129 passes only as a target.
    struct Case {
        std::string name;
        bool container;
        bool target;
    } cases[] = {
        {"web_1.prod:8080-a", true, true},
        {"", false, false},
        {"with blank", false, false},
        {"a/b", false, false},
        {"semi;colon", false, false},
        {"-f", false, false},            // would be read as an option by ping
        {"--config=/x", false, false},   // curl -K's long form
        {"a-", true, true},              // a dash inside or at the end is fine
        {std::string(128, 'c'), true, true},
        {std::string(129, 'c'), false, true},
        {std::string(253, 't'), false, true},
        {std::string(254, 't'), false, false},
        {"caf\xc3\xa9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidContainerName(c.name), c.container) << c.name;
        EXPECT_EQ(isValidNetworkTarget(c.name), c.target) << c.name;
    }
}

TEST(DiagnosticRequestTest, ProfileLookupMatchesExactNamesAndFallsBackToQuick) {
    AgentConfig config;
    // Different values tell these profiles apart. Where addresses are compared instead, the test
    // also shows that the lookup returns the config's own entry and not a copy.
    config.diagnostics.profiles.quick.max_runtime_sec = 11;
    config.diagnostics.profiles.full.max_runtime_sec = 22;
    config.diagnostics.profiles.disk.max_runtime_sec = 33;
    EXPECT_EQ(diagnosticsProfileForKind(config, "full").max_runtime_sec, 22);
    EXPECT_EQ(diagnosticsProfileForKind(config, "disk").max_runtime_sec, 33);
    // Case and blanks count: "FULL" and "disk " match no profile and get quick.
    for (const char* other : {"quick", "", "FULL", "unknown", "disk "}) {
        EXPECT_EQ(&diagnosticsProfileForKind(config, other), &config.diagnostics.profiles.quick) << other;
    }
    EXPECT_EQ(&diagnosticsProfileForKind(config, "hardware"), &config.diagnostics.profiles.hardware);
}

TEST(DiagnosticRequestTest, DiagnosticsDirectoryFollowsRootDirThenDatabase) {
    AgentConfig config;
    EXPECT_EQ(diagnosticsDirectory(config), fs::path("/var/lib/kelvo/monitoring-agent/diagnostics"));
    config.storage.local_db = "/srv/agent/state.db";
    // The database path names a file, so the diagnostics directory is placed beside it.
    EXPECT_EQ(diagnosticsDirectory(config), fs::path("/srv/agent/diagnostics"));
    config.storage.local_db.clear();
    EXPECT_EQ(diagnosticsDirectory(config), fs::path("/var/lib/kelvo/monitoring-agent/diagnostics"));
    // A root directory is used as it stands, with no diagnostics part appended.
    config.diagnostics.root_dir = "/data/diag";
    EXPECT_EQ(diagnosticsDirectory(config), fs::path("/data/diag"));
}

TEST(DiagnosticRequestTest, SafeNamePartAndDefaults) {
    EXPECT_EQ(safeNamePart("/", "root"), "root");
    EXPECT_EQ(safeNamePart("/var", "root"), "_var");
    // An empty value gives item and not the fallback, which the path "/" gets.
    EXPECT_EQ(safeNamePart("", "x"), "item");
    EXPECT_EQ(safeNamePart("/dev/sda", "device"), "_dev_sda");

    // A new result counts as failed until something sets it otherwise, so one returned early does
    // not look like a success.
    const DiagnosticResult result;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, "failed");
    EXPECT_TRUE(result.manifest.is_object());
    EXPECT_TRUE(result.manifest.empty());
    const DiagnosticRequest request;
    EXPECT_EQ(request.profile, "quick");
    EXPECT_FALSE(request.confirmed || request.from_telegram || request.archive);
}

TEST(DiagnosticRequestTest, LongFileLabelsAreCutWithADigestOfTheWholeLabel) {
    const std::string fits(kMaxFileLabelBytes, 'a');
    EXPECT_EQ(fitFileLabel("_srv_data"), "_srv_data");
    EXPECT_EQ(fitFileLabel(fits), fits);
    const std::string longer = fits + "b";
    const std::string cut = fitFileLabel(longer);
    // The digest covers the uncut label, and the kept prefix is shortened by the length of this
    // tail, so the result is exactly the maximum long.
    const std::string tail = "-" + fnv1aHex(longer);
    EXPECT_EQ(cut.size(), kMaxFileLabelBytes);
    EXPECT_EQ(cut, fits.substr(0, kMaxFileLabelBytes - tail.size()) + tail);
    // Labels that differ only after the cut still get different names.
    EXPECT_NE(fitFileLabel(fits + "c"), cut);
    EXPECT_EQ(fitFileLabel(std::string(300, 'x')).size(), kMaxFileLabelBytes);
}

TEST(DiagnosticRequestTest, BundleFilesAreOwnerOnlyAndEntryRulesHold) {
    kelvo_test::TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "note.txt";
    // The missing directories a and b are made on the way, and the second write replaces the text
    // of the first.
    writeBundleFile(file, "one");
    writeBundleFile(file, "two");
    EXPECT_EQ(kelvo_test::readText(file.string()), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    EXPECT_TRUE(isBundleEntryName("diag_web_quick_x"));
    EXPECT_TRUE(isBundleEntryName("diag_web_quick_x.tar.zst.part001"));
    EXPECT_FALSE(isBundleEntryName("diag"));
    EXPECT_FALSE(isBundleEntryName("notes.txt"));

    AgentConfig config;
    config.diagnostics.retention.max_age_days = 0;  // acts as one day
    // The same fixed time sets the file's age and is passed to the check, so the case of exactly
    // 24 hours cannot drift while the test runs.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(file, now - std::chrono::hours(25));
    EXPECT_TRUE(bundleEntryExpired(config, file, now));
    fs::last_write_time(file, now - std::chrono::hours(24));
    EXPECT_FALSE(bundleEntryExpired(config, file, now));  // exactly at the limit stays
    EXPECT_FALSE(bundleEntryExpired(config, dir.path() / "missing", now));
}

}  // namespace
}  // namespace kelvo_monitoring
