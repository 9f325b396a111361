// The /proc and /sys texts the checks read: any bytes through every parser of such a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/disk_health_check.h"
#include "checks/disk_io_check.h"
#include "checks/network_check.h"
#include "checks/resource_checks.h"
#include "foundation/config.h"
#include "fuzz_input.h"

using namespace kelvo_monitoring;

// Hands one text to six parsers in turn and drops their results, so a run fails on a crash, not on
// a wrong value. Each call has its own wrapper: a std::exception from one parser does not keep the
// next from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    kelvo_fuzz::expectNoCrash([&] { (void)parseProcStatCpu(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseMeminfo(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseUptimeSeconds(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseDiskstats(text); });
    // The settings stay at their defaults, so the input varies only the text.
    kelvo_fuzz::expectNoCrash([&] { (void)parseNetDev(text, NetworkCheckConfig{}); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseExaminedMounts(text); });
    return 0;
}
