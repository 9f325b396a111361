/*
 * Checks the environment, the event file, the configuration and the ledger in that order and only
 * then runs the backend, so an event refused at one of these steps never starts it. The first
 * failing step ends the run, either through printError or through an exception that runAppendEvent
 * turns into the same status 1. The ledger is the state shared between runs: a marker's presence
 * alone means delivered, so it is written only after the backend has exited with 0.
 */
#include "append_event/append_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/agent_version.h"
#include "foundation/command_runner.h"
#include "foundation/config_loader.h"
#include "foundation/default_config.h"
#include "foundation/files.h"
#include "foundation/json_reading.h"
#include "foundation/names.h"
#include "store/history_event.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultStateDir = "/var/lib/kelvo/monitoring-agent";

// Loops because write may take only part of the text: if it takes 4 of 10 bytes, the next call
// starts at offset 4. EINTR means that nothing was written, so the same call is repeated.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string usageText() {
    return std::string(
               "Usage: kelvo-kvl-append-event\n"
               "Hands one history event of kelvo-monitoring-agent to the outside append\n"
               "backend. The agent's history flush runs it once per queued event when\n"
               "kvl.append_command names it. Apart from --help and --version it reads no\n"
               "arguments, and it prints nothing on success. An event its ledger\n"
               "(kvl-bridge-ledger beside the database) holds as delivered is skipped; any\n"
               "other goes to the backend, run through /bin/sh.\n"
               "\n"
               "Environment:\n"
               "  KELVO_KVL_EVENT_FILE      the event's JSON file (required)\n"
               "  KELVO_KVL_EVENT_ID        the event id that file holds (required)\n"
               "  KELVO_MONITORING_CONFIG   the configuration file\n"
               "                            (default ") +
           kDefaultConfigPath +
           ")\n"
           "  KELVO_KVL_APPEND_BACKEND  the backend command (default kvl.bridge_command)\n"
           "\n"
           "Exit status: 0 when the event was delivered now or before, 1 for an error of\n"
           "its own (\"ERROR: \" and the message on standard error), else the backend's.\n";
}

// Flushes before testing the stream, so that output which could not be written gives status 1.
int printText(const std::string& text) {
    std::cout << text;
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int deliver() {
    const std::string eventFile = envOr("KELVO_KVL_EVENT_FILE", "");
    const std::string eventId = envOr("KELVO_KVL_EVENT_ID", "");
    if (eventFile.empty()) return printError("KELVO_KVL_EVENT_FILE is required");
    if (eventId.empty()) return printError("KELVO_KVL_EVENT_ID is required");

    const nlohmann::json event = readBoundedJson(readFile(eventFile));
    if (const auto problem = validateKvlEvent(event)) return printError("invalid event: " + *problem);
    // The marker is named after the variable while the backend reads the file, so a mismatch would
    // record one event as delivered after handing over another.
    if (event.at("event_id").get<std::string>() != eventId) {
        return printError("KELVO_KVL_EVENT_ID does not match event.event_id");
    }

    const AgentConfig config = loadConfig(configPath());
    // Comes before the ledger, so even an event already delivered ends with status 1 while kvl is
    // disabled.
    if (!config.kvl.enabled) return printError("kvl.enabled=false");
    if (config.kvl.history_block_id.empty()) {
        return printError("kvl.history_block_id is required for production append");
    }
    if (config.kvl.wallet_file.empty()) {
        return printError("kvl.wallet_file is required for production append");
    }

    const fs::path marker = eventMarkerPath(config, eventId);
    // Comes before the backend is looked up, so a delivered event gives 0 even when no backend is
    // configured.
    if (fs::exists(fs::status(marker))) return 0;

    const std::string backend = envOr("KELVO_KVL_APPEND_BACKEND", config.kvl.bridge_command);
    if (backend.empty()) {
        return printError(
            "KVL append backend is not configured; set kvl.bridge_command or "
            "KELVO_KVL_APPEND_BACKEND");
    }
    // The values are quoted so that each stays one shell word; the backend text is appended as it
    // stands, so it can carry arguments of its own.
    const std::string script =
        "KELVO_MONITORING_CONFIG=" + shellQuote(configPath().string()) +
        " KELVO_KVL_EVENT_FILE=" + shellQuote(eventFile) +
        " KELVO_KVL_EVENT_ID=" + shellQuote(eventId) +
        " KELVO_KVL_HISTORY_BLOCK_ID=" + shellQuote(config.kvl.history_block_id) +
        " KELVO_KVL_WALLET_FILE=" + shellQuote(config.kvl.wallet_file.string()) + " " + backend;
    const CommandResult result = runCommand({"/bin/sh", "-c", script});
    // No marker is written on failure, so a later run hands the same event to the backend again.
    if (result.exit_code != 0) {
        std::cerr << result.error;
        std::cerr.flush();
        return result.exit_code;
    }
    writeEventMarker(marker, eventId);
    return 0;
}

}  // namespace

int printError(const std::string& message) {
    std::cerr << "ERROR: " << message << "\n";
    std::cerr.flush();
    return 1;
}

fs::path configPath() { return envOr("KELVO_MONITORING_CONFIG", kDefaultConfigPath); }

fs::path eventMarkerPath(const AgentConfig& config, const std::string& eventId) {
    const fs::path& database = config.storage.local_db;
    // A database at /srv/agent/state.db gives /srv/agent; a bare file name such as state.db has no
    // parent path and takes the default directory.
    const fs::path stateDir = database.has_parent_path() ? database.parent_path() : kDefaultStateDir;
    return stateDir / "kvl-bridge-ledger" / (sanitizeIdentifier(eventId) + ".ok");
}

void writeEventMarker(const fs::path& marker, const std::string& eventId) {
    ensureParentDirectory(marker);
    // O_EXCL makes an existing marker an error, so callers test for one first, as deliver does.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + marker.string());
    const bool written = writeAll(fd, eventId + "\n");
    // Kept apart from the write result so that the descriptor is closed even after a failed write;
    // close can itself report a write error.
    const bool closed = ::close(fd) == 0;
    // deliver tests only that the marker exists, so a partial one left behind would count as a
    // delivery.
    if (!written || !closed) {
        ::unlink(marker.c_str());
        throw std::runtime_error("cannot write " + marker.string());
    }
    setOwnerOnlyMode(marker);
}

int runAppendEventCommandLine(int argc, const char* const* argv) {
    // Looks at a single word only: "--version" followed by another argument goes on to delivery.
    if (argc == 2) {
        const std::string word = argv[1];
        if (word == "--help") return printText(usageText());
        if (word == "--version") {
            return printText(std::string("kelvo-kvl-append-event ") + kAgentVersion + "\n");
        }
    }
    return runAppendEvent();
}

int runAppendEvent() {
    try {
        return deliver();
    } catch (const std::exception& error) {
        return printError(error.what());
    }
}

}  // namespace kelvo_monitoring
