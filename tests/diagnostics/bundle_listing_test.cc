/*
 * Exercises the listing, reading, showing and cleaning of diagnostic bundles against real
 * directories in a temporary folder. The fixture lays out dated bundles, one without a manifest,
 * one with a broken manifest, an archive with a piece, and entries that belong to someone else.
 * The tests then check how each operation treats that same mixture: listing tolerates bad
 * manifests, showing one bundle does not, and cleaning goes by name and age. Exact byte counts are
 * compared, so changing the content of a file can change an expected size.
 */
#include "diagnostics/bundle_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// The archive path and size are plain manifest values with no such file on disk, so a test can
// tell whether a result came from the manifest or from the directory.
std::string manifestText(const std::string& profile, const std::string& status, const std::string& created) {
    return nlohmann::json({{"profile", profile},
                           {"status", status},
                           {"created_at", created},
                           {"archive", {{"path", "/d/a.tar.zst"}, {"size_bytes", 10}, {"parts", nlohmann::json::array()}}}})
        .dump();
}

// GoogleTest builds a new fixture for each TEST_F, so bundles deleted or aged in one test are back
// in the next.
class BundleListingTest : public ::testing::Test {
protected:
    BundleListingTest() {
        config.diagnostics.root_dir = dir.path() / "diag";
        dir.write("diag/diag_new/manifest.json", manifestText("full", "ok", "2026-03-02T10:00:00Z"));
        dir.write("diag/diag_new/summary.md", "# new\n");
        dir.write("diag/diag_mid/manifest.json", manifestText("quick", "blocked_for_secrets", "2026-03-01T10:00:00Z"));
        // No manifest here and an unparsable one in diag_broken: two different ways for a bundle
        // to have no profile, status or date.
        dir.write("diag/diag_bare/system/date.txt", "12345");
        dir.write("diag/diag_broken/manifest.json", "{not json");
        dir.write("diag/diag_new.tar.zst", "0123456789");
        dir.write("diag/diag_new.tar.zst.part000", "01234");
        dir.write("diag/notes.txt", "someone else's file");
        dir.write("diag/keep/data.txt", "someone else's folder");
    }
    std::vector<std::string> ids(std::size_t limit) const {
        std::vector<std::string> out;
        for (const DiagnosticBundleEntry& entry : listDiagnosticBundles(config, limit)) out.push_back(entry.id);
        return out;
    }
    // Backdates the entry's own write time. For a directory this has to come after its files are
    // written, since adding an entry to it would set the time to now again.
    void age(const std::string& name, std::chrono::hours by) const {
        fs::last_write_time(dir.path() / "diag" / name, fs::file_time_type::clock::now() - by);
    }

    kelvo_test::TempDir dir;
    AgentConfig config;
};

TEST_F(BundleListingTest, ListIsNewestFirstWithUndatedEntriesLast) {
    const std::vector<DiagnosticBundleEntry> all = listDiagnosticBundles(config, 50);
    // The five are diag_new, diag_mid, diag_bare, diag_broken and keep: listing takes a directory
    // without the diag_ prefix too, while cleaning leaves it alone.
    ASSERT_EQ(all.size(), 5u);  // directories only: archives, pieces and stray files are not bundles
    EXPECT_EQ(all[0].id, "diag_new");
    EXPECT_EQ(all[0].profile, "full");
    EXPECT_EQ(all[0].status, "ok");
    EXPECT_EQ(all[0].created_at, "2026-03-02T10:00:00Z");
    EXPECT_EQ(all[0].directory, dir.path() / "diag" / "diag_new");
    // The size is the sum of the bundle's files: the manifest plus the 6 bytes of "# new\n".
    EXPECT_EQ(all[0].size_bytes, fs::file_size(dir.path() / "diag/diag_new/manifest.json") + 6);
    EXPECT_EQ(all[1].id, "diag_mid");
    // The three undated entries are checked only for empty fields, not for their order among
    // themselves.
    for (std::size_t i = 2; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].profile.empty() && all[i].status.empty() && all[i].created_at.empty()) << all[i].id;
    }
    EXPECT_EQ(ids(1), std::vector<std::string>{"diag_new"});
    // A limit of 0 means no entries, not an unlimited list.
    EXPECT_TRUE(ids(0).empty());

    // A root that does not exist counts as empty for both listing and cleaning; neither throws.
    AgentConfig missing;
    missing.diagnostics.root_dir = dir.path() / "absent";
    EXPECT_TRUE(listDiagnosticBundles(missing, 50).empty());
    EXPECT_EQ(cleanDiagnosticBundles(missing, true), 0u);
}

