/*
 * Turns check results, traffic totals and interface names into the text pieces of the daily
 * report. appendSummaryLine writes a health line and passes a result that is not OK to
 * addReportSignal, which fills the shared signal list and raises the shared overall level.
 * renderAttentionSection and reportHeaderText read those two, so they belong after the last signal
 * has been added. Signals are stored raw; the two places that show check text clip it first and
 * escape it second. selectReportInterfaces and trafficSummaryText serve the traffic figures and
 * touch neither shared value.
 */
#include "agent/report_sections.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <set>
#include <sstream>

#include "agent/report_format.h"
#include "checks/network_check.h"
#include "foundation/files.h"

namespace kelvo_monitoring {
namespace {

constexpr const char* kNetDevPath = "/proc/net/dev";

const char* pick(bool english, const char* englishText, const char* russianText) {
    return english ? englishText : russianText;
}

// Compares prefixes at position 0 only, so "docker0" and "br-1a2b" are virtual while "br0" is not.
// A further kind of virtual device needs its prefix here, with the array size raised to match, or
// selectReportInterfaces counts it as physical.
bool isVirtualInterface(const std::string& name) {
    static const std::array<std::string, 10> prefixes{"veth", "br-",     "docker", "virbr", "cni",
                                                      "flannel", "kube", "calico", "tap",   "tun"};
    if (name == "lo") return true;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
}

// Every interface named in /proc/net/dev; an unreadable file names none.
std::vector<std::string> netDevInterfaceNames() {
    std::string text;
    try {
        text = readFile(kNetDevPath);
    } catch (const std::exception&) {
        return {};
    }
    // A local config that switches off the loopback filter and the interface list, whatever the
    // agent's own settings say; selectReportInterfaces applies ignore_loopback to the names
    // itself.
    NetworkCheckConfig everyInterface;
    everyInterface.ignore_loopback = false;
    everyInterface.interfaces.clear();
    std::vector<std::string> names;
    for (const NetworkInterfaceCounters& line : parseNetDev(text, everyInterface)) {
        names.push_back(line.name);
    }
    return names;
}

}  // namespace

std::string escapeReportHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Each input byte is looked at once, so the ampersand of an entity just written is not escaped
    // again. Going byte by byte suits UTF-8, whose multi-byte characters contain no ASCII bytes.
    for (const char c : text) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::optional<CheckResult> findCheckResultByType(const std::vector<CheckResult>& results,
                                                 const std::string& checkType,
                                                 const std::string& checkName) {
    for (const CheckResult& result : results) {
        if (result.check_type != checkType) continue;
        if (!checkName.empty() && result.check_name != checkName) continue;
        return result;
    }
    return std::nullopt;
}

void addReportSignal(std::vector<ReportSignal>& signals, std::int32_t level, const std::string& text,
                     bool isPeak, std::int32_t& overallLevel, bool allowCritical) {
    if (level == 0) return;
    // The signal keeps its own level even without allowCritical: a level 2 signal is then listed
    // in red, yet lifts an overall level of 0 only to 1.
    signals.push_back(ReportSignal{level, text, isPeak});
    if (overallLevel == 2 || (allowCritical && level == 2)) {
        overallLevel = 2;
    } else if (overallLevel == 1 || level == 1 || !allowCritical) {
        overallLevel = 1;
    }
}

void appendSummaryLine(ReportSectionContext& context, const std::string& label,
                       const std::optional<CheckResult>& result) {
    const bool english = isEnglishReport(context.config);
    // A check without a result adds no signal and leaves the overall level alone, so it cannot
    // change the report's verdict.
    if (!result) {
        context.out << label << ": " << pick(english, "no data yet", "данных пока нет") << "\n";
        return;
    }
    const int level = static_cast<int>(result->level);
    if (level != 0) {
        // Without a summary label the signal falls back to the result's message, whereas the
        // health line below then ends after the tag. The text goes in unescaped because
        // renderAttentionSection escapes it; doing so twice would show entities as text.
        addReportSignal(context.signals, level, label + ": " + labelOr(*result, "summary", result->message),
                        false, context.overall_level, true);
    }
    context.out << levelEmoji(level) << " " << label << ": " << levelTag(level);
    const std::string summary = labelOr(*result, "summary", "");
    // Clipping comes before escaping, since a cut made afterwards could fall inside an entity. The
    // 88 bytes therefore limit the raw text, and the escaped output can be longer.
    if (!summary.empty()) context.out << " " << escapeReportHtml(truncateUtf8(summary, 88));
    context.out << "\n";
}

std::string renderAttentionSection(const AgentConfig& config, const std::vector<ReportSignal>& signals,
                                   std::int32_t activeIncidents) {
    const bool english = isEnglishReport(config);
    std::string text = "<b>";
    text += signals.empty() ? pick(english, "Summary", "Сводка")
                            : pick(english, "What needs attention", "Что требует внимания");
    text += "</b>\n<pre>";
    if (signals.empty()) {
        text += pick(english, "🟢 No critical or warning signals in the report period.",
                     "🟢 Критичных и warning-сигналов за отчётный период нет.");
        text += "\n";
    } else {
        // Of 11 signals the first 8 are shown and the count line says 3. Nothing is sorted by
        // level here, so the order of adding decides which ones are seen.
        const std::size_t shown = std::min<std::size_t>(signals.size(), 8);
        for (std::size_t i = 0; i < shown; ++i) {
            const ReportSignal& signal = signals[i];
            text += signal.level == 2 ? "🔴" : signal.level == 1 ? "🟠" : "🟢";
            // Appended piece by piece: g++ 12 warns (-Wrestrict) about `" " + std::string&&`.
            text += ' ';
            text += escapeReportHtml(truncateUtf8(signal.text, 142));
            text += '\n';
        }
        if (signals.size() > shown) {
            text += pick(english, "... more signals: ", "... ещё сигналов: ");
            text += std::to_string(signals.size() - shown) + "\n";
        }
        // Looks at the whole list, so a peak beyond the first 8 still brings the note.
        const bool anyPeak = std::any_of(signals.begin(), signals.end(),
                                         [](const ReportSignal& signal) { return signal.is_peak; });
        if (activeIncidents == 0 && anyPeak) {
            text += pick(english,
                         "ℹ️ No active incidents: 24h peaks may have passed, but should be checked.",
                         "ℹ️ Активных инцидентов нет: пики за 24ч могли уже пройти, но их стоит "
                         "проверить.");
            text += "\n";
        }
    }
    text += "</pre>\n";
    return text;
}

std::string reportHeaderText(const AgentConfig& config, std::int32_t overallLevel) {
    const bool english = isEnglishReport(config);
    const char* status = overallLevel == 2   ? pick(english, "Problems detected", "Есть проблемы")
                         : overallLevel == 1 ? pick(english, "Needs attention", "Требует внимания")
                                             : pick(english, "All clear", "Всё в норме");
    return levelEmoji(overallLevel) + " " +
           pick(english, "Kelvo Monitoring daily report", "Ежедневный отчёт Kelvo Monitoring") + " - " +
           status;
}

// Drops the part below a second and formats in the process's time zone: 14:07:59.9 on 5 March
// gives "05.03 14:07". A time that localtime_r cannot convert gives an empty text, as 0 does.
std::string shortLocalTime(std::uint64_t micros) {
    if (micros == 0) return "";
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000ULL);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    std::array<char, 64> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%d.%m %H:%M", &local);
    return std::string(buffer.data(), length);
}

