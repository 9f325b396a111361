/*
 * Writes alert cards as Telegram HTML, with Russian labels, from the alert's JSON.
 * renderServerLoadCard reads the "group" object and appends heading, times, metrics and peaks to
 * one stream, then picks a process list for renderTopProcessesSection and the hint. That section
 * first merges the processes by label in groupProcesses, while renderTopMemorySection prints them
 * one by one. Values taken from the process list are clipped first and escaped after that, and
 * command lines are redacted before they are printed.
 */
#include "telegram/server_load_card.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>
#include <vector>

#include "checks/check_helpers.h"
#include "checks/check_text_redaction.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The value of "--queue=" up to the first white space, cut at its first ",".
std::string queueName(const std::string& cmd) {
    // For "php artisan queue:work --queue=high,low --tries=3" the value ends at the blank as
    // "high,low" and is cut to "high". The form "--queue high", with a blank in place of the
    // equals sign, is not recognised and gives "".
    constexpr std::string_view option = "--queue=";
    const std::size_t found = cmd.find(option);
    if (found == std::string::npos) return "";
    const std::size_t start = found + option.size();
    const std::size_t end = cmd.find_first_of(" \t\n\r", start);
    std::string name = cmd.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t comma = name.find(',');
    if (comma != std::string::npos) name.resize(comma);
    return name;
}

// The order of the tests decides the label. "php artisan octane:start --server=swoole" passes the
// two artisan tests, then stops at "octane" and becomes "Laravel Octane"; with "swoole" tested
// first it would be "Swoole worker". Matching uses the lower-case copy, but the queue name is cut
// from the original text and so keeps its letter case.
std::string processLabel(const json& element, const std::string& cmd) {
    const std::string lower = toLowerCopy(cmd);
    if (contains(lower, "artisan") && contains(lower, "schedule:run")) return "Laravel schedule:run";
    if (contains(lower, "artisan") && contains(lower, "queue:work")) {
        const std::string queue = queueName(cmd);
        return "Laravel queue: " + (queue.empty() ? std::string("default") : queue);
    }
    if (contains(lower, "octane")) return "Laravel Octane";
    if (contains(lower, "swoole")) return "Swoole worker";
    // For an unknown program the process name is preferred and the clipped command line is the
    // last resort. When both are empty the label is empty too, and groupProcesses skips the
    // element.
    const std::string name = element.value("name", std::string());
    return name.empty() ? singleLineClip(cmd, 40) : name;
}

std::vector<TopProcessGroup> groupProcesses(const json& list) {
    std::vector<TopProcessGroup> groups;
    for (const json& element : list) {
        // Redaction comes before labelling, because processLabel may fall back to the command line
        // and would otherwise put a secret into the label.
        const std::string cmd = redactedCommandLine(element.value("cmd", std::string()));
        const std::string label = processLabel(element, cmd);
        if (label.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const TopProcessGroup& g) { return g.label == label; });
        if (group == groups.end()) {
            groups.push_back(TopProcessGroup{label, "", "", 0.0, 0});
            // push_back may move the vector's storage and invalidate the iterator, so it is taken
            // again from the end.
            group = groups.end() - 1;
        }
        if (element.contains("user")) group->user = element.at("user").get<std::string>();
        if (group->command.empty()) group->command = cmd;
        group->cpu_total += element.value("cpu", 0.0);
        group->process_count += 1;
    }
    // Labels are unique among the groups, so using them to break ties gives a complete order:
    // equal loads are listed the same way each time, although std::sort is not stable.
    std::sort(groups.begin(), groups.end(), [](const TopProcessGroup& a, const TopProcessGroup& b) {
        if (a.cpu_total != b.cpu_total) return a.cpu_total > b.cpu_total;
        return a.label < b.label;
    });
    return groups;
}

// A limit of at least 1 also means that the later cast to std::size_t cannot turn a negative
// number into a huge one.
bool isListToShow(const json& list, std::int32_t limit) { return list.is_array() && !list.empty() && limit >= 1; }

// The comparison is exact. Any other status, including a missing one, makes the card describe an
// incident that is still going on.
bool isResolvedStatus(const std::string& status) { return status == "resolved" || status == "auto_resolved"; }

