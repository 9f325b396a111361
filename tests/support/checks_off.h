#pragma once
// Switches every one of the 28 checks off, so that a test turns on only the checks it runs.
#include "foundation/config.h"

namespace kelvo_test {

inline void disableAllChecks(kelvo_monitoring::ChecksConfig& c) {
    for (bool* flag :
         {&c.cpu.enabled, &c.ram.enabled, &c.swap.enabled, &c.load.enabled, &c.disk.enabled,
          &c.inodes.enabled, &c.disk_trend.enabled, &c.disk_io.enabled, &c.network.enabled,
          &c.uptime.enabled, &c.open_files.enabled, &c.temperatures.enabled, &c.systemd.enabled,
          &c.ubuntu_health.enabled, &c.docker.enabled, &c.containers_health.enabled,
          &c.processes.enabled, &c.ssl.enabled, &c.dns.enabled, &c.domains.enabled,
          &c.os_updates.enabled, &c.logs.enabled, &c.logs_health.enabled, &c.disk_health.enabled,
          &c.http.enabled, &c.content_change.enabled, &c.backups.enabled,
          &c.test_incident.enabled}) {
        *flag = false;
    }
}

}  // namespace kelvo_test
