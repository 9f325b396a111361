#pragma once
// What the traffic tools print on a busy host, for the fake `ss`, `docker` and `vnstat` of a test or
// a benchmark: header-only, so that the benchmarks use it without the test support library.
#include <cstdio>
#include <string>

namespace kelvo_test {

// `ss -tulpen` with `sockets` listening TCP sockets (about 150 bytes each).
inline std::string busyHostListeningSockets(int sockets) {
    std::string text = "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
    char line[256];
    for (int i = 0; i < sockets; ++i) {
        std::snprintf(line, sizeof line,
                      "tcp   LISTEN 0      4096         0.0.0.0:%d       0.0.0.0:*    "
                      "users:((\"docker-proxy\",pid=%d,fd=4)) ino:%d sk:%x cgroup:/system.slice/docker.service <->\n",
                      8000 + i, 20000 + i, 300000 + i, 4096 + i);
        text += line;
    }
    return text;
}

// `docker stats --no-stream --format '{{.Name}}\t{{.NetIO}}'` for `containers` containers.
inline std::string busyHostContainerNetIo(int containers) {
    std::string text;
    char line[128];
    for (int i = 0; i < containers; ++i) {
        std::snprintf(line, sizeof line, "app-service-%03d\t%d.%02dMB / %d.%02dkB\n", i, i, i % 100, 3 * i, i % 7);
        text += line;
    }
    return text;
}

// `vnstat --oneline`.
inline const char* const kBusyHostVnstatLine =
    "1;eth0;2024-05-01;1.20 GiB;3.40 GiB;4.60 GiB;55.6 Mbit/s;2024-05;30 GiB;40 GiB;70 GiB\n";

}  // namespace kelvo_test