// "<local time> / HH:MM UTC", or the stored text when it does not parse.
std::string localAndUtcTime(const std::string& time) {
    const std::string local = formatLocalTime(time, "%Y-%m-%d %H:%M %Z");
    return local.empty() ? time : local + " / " + shortUtcTime(time);
}

}  // namespace

std::string redactedCommandLine(const std::string& cmd) { return redactCheckText(cmd, std::string::npos); }

bool hasPhpWorkers(const json& list) {
    if (!list.is_array()) return false;
    constexpr std::array<std::string_view, 5> markers = {"artisan", "queue:work", "schedule:run", "swoole", "octane"};
    for (const json& element : list) {
        // The unredacted command line is enough here, since it is only searched and not shown. An
        // element that is not an object, or a "cmd" that is not a string, throws
        // nlohmann::json::type_error.
        const std::string lower = toLowerCopy(element.value("cmd", std::string()));
        for (std::string_view marker : markers) {
            if (contains(lower, marker)) return true;
        }
    }
    return false;
}

void renderTopProcessesSection(std::ostream& out, const json& list, std::int32_t limit) {
    if (!isListToShow(list, limit)) return;
    const std::vector<TopProcessGroup> groups = groupProcesses(list);
    out << "\n<b>👀 Кто грузит сейчас:</b>\n";
    // The limit counts groups, not processes: ten workers of one queue take a single row.
    const std::size_t shown = std::min(groups.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < shown; ++i) {
        const TopProcessGroup& group = groups[i];
        // Clipping comes before escaping. The other way round, the cut could fall inside an entity
        // such as "&lt;" and leave broken HTML.
        out << (i + 1) << ") " << escapeHtml(singleLineClip(group.label, 46)) << " - "
            << formatFixed(group.cpu_total, 1) << "% CPU";
        // The added word tells the reader that the percentage is a sum over several processes.
        if (group.process_count > 1) out << " суммарно";
        if (!group.user.empty()) out << " - " << escapeHtml(singleLineClip(group.user, 18));
        out << '\n';
        if (!group.command.empty()) out << "   " << escapeHtml(singleLineClip(group.command, 78)) << '\n';
    }
}

// Neither groups nor sorts: the caller's order decides which processes are within the limit, even
// though the figure printed is CPU.
void renderTopMemorySection(std::ostream& out, const json& list, std::int32_t limit) {
    if (!isListToShow(list, limit)) return;
    out << "\n<b>👀 Кто грузит:</b>\n";
    std::int32_t number = 0;
    for (const json& element : list) {
        if (number >= limit) break;
        ++number;
        const std::string name = element.value("name", std::string());
        const std::string user = element.value("user", std::string());
        const std::string cmd = redactedCommandLine(element.value("cmd", std::string()));
        // Missing members take defaults, so an empty object still yields a row, with PID 0 and no
        // command line under it.
        const std::int32_t pid = element.value("pid", std::int32_t{0});
        const double cpu = element.value("cpu", 0.0);
        out << number << ") " << escapeHtml(singleLineClip(name, 22)) << " PID " << pid << " - "
            << formatFixed(cpu, 1) << "% CPU - " << escapeHtml(singleLineClip(user, 18)) << '\n';
        if (!cmd.empty()) out << "   " << escapeHtml(singleLineClip(cmd, 78)) << '\n';
    }
}

void writeProbableCause(std::ostream& out) {
    out << "\n<b>🧠 Вероятная причина:</b>\n"
        << "Много Laravel queue/schedule процессов. Проверьте очереди, cron/schedule, Supervisor, "
           "зависшие jobs и Redis queue size.\n";
}

