#include "commands/traffic_history.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>

#include "checks/check_helpers.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/reply_format.h"
#include "foundation/default_config.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kSamplesKey = "traffic.history.samples";
constexpr const char* kLastEpochKey = "traffic.history.last_epoch";
constexpr const char* kStartedAtKey = "traffic.history.started_at";
constexpr std::int64_t kSampleSpacingSeconds = 60;

// The members that hold tool texts. Only the newest snapshot keeps them: the views read them from
// that one alone, and 2048 copies of them would make the history tens of megabytes.
constexpr const char* kToolTextMembers[] = {"listening_ports_text", "docker_net_io_text", "vnstat"};

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The signed decimal number at the start of the text (leading white space skipped); 0 without one.
std::int64_t leadingSigned(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    return end == begin ? 0 : value;
}

// Runs the tool when it is on the search path; its output, valid UTF-8 and cut to `limit`, goes
// under `member` when it exited 0.
void addToolText(const AgentConfig& config, nlohmann::json& record, const char* member,
                 const std::vector<std::string>& argv, std::int32_t limit) {
    if (!toolAvailable(config, argv.front())) return;
    const CommandResult result = runHandlerCommand(config, argv);
    if (result.exit_code == 0) record[member] = truncateCommandOutput(result.output, limit);
}

std::string compactText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The stored samples text; "" when the store cannot read it (which reads as no samples).
std::string storedSamplesText(StateStore& store) {
    try {
        return store.getState(kSamplesKey, "[]");
    } catch (const std::exception&) {
        return "";
    }
}

// The objects of a stored samples text, oldest first; none when it is not a JSON array within the
// depth bound, and then `damaged` names what is wrong with it ("" else; the empty text, which a
// store that cannot be read gives, is no history and not damaged). With `withoutToolTexts` the
// snapshots' tool texts are left out as they are read, so that a history stored with texts in every
// snapshot never stands parsed whole in memory.
std::vector<nlohmann::json> samplesOfText(const std::string& text, std::string& damaged,
                                          bool withoutToolTexts = false) {
    std::vector<nlohmann::json> samples;
    damaged.clear();
    if (text.empty()) return samples;
    const JsonReadLimits limits;
    JsonMemberFilter dropMember;
    if (withoutToolTexts) {
        dropMember = [](std::size_t depth, const std::string& name) {
            if (depth != 2) return false;
            for (const char* member : kToolTextMembers) {
                if (name == member) return true;
            }
            return false;
        };
    }
    nlohmann::json stored;
    try {
        stored = readBoundedJson(text, limits, dropMember);
    } catch (const JsonTooDeepError&) {
        damaged = "nested deeper than " + std::to_string(limits.depth) + " levels";
        return samples;
    } catch (const std::exception&) {
        damaged = "not valid JSON";
        return samples;
    }
    if (!stored.is_array()) {
        damaged = "not a JSON array";
        return samples;
    }
    for (nlohmann::json& element : stored) {
        if (element.is_object()) samples.push_back(std::move(element));
    }
    return samples;
}

// The history as this process stored it last: the stored text, and the compact text of each
// snapshot without its tool texts, oldest first. While the stored value is still that text, a new
// snapshot is added without parsing and writing out the whole history again; another text (a
// first snapshot of this process, another process's write) is parsed once.
struct StoredHistory {
    std::mutex lock;
    std::string row;
    std::deque<std::string> snapshots;
};

StoredHistory& storedHistory() {
    static StoredHistory history;
    return history;
}

// The compact texts of the stored snapshots without their tool texts, oldest first.
std::deque<std::string> olderSnapshots(const std::string& stored) {
    StoredHistory& history = storedHistory();
    {
        const std::lock_guard<std::mutex> guard(history.lock);
        if (!history.row.empty() && stored == history.row) {
            history.row.clear();
            return std::move(history.snapshots);
        }
    }
    std::string damaged;
    std::deque<std::string> snapshots;
    for (const nlohmann::json& sample : samplesOfText(stored, damaged, true)) {
        snapshots.push_back(compactText(sample));
    }
    if (!damaged.empty()) {
        logMessage(LogLevel::Warn, std::string("traffic history ") + kSamplesKey + " is " + damaged +
                                       "; the history starts again with the next snapshot");
    }
    return snapshots;
}

}  // namespace

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> parseTrafficCounters(const std::string& netDev) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counters;
    std::istringstream lines(netDev);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = trimText(line.substr(0, colon));
        if (name.empty() || name == "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t values[9] = {};
        bool complete = true;
        for (std::uint64_t& value : values) {
            if (!(fields >> value)) {
                complete = false;
                break;
            }
        }
        if (complete) counters[name] = {values[0], values[8]};
    }
    return counters;
}

std::vector<nlohmann::json> loadTrafficSamples(StateStore& store) {
    try {
        std::string damaged;
        return samplesOfText(storedSamplesText(store), damaged);
    } catch (const std::exception&) {
        return {};
    }
}

void recordTrafficHistory(StateStore& store, const AgentConfig& config) {
    const std::int64_t now = nowSeconds();
    const std::int64_t last = leadingSigned(store.getState(kLastEpochKey, "0"));
    if (last > 0 && now - last <= kSampleSpacingSeconds - 1) return;

    if (store.getState(kStartedAtKey, "").empty()) store.setState(kStartedAtKey, nowIso8601());
    // Every stored snapshot becomes an older one now and keeps no tool texts; a history stored with
    // texts in older snapshots shrinks here too.
    std::deque<std::string> snapshots = olderSnapshots(storedSamplesText(store));

    nlohmann::json interfaces = nlohmann::json::object();
    for (const auto& [name, pair] : parseTrafficCounters(readOptionalFile("/proc/net/dev").value_or(""))) {
        interfaces[name] = {{"rx_bytes", pair.first}, {"tx_bytes", pair.second}};
    }
    nlohmann::json record = {{"ts", nowIso8601()},
                             {"epoch", nowSeconds()},
                             {"server", commandsServerName(config)},
                             {"interfaces", std::move(interfaces)}};
    const std::string withoutTexts = compactText(record);
    addToolText(config, record, "listening_ports_text", {"ss", "-tulpen"}, 12000);
    addToolText(config, record, "docker_net_io_text",
                {"docker", "stats", "--no-stream", "--format", "{{.Name}}\t{{.NetIO}}"}, 12000);
    addToolText(config, record, "vnstat", {"vnstat", "--oneline"}, 2000);

    while (snapshots.size() >= kMaxTrafficSamples) snapshots.pop_front();
    // The compact array of the older snapshots and the new one: what dumping the whole list gives.
    const std::string newest = compactText(record);
    std::size_t size = newest.size() + 2;
    for (const std::string& snapshot : snapshots) size += snapshot.size() + 1;
    std::string row;
    row.reserve(size);
    row += '[';
    for (const std::string& snapshot : snapshots) {
        row += snapshot;
        row += ',';
    }
    row += newest;
    row += ']';
    store.setState(kSamplesKey, row);
    {
        StoredHistory& history = storedHistory();
        const std::lock_guard<std::mutex> guard(history.lock);
        snapshots.push_back(withoutTexts);
        history.row = std::move(row);
        history.snapshots = std::move(snapshots);
    }
    store.setState(kLastEpochKey, std::to_string(now));
}

}  // namespace kelvo_monitoring
