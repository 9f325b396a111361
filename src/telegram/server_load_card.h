#pragma once
// The grouped server-load card (cpu and load incidents in one alert) and the top-process sections
// that it shares with the generic cpu, load and ram cards. Process lists are JSON arrays of
// objects with optional "cmd", "name", "user", "cpu" and "pid"; command lines are shown redacted.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>

#include "foundation/config.h"

namespace kelvo_monitoring {

// One row of the grouped section.
struct TopProcessGroup {
    std::string label;
    std::string user;     // of the last element with a "user"
    std::string command;  // the first non-empty command line, redacted
    double cpu_total = 0.0;
    std::uint32_t process_count = 0;
};

// The command line with secret values ("password=...", "--token x" ...) as "[redacted]".
std::string redactedCommandLine(const std::string& cmd);

// True when a command line of the list (letter case ignored) holds "artisan", "queue:work",
// "schedule:run", "swoole" or "octane"; false for anything but an array.
bool hasPhpWorkers(const nlohmann::json& list);

// Appends "Кто грузит сейчас:" with the processes grouped by label, busiest first, at most
// `limit` rows; nothing for a limit below 1 or an empty or non-array list. A non-object element
// or a member of the wrong JSON type throws nlohmann::json::type_error.
void renderTopProcessesSection(std::ostream& out, const nlohmann::json& list, std::int32_t limit);
// Appends "Кто грузит:" with the first `limit` processes as listed; same conditions and errors.
void renderTopMemorySection(std::ostream& out, const nlohmann::json& list, std::int32_t limit);
// Appends the "Вероятная причина" block about Laravel queue/schedule workers.
void writeProbableCause(std::ostream& out);

// The server-load card of an alert whose "group" holds the "cpu" and "load" data; not shortened.
// A non-object "group" or mistyped members throw nlohmann::json::type_error.
std::string renderServerLoadCard(const nlohmann::json& alert, const AgentConfig& config);

}  // namespace kelvo_monitoring
