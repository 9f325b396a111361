#pragma once
// One outcome of one check: what was looked at, how bad it is, and the facts behind it.
#include <map>
#include <string>

#include "foundation/names.h"

namespace kelvo_monitoring {

struct CheckResult {
    std::string check_type;  // the check's configuration section name ("cpu", "disk", ...)
    std::string check_name;  // the checked object within the kind ("load1", a unit, a zone ...)
    std::string target;      // where the object lives ("system", a path, a host ...)
    bool problem = false;    // level != Info; set by the constructor, never given separately
    Severity level = Severity::Info;
    std::string title;
    std::string message;
    double value = 0.0;
    std::string unit;                          // "%", "s", "C", "state", ...; may be empty
    std::map<std::string, std::string> labels;  // sorted by key; may be empty
    std::string created_at;                    // UTC "%Y-%m-%dT%H:%M:%SZ" of construction

    CheckResult() = default;
    // Fills problem from level and created_at with nowIso8601(); the labels are moved in.
    CheckResult(std::string check_type, std::string check_name, std::string target,
                Severity level, std::string title, std::string message, double value,
                std::string unit, std::map<std::string, std::string> labels);
};

}  // namespace kelvo_monitoring
