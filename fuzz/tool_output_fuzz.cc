// Output of the system tools the checks run (smartctl, apt, docker, ps, pgrep, whois/RDAP dates, the
// SSH failure counter): any bytes through every parser of such output.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "checks/disk_health_check.h"
#include "checks/docker_check.h"
#include "checks/domain_expiry_check.h"
#include "checks/processes_check.h"
#include "checks/resource_checks.h"
#include "checks/ubuntu_health_check.h"
#include "checks/updates_check.h"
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
    if (size == 0) return 0;
    const std::int32_t exitCode = static_cast<std::int8_t>(data[0]);
    const std::string text = kelvo_fuzz::asText(data + 1, size - 1);
    expectNoCrash([&] { (void)parseSmartScan(text); });
    expectNoCrash([&] { (void)assessSmartOutput(exitCode, text); });
    expectNoCrash([&] { (void)parseSmartTemperature(text); });
    expectNoCrash([&] { (void)countUpgradable(text); });
    expectNoCrash([&] { (void)parseDockerInspect(text); });
    expectNoCrash([&] { (void)topProcessesFromPs(text); });
    expectNoCrash([&] { (void)parseProcessCount(text); });
    expectNoCrash([&] { (void)parseRdapDate(text); });
    expectNoCrash([&] { (void)firstInteger(text); });
    return 0;
}
