#pragma once
// The pieces from which the daily report is built: attention signals and the report's overall
// level, the health lines, the attention section and the header, the traffic figures and the
// interfaces they cover, and the escaping of dynamic text for Telegram HTML. A text with two
// forms is English when isEnglishReport holds, else Russian.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "store/check_result.h"

namespace kelvo_monitoring {

// One finding that the attention section lists.
struct ReportSignal {
    std::int32_t level = 1;  // 1 warning, 2 critical
    std::string text;        // not escaped; clipped only when shown
    bool is_peak = false;    // a 24-hour average or maximum rather than a current state
};

// What appendSummaryLine writes to; every member refers into the renderer's frame.
struct ReportSectionContext {
    std::ostream& out;
    const AgentConfig& config;
    std::vector<ReportSignal>& signals;
    std::int32_t& overall_level;
};

// One traffic window summed over the report's interfaces.
struct TrafficTotals {
    std::uint64_t rx_bytes = 0;     // received in the window, since RX/TX counting began
    std::uint64_t tx_bytes = 0;     // sent in the window, since RX/TX counting began
    std::uint64_t total_bytes = 0;  // undirected samples or the RX/TX sum, the larger per interface
    bool has_directional = false;   // some received or sent bytes were counted
    bool directional_covers_window = false;   // RX/TX counting covers the whole window
    std::uint64_t directional_started_at = 0;  // latest start of RX/TX counting, µs; 0 unknown
};

// "&", "<" and ">" as entities; every other byte, quotes included, unchanged.
std::string escapeReportHtml(const std::string& text);

// A copy of the first result of that type and, when checkName is not empty, that name.
std::optional<CheckResult> findCheckResultByType(const std::vector<CheckResult>& results,
                                                 const std::string& checkType,
                                                 const std::string& checkName);

// Level 0 does nothing. Otherwise appends the signal and raises the overall level: to 2 only
// with allowCritical and a critical signal, else to at least 1 (it never falls).
void addReportSignal(std::vector<ReportSignal>& signals, std::int32_t level, const std::string& text,
                     bool isPeak, std::int32_t& overallLevel, bool allowCritical);

// One health line "<emoji> <label>: <tag>[ <summary>]" (or "<label>: no data yet" without a
// result); a warning or critical result also adds its signal. The label is written unescaped.
void appendSummaryLine(ReportSectionContext& context, const std::string& label,
                       const std::optional<CheckResult>& result);

// The "<b>…</b>\n<pre>…</pre>\n" block of at most 8 signals, a count of the rest, and the note on
// passed peaks when no incident is active.
std::string renderAttentionSection(const AgentConfig& config, const std::vector<ReportSignal>& signals,
                                   std::int32_t activeIncidents);

// "<emoji> <report title> - <verdict>" for the overall level.
std::string reportHeaderText(const AgentConfig& config, std::int32_t overallLevel);

// Local "%d.%m %H:%M" of a time in microseconds since the epoch; "" for 0.
std::string shortLocalTime(std::uint64_t micros);

// One traffic figure: "no data yet", "in … / out … / total …" or "total …; RX/TX collecting…".
std::string trafficSummaryText(const TrafficTotals& totals, const AgentConfig& config);

// checks.network.interfaces when set, unchanged; else the network results' targets or, when
// there are none, the names in /proc/net/dev, sorted, with virtual ones and "lo" left out unless
// nothing else is there (and "lo" always out with checks.network.ignore_loopback).
std::vector<std::string> selectReportInterfaces(const AgentConfig& config,
                                                const std::vector<CheckResult>& results);

}  // namespace kelvo_monitoring
