/*
 * Answers the traffic views from the stored history of interface byte counters. The handler first
 * lets the history take a new sample, then loads all samples, oldest first, and works from the
 * last one. The "now" view prints that sample's raw counters and tool texts, while the other two
 * subtract the totals of an older baseline sample from it. Samples are read as loose JSON, so the
 * helpers check shapes and either fall back to 0 or throw.
 */
#include "commands/traffic_command.h"

#include <string>
#include <vector>

#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "commands/tool_output_redaction.h"
#include "commands/traffic_history.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// A byte counter of one interface entry; a missing counter is 0.
double counterOf(const json& entry, const char* key) {
    // find() on a value that is no object just returns end(), which would pass for a missing
    // counter and give 0; the explicit throw keeps the two cases apart.
    if (!entry.is_object()) throw json::type_error::create(302, "interface entry is not an object", &entry);
    const auto found = entry.find(key);
    if (found == entry.end()) return 0.0;
    if (!found->is_number()) throw json::type_error::create(302, "byte counter is not a number", &*found);
    return found->get<double>();
}

// Counters start again from 0 after a reboot, which can make the latest total the smaller one. A
// baseline of 2000 and a latest value of 500 then show as 0, not as -1500.
std::string sizeDelta(double latest, double baseline) {
    const double delta = latest - baseline;
    return escapeReplyHtml(formatSize(delta > 0.0 ? delta : 0.0));
}

}  // namespace

std::pair<double, double> trafficSampleTotals(const json& sample) {
    if (!sample.is_object()) return {0.0, 0.0};
    const auto interfaces = sample.find("interfaces");
    if (interfaces == sample.end() || !interfaces->is_object()) return {0.0, 0.0};
    double rx = 0.0;
    double tx = 0.0;
    for (const json& entry : *interfaces) {
        rx += counterOf(entry, "rx_bytes");
        tx += counterOf(entry, "tx_bytes");
    }
    return {rx, tx};
}

std::int64_t trafficSampleEpoch(const json& sample) {
    if (!sample.is_object()) return 0;
    const auto epoch = sample.find("epoch");
    if (epoch == sample.end()) return 0;
    // Tested first because is_number_integer() is true for unsigned values too, and the parser
    // stores non-negative integers as unsigned. A floating-point epoch matches neither test and
    // gives 0.
    if (epoch->is_number_unsigned()) return static_cast<std::int64_t>(epoch->get<std::uint64_t>());
    if (epoch->is_number_integer()) return epoch->get<std::int64_t>();
    return 0;
}

CommandReply handleTrafficCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command) {
    // Must run before the samples are loaded, so that a first call already has its own sample to
    // show. Within a minute of the last sample it adds nothing and the view uses the stored one.
    recordTrafficHistory(store, config);
    const std::string normalized = normalizeToken(command.command);
    const std::string view = normalized == "traffic now" ? "now" : normalized == "traffic week" ? "week" : "24h";
    const std::int64_t window = view == "week" ? 604800 : 86400;
    const std::vector<json> samples = loadTrafficSamples(store);

    std::string text = "🌐 <b>Traffic " + escapeReplyHtml(view) + "</b>\n\n";
    // loadTrafficSamples also returns an empty list for a history it cannot read or parse, so this
    // reply covers those cases too. back() below needs at least one sample.
    if (samples.empty()) {
        text += "Истории пока мало: агент только начал собирать traffic history.\n";
        return makeCommandReply(config, normalized, text, json::array());
    }
    // This reference and the baseline pointer point into the vector, which must stay unchanged
    // while they are in use.
    const json& latest = samples.back();
    const std::string fallback = latest.contains("ts") ? latest.at("ts").get<std::string>() : "unknown";
    const std::string startedAt = store.getState("traffic.history.started_at", fallback);

    if (view != "now") {
        const std::int64_t latestEpoch = trafficSampleEpoch(latest);
        // The window is counted back from the newest sample, not from the clock.
        const std::int64_t windowStart = latestEpoch - window;
        const json* baseline = &latest;
        // The first match is the oldest sample inside the window. With epochs 900000, 950000 and
        // 1000000 and the daily window, the start is 913600, the baseline is 950000 and the
        // coverage is 50000 seconds, shown as 833 minutes. If only the newest sample fits,
        // coverage and deltas are 0.
        for (const json& sample : samples) {
            if (trafficSampleEpoch(sample) >= windowStart) {
                baseline = &sample;
                break;
            }
        }
        const std::int64_t covered = latestEpoch - trafficSampleEpoch(*baseline);
        // Under two hours of coverage adds a notice, but the figures still follow.
        if (covered < 7200) {
            text += "Истории пока мало: агент начал собирать traffic history " + escapeReplyHtml(startedAt) + ".\n";
        }
        text += "Период покрытия: " + std::to_string(covered / 60) + " мин\n";
        const auto [baseRx, baseTx] = trafficSampleTotals(*baseline);
        const auto [lastRx, lastTx] = trafficSampleTotals(latest);
        text += "RX delta: " + sizeDelta(lastRx, baseRx) + "\n";
        text += "TX delta: " + sizeDelta(lastTx, baseTx) + "\n";
        text += "Samples: " + std::to_string(samples.size()) + "\n";
        return makeCommandReply(config, normalized, text, json::array());
    }

    const auto interfaces = latest.find("interfaces");
    if (interfaces != latest.end() && interfaces->is_object()) {
        for (const auto& [name, entry] : interfaces->items()) {
            text += "- " + escapeReplyHtml(name) + ": rx=" + escapeReplyHtml(formatSize(counterOf(entry, "rx_bytes"))) +
                    ", tx=" + escapeReplyHtml(formatSize(counterOf(entry, "tx_bytes"))) + "\n";
        }
    }
    const std::int32_t limit = 800;
    if (latest.contains("docker_net_io_text")) {
        const std::string docker = latest.at("docker_net_io_text").get<std::string>();
        // The order matters: redacting before the cut keeps a secret from being split into a piece
        // that no longer matches, and escaping last keeps the cut from landing inside an HTML
        // entity.
        text += "\nDocker NetIO:\n<pre>" + escapeReplyHtml(truncateCommandOutput(redactToolText(docker), limit)) +
                "</pre>\n";
    }
    // Present only when the tool was found and exited 0 for this sample. The text was already cut
    // when it was recorded, so it is not cut again.
    if (latest.contains("vnstat")) {
        text += "\nvnstat: <pre>" + escapeReplyHtml(redactToolText(latest.at("vnstat").get<std::string>())) +
                "</pre>\n";
    }
    return makeCommandReply(config, "traffic now", text, json::array());
}

}  // namespace kelvo_monitoring
