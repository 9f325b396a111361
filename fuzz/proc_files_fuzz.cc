// The /proc and /sys texts the checks read: any bytes through every parser of such a file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "checks/disk_health_check.h"
#include "checks/disk_io_check.h"
#include "checks/network_check.h"
#include "checks/resource_checks.h"
#include "foundation/config.h"
#include "fuzz_input.h"

using namespace kelvo_monitoring;

namespace {

template <typename F>
void expectNoCrash(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    expectNoCrash([&] { (void)parseProcStatCpu(text); });
    expectNoCrash([&] { (void)parseMeminfo(text); });
    expectNoCrash([&] { (void)parseUptimeSeconds(text); });
    expectNoCrash([&] { (void)parseDiskstats(text); });
    expectNoCrash([&] { (void)parseNetDev(text, NetworkCheckConfig{}); });
    expectNoCrash([&] { (void)parseExaminedMounts(text); });
    return 0;
}
