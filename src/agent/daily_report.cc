/*
 * Builds the report in two steps: gatherFigures takes one snapshot of stored check values,
 * incidents, ping state, memory and traffic, then ReportWriter turns it into text. The block
 * methods both write lines and raise signals, so render runs them before it composes the opening,
 * whose verdict and attention section depend on overall_ and signals_. File system figures are the
 * exception to the snapshot, since pathLines reads them while writing. If the whole text is too
 * long, the same opening is followed by a compact body that reuses levels the full pass computed.
 */
#include "agent/daily_report.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "agent/network_traffic_totals.h"
#include "agent/report_format.h"
#include "agent/report_sections.h"
#include "checks/resource_checks.h"
#include "foundation/time_utils.h"
#include "store/incident.h"

namespace kelvo_monitoring {
namespace {

// Compared with std::string::size, so it counts bytes: a Cyrillic letter takes two in UTF-8, and a
// Russian report reaches the limit with far fewer letters than an English one.
constexpr std::size_t kReportByteLimit = 3600;
// Applies to each pathLines call, so disks and inodes get up to three lines each.
constexpr std::size_t kShownPaths = 3;
constexpr std::size_t kShownProblems = 8;
// 24 * 3600 * 1000000. Both spans exceed 32 bits and have to stay 64-bit.
constexpr std::int64_t kDayMicros = 86400000000LL;
constexpr std::int64_t kThirtyDaysMicros = 2592000000000LL;

// Returns a bare pointer, so a text that starts with pick must be wrapped in std::string before a
// literal or a second pick can be added with +.
const char* pick(bool english, const char* englishText, const char* russianText) {
    return english ? englishText : russianText;
}

// Tests for the two closed states, so an incident in any other status counts as open.
bool isOpen(const Incident& incident) {
    return incident.status != IncidentStatus::Resolved && incident.status != IncidentStatus::AutoResolved;
}

// 2 at or above a critical threshold above 0, else 1 at or above a warning threshold above 0.
int thresholdLevel(double value, double warning, double critical) {
    // Critical is tested first because a value above it normally passes the warning test too. With
    // 80 and 90, a value of 90 gives 2 and 85 gives 1; with critical set to 0, even 95 gives 1.
    if (critical > 0 && value >= critical) return 2;
    if (warning > 0 && value >= warning) return 1;
    return 0;
}

// Level 0 also yields the warning threshold, because callers build their signal text before anyone
// looks at the level.
double reachedThreshold(int level, double warning, double critical) { return level == 2 ? critical : warning; }

// One resource figure of the last 24 hours with its thresholds and number format.
struct ResourceFigure {
    // Average and maximum come from store queries over the period and may be empty independently
    // of `latest`, which is taken from the recent results.
    std::optional<double> average;
    std::optional<double> maximum;
    std::optional<CheckResult> latest;
    double warning = 0;
    double critical = 0;
    int decimals = 1;
    const char* unit = "%";  // after a shown average or maximum

