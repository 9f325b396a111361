/*
 * Turns the stored per-interface sample lists into one set of totals for a report window, without
 * writing anything back. networkTrafficTotals reads three lists and a start time for each
 * interface, adds up the lists through sumTrafficSamplesSince, and finally judges whether
 * per-direction counting began early enough for the window.
 */
#include "agent/network_traffic_totals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "checks/network_traffic_samples.h"
#include "foundation/json_reading.h"
#include "foundation/names.h"

namespace kelvo_monitoring {
namespace {

constexpr std::uint64_t kCoverageSlackMicros = 600000000ULL;  // ten minutes

// A base-10 unsigned number with optional leading blanks; what follows the digits is ignored.
std::optional<std::uint64_t> leadingUnsigned(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\v' || text[start] == '\f' || text[start] == '\r')) {
        ++start;
    }
    // The digit check also turns away a sign, which strtoull would accept: "-5" would come back as
    // a huge number. " 42us" gives 42.
    if (start == text.size() || text[start] < '0' || text[start] > '9') return std::nullopt;
    // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str() + start, &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t sumTrafficSamplesSince(StateStore& store, const std::string& key, std::uint64_t since) {
    const std::string text = store.getState(key, "");
    if (text.empty()) return 0;
    const nlohmann::json list = readBoundedJsonOrDiscarded(text);
    if (list.is_discarded() || !list.is_array()) return 0;
    std::uint64_t sum = 0;
    for (const nlohmann::json& sample : list) {
        if (!sample.is_object()) continue;
        const std::optional<std::uint64_t> at = trafficSampleCount(sample, "at");
        const std::optional<std::uint64_t> bytes = trafficSampleCount(sample, "bytes");
        // Tested before the time filter, so even a sample older than `since` voids the list,
        // whereas an entry that is no object is merely skipped.
        if (!at || !bytes) return 0;
        if (*at >= since) sum += *bytes;
    }
    return sum;
}

TrafficTotals networkTrafficTotals(StateStore& store, const std::vector<std::string>& interfaces,
                                   std::uint64_t since) {
    TrafficTotals totals;
    bool startFound = false;
    for (const std::string& name : interfaces) {
        const std::string prefix = "network." + sanitizeIdentifier(name);
        const std::uint64_t rx = sumTrafficSamplesSince(store, prefix + ".rx_traffic_samples", since);
        const std::uint64_t tx = sumTrafficSamplesSince(store, prefix + ".tx_traffic_samples", since);
        const std::uint64_t combined = sumTrafficSamplesSince(store, prefix + ".traffic_samples", since);
        totals.rx_bytes += rx;
        totals.tx_bytes += tx;
        // The larger value is chosen per interface, before adding: 300 + 200 against a combined
        // 900 gives 900, 400 + 100 against 0 gives 500, together 1400, though rx_bytes and
        // tx_bytes add up to only 1000.
        totals.total_bytes += std::max(rx + tx, combined);
        if (rx != 0 || tx != 0) totals.has_directional = true;

        const std::optional<std::uint64_t> started =
            leadingUnsigned(store.getState(prefix + ".directional_started_at", ""));
        if (started) {
            startFound = true;
            totals.directional_started_at = std::max(totals.directional_started_at, *started);
        }
    }
    // The latest start counts because every interface with a readable one must have been counting
    // by then; interfaces without one have no say. If none has one, startFound keeps the window
    // uncovered.
    totals.directional_covers_window =
        startFound && totals.directional_started_at <= since + kCoverageSlackMicros;
    return totals;
}

}  // namespace kelvo_monitoring
