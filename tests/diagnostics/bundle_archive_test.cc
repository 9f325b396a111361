/*
 * Covers the steps that turn a finished bundle directory into something to send: the checksum
 * list, the archive and its pieces. They pass their state through the result: archiving reads
 * bundle_dir and sets archive_path and archive_size_bytes, and splitting reads those two and fills
 * parts. The normal paths run the real tools and read the output back with them, while failures
 * come from fakes that stand in front of the real tools until they go out of scope.
 */
#include "diagnostics/bundle_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/command_runner.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"
#include "diagnostics/diagnostics_test_util.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// An existing file is truncated, so a second call sets a new size and does not add to the old one.
void writeBytes(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'z');
}

// The bundle sits inside root and the archive is written beside it, so everything goes away with
// root. The names a-b and a/b are there for the sort order, and the checksum file in a
// subdirectory shows that such files are left out at any depth.
class BundleArchiveTest : public ::testing::Test {
protected:
    BundleArchiveTest() {
        result.bundle_dir = root.path() / "diag_web_quick_1";
        result.profile = "quick";
        kelvo_test::TempDir& r = root;
        r.write("diag_web_quick_1/summary.md", "# summary\n");
        r.write("diag_web_quick_1/system/date.txt", "now\n");
        r.write("diag_web_quick_1/a-b", "dash\n");
        r.write("diag_web_quick_1/a/b", "slash\n");
        r.write("diag_web_quick_1/docker/checksums.sha256", "left out\n");
    }
    // Changes into the bundle first because the checksum list holds names relative to it.
    CommandResult inBundle(const std::string& script) const {
        return runCommand({"sh", "-c", "cd " + shellQuote(result.bundle_dir.string()) + " && " + script});
    }

    kelvo_test::TempDir root;
    AgentConfig config;
    DiagnosticResult result;
};

TEST_F(BundleArchiveTest, ChecksumsListEveryFileSortedAndPassSha256sum) {
    writeBundleChecksums(result.bundle_dir);
    const std::string list = kelvo_test::readText((result.bundle_dir / "checksums.sha256").string());
    std::vector<std::string> names;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        // A line is 64 digest characters, two spaces and a name. The check must stop the test,
        // since cutting a shorter line would throw.
        ASSERT_GT(line.size(), 66u);
        EXPECT_EQ(line.substr(64, 2), "  ");
        names.push_back(line.substr(66));
    }
    // Paths are compared part by part: a comes before a-b, so a/b is first. A comparison of plain
    // strings would turn them round, because '-' sorts before '/'.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b", "a-b", "summary.md", "system/date.txt"}));
    EXPECT_EQ(list.substr(0, 64), sha256OfFile(result.bundle_dir / "a" / "b"));
    EXPECT_EQ(kelvo_test::modeOf(result.bundle_dir / "checksums.sha256"), 0600u);
    const CommandResult check = inBundle("sha256sum -c checksums.sha256");
    EXPECT_EQ(check.exit_code, 0) << check.output;

    // An empty bundle still gets a list, with nothing in it; the list does not name itself.
    kelvo_test::TempDir empty;
    writeBundleChecksums(empty.path());
    EXPECT_EQ(kelvo_test::readText(empty.file("checksums.sha256")), "");
}

TEST_F(BundleArchiveTest, DigestsFallBackToOpensslAndThenToTheMarker) {
    const std::string expected = sha256OfFile(result.bundle_dir / "summary.md");
    ASSERT_EQ(expected.size(), 64u);
    {
        // The block limits the fakes' life. Each tool is taken away in turn, so the three outcomes
        // can be told apart.
        kelvo_test::FakeTools tools;
        // The fake prints text and exits with 1, so this also shows that output of a failed run is
        // not taken for a digest.
        tools.addPrinting("sha256sum", "sha256sum: read error", 1);
        EXPECT_EQ(sha256OfFile(result.bundle_dir / "summary.md"), expected);  // openssl answered
        tools.addMissing("openssl");
        EXPECT_EQ(sha256OfFile(result.bundle_dir / "summary.md"), "");
        writeBundleChecksums(result.bundle_dir);
    }
    const std::string list = kelvo_test::readText((result.bundle_dir / "checksums.sha256").string());
    // The marker takes the digest's place and the two spaces stay, so the file is still listed.
    EXPECT_EQ(list.rfind("sha256-unavailable  a/b\n", 0), 0u) << list;
}

TEST_F(BundleArchiveTest, ArchivesAreOwnerOnlyAndReadBack) {
    struct Case {
        std::string format;
        std::string suffix;
    } cases[] = {{"tar.zst", ".tar.zst"}, {"tar.gz", ".tar.gz"}};
    // The same result is used for both formats, so the path and size of the second run must
    // replace those of the first.
    for (const Case& c : cases) {
        config.diagnostics.archive.format = c.format;
        const fs::path archive = archiveBundle(result, config);
        EXPECT_EQ(archive, fs::path(result.bundle_dir.string() + c.suffix));
        EXPECT_EQ(result.archive_path, archive);
        EXPECT_EQ(result.archive_size_bytes, fs::file_size(archive));
        EXPECT_EQ(kelvo_test::modeOf(archive), 0600u) << c.format;
        const CommandResult listing = runCommand({"tar", "-tf", archive.string()});
        EXPECT_EQ(listing.exit_code, 0) << listing.output;
        EXPECT_NE(listing.output.find("diag_web_quick_1/system/date.txt"), std::string::npos);
    }
}

