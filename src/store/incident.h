#pragma once
// The lasting record of a problem a check found, and the record of each of its changes.
#include <cstdint>
#include <string>

#include "foundation/names.h"

namespace kelvo_monitoring {

// One row of incidents. Open while its status is neither Resolved nor AutoResolved.
struct Incident {
    std::string id;  // "inc_..." made by the incident engine
    std::string fingerprint;
    std::string check_type;
    std::string check_name;
    std::string target;
    Severity level = Severity::Info;
    IncidentStatus status = IncidentStatus::New;
    std::string title;
    std::string message;
    std::string current_value;  // display text such as "93.46%"
    std::string first_seen_at;
    std::string last_seen_at;
    std::string resolved_at;  // '' while unresolved
    std::int32_t repeat_count = 0;
    // JSON text of the latest check event payload, set by the incident engine for the alert
    // pipeline; never stored, empty in every incident read from the database.
    std::string check_event_payload;
};

// One row of incident_events.
struct IncidentEvent {
    std::string event_id;
    std::string incident_id;
    std::string type;  // "incident_created", "check_failed", "incident_<status>", ...
    std::string created_at;
    std::string payload;  // JSON text
};

}  // namespace kelvo_monitoring