std::string trafficSummaryText(const TrafficTotals& totals, const AgentConfig& config) {
    const bool english = isEnglishReport(config);
    if (totals.rx_bytes == 0 && totals.tx_bytes == 0 && totals.total_bytes == 0) {
        return pick(english, "no data yet", "данных пока нет");
    }
    // Summed as doubles, so that two huge counters cannot wrap around.
    const double directional = static_cast<double>(totals.rx_bytes) + static_cast<double>(totals.tx_bytes);
    // The maximum keeps the total from falling below received plus sent. With 300 received, 200
    // sent and total_bytes 900 the total is 900B; with total_bytes 0 it is 500B.
    const std::string total = siBytesText(std::max(directional, static_cast<double>(totals.total_bytes)));
    // Received and sent appear only when they cover the whole window; otherwise a partial count
    // would stand beside a total for a longer time.
    if (totals.has_directional && totals.directional_covers_window) {
        return pick(english, "in ", "вход ") + siBytesText(static_cast<double>(totals.rx_bytes)) +
               pick(english, " / out ", " / исход ") + siBytesText(static_cast<double>(totals.tx_bytes)) +
               pick(english, " / total ", " / всего ") + total;
    }
    std::string text = pick(english, "total ", "всего ") + total;
    if (totals.directional_started_at != 0) {
        text += pick(english, "; RX/TX collecting since ", "; вход/исход копятся с ");
        text += shortLocalTime(totals.directional_started_at);
    } else {
        text += pick(english, "; RX/TX collecting", "; вход/исход копятся");
    }
    return text;
}

std::vector<std::string> selectReportInterfaces(const AgentConfig& config,
                                                const std::vector<CheckResult>& results) {
    const NetworkCheckConfig& network = config.checks.network;
    if (!network.interfaces.empty()) return network.interfaces;

    // A set, because several results may name the same interface; its sorted order carries over to
    // the returned list.
    std::set<std::string> candidates;
    for (const CheckResult& result : results) {
        if (result.check_type == "network" && !result.target.empty()) candidates.insert(result.target);
    }
    if (candidates.empty()) {
        for (const std::string& name : netDevInterfaceNames()) {
            if (!name.empty()) candidates.insert(name);
        }
    }

    std::vector<std::string> all;
    std::vector<std::string> physical;
    for (const std::string& name : candidates) {
        if (network.ignore_loopback && name == "lo") continue;
        all.push_back(name);
        if (!isVirtualInterface(name)) physical.push_back(name);
    }
    // From docker0, eth0 and lo only eth0 is returned. From docker0 and lo the physical list is
    // empty, so docker0 is returned, with lo beside it unless ignore_loopback is set. The result
    // can be empty, for example when lo is the only candidate and is ignored.
    return physical.empty() ? all : physical;
}

}  // namespace kelvo_monitoring