    // Uses the figure's own decimals, so a value and its threshold appear in one sentence with the
    // same precision.
    std::string number(double value) const { return fixedText(decimals, value); }
    std::string shown(const std::optional<double>& value) const {
        return value ? number(*value) + unit : std::string("n/a");
    }
    // Puts the stored severity on the same 0 to 2 scale as thresholdLevel; it is the fallback when
    // the period has no value to judge.
    int latestLevel() const { return latest ? static_cast<int>(latest->level) : 0; }
};

// Local midnight that begins day 1 of the current month, in µs; 0 when it cannot be had.
std::uint64_t monthStartMicros() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    local.tm_mday = 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Makes mktime work out whether summer time applies on day 1. Keeping today's flag would move
    // the start by an hour in a month in which the clocks change.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    // mktime reports failure as -1, which the unsigned conversion below would turn into a huge
    // start time.
    if (start <= 0) return 0;
    return static_cast<std::uint64_t>(start) * 1000000ULL;
}

// Clamps at 0 because a negative difference would wrap to a huge unsigned value: now 5 and span 10
// give 0.
std::uint64_t microsBefore(std::int64_t now, std::int64_t span) {
    return now > span ? static_cast<std::uint64_t>(now - span) : 0;
}

// Everything the report shows, gathered before any text is written.
struct ReportFigures {
    std::vector<CheckResult> recent;
    // ISO text used twice: as the lower bound of the store's averages and maxima, and in
    // healthBlock's comparison with first_seen_at.
    std::string since24;
    ResourceFigure cpu;
    ResourceFigure load;
    ResourceFigure ram;
    std::optional<CheckResult> ubuntu, containers, diskHealth, logs;
    MemInfo memory;
    std::vector<std::string> interfaces;
    TrafficTotals month, day, thirtyDays;
    std::vector<Incident> incidents;
    // Counted by the store itself, so it is not bounded by the length of `incidents`.
    std::int32_t openCount = 0;
    // An empty pingLastAt means no ping was recorded, and healthBlock then leaves out the ping
    // line.
    std::string pingLastAt, pingToAgent, pingCheck;  // the relay ping of the command polling
};

// Needs figures.recent to be filled already. It leaves average and maximum empty; gatherFigures
// sets them afterwards.
ResourceFigure resourceFigure(const ReportFigures& figures, const char* type, const char* name,
                              double warning, double critical, int decimals, const char* unit) {
    ResourceFigure figure;
    figure.latest = findCheckResultByType(figures.recent, type, name);
    figure.warning = warning;
    figure.critical = critical;
    figure.decimals = decimals;
    figure.unit = unit;
    return figure;
}

ReportFigures gatherFigures(const AgentConfig& config, StateStore& store) {
    ReportFigures figures;
    // Must come first: the lookups by type, the choice of interfaces and later the path levels all
    // search this list.
    figures.recent = store.listCheckResults(200, "");
    const std::int64_t nowSeconds = static_cast<std::int64_t>(std::time(nullptr));
    figures.since24 = iso8601FromEpochSeconds(nowSeconds - 86400);
    const ChecksConfig& checks = config.checks;
    figures.cpu = resourceFigure(figures, "cpu", "cpu", checks.cpu.warning.usage_percent,
                                 checks.cpu.critical.usage_percent, 1, "%");
    figures.load = resourceFigure(figures, "load", "load1", checks.load.warning.usage_percent,
                                  checks.load.critical.usage_percent, 2, "");
    figures.ram = resourceFigure(figures, "ram", "ram", checks.ram.warning.usage_percent,
                                 checks.ram.critical.usage_percent, 1, "%");
    figures.ubuntu = findCheckResultByType(figures.recent, "ubuntu_health", "ubuntu_health");
    figures.containers = findCheckResultByType(figures.recent, "containers_health", "containers_health");
    figures.diskHealth = findCheckResultByType(figures.recent, "disk_health", "disk_health");
    figures.logs = findCheckResultByType(figures.recent, "logs_health", "logs_health");
    // Asked of the store rather than computed from `recent`, whose 200 rows are shared by all
    // checks and need not reach back 24 hours.
    figures.cpu.average = store.averageCheckValueSince("cpu", "cpu", figures.since24);
    figures.load.average = store.averageCheckValueSince("load", "load1", figures.since24);
    figures.ram.average = store.averageCheckValueSince("ram", "ram", figures.since24);
    figures.cpu.maximum = store.maxCheckValueSince("cpu", "cpu", figures.since24);
    figures.load.maximum = store.maxCheckValueSince("load", "load1", figures.since24);
    figures.ram.maximum = store.maxCheckValueSince("ram", "ram", figures.since24);
    figures.memory = readMeminfo();
    figures.interfaces = selectReportInterfaces(config, figures.recent);
    // Read once, so the 24-hour and 30-day spans are measured back from the same instant.
    const std::int64_t now = nowMicros();
    // The month is a calendar span in local time while the other two roll. On the third of a month
    // it covers less than three full days, so it can be far below the 30-day total.
    figures.month = networkTrafficTotals(store, figures.interfaces, monthStartMicros());
    figures.day = networkTrafficTotals(store, figures.interfaces, microsBefore(now, kDayMicros));
    figures.thirtyDays = networkTrafficTotals(store, figures.interfaces, microsBefore(now, kThirtyDaysMicros));
    // At most 1000 incidents, open and closed together. The list supplies levels, titles and the
    // 24-hour counts, while the number shown as active is openCount.
    figures.incidents = store.listRecentIncidents(1000);
    figures.openCount = store.countOpenIncidents();
    figures.pingLastAt = store.getState("telegram.ping.last_at", "");
    if (!figures.pingLastAt.empty()) {
        figures.pingToAgent = store.getState("telegram.ping.last_to_agent_ms", "n/a");
        figures.pingCheck = store.getState("telegram.ping.last_agent_check_ms", "n/a");
    }
    return figures;
}

// Builds the texts and collects the signals of one report.
class ReportWriter {
public:
    // Keeps references to both arguments, so they must outlive the writer.
    ReportWriter(const AgentConfig& config, const ReportFigures& figures)
        : config_(config), figures_(figures), english_(isEnglishReport(config)) {}

