#pragma once
// The network check (section checks.network): per-interface receive and send rates since the
// previous run from the kernel's byte counters, and optionally the traffic inside a sliding quota
// window. The previous counters live in the state store, so the check needs one.
#include <cstdint>
#include <string>
#include <vector>

#include "checks/check_context.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

struct NetworkCheckConfig;

// One interface line of /proc/net/dev: its name and cumulative byte counters.
struct NetworkInterfaceCounters {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// Empty when disabled; reads /proc/net/dev. See checkNetworkCounters for the results.
std::vector<CheckResult> checkNetwork(const CheckContext& context);

// The interface lines of a /proc/net/dev text (the two header lines skipped) that the section
// accepts (loopback and the interface list), in file order.
std::vector<NetworkInterfaceCounters> parseNetDev(const std::string& text, const NetworkCheckConfig& section);

// Judges the counters read at `now` (microseconds) against the stored ones and stores them:
// "Network baseline" on the first run of an interface, then "Network traffic threshold" and, with
// the quota on, "Network traffic quota". Empty list: "Network check unavailable". No store:
// "Network baseline unavailable". Throws std::invalid_argument for a stored counter that is not a
// number (after replacing it), and what the store throws.
std::vector<CheckResult> checkNetworkCounters(const CheckContext& context,
                                              const std::vector<NetworkInterfaceCounters>& interfaces,
                                              std::uint64_t now);

}  // namespace kelvo_monitoring
