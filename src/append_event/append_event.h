#pragma once
// kelvo-kvl-append-event: hands the one history event named by the environment to the
// operator's append backend, once per event as far as its ledger of markers can tell.
#include <filesystem>
#include <string>

#include "foundation/config.h"

namespace kelvo_monitoring {

// "ERROR: <message>" and a line feed on standard error; returns 1.
int printError(const std::string& message);

// KELVO_MONITORING_CONFIG when set and not empty, else the default configuration path.
std::filesystem::path configPath();

// The marker file of an event: <state dir>/kvl-bridge-ledger/<sanitised id>.ok, the state dir
// being the directory of storage.local_db (or /var/lib/kelvo/monitoring-agent without one).
std::filesystem::path eventMarkerPath(const AgentConfig& config, const std::string& eventId);

// Creates the marker exclusively (never through a link planted at its path), mode 0600,
// holding the id and a line feed. Throws std::runtime_error("cannot write <path>") when it
// cannot be created or written (a partly written marker is removed), and the file-system error
// of creating the ledger directory.
void writeEventMarker(const std::filesystem::path& marker, const std::string& eventId);

// The whole program: 0 when the event was delivered now or before, 1 for an error of the
// program ("ERROR: ..." on standard error), else the backend's exit code with its output
// written unchanged to standard error. Never throws.
int runAppendEvent();

// main: the one word "--help" prints the usage text (what the program does and the variables it
// reads) and "--version" the line "kelvo-kvl-append-event <version>", both on standard output
// with status 0 and without looking at any event; any other arguments are ignored and the event
// is handed on as runAppendEvent does.
int runAppendEventCommandLine(int argc, const char* const* argv);

}  // namespace kelvo_monitoring
