/*
 * Writes shell scripts into a temporary folder and arranges PATH and the login profiles so that
 * they are found before the system's tools. The constructor prepares folders and environment;
 * after that, the add functions each compose a script body and pass it to add(), which writes the
 * executable. Adding a name again writes to the same path.
 */
#include "support/fake_tools.h"

#include <cstdlib>
#include <filesystem>

namespace kelvo_test {

namespace {
// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
}  // namespace

FakeTools::FakeTools() {
    std::filesystem::create_directories(binDir());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_.file("scratch"));
    const char* oldPath = std::getenv("PATH");
    std::string path = binDir() + ":" + (oldPath ? oldPath : "/usr/local/bin:/usr/bin:/bin");
    dir_.write("home/.profile", "PATH=" + singleQuoted(path) + "\nexport PATH\n");
    // A bash login shell reads .bash_profile in preference to .profile, so this one passes on to
    // the other and both kinds of shell get the same PATH.
    dir_.write("home/.bash_profile", ". \"$HOME/.profile\"\n");
    env_.set("PATH", path);
    env_.set("HOME", home());
    // The checks' login shells read the profile of the HOME they are given, not of this HOME.
    env_.set("KELVO_CHECK_SHELL_HOME", home());
    // Shells may run the files these two variables name at startup, which could change PATH or
    // print extra output.
    env_.unset("ENV");
    env_.unset("BASH_ENV");
}

std::string FakeTools::add(const std::string& name, const std::string& body) {
    std::string text = body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body;
    if (text.empty() || text.back() != '\n') text += '\n';
    return dir_.write("bin/" + name, text, 0755);
}

std::string FakeTools::addPrinting(const std::string& name, const std::string& output, int exitCode) {
    // The quoted delimiter stops the shell from expanding "$" or backquotes in the output. The
    // delimiter must start its own line, so output lacking a final line feed gains one; the output
    // must not contain that delimiter as a line.
    return add(name, "cat <<'KELVO_FAKE_EOF'\n" + output + (output.empty() || output.back() == '\n' ? "" : "\n") +
                         "KELVO_FAKE_EOF\nexit " + std::to_string(exitCode) + "\n");
}

std::string FakeTools::addMissing(const std::string& name) {
    return add(name, "echo \"sh: 1: " + name + ": not found\" >&2\nexit 127\n");
}

std::string FakeTools::addRecording(const std::string& name, const std::string& output, int exitCode) {
    // printf repeats its format for each argument, so "-c 4" is recorded as "[-c][4]"; a call
    // without arguments records "[]".
    return add(name, "printf '[%s]' \"$@\" >> " + singleQuoted(callsFile(name)) + "\necho >> " +
                         singleQuoted(callsFile(name)) + "\ncat <<'KELVO_FAKE_EOF'\n" + output +
                         (output.empty() || output.back() == '\n' ? "" : "\n") + "KELVO_FAKE_EOF\nexit " +
                         std::to_string(exitCode) + "\n");
}

std::string FakeTools::addNeverEnding(const std::string& name) {
    return add(name, "while :; do sleep 1; done\n");
}

std::string FakeTools::addLargeOutput(const std::string& name, std::size_t bytes) {
    return add(name, largeOutputLine(bytes) + "\n");
}

std::string FakeTools::largeOutputLine(std::size_t bytes, const std::string& line) {
    const std::string count = std::to_string(bytes);
    if (line.empty()) return "head -c " + count + " /dev/zero | tr '\\0' x";
    // head ends the pipeline after the requested count; the redirect hides any complaint from yes
    // about its closed pipe.
    return "yes " + singleQuoted(line) + " 2>/dev/null | head -c " + count;
}

std::string FakeTools::addTrickling(const std::string& name, const std::string& output, std::size_t bytesPerWrite) {
    // With a step of 0 the loop below would not advance.
    if (bytesPerWrite == 0) bytesPerWrite = 1;
    std::string body;
    std::size_t writes = 0;
    for (std::size_t at = 0; at < output.size(); at += bytesPerWrite) {
        // Every byte as an octal escape of printf (a shell builtin: one write per call).
        body += "printf '";
        for (std::size_t i = at; i < output.size() && i < at + bytesPerWrite; ++i) {
            const auto byte = static_cast<unsigned char>(output[i]);
            // Three octal digits for each byte keep a following digit from being read into the
            // escape: "A" (65) becomes \101.
            body += '\\';
            body += static_cast<char>('0' + (byte >> 6));
            body += static_cast<char>('0' + ((byte >> 3) & 7));
            body += static_cast<char>('0' + (byte & 7));
        }
        body += "'\n";
        if (++writes % 64 == 0) body += "sleep 0.01\n";
    }
    return add(name, body + "exit 0\n");
}

std::string FakeTools::calls(const std::string& name) const { return readText(callsFile(name)); }

}  // namespace kelvo_test
