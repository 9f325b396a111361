#pragma once
// Severities, incident statuses and check states with their texts, and the sanitising of names
// used inside state keys and file names.
#include <cstdint>
#include <string>

namespace kelvo_monitoring {

enum class Severity : std::int32_t { Info = 0, Warning = 1, Critical = 2 };

enum class IncidentStatus : std::int32_t {
    New = 0,
    Acknowledged = 1,
    Investigating = 2,
    Muted = 3,
    Snoozed = 4,
    Resolved = 5,
    AutoResolved = 6,
};

// "info", "warning", "critical"; any value other than 1 and 2 is "info".
std::string severityName(Severity severity);
// "failed" for a problem, "ok" otherwise.
std::string checkStateName(bool problem);
// "new" ... "auto_resolved"; any value outside 0..6 is "new".
std::string incidentStatusName(IncidentStatus status);
// ASCII-lower-cased whole-text match of "critical" / "warning"; anything else is Info.
Severity parseSeverity(const std::string& text);
// Exact, case-sensitive match of the seven names; anything else is New.
IncidentStatus parseIncidentStatus(const std::string& text);

// Same length in bytes: ASCII letters, digits, '-' and '.' stay, every other byte becomes '_'.
// The empty text gives "item".
std::string sanitizeIdentifier(const std::string& text);

}  // namespace kelvo_monitoring
