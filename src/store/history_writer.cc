#include "store/history_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/command_runner.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/names.h"
#include "foundation/secret_redaction.h"
#include "foundation/time_utils.h"
#include "store/history_event.h"

namespace kelvo_monitoring {

namespace {

// What is kept of the append command's output: the text of its failure message.
constexpr std::size_t kAppendCommandOutputCap = 64 * 1024;

std::string randomHex() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Creates a new file named base + "_" + compact time + "_" + random hex + suffix, exclusively
// (never following or reusing anything already there) with mode 0600, and writes the content.
// Returns its path. Throws std::runtime_error("cannot write <path>") and removes the file when a
// step fails.
std::string writePrivateFile(const std::string& base, const std::string& suffix,
                             const std::string& content) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = base + "_" + compactTimestamp() + "_" + randomHex() + suffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw std::runtime_error("cannot write " + path);
        }
        bool ok = ::fchmod(fd, 0600) == 0;
        std::size_t written = 0;
        while (ok && written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
        return path;
    }
    throw std::runtime_error("cannot write " + base + suffix);
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void deliverByCommand(const AgentConfig& config, const KvlQueueItem& item, int timeoutSeconds) {
    const std::string& command = config.kvl.append_command;
    // Without a command the variables alone would run with status 0 and the event would be
    // marked sent although it went nowhere; blanks only are no command either.
    if (command.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
        throw std::runtime_error("kvl.append_command is empty");
    }

    const std::filesystem::path tempDir = std::filesystem::temp_directory_path();
    const std::string eventFile =
        writePrivateFile((tempDir / "kvl-event").string(), ".json", item.payload + "\n");
    setOwnerOnlyMode(eventFile);

    // Exported for the whole command text, so that a command naming "$KELVO_KVL_EVENT_FILE" in
    // its own arguments, or a list of commands, sees the values too.
    std::string script;
    if (!config.config_path.empty()) {
        script += "export KELVO_MONITORING_CONFIG=" + shellQuote(config.config_path.string()) + "; ";
    }
    script += "export KELVO_KVL_EVENT_FILE=" + shellQuote(eventFile) + "; ";
    script += "export KELVO_KVL_EVENT_ID=" + shellQuote(item.event_id) + "; ";
    script += command;

    CommandResult result;
    try {
        // A backend that never ends must not stop the service loop: the run ends at the limit
        // and the event is retried like any failed delivery. A helper it leaves holding the
        // output may still be delivering, so it keeps the run to the limit instead of being ended
        // early and the event counted as sent.
        result = runCommandWithTimeout({"/bin/sh", "-c", script}, timeoutSeconds, kDefaultKillGraceSeconds,
                                       kAppendCommandOutputCap, OutputHolders::WaitUntilDeadline);
    } catch (...) {
        removeQuietly(eventFile);
        throw;
    }
    removeQuietly(eventFile);
    if (result.timed_out) {
        throw std::runtime_error("append_command failed: timed out after " + std::to_string(timeoutSeconds) +
                                 " s");
    }
    // The output of a failing backend often repeats its credentials.
    if (result.exit_code != 0) {
        throw std::runtime_error("append_command failed: " + redactSecretValues(result.error));
    }
}

}  // namespace

void writeKvlSpoolFile(const KvlConfig& kvl, const KvlQueueItem& item) {
    ensureDirectory(kvl.export_dir);
    const std::string stamp = item.created_at.empty() ? compactTimestamp() : item.created_at;
    const std::string name =
        sanitizeIdentifier(stamp) + "_" + sanitizeIdentifier(item.event_id) + ".json";
    const std::filesystem::path finalPath = kvl.export_dir / name;
    const std::string tempPath =
        writePrivateFile(finalPath.string() + ".tmp.kvl", "", item.payload + "\n");
    setOwnerOnlyMode(tempPath);
    std::filesystem::rename(tempPath, finalPath);
    setGroupReadMode(finalPath);
}

QueueingKvlHistoryWriter::QueueingKvlHistoryWriter(const AgentConfig* config, StateStore* store,
                                                   int appendTimeoutSeconds)
    : config_(config), store_(store), appendTimeoutSeconds_(appendTimeoutSeconds) {}

void QueueingKvlHistoryWriter::append(const std::string& type, const nlohmann::json& payload) {
    if (!config_->kvl.enabled) return;
    const nlohmann::json event = buildKvlEvent(*config_, type, payload);
    if (const auto problem = validateKvlEvent(event)) {
        logMessage(LogLevel::Error, "invalid kvl history event: " + *problem);
        return;
    }
    const auto idIt = event.find("event_id");
    const std::string eventId =
        (idIt != event.end() && idIt->is_string()) ? idIt->get<std::string>() : std::string();
    store_->enqueueKvlEvent(eventId, compactJson(event));
}

std::int32_t QueueingKvlHistoryWriter::flush() {
    const KvlConfig& kvl = config_->kvl;
    if (!kvl.enabled) return 0;
    const std::int32_t batch = kvl.max_batch < 1 ? 100 : kvl.max_batch;
    const std::vector<KvlQueueItem> items = store_->listPendingKvlEvents(batch, false);
    std::int32_t count = 0;
    for (const KvlQueueItem& item : items) {
        if (kvl.queue_only) return count;
        try {
            if (kvl.transport == "spool") {
                writeKvlSpoolFile(kvl, item);
            } else if (kvl.transport == "command") {
                deliverByCommand(*config_, item, appendTimeoutSeconds_);
            } else {
                throw std::runtime_error("kvl transport is queue-only");
            }
            store_->markKvlEventSent(item.event_id);
            ++count;
        } catch (const std::exception& error) {
            const std::string text = error.what();
            store_->scheduleKvlEventRetry(item.event_id, text);
            logMessage(LogLevel::Warn,
                       "kvl event flush failed event_id=" + item.event_id + " error=" + text);
        }
    }
    return count;
}

}  // namespace kelvo_monitoring
