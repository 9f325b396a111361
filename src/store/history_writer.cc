#include "store/history_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The state of the warning about failed deliveries: the shape of the error last warned of, when,
// and the events that failed since without a warning.
constexpr const char* kFlushFailureErrorKey = "kvl.flush_failure.error";
constexpr const char* kFlushFailureWarnedAtKey = "kvl.flush_failure.warned_at";
constexpr const char* kFlushFailureUnwarnedKey = "kvl.flush_failure.unwarned_events";
// What is kept of an error's shape to tell one error from another.
constexpr std::size_t kErrorShapeCap = 1024;

// The error with the event's id and every word that holds a digit (times, durations, process
// ids, the names of event files) read as one placeholder: a backend that prints the time or the
// event it failed on gives the same shape on every attempt.
std::string errorShape(std::string error, const std::string& eventId) {
    if (!eventId.empty()) {
        for (std::size_t at = error.find(eventId); at != std::string::npos; at = error.find(eventId, at + 1)) {
            error.replace(at, eventId.size(), "#");
        }
    }
    std::string shape;
    std::size_t i = 0;
    while (i < error.size() && shape.size() < kErrorShapeCap) {
        const auto inWord = [&](std::size_t at) {
            const unsigned char c = static_cast<unsigned char>(error[at]);
            return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
        };
        if (!inWord(i)) {
            shape += error[i++];
            continue;
        }
        const std::size_t start = i;
        bool digit = false;
        for (; i < error.size() && inWord(i); ++i) digit = digit || std::isdigit(static_cast<unsigned char>(error[i]));
        shape += digit ? std::string("#") : error.substr(start, i - start);
    }
    return shape.substr(0, kErrorShapeCap);
}

std::int64_t unwarnedEvents(StateStore& store) {
    try {
        return std::max<std::int64_t>(std::stoll(store.getState(kFlushFailureUnwarnedKey, "0")), 0);
    } catch (const std::exception&) {
        return 0;
    }
}

// One Warn for the events of a flush that were not handed on: at once when the error differs from
// the one last warned of (none after a flush that delivered without failures), else at most
// hourly, counting the events that failed in between.
void warnOfFailedDeliveries(StateStore& store, std::int32_t failed, std::int32_t listed,
                            const std::string& firstEventId, const std::string& firstError) {
    const std::string shape = errorShape(firstError, firstEventId);
    if (store.getState(kFlushFailureErrorKey, "") != shape) {
        store.setState(kFlushFailureErrorKey, shape);
        store.setState(kFlushFailureWarnedAtKey, "");
    }
    const std::int64_t unwarned = unwarnedEvents(store);
    if (!store.hourlyNoticeDue(kFlushFailureWarnedAtKey)) {
        store.setState(kFlushFailureUnwarnedKey, std::to_string(unwarned + failed));
        return;
    }
    if (unwarned != 0) store.setState(kFlushFailureUnwarnedKey, "0");
    std::string line = "kvl event flush failed for " + std::to_string(failed) + " of " + std::to_string(listed) +
                       " events, kept pending";
    if (unwarned > 0) line += " (" + std::to_string(unwarned) + " more failed since the last warning)";
    logMessage(LogLevel::Warn, line + ", first event_id=" + firstEventId + " error=" + firstError);
}

// A flush that delivered and failed nothing ends the failure: the next one is warned of at once.
void forgetFailedDeliveries(StateStore& store) {
    if (store.getState(kFlushFailureErrorKey, "").empty() && unwarnedEvents(store) == 0) return;
    store.setState(kFlushFailureErrorKey, "");
    store.setState(kFlushFailureWarnedAtKey, "");
    store.setState(kFlushFailureUnwarnedKey, "0");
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
    std::int32_t failed = 0;
    std::string firstEventId;
    std::string firstError;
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
            if (failed++ == 0) {
                firstEventId = item.event_id;
                firstError = text;
            }
        }
    }
    if (failed > 0) {
        warnOfFailedDeliveries(*store_, failed, static_cast<std::int32_t>(items.size()), firstEventId, firstError);
    } else if (count > 0) {
        forgetFailedDeliveries(*store_);
    }
    return count;
}

}  // namespace kelvo_monitoring
