#include "foundation/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(ShellQuote, WrapsEveryTextInOneSingleQuotedWord) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"$HOME", "'$HOME'"},
        {"line\nbreak", "'line\nbreak'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;
}

TEST(RunCommand, PassesEveryWordLiterallyAndRunsNothingHidden) {
    kelvo_test::TempDir dir;
    const std::string marker = dir.file("ran");
    const std::vector<std::string> words = {
        "a b",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "; touch " + marker,
        "&& touch " + marker + " #",
        "it's",
        "",
        "*",
        "back\\slash",
        "two\nlines",
        "$HOME",
        "> " + marker,
    };
    for (const std::string& word : words) {
        const CommandResult result = runCommand({"printf", "[%s]", word});
        EXPECT_EQ(result.output, "[" + word + "]");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.error, "");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, ProgramNameIsQuotedLikeAnyWord) {
    // The program word itself is never split or expanded by the shell.
    const CommandResult result = runCommand({"echo a", "b"});
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_NE(result.output.find("echo a"), std::string::npos) << result.output;
}

TEST(RunCommand, EchoOfOneWordWithABlank) {
    const CommandResult result = runCommand({"echo", "a b"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "a b\n");
    EXPECT_EQ(result.error, "");
}

TEST(RunCommand, ExitCodesOutputAndErrorText) {
    const struct {
        std::string script;
        int exitCode;
        std::string output;
    } cases[] = {
        {"exit 0", 0, ""},
        {"echo out; exit 3", 3, "out\n"},
        {"echo warn >&2", 0, "warn\n"},
        {"echo oops >&2; exit 3", 3, "oops\n"},
        {"echo a; echo b >&2; echo c", 0, "a\nb\nc\n"},
        {"exit 255", 255, ""},
        {"exit 256", 0, ""},
    };
    for (const auto& c : cases) {
        const CommandResult result = runCommand({"/bin/sh", "-c", c.script});
        EXPECT_EQ(result.exit_code, c.exitCode) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.error, c.exitCode == 0 ? "" : c.output) << c.script;
    }
}

TEST(RunCommand, MissingOrNotExecutableProgram) {
    kelvo_test::TempDir dir;
    const std::string plain = dir.write("plain-file", "echo should not run\n", 0644);
    const CommandResult missing = runCommand({"kelvo-no-such-program-7f3a", "x"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.output.find("kelvo-no-such-program-7f3a"), std::string::npos) << missing.output;
    EXPECT_EQ(missing.error, missing.output);

    const CommandResult notExecutable = runCommand({plain});
    EXPECT_EQ(notExecutable.exit_code, 126);
    EXPECT_EQ(notExecutable.error, notExecutable.output);
}

TEST(RunCommand, KilledShellGivesTheRawSignalStatus) {
    // The script ends the shell that runs the command line (its parent), never this process.
    const std::string self = std::to_string(::getpid());
    const struct {
        std::string signal;
        int exitCode;
    } cases[] = {{"KILL", 9}, {"TERM", 15}};
    for (const auto& c : cases) {
        const CommandResult result = runCommand(
            {"/bin/sh", "-c", "[ \"$PPID\" != \"$1\" ] && echo before && kill -" + c.signal + " $PPID",
             "sh", self});
        EXPECT_EQ(result.exit_code, c.exitCode) << c.signal;
        EXPECT_EQ(result.output, "before\n");
        EXPECT_EQ(result.error, result.output);
    }
}

TEST(RunCommand, EmptyVectorRunsNothing) {
    const CommandResult result = runCommand({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "empty command");
}

TEST(RunCommand, LongLinesAndBinaryBytesArriveWhole) {
    const CommandResult longLine =
        runCommand({"/bin/sh", "-c", "head -c 10000 /dev/zero | tr '\\000' x; echo; echo tail"});
    EXPECT_EQ(longLine.exit_code, 0);
    EXPECT_EQ(longLine.output, std::string(10000, 'x') + "\ntail\n");

    const CommandResult binary = runCommand({"printf", "a\\000b\\000"});
    EXPECT_EQ(binary.output, std::string("a\0b\0", 4));
}

TEST(SystemExitCode, DecodesStatusAndLeavesOutputUncaptured) {
    testing::internal::CaptureStdout();
    const int code = systemExitCode("echo straight-through; exit 5");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "straight-through\n");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(systemExitCode("true"), 0);
    EXPECT_EQ(systemExitCode("kill -TERM $$"), 15);
    EXPECT_EQ(systemExitCode("kelvo-no-such-program-7f3a 2>/dev/null"), 127);
}

}  // namespace
}  // namespace kelvo_monitoring
