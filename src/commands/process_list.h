#pragma once
// The numbered process list that the cpu, memory and processes replies show.
#include <ostream>
#include <vector>

#include "commands/host_probes.h"

namespace kelvo_monitoring {

// "Нет данных о процессах.\n" for no processes; else per process
// "<n>. PID <pid> <user> CPU <x.x>% MEM <y.y>%\n   <label>\n" with the label escaped: a Laravel
// queue worker, schedule:run or a Swoole/Octane worker by name, else the command line with its
// secret values masked and cut to 140 bytes.
void renderProcessList(std::ostream& out, const std::vector<ProcessInfo>& processes);

}  // namespace kelvo_monitoring
