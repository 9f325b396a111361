#include "foundation/command_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kelvo_monitoring {

namespace {
std::int32_t decodeWaitStatus(int status) {
    if ((status & 0x7f) != 0) return status;
    return (status >> 8) & 0xff;
}
}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) {
        result.exit_code = 1;
        result.error = "empty command";
        return result;
    }
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        line += shellQuote(word);
    }
    line += " 2>&1";

    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run command");
    // Raw reads of at most 4095 bytes keep every byte, NUL bytes included.
    const int fd = ::fileno(pipe);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    result.exit_code = decodeWaitStatus(::pclose(pipe));
    if (result.exit_code != 0) result.error = result.output;
    return result;
}

std::int32_t systemExitCode(const std::string& commandLine) {
    return decodeWaitStatus(std::system(commandLine.c_str()));
}

}  // namespace kelvo_monitoring