    // The order of calls matters: each block may add signals and raise the verdict, so the opening
    // can only be put together once the last block has run. The order of the blocks is also the
    // order in which their signals are raised.
    std::string render() {
        addActiveIncidentsSignal();
        const std::string header = headerBlock();
        std::ostringstream body;
        resourcesBlock(body);
        healthBlock(body);
        trafficBlock(body);
        problemsBlock(body);

        // Kept apart from the body so that the shortened form can reuse it: the verdict and the
        // attention list still reflect disks, health checks and quota even when their lines are
        // dropped.
        const std::string opening = "<b>" + reportHeaderText(config_, overall_) + "</b>\n" + header +
                                    renderAttentionSection(config_, signals_, figures_.openCount);
        std::string full = opening + body.str();
        if (full.size() <= kReportByteLimit) return full;
        return opening + shortForm();
    }

private:
    // All direct signals of the writer pass through here. CPU, load and RAM pass mayBeCritical as
    // false; incidents, paths and the traffic quota pass true.
    void signal(int level, const std::string& text, bool peak, bool mayBeCritical) {
        addReportSignal(signals_, level, text, peak, overall_, mayBeCritical);
    }
    const char* noData() const { return pick(english_, "no data yet", "данных пока нет"); }

    void addActiveIncidentsSignal() {
        if (figures_.openCount <= 0) return;
        // The count and the list come from separate queries, so the highest level found may be 0
        // although openCount is positive, for example when the open incidents lie beyond the
        // listed rows.
        int highest = 0;
        for (const Incident& incident : figures_.incidents) {
            if (isOpen(incident)) highest = std::max(highest, static_cast<int>(incident.level));
        }
        // An open incident therefore weighs at least as a warning.
        highest = std::max(highest, 1);
        signal(highest,
               std::string(pick(english_, "Active incidents: ", "Активных инцидентов: ")) +
                   std::to_string(figures_.openCount) + pick(english_, ", highest level ", ", максимальный уровень ") +
                   levelTag(highest) + ".",
               false, true);
    }

    // Uses the same openCount as the incident signal, so the two numbers in one message agree.
    std::string headerBlock() const {
        return std::string("<pre>") + pick(english_, "Server: ", "Сервер: ") +
               escapeReportHtml(config_.agent.server_name) + "\n" + pick(english_, "UTC time: ", "Время UTC: ") +
               escapeReportHtml(nowIso8601()) + "\n" + pick(english_, "Active incidents: ", "Активные инциденты: ") +
               std::to_string(figures_.openCount) + "\n</pre>\n";
    }

    // "<emoji> <name>: <tag> avg <a>, max <m>" without the line end.
    std::string figureLine(const char* name, const ResourceFigure& figure, int level) const {
        // An average of 42.3 with no maximum reads "avg 42.3%, max n/a": the unit follows only a
        // real number.
        return levelEmoji(level) + " " + name + ": " + levelTag(level) + " " + pick(english_, "avg ", "среднее ") +
               figure.shown(figure.average) + ", " + pick(english_, "max ", "максимум ") + figure.shown(figure.maximum);
    }

