// Output of the system tools the checks run (smartctl, apt, docker, ps, pgrep, whois/RDAP dates, the
// SSH failure counter): any bytes through every parser of such output.
#include <cstddef>
#include <cstdint>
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t exitCode = static_cast<std::int8_t>(data[0]);
    const std::string text = kelvo_fuzz::asText(data + 1, size - 1);
    kelvo_fuzz::expectNoCrash([&] { (void)parseSmartScan(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)assessSmartOutput(exitCode, text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseSmartTemperature(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)countUpgradable(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseDockerInspect(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)topProcessesFromPs(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseProcessCount(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)parseRdapDate(text); });
    kelvo_fuzz::expectNoCrash([&] { (void)firstInteger(text); });
    return 0;
}