TEST_F(BundleArchiveTest, AFailedZstdRunFallsBackToGzipAndLeavesNoPartialFile) {
    kelvo_test::FakeTools tools;
    // Reads all its input before failing, so that tar can finish writing and the exit status of
    // zstd alone signals the failure.
    tools.add("zstd", "cat >/dev/null\necho 'zstd: broken' >&2\nexit 1\n");
    const fs::path archive = archiveBundle(result, config);
    EXPECT_EQ(archive, fs::path(result.bundle_dir.string() + ".tar.gz"));
    // A leftover file with this name could be mistaken for a usable archive.
    EXPECT_FALSE(fs::exists(result.bundle_dir.string() + ".tar.zst"));
    EXPECT_EQ(runCommand({"tar", "-tzf", archive.string()}).exit_code, 0);

    // Without zstd on the path the first try is gzip already.
    kelvo_test::RestrictedPath path(kelvo_test::shellTools({"tar", "gzip"}));
    EXPECT_EQ(archiveBundle(result, config), fs::path(result.bundle_dir.string() + ".tar.gz"));
}

// The tool's own output, with its line end, becomes part of the message, so the cause reaches the
// caller.
TEST_F(BundleArchiveTest, TarFailureIsReportedWithItsOutput) {
    kelvo_test::FakeTools tools;
    tools.addPrinting("tar", "tar: disk full", 2);
    config.diagnostics.archive.format = "tar.gz";
    try {
        archiveBundle(result, config);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "archive failed: tar: disk full\n");
    }
    // An empty path tells the split step that there is nothing to cut.
    EXPECT_TRUE(result.archive_path.empty());
}

// The archive need not be a real one here: the split looks only at the path, the size and the
// bytes, so the test sets them by hand.
TEST_F(BundleArchiveTest, PiecesAreCutAtThePartSizeAndStalePiecesGo) {
    const std::uint64_t mib = 1048576;
    const fs::path archive = root.path() / "diag_x.tar.gz";
    config.diagnostics.archive.max_part_mb = 0;  // acts as 1 MiB
    result.archive_path = archive;

    writeBytes(archive, mib);
    result.archive_size_bytes = mib;
    splitBundleArchive(result, config);
    // Exactly one part's size is not split; only a larger archive is.
    EXPECT_TRUE(result.parts.empty());

    writeBytes(archive, 2 * mib + 1);
    writeBytes(root.path() / "diag_x.tar.gz.part007", 5);  // from an earlier, larger split
    result.archive_size_bytes = 2 * mib + 1;
    splitBundleArchive(result, config);
    ASSERT_EQ(result.parts.size(), 3u);
    // 2 MiB and one byte give two full pieces and a last piece of 1 byte.
    const std::uint64_t sizes[] = {mib, mib, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        // Numbering starts at 000 with three digits, so the pieces sort by name in the order they
        // must be joined.
        EXPECT_EQ(result.parts[i].path, fs::path(archive.string() + ".part00" + std::to_string(i)));
        EXPECT_EQ(result.parts[i].size_bytes, sizes[i]);
        EXPECT_EQ(result.parts[i].sha256, sha256OfFile(result.parts[i].path));
        EXPECT_EQ(kelvo_test::modeOf(result.parts[i].path), 0600u);
    }
    EXPECT_FALSE(fs::exists(root.path() / "diag_x.tar.gz.part007"));

    // The three parts of the run above are still in the result, so this also shows that a call
    // without an archive clears them.
    result.archive_path.clear();
    splitBundleArchive(result, config);
    EXPECT_TRUE(result.parts.empty());
}

TEST_F(BundleArchiveTest, SplitPiecesJoinBackIntoTheArchive) {
    // Random content does not compress, so the archive is larger than one piece.
    const CommandResult made = runCommand(
        {"sh", "-c", "head -c 2500000 /dev/urandom > " + shellQuote((result.bundle_dir / "noise.bin").string())});
    ASSERT_EQ(made.exit_code, 0);
    config.diagnostics.archive.max_part_mb = 1;
    archiveBundle(result, config);
    splitBundleArchive(result, config);
    // 2,500,000 bytes hold two pieces of 1,048,576 and leave about 400,000 for the third.
    ASSERT_EQ(result.parts.size(), 3u);
    std::string words;
    // The order in parts is the order of the bytes, so joining them as listed gives back the
    // archive.
    for (const DiagnosticArchivePart& part : result.parts) words += " " + shellQuote(part.path.string());
    const CommandResult joined = runCommand({"sh", "-c", "cat" + words + " | tar --zstd -tf -"});
    EXPECT_EQ(joined.exit_code, 0) << joined.output;
    EXPECT_NE(joined.output.find("diag_web_quick_1/noise.bin"), std::string::npos);

    kelvo_test::FakeTools tools;
    tools.addPrinting("split", "split: no space", 1);
    EXPECT_THROW(splitBundleArchive(result, config), std::runtime_error);
    // The vector held three pieces before the failed run and must not keep naming them.
    EXPECT_TRUE(result.parts.empty());
}

}  // namespace
}  // namespace kelvo_monitoring