    // The 24-hour average decides the level, so a short peak shows up only as the maximum. Average
    // 85 and maximum 99 against thresholds 80 and 90 give level 1, and the signal names 80.0 as
    // the threshold reached.
    std::string cpuLine() {
        const ResourceFigure& cpu = figures_.cpu;
        if (!cpu.average && !cpu.maximum) return std::string("CPU: ") + noData() + "\n";
        // Stands only when there is a maximum but no average; otherwise the threshold comparison
        // replaces it.
        int level = cpu.latestLevel();
        if (cpu.average) {
            level = thresholdLevel(*cpu.average, cpu.warning, cpu.critical);
            // Called at level 0 as well; the level is passed along and addReportSignal decides
            // what to do with it.
            signal(level,
                   std::string(pick(english_, "CPU: 24h average ", "CPU: среднее ")) + cpu.number(*cpu.average) +
                       pick(english_, "% reached ", "% за 24ч достигло ") + levelWord(config_, level) +
                       pick(english_, " threshold ", " порога ") +
                       cpu.number(reachedThreshold(level, cpu.warning, cpu.critical)) +
                       pick(english_, "%; max ", "%; максимум ") + cpu.shown(cpu.maximum) + ".",
                   true, false);
        }
        return figureLine("CPU", cpu, level) + "\n";
    }

    // Judged by its average like CPU, but the level is kept in loadLevel_ because shortForm prints
    // it again.
    std::string loadLine() {
        const ResourceFigure& load = figures_.load;
        if (!load.average && !load.maximum) return std::string("Load: ") + noData() + "\n";
        loadLevel_ = load.latestLevel();
        if (load.average) {
            loadLevel_ = thresholdLevel(*load.average, load.warning, load.critical);
            signal(loadLevel_,
                   std::string(pick(english_, "Load: 24h average ", "Load: среднее ")) + load.number(*load.average) +
                       pick(english_, " per core reached ", " на ядро за 24ч достигло ") +
                       levelWord(config_, loadLevel_) + pick(english_, " threshold ", " порога ") +
                       load.number(reachedThreshold(loadLevel_, load.warning, load.critical)) +
                       pick(english_, "; max ", "; максимум ") + load.shown(load.maximum) + ".",
                   true, false);
        }
        // Load has an empty unit, so the words "per core" are added once after both numbers.
        return figureLine("Load", load, loadLevel_) + pick(english_, " per core", " на ядро") + "\n";
    }

    // A total of 0 stands for memory figures that could not be read; the free part is then left
    // out instead of showing 0/0.
    bool memoryKnown() const { return figures_.memory.mem_total != 0; }
    // The kB of /proc/meminfo are units of 1024 bytes: 16000000 kB become 16384000000 bytes before
    // siBytesText formats them.
    static double kilobytes(std::uint64_t kb) { return static_cast<double>(kb) * 1024.0; }

    // Unlike CPU and load, the maximum decides here: average 60 and maximum 92 with a critical
    // threshold of 90 give level 2. The result stays in ramLevel_ for shortForm.
    std::string ramLine() {
        const ResourceFigure& ram = figures_.ram;
        if (!ram.average && !ram.maximum) return std::string("RAM: ") + noData() + "\n";
        ramLevel_ = ram.latestLevel();
        if (ram.maximum) {
            ramLevel_ = thresholdLevel(*ram.maximum, ram.warning, ram.critical);
            signal(ramLevel_,
                   std::string(pick(english_, "RAM: 24h max ", "RAM: максимум ")) + ram.number(*ram.maximum) +
                       pick(english_, "% reached ", "% за 24ч достиг ") + levelWord(config_, ramLevel_) +
                       pick(english_, " threshold ", " порога ") +
                       ram.number(reachedThreshold(ramLevel_, ram.warning, ram.critical)) +
                       pick(english_, "%; avg ", "%; среднее ") + ram.shown(ram.average) + ".",
                   true, false);
        }
        std::string line = figureLine("RAM", ram, ramLevel_);
        // Free and total are the values at the time of the report, next to an average and maximum
        // of the past 24 hours.
        if (memoryKnown()) {
            line += std::string(", ") + pick(english_, "free ", "свободно ") +
                    siBytesText(kilobytes(figures_.memory.mem_available)) + "/" +
                    siBytesText(kilobytes(figures_.memory.mem_total));
        }
        return line + "\n";
    }

