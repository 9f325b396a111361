/*
 * Turns a message into one line, writes it to standard error and then appends it to the log file
 * when one is set. The setters fill plain globals that logMessage reads, so they must run before
 * other threads start logging. The mutex covers building and writing a line, not the setters.
 */
#include "foundation/logger.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/files.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {
bool gLogJson = false;
bool gLogVerbose = false;
std::filesystem::path gLogFile;
std::mutex gLogMutex;

std::string buildLine(LogLevel level, const std::string& message) {
    if (gLogJson) {
        nlohmann::json line = nlohmann::json::object();
        line["level"] = logLevelName(level);
        line["message"] = message;
        line["ts"] = nowIso8601();
        // The replace handler keeps dump from throwing on invalid UTF-8, and the indent of -1
        // keeps the object on one line.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return nowIso8601() + " " + logLevelName(level) + " " + message;
}
}  // namespace

void setLogJson(bool enabled) { gLogJson = enabled; }

void setLogVerbose(bool enabled) { gLogVerbose = enabled; }

void setLogFile(const std::filesystem::path& path) { gLogFile = path; }

std::string logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

void logMessage(LogLevel level, const std::string& message) {
    if (level == LogLevel::Debug && !gLogVerbose) return;
    // Held across both writes, so lines from several threads reach standard error and the file in
    // the same order.
    std::lock_guard<std::mutex> lock(gLogMutex);
    const std::string line = buildLine(level, message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (gLogFile.empty()) return;
    ensureParentDirectory(gLogFile);
    // The log tells what the checks saw: a new file is its owner's only, whatever the umask, and
    // a dangling link's target is never made.
    const int fd = openForAppend(gLogFile, 0600);
    if (fd < 0) return;
    // After a successful fdopen the stream owns the descriptor and fclose closes it; the plain
    // close is for a failed fdopen.
    if (FILE* file = ::fdopen(fd, "a")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    } else {
        ::close(fd);
    }
}

}  // namespace kelvo_monitoring
