#pragma once
// The log health check (section checks.logs_health): error-level journal entries against limits and
// a moving baseline, HTTP 500/502/504 answers at the end of the web server access logs, and the
// disk space of the systemd journal, summed up in one result.
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// Where the check looks on the host. The defaults are the system's own locations.
struct LogsHealthPaths {
    std::vector<std::string> access_logs{"/var/log/nginx/access.log", "/var/log/apache2/access.log"};
    std::vector<std::string> journal_dirs{"/var/log/journal", "/run/log/journal"};
};

// Empty when disabled, else exactly one "Logs health" result, looking at the default paths.
// Keeps "logs_health.error_count.baseline" when a store is attached. Errors of the command runner
// and of the store propagate.
std::vector<CheckResult> checkLogsHealth(const CheckContext& context);
// The same over the given paths. An access log whose status cannot be read counts as absent.
std::vector<CheckResult> checkLogsHealthAt(const CheckContext& context, const LogsHealthPaths& paths);

}  // namespace kelvo_monitoring