    // The disk or inode lines of the configured paths: at most three, then the count of the rest.
    void pathLines(std::ostream& out, const std::vector<DiskPathThreshold>& paths, bool inodes) {
        // Counts printed lines only, so a path that cannot be read does not use up one of the
        // three places.
        std::size_t written = 0;
        const char* name = inodes ? "Inodes " : pick(english_, "Disk ", "Диск ");
        for (const DiskPathThreshold& item : paths) {
            // Leaves before the next path is touched, so paths after the third printed one are
            // neither read nor signalled.
            if (written == kShownPaths) break;
            double capacity = 0;
            double available = 0;
            if (inodes) {
                // std::filesystem::space knows only bytes, so inode counts need statvfs. Some file
                // systems report 0 inodes in total; they are skipped, which also avoids a division
                // by zero.
                struct statvfs stats {};
                if (statvfs(item.path.c_str(), &stats) != 0 || stats.f_files == 0) continue;
                capacity = static_cast<double>(stats.f_files);
                available = static_cast<double>(stats.f_ffree);
            } else {
                // The error_code overload keeps a missing or unmounted path from throwing and
                // ending the whole report. The library marks a value it cannot determine as -1
                // converted to uintmax_t.
                std::error_code error;
                const std::filesystem::space_info space = std::filesystem::space(item.path, error);
                if (error || space.capacity == 0 || space.capacity == static_cast<std::uintmax_t>(-1)) continue;
                capacity = static_cast<double>(space.capacity);
                available = static_cast<double>(space.available);
            }
            ++written;
            // Used is derived from what is available, so disk blocks reserved for the superuser
            // count as used. With a capacity of 100 GB, 10 free and 5 of them available, the line
            // says 5% free and the level is judged on 95%.
            const double freePercent = available * 100.0 / capacity;
            const double usedPercent = 100.0 - freePercent;
            // A stored result for exactly this path decides the level, while the percentages are
            // read now. The thresholds are applied here only when the recent results hold none.
            const std::optional<CheckResult> stored =
                findCheckResult(figures_.recent, inodes ? "inodes" : "disk", inodes ? "inodes" : "disk", item.path);
            const int level = stored ? static_cast<int>(stored->level)
                                     : thresholdLevel(usedPercent, item.warning_percent, item.critical_percent);
            const double reached = level == 2 ? item.critical_percent : item.warning_percent;
            signal(level,
                   std::string(name) + item.path + pick(english_, ": current usage ", ": сейчас занято ") +
                       oneDecimalText(usedPercent) + pick(english_, "%, free ", "%, свободно ") +
                       oneDecimalText(freePercent) + pick(english_, "%; reached ", "%; достиг ") +
                       levelWord(config_, level) + pick(english_, " threshold ", " порога ") +
                       oneDecimalText(reached) + "%.",
                   false, true);
            out << levelEmoji(level) << " " << name << escapeReportHtml(item.path) << ": " << levelTag(level) << " "
                << pick(english_, "free ", "свободно ") << oneDecimalText(freePercent) << "%, "
                << (inodes ? compactCountText(available) : siBytesText(available)) << "/"
                << (inodes ? compactCountText(capacity) : siBytesText(capacity)) << "\n";
        }
        // The rest includes skipped paths. With five paths of which the first is unreadable, lines
        // appear for the second to the fourth and the count says 2.
        if (written < paths.size()) {
            out << (inodes ? pick(english_, "... more inode paths: ", "... ещё inode paths: ")
                           : pick(english_, "... more disks: ", "... ещё дисков: "))
                << (paths.size() - written) << "\n";
        }
    }

    void resourcesBlock(std::ostream& out) {
        out << "<b>" << pick(english_, "Resources for last 24h", "Ресурсы за 24 часа") << "</b>\n<pre>";
        // These calls raise signals and set the saved levels. Since C++17 the operands of << are
        // evaluated from left to right, so CPU comes before load and load before RAM.
        out << cpuLine() << loadLine() << ramLine();
        // A disabled check contributes neither lines nor signals, even if paths are configured for
        // it.
        if (config_.checks.disk.enabled) pathLines(out, config_.checks.disk.paths, false);
        if (config_.checks.inodes.enabled) pathLines(out, config_.checks.inodes.paths, true);
        out << "</pre>\n";
    }

