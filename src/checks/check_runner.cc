/*
 * Builds one ordered list of checks from the configuration and drives it in two ways. The single
 * pass calls each function unconditionally and leaves the enabled test to the check itself, while
 * the due pass filters by stop request, switch and due gate before it calls. Both append whatever
 * a check returns, which may be nothing or several results, so the output keeps list order. Each
 * run opens a CheckPass first, so the answers kept in it are shared by that run and gone when it
 * returns.
 */
#include "checks/check_runner.h"

#include <iterator>

#include "checks/backups_check.h"
#include "checks/check_helpers.h"
#include "checks/containers_health_check.h"
#include "checks/content_check.h"
#include "checks/disk_health_check.h"
#include "checks/disk_io_check.h"
#include "checks/disk_trend_check.h"
#include "checks/disk_usage_checks.h"
#include "checks/dns_check.h"
#include "checks/docker_check.h"
#include "checks/domain_expiry_check.h"
#include "checks/due_gate.h"
#include "checks/host_checks.h"
#include "checks/http_check.h"
#include "checks/log_pattern_check.h"
#include "checks/logs_health_check.h"
#include "checks/network_check.h"
#include "checks/processes_check.h"
#include "checks/resource_checks.h"
#include "checks/ssl_check.h"
#include "checks/systemd_check.h"
#include "checks/ubuntu_health_check.h"
#include "checks/updates_check.h"
#include "foundation/config.h"
#include "foundation/stop_signal.h"

namespace kelvo_monitoring {

namespace {

// A template because the sections are different types that share only the members enabled and
// interval. Both are copied, so an entry stays valid without the configuration.
template <typename Section>
CheckEntry entry(const char* name, CheckFunction run, const Section& section) {
    return CheckEntry{name, run, section.enabled, section.interval};
}

}  // namespace

// The name given here is the one passed to the due gate, so renaming an entry starts a new due
// record for that check.
std::vector<CheckEntry> checkEntries(const ChecksConfig& c) {
    return {
        entry("cpu", &checkCpu, c.cpu),
        entry("ram", &checkRam, c.ram),
        entry("swap", &checkSwap, c.swap),
        entry("load", &checkLoad, c.load),
        entry("disk", &checkDisk, c.disk),
        entry("inodes", &checkInodes, c.inodes),
        entry("disk_trend", &checkDiskTrend, c.disk_trend),
        entry("disk_io", &checkDiskIo, c.disk_io),
        entry("network", &checkNetwork, c.network),
        entry("uptime", &checkUptime, c.uptime),
        entry("open_files", &checkOpenFiles, c.open_files),
        entry("temperatures", &checkTemperatures, c.temperatures),
        entry("systemd", &checkSystemd, c.systemd),
        entry("ubuntu_health", &checkUbuntuHealth, c.ubuntu_health),
        entry("docker", &checkDocker, c.docker),
        entry("containers_health", &checkContainersHealth, c.containers_health),
        entry("processes", &checkProcesses, c.processes),
        entry("ssl", &checkSsl, c.ssl),
        entry("dns", &checkDns, c.dns),
        entry("domains", static_cast<CheckFunction>(&checkDomains), c.domains),
        entry("os_updates", &checkOsUpdates, c.os_updates),
        entry("logs", &checkLogs, c.logs),
        entry("logs_health", static_cast<CheckFunction>(&checkLogsHealth), c.logs_health),
        entry("disk_health", &checkDiskHealth, c.disk_health),
        entry("http", &checkHttp, c.http),
        entry("content_change", &checkContentChange, c.content_change),
        entry("backups", &checkBackups, c.backups),
        entry("test_incident", &checkTestIncident, c.test_incident),
    };
}

std::vector<CheckResult> runAllChecks(const CheckContext& context) {
    // Declared before the loop so that it outlives every check call; inside the loop nothing would
    // be shared between checks.
    const CheckPass pass;
    std::vector<CheckResult> results;
    for (const CheckEntry& check : checkEntries(context.config->checks)) {
        std::vector<CheckResult> found = check.run(context);
        results.insert(results.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return results;
}

std::vector<CheckResult> runDueChecks(const CheckContext& context, StateStore& store) {
    const CheckPass pass;
    std::vector<CheckResult> results;
    for (const CheckEntry& check : checkEntries(context.config->checks)) {
        // Tested before the gate, because the gate writes the record of a due check. Checks not
        // reached keep their old records and stay as due as they were.
        if (stopRequested()) break;
        // Also ahead of the gate, so a disabled check gets no record and its old one is left
        // alone.
        if (!check.enabled) continue;
        if (!isCheckDue(store, check.name, check.interval)) continue;
        std::vector<CheckResult> found = check.run(context);
        if (stopRequested()) {
            // systemd signals the check's commands along with the service: what the check saw may
            // be the stop itself. Its results are dropped, and it is due at once after the restart.
            forgetCheckRun(store, check.name);
            // Leaves the loop, not the function: with a stop during the third due check, the
            // results of the first two are still returned.
            break;
        }
        results.insert(results.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return results;
}

}  // namespace kelvo_monitoring
