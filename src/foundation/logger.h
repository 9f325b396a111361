#pragma once
// The process-wide logger: one line per message on standard error and, once a log file is set,
// appended to that file. Text form "<time> <LEVEL> <message>" or one compact JSON object
// {"level":..,"message":..,"ts":..}.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_monitoring {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Switches set at start-up before the first message; plain assignments, no lock.
void setLogJson(bool enabled);
void setLogVerbose(bool enabled);
// An empty path turns file output off.
void setLogFile(const std::filesystem::path& path);

// "DEBUG", "INFO", "WARN", "ERROR"; any other value is "INFO".
std::string logLevelName(LogLevel level);

// Writes one line (Debug only while verbose). The file is opened and closed for every message
// (created with mode 0600 whatever the umask; an existing file keeps its mode); a file that cannot
// be opened is skipped silently. Throws std::filesystem::filesystem_error when
// the log file's parent directory cannot be created (after the line reached standard error), and
// std::system_error when the lock fails. Bytes that are not valid UTF-8 are replaced in the JSON form.
void logMessage(LogLevel level, const std::string& message);

}  // namespace kelvo_monitoring
