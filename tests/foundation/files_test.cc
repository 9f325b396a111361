/*
 * Runs the file helpers on real files and checks what ends up on disk: content, mode, owner and
 * leftovers. Several tests first put the process into a special state, such as a chosen umask, a
 * file size limit or another user, then call a helper and inspect the result. The umask belongs to
 * the whole process, so a scope object restores it. Failures of reading and writing are compared
 * as exact text, "cannot read" or "cannot write" plus the path, while trouble with making
 * directories surfaces as filesystem_error.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/file_size_limit.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so for a link it reports the link itself and not its target. The mask keeps the
// permission, set-id and sticky bits and drops the file type: a regular file with st_mode 0100644
// gives 0644. If lstat fails, the test is marked as failed and the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Turns a thrown message into a value that can be compared. When nothing is thrown, "(no error)"
// makes the mismatch readable. A filesystem_error is caught too, since it derives from
// runtime_error, but exceptions outside that family pass through.
template <typename Fn>
std::string runtimeErrorOf(Fn fn) {
    try {
        fn();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// Sets the umask for one scope. umask returns the previous mask while setting the new one, and
// that is how the constructor learns what to restore. The mask applies to the whole process, so
// leaving it changed would alter the files made by later tests.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// The three helpers give new levels the same mode but treat existing directories differently:
// ensureDirectory sets the named directory to 0750 even if it was there before, while the other
// two leave its mode alone.
TEST(EnsureDirectory, EveryLevelIsMadeAt0750AndTheDirectoryIsSetTo0750) {
    // Under an empty umask a directory made open and narrowed later would show it in the levels
    // that nothing narrows; mkdir itself gives them 0750, so none is ever open to others.
    // A narrow umask (077) gives no narrower directories either: 0750 whatever the umask.
    for (const mode_t mask : {022, 0, 077}) {
        kelvo_test::TempDir dir;
        // Declared after dir, so the temporary directory is made under the old mask, and the mask
        // is restored before the directory object goes away.
        ScopedUmask umask(mask);
        // The trailing slash must not add a level or keep "c" from getting its mode.
        ensureDirectory(dir.file("a/b/c/"));
        createMissingDirectories(dir.file("x/y"));
        ensureParentDirectory(dir.file("p/q/file"));
        for (const char* level : {"a", "a/b", "a/b/c", "x", "x/y", "p", "p/q"}) {
            EXPECT_TRUE(fs::is_directory(dir.file(level))) << level;
            EXPECT_EQ(modeOf(dir.file(level)), 0750u) << level << " umask " << mask;
        }
    }
    kelvo_test::TempDir dir;
    const struct {
        const char* name;
        unsigned mode;
    } existing[] = {{"shared", 01777}, {"private", 0700}, {"open", 0755}};
    // Each mode is tried with three directories, one for each helper. A directory at 01777 must
    // still be 01777 after createMissingDirectories and ensureParentDirectory, and 0750 after
    // ensureDirectory.
    for (const auto& e : existing) {
        const std::string kept = dir.file(std::string("kept-") + e.name);
        const std::string parent = dir.file(std::string("parent-") + e.name);
        const std::string set = dir.file(std::string("set-") + e.name);
        for (const std::string& path : {kept, parent, set}) {
            // The mode is set by a separate chmod because the umask cuts the mode of a new
            // directory but does not affect chmod.
            fs::create_directory(path);
            ::chmod(path.c_str(), e.mode);
        }
        createMissingDirectories(kept);
        ensureParentDirectory(parent + "/file");
        ensureDirectory(set);
        EXPECT_EQ(modeOf(kept), e.mode) << e.name;
        EXPECT_EQ(modeOf(parent), e.mode) << e.name;
        EXPECT_EQ(modeOf(set), 0750u) << e.name;
    }
}

TEST(EnsureDirectory, FileInTheWayRaisesTheFileSystemError) {
    kelvo_test::TempDir dir;
    const std::string file = dir.write("file", "x");
    EXPECT_THROW(ensureDirectory(file), fs::filesystem_error);
    EXPECT_THROW(ensureDirectory(file + "/sub"), fs::filesystem_error);
    EXPECT_THROW(createMissingDirectories(file + "/sub"), fs::filesystem_error);
    EXPECT_THROW(ensureParentDirectory(file + "/sub/name"), fs::filesystem_error);
    // writeFile makes the parent directories first, so this fails in that step and raises the
    // directory error, not "cannot write".
    EXPECT_THROW(writeFile(file + "/sub/name", "x"), fs::filesystem_error);
}

TEST(EnsureParentDirectory, CreatesOnlyTheParent) {
    kelvo_test::TempDir dir;
    const std::string path = dir.file("x/y/name.db");
    ensureParentDirectory(path);
    EXPECT_TRUE(fs::is_directory(dir.file("x/y")));
    EXPECT_FALSE(fs::exists(path));
    // A bare name has an empty parent part, which leaves nothing to create and must not count as
    // an error. The name is relative to the working directory, so the next line looks there.
    EXPECT_NO_THROW(ensureParentDirectory("no-parent-part.db"));
    EXPECT_FALSE(fs::exists("no-parent-part.db"));
}

TEST(Modes, OwnerOnlyAndGroupReadIgnoreFailures) {
    kelvo_test::TempDir dir;
    const std::string path = dir.write("f", "x", 0666);
    setOwnerOnlyMode(path);
    EXPECT_EQ(modeOf(path), 0600u);
    setGroupReadMode(path);
    EXPECT_EQ(modeOf(path), 0640u);
    // A missing path is passed over without an exception, so a caller cannot tell from one that
    // the mode was not set.
    EXPECT_NO_THROW(setOwnerOnlyMode(dir.file("missing")));
    EXPECT_NO_THROW(setGroupReadMode(dir.file("missing")));
}

TEST(CreateFileWithMode, ANewFileGetsExactlyItsModeAndWhatExistsIsKept) {
    kelvo_test::TempDir dir;
    // Some masks would cut the mode if it were merely passed to open: 0600 under 0277 would become
    // 0400, and 0640 under 077 would become 0600. The exact mode therefore has to be set on the
    // file after it is created.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0600}, {0, 0600}, {0277, 0600}, {022, 0640}, {077, 0640}};
    int n = 0;
    for (const auto& c : cases) {
        ScopedUmask umask(c.umask);
        const std::string path = dir.file("new" + std::to_string(n++));
        createFileWithMode(path, c.mode);
        EXPECT_EQ(modeOf(path), c.mode) << std::oct << c.umask << " " << c.mode;
        EXPECT_EQ(readFile(path), "");
    }
    ScopedUmask umask(022);
    // An existing file keeps its mode and content; a link, even a dangling one, is not followed.
    const std::string existing = dir.write("existing", "kept\n", 0644);
    createFileWithMode(existing, 0600);
    EXPECT_EQ(modeOf(existing), 0644u);
    EXPECT_EQ(readFile(existing), "kept\n");
    const std::string dangling = dir.file("dangling");
    fs::create_symlink(dir.file("target"), dangling);
    createFileWithMode(dangling, 0600);
    EXPECT_FALSE(fs::exists(dir.file("target")));
    // A missing parent directory causes no exception here, unlike the failures of writeFile.
    EXPECT_NO_THROW(createFileWithMode(dir.file("missing-directory/file"), 0600));
}

// Opening for appending creates the file as createFileWithMode does and nothing else: a link is
// followed to a file that exists, never to make one.
TEST(OpenForAppend, CreatesPrivatelyAndNeverMakesALinksTarget) {
    kelvo_test::TempDir dir;
    // With an empty mask nothing is taken away, so the 0600 found on the new file has to come from
    // the mode that was passed.
    ScopedUmask umask(0);
    dir.write("existing", "kept\n", 0644);
    fs::create_directory(dir.file("targets"));
    fs::create_symlink(dir.file("existing"), dir.file("to-existing"));
    fs::create_symlink(dir.file("targets/missing"), dir.file("dangling"));
    fs::create_symlink(dir.file("dangling"), dir.file("to-dangling"));
    // symlink does not check that its target exists, so the first half of the loop can be made
    // before the second.
    fs::create_symlink(dir.file("loop-b"), dir.file("loop-a"));
    fs::create_symlink(dir.file("loop-a"), dir.file("loop-b"));
    // The order counts for the final content: "existing" and "to-existing" append to the same
    // file, which therefore ends with two new lines. Chains to nothing and loops count as dangling
    // too.
    const struct {
        const char* name;
        bool dangling;
        bool opens;
        const char* file;  // where the line lands
        unsigned mode;     // of that file afterwards
    } cases[] = {
        {"new", false, true, "new", 0600},
        {"existing", false, true, "existing", 0644},
        {"to-existing", false, true, "existing", 0644},
        {"dangling", true, false, nullptr, 0},
        {"to-dangling", true, false, nullptr, 0},
        {"loop-a", true, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Asked before the open, because opening creates "new". A path with nothing at all behind
        // it is not a dangling link.
        EXPECT_EQ(isDanglingLink(path), c.dangling);
        const int fd = openForAppend(path, 0600);
        EXPECT_EQ(fd >= 0, c.opens);
        // A refused open is reported by a negative descriptor, not an exception, and leaves
        // nothing to write to or close.
        if (fd < 0) continue;
        EXPECT_EQ(::write(fd, "line\n", 5), 5);
        ::close(fd);
        EXPECT_EQ(modeOf(dir.file(c.file)), c.mode);
    }
    EXPECT_EQ(readFile(dir.file("new")), "line\n");
    EXPECT_EQ(readFile(dir.file("existing")), "kept\nline\nline\n");
    // An empty directory shows that neither "dangling" nor "to-dangling" led to the creation of
    // "missing".
    EXPECT_TRUE(fs::is_empty(dir.file("targets")));
    EXPECT_FALSE(isDanglingLink(dir.file("never-there")));
}

TEST(ReadWriteFile, RoundTripOfEveryByte) {
    kelvo_test::TempDir dir;
    // writeFile takes no mode, so the mask is fixed to make the 0644 below independent of the
    // environment the test runs in.
    ScopedUmask umask(022);
    std::string bytes;
    // All byte values go in, including zero and the line ends, to catch any treatment of the
    // content as text or as a C string.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += std::string(200000, 'z');
    const std::string path = dir.file("deep/er/file.bin");
    writeFile(path, bytes);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(modeOf(path), 0644u);
    // Shorter content over longer: if the file were not truncated, the old tail would still be
    // there after "short".
    writeFile(path, "short");
    EXPECT_EQ(readFile(path), "short");
    writeFile(path, "");
    EXPECT_EQ(readFile(path), "");
}

TEST(ReadWriteFile, FailuresNameThePath) {
    kelvo_test::TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string directory = dir.file("a-directory");
    fs::create_directory(directory);
    EXPECT_EQ(runtimeErrorOf([&] { readFile(missing); }), "cannot read " + missing);
    // On Linux a directory can be opened for reading and the error comes with the first read, so
    // checking the open alone would return an empty text here.
    EXPECT_EQ(runtimeErrorOf([&] { readFile(directory); }), "cannot read " + directory);
    EXPECT_EQ(runtimeErrorOf([&] { writeFile(directory, "x"); }), "cannot write " + directory);
}

TEST(WriteFile, ReadOnlyDirectoryRaisesCannotWrite) {
    // The outer directory gets 0755 so that the other user can pass through it, leaving the 0555
    // of the inner one to refuse the write.
    kelvo_test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string readOnly = dir.file("read-only");
    fs::create_directory(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    const std::string path = readOnly + "/file";
    // Root is not held back by permission bits, so the attempt is made as an unprivileged user.
    // The outcome comes back as a number: 0 if the message was the expected one, 1 otherwise.
    const int code = kelvo_test::runAsNobody([&] {
        return runtimeErrorOf([&] { writeFile(path, "x"); }) == "cannot write " + path ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(path));
}

// Data can sit in a buffer and fail only when it is flushed. Seven bytes to /dev/full may do just
// that, so an error at the flush or close has to be reported as well.
TEST(WriteFile, FailedWritesAreNotSuccess) {
    // A full device and a short write beyond the file size limit.
    EXPECT_EQ(runtimeErrorOf([] { writeFile("/dev/full", "content"); }), "cannot write /dev/full");
    kelvo_test::TempDir dir;
    const std::string path = dir.file("big");
    // The 10000 bytes cross the limit of 4096, so part of the content can reach the disk before
    // the error.
    kelvo_test::FileSizeLimit limit(4096);
    EXPECT_EQ(runtimeErrorOf([&] { writeFile(path, std::string(10000, 'x')); }), "cannot write " + path);
}

// Counts the names directly in the directory, hidden ones included and "." and ".." left out, so a
// forgotten temporary file shows as one too many.
std::size_t entriesIn(const fs::path& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
    return count;
}

TEST(WriteFileAtomic, NewFileGetsExactlyItsModeWhateverTheUmask) {
    kelvo_test::TempDir dir;
    // Includes masks that would narrow the mode: 0640 under 077 would become 0600, and 0644 under
    // 027 would become 0640.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0600}, {0, 0640}, {077, 0640}, {022, 0600}, {027, 0644}};
    int n = 0;
    for (const auto& c : cases) {
        ScopedUmask umask(c.umask);
        // Each case gets a directory of its own, which the write has to create; that makes a count
        // of one entry meaningful below.
        const std::string path = dir.file("sub" + std::to_string(n++) + "/config.yaml");
        writeFileAtomic(path, "token: secret\n", c.mode);
        EXPECT_EQ(readFile(path), "token: secret\n");
        EXPECT_EQ(modeOf(path), c.mode) << std::oct << c.umask << " " << c.mode;
        EXPECT_EQ(entriesIn(fs::path(path).parent_path()), 1u);
    }
}

TEST(WriteFileAtomic, ReplacesContentAndModeOrKeepsTheExistingOnes) {
    kelvo_test::TempDir dir;
    // 0604 differs from the modes passed below, so a kept mode cannot be mistaken for a given one.
    const std::string path = dir.write("config.yaml", "old\n", 0604);
    writeFileAtomic(path, "kept mode\n", 0640, true);
    EXPECT_EQ(readFile(path), "kept mode\n");
    EXPECT_EQ(modeOf(path), 0604u);
    writeFileAtomic(path, "new mode\n", 0640);
    EXPECT_EQ(readFile(path), "new mode\n");
    EXPECT_EQ(modeOf(path), 0640u);
    const std::string fresh = dir.file("fresh.yaml");
    writeFileAtomic(fresh, "x", 0600, true);  // nothing to keep: the given mode
    EXPECT_EQ(modeOf(fresh), 0600u);
    // These are config.yaml and fresh.yaml; a third entry would be a leftover temporary.
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// The replacement is a new file that starts out owned by the writer, so keeping the owner means
// handing it over, which takes root.
TEST(WriteFileAtomic, KeepsTheExistingOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    kelvo_test::TempDir dir;
    const std::string path = dir.write("config.yaml", "old\n", 0640);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // The flag keeps the mode along with the owner: 0600 is passed, but the 0640 of the old file
    // must remain.
    writeFileAtomic(path, "new\n", 0600, true);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Without the flag the old owner is not carried over, and the file belongs to the writing
    // process.
    writeFileAtomic(path, "newer\n", 0600);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(WriteFileAtomic, FailedWriteLeavesTheOldFileAndNoTemporary) {
    kelvo_test::TempDir dir;
    const std::string path = dir.write("config.yaml", "old content\n", 0640);
    {
        // The inner scope lifts the limit before the old content is checked. That content survives
        // because the new text goes to a temporary file first, and the rename that would replace
        // the old one is not reached.
        kelvo_test::FileSizeLimit limit(4096);
        EXPECT_EQ(runtimeErrorOf([&] { writeFileAtomic(path, std::string(10000, 'x'), 0640); }),
                  "cannot write " + path);
    }
    EXPECT_EQ(readFile(path), "old content\n");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    // A directory standing at the target: the rename fails, nothing is left behind.
    const std::string directory = dir.file("taken");
    fs::create_directories(directory + "/inside");
    EXPECT_EQ(runtimeErrorOf([&] { writeFileAtomic(directory, "x", 0640); }), "cannot write " + directory);
    // These are config.yaml and the directory "taken".
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(WriteFileAtomic, WritesThroughASymbolicLink) {
    kelvo_test::TempDir dir;
    const std::string real = dir.write("real/config.yaml", "old\n", 0640);
    const std::string link = dir.file("config.yaml");
    fs::create_symlink(real, link);
    // Renaming onto the link's own name would put a regular file in its place and leave the real
    // file stale, so the link has to be resolved first. The kept mode is the 0640 of the target,
    // not the 0600 passed.
    writeFileAtomic(link, "new\n", 0600, true);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "new\n");
    EXPECT_EQ(modeOf(real), 0640u);
}

TEST(WriteFileAtomic, DanglingLinksAreWrittenThroughAndLoopsFail) {
    kelvo_test::TempDir dir;
    fs::create_directories(dir.file("real"));
    // A relative target counts from the directory of the link, not from the working directory. The
    // chain passes through two links, so resolving one step is not enough: chain.yaml leads to
    // absolute-link.yaml, and that to real/chained.yaml.
    const struct {
        std::string name;
        std::string linkTarget;  // as stored in the link
        std::string created;     // the file the write must create
    } cases[] = {
        {"absolute.yaml", dir.file("real/absolute.yaml"), dir.file("real/absolute.yaml")},
        {"relative.yaml", "real/relative.yaml", dir.file("real/relative.yaml")},
        {"chain.yaml", "absolute-link.yaml", dir.file("real/chained.yaml")},
    };
    fs::create_symlink(dir.file("real/chained.yaml"), dir.file("absolute-link.yaml"));
    for (const auto& c : cases) {
        const std::string link = dir.file(c.name);
        fs::create_symlink(c.linkTarget, link);
        // The target does not exist yet, so there is no mode to keep and the given 0640 applies.
        writeFileAtomic(link, "content\n", 0640, true);
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(readFile(c.created), "content\n") << c.name;
        EXPECT_EQ(modeOf(c.created), 0640u) << c.name;
    }
    // A link into a missing directory fails like a plain write; a loop fails; both stay links.
    const std::string intoNothing = dir.file("nowhere.yaml");
    fs::create_symlink(dir.file("missing/dir/config.yaml"), intoNothing);
    // The message names the path that the caller passed, not the place the link points to.
    EXPECT_EQ(runtimeErrorOf([&] { writeFileAtomic(intoNothing, "x", 0640); }), "cannot write " + intoNothing);
    fs::create_symlink(dir.file("loop-b"), dir.file("loop-a"));
    fs::create_symlink(dir.file("loop-a"), dir.file("loop-b"));
    // Following links has to end for a loop too, with an ordinary write error.
    EXPECT_EQ(runtimeErrorOf([&] { writeFileAtomic(dir.file("loop-a"), "x", 0640); }),
              "cannot write " + dir.file("loop-a"));
    EXPECT_TRUE(fs::is_symlink(intoNothing));
    EXPECT_TRUE(fs::is_symlink(dir.file("loop-a")));
}

}  // namespace
}  // namespace kelvo_monitoring
