/*
 * Derives traffic rates from the kernel's cumulative counters by comparing two runs. checkNetwork
 * reads and parses the counter text, then checkNetworkCounters loads the previous reading of each
 * interface from the state store, saves the new one and judges the difference. The same
 * differences feed the sample lists behind the quota total. Reading the old values must come
 * before saving the new ones, or each run would compare a reading with itself.
 */
#include "checks/network_check.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "checks/check_helpers.h"
#include "checks/network_traffic_samples.h"
#include "foundation/config.h"
#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kNetDevPath = "/proc/net/dev";
constexpr std::int64_t kDefaultQuotaWindowSeconds = 2592000;  // 30 days
constexpr std::int64_t kMinRetentionSeconds = 3024000;        // 35 days

CheckResult networkResult(const std::string& name, const std::string& target, int level, const std::string& title,
                          const std::string& message, double value, const std::string& unit) {
    return CheckResult("network", name, target, static_cast<Severity>(level), title, message, value, unit, {});
}

// A limit of 0 or below switches its stage off. With warning 50 and critical 100, a rate of 75
// gives 1 and 100 gives 2; with critical 0, even 500 stays at 1.
int rateLevel(double rate, double warning, double critical) {
    if (critical > 0.0 && rate >= critical) return 2;
    if (warning > 0.0 && rate >= warning) return 1;
    return 0;
}

std::string readNetDev() {
    std::ifstream in(kNetDevPath);
    // The empty text parses to no interfaces, which checkNetworkCounters reports as "Network check
    // unavailable".
    if (!in.is_open()) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<NetworkInterfaceCounters> parseNetDev(const std::string& text, const NetworkCheckConfig& section) {
    std::vector<NetworkInterfaceCounters> interfaces;
    std::istringstream lines(text);
    std::string line;
    // The body is empty because getline in the condition does the skipping. The counter is tested
    // first, so the third line is not consumed.
    for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
    }
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        const std::string name = trimCopy(line.substr(0, colon));
        if (section.ignore_loopback && name == "lo") continue;
        // An empty interface list accepts every name; otherwise the name must match an entry
        // exactly.
        if (!section.interfaces.empty() &&
            std::find(section.interfaces.begin(), section.interfaces.end(), name) == section.interfaces.end()) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        // The kernel prints eight receive fields, then eight transmit fields, each group starting
        // with bytes, hence indexes 0 and 8 below. Reading stops at the first field that is
        // missing or not a number; that one and the rest stay 0.
        std::uint64_t counters[16] = {};
        for (std::uint64_t& counter : counters) {
            if (!(fields >> counter)) {
                counter = 0;
                break;
            }
        }
        if (!name.empty()) interfaces.push_back({name, counters[0], counters[8]});
    }
    return interfaces;
}

std::vector<CheckResult> checkNetwork(const CheckContext& context) {
    const NetworkCheckConfig& section = context.config->checks.network;
    if (!section.enabled) return {};
    // The empty list and time 0 are never used: checkNetworkCounters returns at its own store
    // test. The kernel file is not read in this case.
    if (context.store == nullptr) return checkNetworkCounters(context, {}, 0);
    return checkNetworkCounters(context, parseNetDev(readNetDev(), section), static_cast<std::uint64_t>(nowMicros()));
}