std::string renderServerLoadCard(const json& alert, const AgentConfig& config) {
    // A local copy that the references below may point into, so it has to live until the card is
    // finished.
    const json group = alert.value("group", json::object());
    const json& cpu = objectFieldOrEmpty(group, "cpu");
    const json& load = objectFieldOrEmpty(group, "load");
    const json& cpuLabels = objectFieldOrEmpty(cpu, "labels");
    const json& loadLabels = objectFieldOrEmpty(load, "labels");

    const std::string level = firstPresentText({{group, "level"}, {alert, "level"}});
    const bool resolved = isResolvedStatus(group.value("status", std::string()));
    const std::string first = group.value("first_seen_at", std::string());
    const std::string last = group.value("last_seen_at", std::string());
    // The configured name replaces only a missing "server_name"; an empty string in the group
    // stays empty.
    const std::string server = group.value("server_name", config.agent.server_name);
    const std::string incidentId =
        firstPresentText({{alert, "external_incident_id"}, {alert, "external_alert_id"}});

    std::ostringstream out;
    // A resolved incident gets a fixed badge. For an open one the severity is worked out from the
    // level together with the first and last times, not from the level alone.
    out << "<b>" << (resolved ? std::string("🟢 RESOLVED") : severityBadge(escalatedSeverity(level, first, last)))
        << ": Высокая нагрузка сервера</b>\n\n";
    writeFieldLine(out, "🖥", "Сервер", server);
    writeFieldLine(out, "⏱", resolved ? "Длилось" : "Длится", elapsedText(first, last));
    writeFieldLine(out, "🕒", "Начало", localAndUtcTime(first));
    // The same last_seen_at is read in two ways: as the end of a resolved incident, and as the
    // latest update of an open one.
    if (resolved) {
        writeFieldLine(out, "✅", "Завершено", localAndUtcTime(last));
    } else {
        const std::string updated = formatLocalTime(last, "%H:%M %Z");
        writeFieldLine(out, "🔄", "Последнее обновление", updated.empty() ? last : updated);
    }

    out << "\n<b>📊 Метрики:</b>\n";
    const std::string cpuUnit = cpu.value("unit", std::string());
    const std::string loadUnit = load.value("unit", std::string());
    if (!cpu.empty()) {
        const std::string current = valueWithUnit(jsonScalarText(cpu, "current", ""), cpuUnit);
        // The threshold follows the level of the cpu data, not that of the whole card. "critical"
        // selects threshold_critical and anything else threshold_warning; if that label is
        // missing, only the current value is printed.
        const std::string thresholdKey =
            cpu.value("level", std::string()) == "critical" ? "threshold_critical" : "threshold_warning";
        const std::string threshold = valueWithUnit(jsonScalarText(cpuLabels, thresholdKey, ""), cpuUnit);
        out << "CPU: " << escapeHtml(threshold.empty() ? current : current + " / порог " + threshold) << '\n';
    }
    if (!load.empty()) {
        // The three averages come from the labels of the load data, while the per-core figure is
        // its "current" value.
        out << "Load 1/5/15: "
            << escapeHtml(jsonScalarText(loadLabels, "load_1m", "") + " / " + jsonScalarText(loadLabels, "load_5m", "") +
                          " / " + jsonScalarText(loadLabels, "load_15m", ""))
            << '\n';
        out << "Load per core: " << escapeHtml(valueWithUnit(jsonScalarText(load, "current", ""), loadUnit)) << '\n';
    }
    // The core count is taken from the load labels, with the cpu labels as the fallback.
    const std::string cores = jsonScalarText(loadLabels, "cores", jsonScalarText(cpuLabels, "cores", ""));
    if (!cores.empty()) out << "Ядер CPU: " << escapeHtml(cores) << '\n';

    out << "\n<b>🔥 Пики за 5 мин:</b>\n";
    if (cpu.contains("max_5m")) {
        out << "CPU max: " << escapeHtml(valueWithUnit(jsonScalarText(cpu, "max_5m", ""), cpuUnit)) << '\n';
    }
    if (load.contains("max_5m")) {
        out << "Load per core max: " << escapeHtml(valueWithUnit(jsonScalarText(load, "max_5m", ""), loadUnit))
            << '\n';
    }

    // The list in the cpu labels is preferred. If it is missing, empty or not an array, the one in
    // the load labels is used as it stands; the section and hasPhpWorkers both ignore a value that
    // is not an array.
    json list = cpuLabels.value("top_cpu_processes", json::array());
    if (!(list.is_array() && !list.empty()) && loadLabels.contains("top_cpu_processes")) {
        list = loadLabels.at("top_cpu_processes");
    }
    if (config.telegram.include_top_processes) {
        renderTopProcessesSection(out, list, config.telegram.top_processes_limit);
    }
    // The hint looks at the whole list, whatever the row limit, and works even when the process
    // section is turned off. A resolved incident gets none.
    if (config.telegram.include_hints && !resolved && hasPhpWorkers(list)) writeProbableCause(out);
    writeFieldLine(out, "🆔", "Incident", incidentId);
    return validUtf8(out.str());
}

}  // namespace kelvo_monitoring
