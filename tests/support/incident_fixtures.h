#pragma once
// Incidents for tests that seed a store: a check's incident with the fields the card keys, the load
// grouping and the button targets read.
#include <string>

#include "store/incident.h"

namespace kelvo_test {

// An incident of `type` (check type and name) on target "system", fingerprint "fp-<id>", first seen
// at `first` and last seen at `last` (`first` when empty).
inline kelvo_monitoring::Incident incidentOf(const std::string& id, const std::string& type, const std::string& first,
                                             kelvo_monitoring::IncidentStatus status = kelvo_monitoring::IncidentStatus::New,
                                             const std::string& last = "") {
    kelvo_monitoring::Incident incident;
    incident.id = id;
    incident.fingerprint = "fp-" + id;
    incident.check_type = type;
    incident.check_name = type;
    incident.target = "system";
    incident.status = status;
    incident.first_seen_at = first;
    incident.last_seen_at = last.empty() ? first : last;
    return incident;
}

}  // namespace kelvo_test