    void healthBlock(std::ostream& out) {
        out << "<b>" << pick(english_, "Ubuntu / containers / logs", "Ubuntu / контейнеры / логи") << "</b>\n<pre>";
        std::ostringstream lines;
        // Gives the section helpers access to the writer's signals and verdict, so health results
        // count towards the opening just as the resource lines do.
        ReportSectionContext context{lines, config_, signals_, overall_};
        appendSummaryLine(context, "Ubuntu", figures_.ubuntu);
        appendSummaryLine(context, "Disk health", figures_.diskHealth);
        appendSummaryLine(context, "Containers", figures_.containers);
        appendSummaryLine(context, "Logs", figures_.logs);
        out << lines.str();

        std::int32_t count = 0, warning = 0, critical = 0;
        for (const Incident& incident : figures_.incidents) {
            // A comparison of text, which matches time order only while both sides use the same
            // fixed-width ISO form. An incident without a first-seen time is counted as recent,
            // and closed incidents count too.
            if (!incident.first_seen_at.empty() && incident.first_seen_at < figures_.since24) continue;
            // Counts every severity, so the total can be larger than warning and critical
            // together.
            ++count;
            if (incident.level == Severity::Critical) ++critical;
            if (incident.level == Severity::Warning) ++warning;
        }
        out << pick(english_, "Incidents 24h: ", "Инциденты 24ч: ") << count << " warning=" << warning
            << " critical=" << critical << "\n";
        if (!figures_.pingLastAt.empty()) {
            out << "Ping: to_agent=" << escapeReportHtml(figures_.pingToAgent)
                << "ms, check=" << escapeReportHtml(figures_.pingCheck)
                << "ms\n";
        }
        out << "</pre>\n";
    }

    void trafficBlock(std::ostream& out) {
        out << "<b>" << pick(english_, "Traffic", "Трафик") << "</b>\n<pre>";
        const NetworkCheckConfig& network = config_.checks.network;
        // Disabled is tested before the empty list, so the text names the setting and not absent
        // interfaces. In both cases no quota signal is raised.
        if (!network.enabled) {
            out << pick(english_, "network check disabled", "проверка network выключена") << "\n";
        } else if (figures_.interfaces.empty()) {
            out << pick(english_, "interfaces not found", "интерфейсы не найдены") << "\n";
        } else {
            out << pick(english_, "Month: ", "Месяц: ") << escapeReportHtml(trafficSummaryText(figures_.month, config_))
                << "\n";
            out << pick(english_, "24h: ", "24 часа: ") << escapeReportHtml(trafficSummaryText(figures_.day, config_))
                << "\n";
            out << pick(english_, "30d: ", "30 дней: ")
                << escapeReportHtml(trafficSummaryText(figures_.thirtyDays, config_)) << "\n";
            if (network.traffic_quota_enabled) quotaLine(out);
            std::string names;
            for (const std::string& name : figures_.interfaces) {
                if (!names.empty()) names += ",";
                names += name;
            }
            // Cut first and escaped afterwards; the other way round, the cut could split an entity
            // such as &amp; and break the HTML.
            out << pick(english_, "Interfaces: ", "Интерфейсы: ") << escapeReportHtml(truncateUtf8(names, 74)) << "\n";
        }
        // No line end here: problemsBlock starts with one of its own if it has something to show.
        out << "</pre>";
    }

    void quotaLine(std::ostream& out) {
        const NetworkCheckConfig& network = config_.checks.network;
        const TrafficTotals& totals = figures_.thirtyDays;
        // Converted before adding, so two large 64-bit counters cannot wrap around.
        const double directional = static_cast<double>(totals.rx_bytes) + static_cast<double>(totals.tx_bytes);
        // Takes the larger of the two measures: 300 GB in plus 500 GB out against a combined total
        // of 750 GB gives 800. GB means 10^9 bytes, the unit in which the thresholds are compared.
        const double gb = std::max(directional, static_cast<double>(totals.total_bytes)) / 1000000000.0;
        const int level = thresholdLevel(gb, network.warning_total_gb, network.critical_total_gb);
        signal(level,
               std::string(pick(english_, "Traffic 30d: ", "Трафик 30 дней: ")) + oneDecimalText(gb) +
                   pick(english_, "GB reached ", "GB достиг ") + levelWord(config_, level) +
                   pick(english_, " threshold ", " порога ") +
                   oneDecimalText(reachedThreshold(level, network.warning_total_gb, network.critical_total_gb)) + "GB.",
               false, true);
        // The number after the slash is the critical threshold, even when the level is only a
        // warning.
        out << levelEmoji(level) << " " << pick(english_, "30d limit: ", "Лимит 30 дней: ") << levelTag(level) << " "
            << oneDecimalText(gb) << "/" << fixedText(0, network.critical_total_gb) << "GB\n";
    }