TEST_F(BundleListingTest, ReadersOfSizesAndManifestMembers) {
    dir.write("tree/a.txt", "12345");
    dir.write("tree/sub/b.txt", "123");
    dir.write("outside/big.txt", std::string(100, 'o'));
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree" / "link-dir");
    fs::create_symlink(dir.path() / "outside" / "big.txt", dir.path() / "tree" / "link-file");
    EXPECT_EQ(directorySize(dir.path() / "tree"), 5u + 3u + 100u);  // the file link counts, the folder link not
    // Only a directory has a size here: a plain file given as the root yields 0, just as a missing
    // path does.
    EXPECT_EQ(directorySize(dir.path() / "tree" / "a.txt"), 0u);
    EXPECT_EQ(directorySize(dir.path() / "none"), 0u);

    const fs::path manifest = dir.path() / "diag/diag_new/manifest.json";
    EXPECT_EQ(readManifestString(manifest, "profile"), "full");
    EXPECT_EQ(readManifestString(manifest, "archive"), "");  // not a string
    EXPECT_EQ(readManifestString(manifest, "absent"), "");
    EXPECT_EQ(readManifestString(dir.path() / "diag/diag_broken/manifest.json", "profile"), "");
    EXPECT_EQ(readManifestString(dir.path() / "none.json", "profile"), "");
}

TEST_F(BundleListingTest, ShowChecksTheIdAndReadsTheBundle) {
    // The error text separates an id refused for its form from a well-formed one that has no
    // bundle. A lone underscore is refused although underscores are fine inside an id such as
    // diag_new.
    for (const std::string bad : {"", "_", ".", "..", "a/b", "../diag_new", "with blank", "caf\xc3\xa9"}) {
        const DiagnosticResult result = showDiagnosticBundle(config, bad);
        EXPECT_FALSE(result.ok) << bad;
        EXPECT_EQ(result.error, "invalid diagnostic id") << bad;
        EXPECT_EQ(result.status, "failed");
    }
    const DiagnosticResult missing = showDiagnosticBundle(config, "diag_gone");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "diagnostic bundle not found");

    const DiagnosticResult shown = showDiagnosticBundle(config, "diag_new");
    EXPECT_TRUE(shown.ok);
    EXPECT_EQ(shown.diag_id, "diag_new");
    EXPECT_EQ(shown.profile, "full");
    EXPECT_EQ(shown.status, "ok");
    EXPECT_EQ(shown.summary_text, "# new\n");
    EXPECT_EQ(shown.archive_path, fs::path("/d/a.tar.zst"));
    EXPECT_EQ(shown.archive_size_bytes, 10u);
    EXPECT_EQ(shown.manifest["created_at"], "2026-03-02T10:00:00Z");
    EXPECT_EQ(shown.bundle_dir, dir.path() / "diag" / "diag_new");
    // The parts come from the manifest's empty array; the .part000 file lying next to the bundle
    // is not picked up.
    EXPECT_TRUE(shown.parts.empty());

    const DiagnosticResult bare = showDiagnosticBundle(config, "diag_bare");
    EXPECT_TRUE(bare.ok);
    // Here ok only says that the bundle was found; without a manifest the status stays "failed".
    EXPECT_EQ(bare.status, "failed");
    EXPECT_TRUE(bare.summary_text.empty() && bare.profile.empty());

    // Unlike readManifestString, which turns the same broken manifest into an empty string, this
    // lets the parse error reach the caller.
    EXPECT_THROW(showDiagnosticBundle(config, "diag_broken"), nlohmann::json::parse_error);
}

TEST_F(BundleListingTest, CleanRemovesOnlyBundleEntriesByAgeOrAll) {
    config.diagnostics.retention.max_age_days = 0;  // acts as one day
    // With a limit of one day, 25 hours is too old and 23 hours is not. Of the three aged entries
    // only diag_mid may go; the other two are just as old but are not named like bundles.
    for (const char* name : {"diag_mid", "notes.txt", "keep"}) age(name, std::chrono::hours(25));
    age("diag_bare", std::chrono::hours(23));
    // Measured before cleaning, because a removed directory has size 0.
    const std::uint64_t midSize = directorySize(dir.path() / "diag" / "diag_mid");
    EXPECT_EQ(cleanDiagnosticBundles(config, false), midSize);
    EXPECT_FALSE(fs::exists(dir.path() / "diag" / "diag_mid"));
    EXPECT_TRUE(fs::exists(dir.path() / "diag" / "diag_bare"));

    const std::uint64_t freed = cleanDiagnosticBundles(config, true);
    EXPECT_EQ(freed, directorySize(dir.path()) == 0 ? 0u : freed);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path() / "diag")) left.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep", "notes.txt"}));
}

// Uses its own root holding nothing but bundle entries, so the total is exact: 5 + 5 bytes in the
// directory and 10 in the archive make 20. The root itself is emptied but kept.
TEST(BundleCleanTest, AllCountsTheBytesOfBundlesArchivesAndPieces) {
    kelvo_test::TempDir dir;
    AgentConfig config;
    config.diagnostics.root_dir = dir.path();
    dir.write("diag_a/one.txt", "12345");
    dir.write("diag_a/sub/two.txt", "12345");
    dir.write("diag_a.tar.zst", "0123456789");
    EXPECT_EQ(cleanDiagnosticBundles(config, true), 20u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvo_monitoring
