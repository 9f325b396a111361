/*
 * Converts severities and incident statuses to and from their texts, and makes free text usable as
 * an identifier. Neither direction reports an error: an unknown number or text falls back to the
 * enumerator with value 0 or its name.
 */
#include "foundation/names.h"

namespace kelvo_monitoring {

namespace {
// Indexed by the enumerator's number, so the order must follow IncidentStatus. A new status also
// needs the bound 6 raised in incidentStatusName and parseIncidentStatus.
const char* const kIncidentStatusNames[] = {"new",     "acknowledged", "investigating", "muted",
                                            "snoozed", "resolved",     "auto_resolved"};
}  // namespace

std::string severityName(Severity severity) {
    switch (severity) {
        case Severity::Warning: return "warning";
        case Severity::Critical: return "critical";
        default: return "info";
    }
}

std::string checkStateName(bool problem) { return problem ? "failed" : "ok"; }

std::string incidentStatusName(IncidentStatus status) {
    const auto index = static_cast<std::int32_t>(status);
    if (index < 0 || index > 6) return "new";
    return kIncidentStatusNames[index];
}

Severity parseSeverity(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "critical") return Severity::Critical;
    if (lower == "warning") return Severity::Warning;
    return Severity::Info;
}

IncidentStatus parseIncidentStatus(const std::string& text) {
    for (std::int32_t i = 0; i <= 6; ++i) {
        if (text == kIncidentStatusNames[i]) return static_cast<IncidentStatus>(i);
    }
    return IncidentStatus::New;
}

std::string sanitizeIdentifier(const std::string& text) {
    if (text.empty()) return "item";
    std::string out = text;
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.';
        // Different texts can end up equal: "a/b" and "a b" both give "a_b".
        if (!keep) c = '_';
    }
    return out;
}

}  // namespace kelvo_monitoring