    // Writes nothing at all without an open incident; the heading and the opening tag wait for the
    // first one, so no empty block appears.
    void problemsBlock(std::ostream& out) {
        std::size_t open = 0;
        for (const Incident& incident : figures_.incidents) {
            if (!isOpen(incident)) continue;
            ++open;
            // Keeps counting after the eighth line so that the rest can be stated: 11 open
            // incidents give eight lines and "more problems: 3".
            if (open > kShownProblems) continue;
            if (open == 1) out << "\n<b>" << pick(english_, "Active problems", "Активные проблемы") << "</b>\n<pre>";
            std::string tag = levelTag(static_cast<int>(incident.level));
            // Pads or cuts the tag to six bytes, which lines up the titles in the fixed-width
            // block.
            tag.resize(6, ' ');
            out << tag << escapeReportHtml(truncateUtf8(incident.title, 90)) << " ("
                << escapeReportHtml(truncateUtf8(incident.current_value, 55)) << ")\n";
        }
        if (open == 0) return;
        if (open > kShownProblems) {
            out << pick(english_, "... more problems: ", "... ещё проблем: ") << (open - kShownProblems) << "\n";
        }
        out << "</pre>";
    }

    // The short CPU, load and RAM lines and the two traffic lines of the shortened form.
    std::string shortForm() const {
        // Raises no signals, so the opening already composed stays valid. It must run after the
        // full body, because loadLevel_ and ramLevel_ are set there.
        std::string text = "<pre>";
        const ResourceFigure& cpu = figures_.cpu;
        // A resource without data is left out here, where the full form would say that there is
        // none yet.
        if (cpu.average || cpu.maximum) {
            const int level = cpu.maximum ? thresholdLevel(*cpu.maximum, cpu.warning, cpu.critical) : cpu.latestLevel();
            text += figureLine("CPU", cpu, level) + "\n";
        }
        if (figures_.load.average || figures_.load.maximum) text += figureLine("Load", figures_.load, loadLevel_) + "\n";
        if (figures_.ram.average || figures_.ram.maximum) {
            text += figureLine("RAM", figures_.ram, ramLevel_);
            if (memoryKnown()) {
                text += std::string(", ") + pick(english_, "free ", "свободно ") +
                        siBytesText(kilobytes(figures_.memory.mem_available));
            }
            text += "\n";
        }
        text += std::string(pick(english_, "Traffic 24h: ", "Трафик 24ч: ")) +
                escapeReportHtml(trafficSummaryText(figures_.day, config_)) + "\n";
        text += std::string(pick(english_, "Traffic 30d: ", "Трафик 30д: ")) +
                escapeReportHtml(trafficSummaryText(figures_.thirtyDays, config_)) + "\n";
        text += "</pre>\n";
        text += pick(english_, "Report shortened: data exceeds Telegram limit.",
                     "Отчёт укорочен: данных больше лимита Telegram.");
        return text;
    }

    const AgentConfig& config_;
    const ReportFigures& figures_;
    const bool english_;
    std::vector<ReportSignal> signals_;
    // Starts at 0 and is handed to addReportSignal and the section context; render reads it for
    // the headline after all blocks.
    std::int32_t overall_ = 0;
    int loadLevel_ = 0;
    int ramLevel_ = 0;
};

}  // namespace

// With duplicates the earliest entry in the list wins, so the order of `results` matters.
// pathLines tells its paths apart by `target`, since type and name are the same for all of them.
std::optional<CheckResult> findCheckResult(const std::vector<CheckResult>& results, const std::string& checkType,
                                           const std::string& checkName, const std::string& target) {
    for (const CheckResult& result : results) {
        if (result.check_type == checkType && result.check_name == checkName && result.target == target) return result;
    }
    return std::nullopt;
}

std::string renderDailyReport(const AgentConfig& config, StateStore& store) {
    // A named local, so it outlives the temporary writer that refers to it.
    const ReportFigures figures = gatherFigures(config, store);
    return ReportWriter(config, figures).render();
}

}  // namespace kelvo_monitoring
