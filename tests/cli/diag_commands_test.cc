// The diag front end: its two text helpers, the words turned into a request, and the commands
// as the real program runs them over a temporary diagnostics directory.
#include "cli/diag_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_util.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::AgentSetup;
using kelvo_test::ChildResult;

// humanBytes steps by 1024 and gives one decimal from KB up: 1023 stays "1023 B", while 1536 /
// 1024 gives "1.5 KB". TB is the last unit, so 1024^4 * 2048 prints as "2048.0 TB" and not in a
// larger one.
TEST(DiagText, HumanBytesAndHumanAge) {
    struct Bytes {
        std::uint64_t count;
        std::string text;
    } bytes[] = {{0, "0 B"},          {512, "512 B"},           {1023, "1023 B"},
                 {1024, "1.0 KB"},    {1536, "1.5 KB"},         {1048576, "1.0 MB"},
                 {1073741824ULL * 3, "3.0 GB"}, {1099511627776ULL * 2048, "2048.0 TB"}};
    for (const Bytes& c : bytes) EXPECT_EQ(humanBytes(c.count), c.text) << c.count;
    // humanAge rewrites only plain digits followed by a lower-case h, m or d; other input comes
    // back unchanged, including an age already written as "-24 hours". "007d" keeps its zeros, so
    // the digits are carried over as text.
    struct Age {
        std::string in, out;
    } ages[] = {{"24h", "-24 hours"}, {"1h", "-1 hours"}, {"30m", "-30 minutes"}, {"007d", "-007 days"},
                {"h", "h"},           {"24H", "24H"},     {"-24 hours", "-24 hours"}, {"", ""},
                {"1.5h", "1.5h"},     {"+2h", "+2h"},     {"2w", "2w"}};
    for (const Age& c : ages) EXPECT_EQ(humanAge(c.in), c.out) << c.in;
}

class DiagCommand : public ::testing::Test {
protected:
    // The child process reads its settings from the written file, so a test that changes
    // setup.config later has to call write() again. The bundle directory is only named here, not
    // created.
    void SetUp() override {
        setup.config.diagnostics.root_dir = setup.dir.file("bundles");
        setup.write();
    }
    std::string quotedRoot() const { return "\"" + setup.dir.file("bundles") + "\""; }
    AgentSetup setup;
};

TEST_F(DiagCommand, UsageListShowCleanAndRefusals) {
    // An empty usage text would let a program that prints nothing pass the comparison below, hence
    // the fatal check.
    const std::string usage = kelvo_test::readText(KELVO_SOURCE_DIR "/tests/cli/data/diag_usage.txt");
    ASSERT_FALSE(usage.empty());
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"diag"}, std::vector<std::string>{"diagnostics", "help"}}) {
        const ChildResult result = setup.agent(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, usage);
    }
    // Exit code 2 covers words that cannot be carried out, 4 a profile that waits for --confirm.
    // "../x" is refused as an id, while "diag_none" is well formed and simply not found. "show"
    // without an id falls through to the profile names.
    struct Case {
        std::vector<std::string> words;
        int exit;
        std::string out, err;
    } cases[] = {
        {{"diag", "list"}, 0, "No diagnostic bundles found in " + quotedRoot() + "\n", ""},
        {{"diag", "clean"}, 0, "Removed 0 B from " + quotedRoot() + "\n", ""},
        {{"diag", "clean", "--all"}, 0, "Removed 0 B from " + quotedRoot() + "\n", ""},
        {{"diag", "show", "../x"}, 2, "", "ERROR: invalid diagnostic id\n"},
        {{"diag", "show", "diag_none"}, 2, "", "ERROR: diagnostic bundle not found\n"},
        {{"diag", "show"}, 2, "", "ERROR: unknown diagnostic profile: show\n"},
        {{"diag", "bogus"}, 2, "", "ERROR: unknown diagnostic profile: bogus\n"},
        {{"diag", "security"}, 4, "", "ERROR: profile requires confirmation: security. Add --confirm to run it locally.\n"},
        {{"diag", "docker", "bad name!"}, 2, "", "ERROR: invalid container name\n"},
        {{"diag", "network", "--target", "a b"}, 2, "", "ERROR: invalid network target\n"},
    };
    for (const Case& c : cases) {
        const ChildResult result = setup.agent(c.words);
        EXPECT_EQ(result.exit_code, c.exit) << c.words[1] << " " << result.err;
        EXPECT_EQ(result.out, c.out) << c.words[1];
        EXPECT_EQ(result.err, c.err) << c.words[1];
    }
}

TEST_F(DiagCommand, BuildListShowAndCleanARealBundle) {
    const ChildResult built = setup.agent({"diag", "quick", "--archive"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    ASSERT_EQ(built.out.rfind("# Diagnostic bundle diag_", 0), 0u) << built.out;
    // "# Diagnostic bundle " is 20 characters long, so the id runs from offset 20, starting with
    // "diag_", to the end of the first line.
    const std::string id = built.out.substr(20, built.out.find('\n') - 20);
    // The match stops after the id, without a closing quote, which leaves the archive's file
    // extension open.
    EXPECT_NE(built.out.find("\nArchive: \"" + setup.dir.file("bundles/" + id)), std::string::npos) << built.out;

    const ChildResult listed = setup.agent({"diag", "list"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out.rfind(id + " profile=quick status=ok created_at=", 0), 0u) << listed.out;

    const ChildResult shown = setup.agent({"diag", "show", id});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, kelvo_test::readText(setup.dir.file("bundles/" + id + "/summary.md")));

    const ChildResult cleaned = setup.agent({"diag", "clean", "--all"});
    EXPECT_EQ(cleaned.out.rfind("Removed ", 0), 0u);
    // A bundle was there to remove, so a size of zero would mean that clean deleted nothing.
    EXPECT_EQ(cleaned.out.find("Removed 0 B"), std::string::npos) << cleaned.out;
    EXPECT_EQ(setup.agent({"diag", "list"}).out, "No diagnostic bundles found in " + quotedRoot() + "\n");
}

TEST_F(DiagCommand, QuickAsksForConfirmationWhenItsSettingSaysSo) {
    setup.config.diagnostics.profiles.quick.require_confirmation = true;
    setup.config.diagnostics.profiles.quick.archive = false;
    setup.write();
    const ChildResult refused = setup.agent({"diag", "quick"});
    EXPECT_EQ(refused.exit_code, 4);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ERROR: profile requires confirmation: quick. Add --confirm to run it locally.\n");
    // The refusal has to come before anything is written: not even the root directory may exist.
    // The same words with --confirm then build the bundle.
    EXPECT_FALSE(fs::exists(setup.dir.file("bundles"))) << "no bundle";
    const ChildResult confirmed = setup.agent({"diag", "quick", "--confirm"});
    EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
    EXPECT_EQ(confirmed.out.rfind("# Diagnostic bundle diag_", 0), 0u) << confirmed.out;
}

// Switched-off diagnostics give exit code 2, not the 4 of a missing confirmation, since --confirm
// is not what the command lacks.
TEST_F(DiagCommand, DisabledDiagnosticsRefuseABundle) {
    setup.config.diagnostics.enabled = false;
    setup.write();
    const ChildResult result = setup.agent({"diag", "quick"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "ERROR: diagnostics are disabled\n");
}

}  // namespace
}  // namespace kelvo_monitoring