std::vector<CheckResult> checkNetworkCounters(const CheckContext& context,
                                              const std::vector<NetworkInterfaceCounters>& interfaces,
                                              std::uint64_t now) {
    const NetworkCheckConfig& section = context.config->checks.network;
    if (!section.enabled) return {};
    // Tested before the empty list, so that checkNetwork's call without a store is reported as a
    // missing store and not as missing interfaces.
    if (context.store == nullptr) {
        return {networkResult("network", "state", 1, "Network baseline unavailable", "local store is not attached",
                              0.0, "")};
    }
    if (interfaces.empty()) {
        return {networkResult("network", "system", 1, "Network check unavailable",
                              "no matching interfaces found in /proc/net/dev", 0.0, "")};
    }
    StateStore& store = *context.store;

    const std::int64_t window = parseDurationSeconds(section.traffic_quota_window, kDefaultQuotaWindowSeconds);
    // Samples are kept for at least 35 days even if the window is shorter, so a window later
    // widened within that span still finds its history. A 60-day window keeps 60 days.
    const std::int64_t retention = std::max(window, kMinRetentionSeconds);

    std::vector<CheckResult> results;
    for (const NetworkInterfaceCounters& entry : interfaces) {
        const std::string prefix = "network." + sanitizeIdentifier(entry.name);
        const std::string previousAt = store.getState(prefix + ".at", "");
        const std::string previousRx = store.getState(prefix + ".rx_bytes", "");
        const std::string previousTx = store.getState(prefix + ".tx_bytes", "");
        // Written once, when the interface has no such entry yet; later runs leave it unchanged.
        if (store.getState(prefix + ".directional_started_at", "").empty()) {
            store.setState(prefix + ".directional_started_at", std::to_string(now));
        }
        // Saved before the old texts are parsed: if parsing throws, the bad text is already
        // replaced and the next run has usable values.
        store.setState(prefix + ".at", std::to_string(now));
        store.setState(prefix + ".rx_bytes", std::to_string(entry.rx_bytes));
        store.setState(prefix + ".tx_bytes", std::to_string(entry.tx_bytes));

        // A single missing value is enough to start over, since a rate needs the time and both
        // counters.
        if (previousAt.empty() || previousRx.empty() || previousTx.empty()) {
            results.push_back(networkResult(entry.name, entry.name, 0, "Network baseline",
                                            "baseline stored for network traffic checks", 0.0, "Mbps"));
            continue;
        }

        const std::uint64_t lastAt = parseStoredU64(previousAt);
        // No result is added for this run, but the new reading is already saved, so the next run
        // measures from it. The test also keeps the unsigned subtraction below from wrapping.
        if (lastAt >= now) continue;  // clock set back: nothing to compare with
        const double elapsed = static_cast<double>(now - lastAt) / 1000000.0;
        if (!(elapsed > 0.0)) continue;

        const std::uint64_t lastRx = parseStoredU64(previousRx);
        const std::uint64_t lastTx = parseStoredU64(previousTx);
        // A counter below its stored value, as after a reboot, counts as no traffic; subtracting
        // would wrap to a huge number. From 5000 to 200 the difference is 0.
        const std::uint64_t rxDelta = entry.rx_bytes >= lastRx ? entry.rx_bytes - lastRx : 0;
        const std::uint64_t txDelta = entry.tx_bytes >= lastTx ? entry.tx_bytes - lastTx : 0;
        // Bytes to megabits per second: 75000000 bytes in 60 s are 600 megabits, so 10 Mbps.
        const double rxRate = static_cast<double>(rxDelta) * 8.0 / 1000000.0 / elapsed;
        const double txRate = static_cast<double>(txDelta) * 8.0 / 1000000.0 / elapsed;

        const int level = std::max(rateLevel(rxRate, section.warning_rx_mbps, section.critical_rx_mbps),
                                   rateLevel(txRate, section.warning_tx_mbps, section.critical_tx_mbps));
        results.push_back(networkResult(entry.name, entry.name, level, "Network traffic threshold",
                                        "interface " + entry.name + " rx=" + formatPlainNumber(rxRate) +
                                            "Mbps tx=" + formatPlainNumber(txRate) + "Mbps",
                                        std::max(rxRate, txRate), "Mbps"));

        // Only this combined total is judged against the quota. The two calls after it are made
        // for the per-direction lists they store. All three run with the quota off as well, so the
        // history is there once it is turned on.
        const double totalGb =
            networkTrafficSamples(store, prefix, now, rxDelta + txDelta, window, ".traffic_samples", retention);
        networkTrafficSamples(store, prefix, now, rxDelta, window, ".rx_traffic_samples", retention);
        networkTrafficSamples(store, prefix, now, txDelta, window, ".tx_traffic_samples", retention);

        if (section.traffic_quota_enabled) {
            int quotaLevel = 0;
            // As with the rates, a limit of 0 or below is off, and critical is tested first.
            if (section.critical_total_gb > 0.0 && totalGb >= section.critical_total_gb) quotaLevel = 2;
            else if (section.warning_total_gb > 0.0 && totalGb >= section.warning_total_gb) quotaLevel = 1;
            results.push_back(networkResult(entry.name + "_quota", entry.name, quotaLevel, "Network traffic quota",
                                            "interface " + entry.name + " traffic_" + section.traffic_quota_window +
                                                "=" + formatPlainNumber(totalGb) +
                                                "GB limit=" + formatPlainNumber(section.critical_total_gb) + "GB",
                                            totalGb, "GB"));
        }
    }
    return results;
}

}  // namespace kelvo_monitoring
