#pragma once
// Fake external tools for one test: a folder of shell scripts put first on PATH, and a temporary
// HOME whose .profile puts the same folder first (login shells reset PATH from the profile) and
// prints nothing; that HOME is also the one the checks' login shells get (KELVO_CHECK_SHELL_HOME).
// All are restored and removed on destruction.
#include <cstddef>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo_test {

class FakeTools {
public:
    FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Installs an executable script `name` with the given body (a "#!/bin/sh" line is added
    // when the body has none). Returns its path.
    std::string add(const std::string& name, const std::string& body);
    // A tool that prints `output` and exits with `exitCode`.
    std::string addPrinting(const std::string& name, const std::string& output, int exitCode = 0);
    // Makes `name` unavailable even when the system has it: a script that exits 127
    // with "command not found" as a shell would.
    std::string addMissing(const std::string& name);

    // A tool that appends one line per call to calls(name) (every argument in brackets, as
    // "[-c][4]"), then prints `output` and exits with `exitCode`.
    std::string addRecording(const std::string& name, const std::string& output, int exitCode = 0);
    // A tool that never ends by itself.
    std::string addNeverEnding(const std::string& name);
    // A tool that prints `bytes` bytes of "x" and exits with 0.
    std::string addLargeOutput(const std::string& name, std::size_t bytes);
    // A shell line printing exactly `bytes` bytes quickly: `line` and a line feed over and over (the
    // last copy cut), or "x" bytes when `line` is empty. For fake tools that print a lot.
    static std::string largeOutputLine(std::size_t bytes, const std::string& line = "");
    // A tool that prints `output` (any bytes, NUL included) `bytesPerWrite` bytes a write, with a
    // short pause after every 64 writes, and exits with 0: output that reaches its reader in pieces.
    std::string addTrickling(const std::string& name, const std::string& output, std::size_t bytesPerWrite = 3);
    // The lines recorded by addRecording tools called `name`; empty when never called.
    std::string calls(const std::string& name) const;
    std::string callsFile(const std::string& name) const { return scratch(name + ".calls"); }

    std::string binDir() const { return dir_.file("bin"); }
    std::string home() const { return dir_.file("home"); }
    // A scratch directory that the fake scripts may use for recording calls.
    std::string scratch(const std::string& name) const { return dir_.file("scratch/" + name); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace kelvo_test
