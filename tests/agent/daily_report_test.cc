// The daily report over a real SQLite store, in both languages: golden texts for an empty store
// and for a store with problems, traffic and a quota; the line rules; the shortened form.
#include "agent/daily_report.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "store/state_store.h"
#include "support/checks_off.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

// The clock's UTC line and the host's memory figures vary; everything else is fixed.
std::string normalised(const std::string& text) {
    // The bracket run is exactly 20 characters, the length of 2024-01-01T00:00:00Z, so a timestamp
    // of any other shape stays in the text and fails the golden comparison. The captured label is
    // put back, leaving "UTC time: NOW".
    std::string out = std::regex_replace(text, std::regex("(UTC time: |Время UTC: )[0-9TZ:-]{20}"), "$1NOW");
    // Needs a comma before the word, so ", free 3.1GB/7.8GB" becomes ", free MEM", while a disk
    // line such as "CRIT free 40%, 10GB/25GB" keeps its figures. The part after the slash is
    // optional.
    return std::regex_replace(out, std::regex(", (free|свободно) [0-9.]+[KMGT]?B(/[0-9.]+[KMGT]?B)?"), ", $1 MEM");
}

// The caller picks level and value independently, which lets a test store an Info result with a
// value above a threshold and see which of the two the report goes by. Title is fixed and message
// follows the type; text the report is expected to quote goes in through labels.
CheckResult stored(const std::string& type, const std::string& name, const std::string& target, Severity level,
                   double value, std::map<std::string, std::string> labels = {}) {
    return CheckResult(type, name, target, level, "title", "message of " + type, value, "", std::move(labels));
}

// Each row gets its own fingerprint from the id, so rows differ there even though check type, name
// and target are the same for all. First and last seen share one time, so a single argument places
// the incident inside or outside the 24h window.
Incident incident(const std::string& id, Severity level, IncidentStatus status, const std::string& title,
                  const std::string& current, const std::string& firstSeen) {
    Incident row;
    row.id = id;
    row.fingerprint = "fp_" + id;
    row.check_type = "disk";
    row.check_name = "disk";
    row.target = "/";
    row.level = level;
    row.status = status;
    row.title = title;
    row.current_value = current;
    row.first_seen_at = firstSeen;
    row.last_seen_at = firstSeen;
    return row;
}

class DailyReportTest : public ::testing::Test {
protected:
    // Opens the store inside dir_, so dir_ has to be constructed first. Thresholds are set after
    // the checks are turned off: the CPU, load and RAM lines are still printed and judged with
    // their checks disabled, while disk and network need enabling by the test that wants them.
    DailyReportTest() : store_(dir_.file("agent.db")) {
        config_ = defaultConfig();
        config_.storage.local_db = dir_.file("agent.db");
        config_.agent.server_name = "web-1";
        kelvo_test::disableAllChecks(config_.checks);
        config_.checks.cpu.warning.usage_percent = 70;
        config_.checks.cpu.critical.usage_percent = 90;
        config_.checks.load.warning.usage_percent = 1.5;
        config_.checks.load.critical.usage_percent = 3;
        config_.checks.ram.warning.usage_percent = 80;
        config_.checks.ram.critical.usage_percent = 95;
    }

    // The language stays in config_ after the call. Each call reads the store again, so results
    // inserted between two calls show up in the second.
    std::string render(const std::string& language) {
        config_.reports.daily.language = language;
        return renderDailyReport(config_, store_);
    }

    // CPU, load, a warning health check, incidents, the ping and 30 days of traffic over a quota.
    void seedProblems() {
        // Average (50 + 95) / 2 = 72.5, at or above the warning 70 but below the critical 90. The
        // maximum of 95 and the Critical level of the latest row both point higher, yet the
        // expected line is WARN.
        store_.insertCheckResult(stored("cpu", "cpu", "system", Severity::Info, 50));
        store_.insertCheckResult(stored("cpu", "cpu", "system", Severity::Critical, 95));
        store_.insertCheckResult(stored("load", "load1", "system", Severity::Info, 0.5));
        // The report quotes the summary label, not the message. It is stored text, so it appears
        // in English in the Russian report too.
        store_.insertCheckResult(
            stored("ubuntu_health", "ubuntu_health", "system", Severity::Warning, 3, {{"summary", "3 security updates"}}));
        const std::string now = nowIso8601();
        // One incident for each way of counting: inc_a is active and recent, inc_b is closed but
        // recent, inc_c is closed and old. That gives 1 active and, for 24h, 2 in total with
        // warning=1 critical=1. The angle brackets in the title must come out escaped.
        store_.insertIncident(incident("inc_a", Severity::Critical, IncidentStatus::New, "Disk <root> full", "97%", now));
        store_.insertIncident(incident("inc_b", Severity::Warning, IncidentStatus::Resolved, "Old", "1", now));
        store_.insertIncident(
            incident("inc_c", Severity::Critical, IncidentStatus::AutoResolved, "Older", "1", "2020-01-01T00:00:00Z"));
        store_.setState("telegram.ping.last_at", now);
        store_.setState("telegram.ping.last_to_agent_ms", "120");
        store_.setState("telegram.ping.last_agent_check_ms", "1000");

        config_.checks.disk.enabled = true;
        // This path does not exist and has no stored result, so it gets no disk line and is only
        // counted in "... more disks: 1".
        config_.checks.disk.paths = {DiskPathThreshold{dir_.file("missing/disk"), 80, 90}};
        config_.checks.network.enabled = true;
        config_.checks.network.interfaces = {"eth0"};
        config_.checks.network.traffic_quota_enabled = true;
        config_.checks.network.warning_total_gb = 1;
        config_.checks.network.critical_total_gb = 2;
        // Sample times are in microseconds: this one is 60 seconds ago, inside both the 24h and
        // the 30d window.
        const std::string at = std::to_string(nowMicros() - 60000000);
        // 40 days, older than the 30d window. The LL keeps the product in 64 bits: 40 * 86400 *
        // 1000000 is 3456000000000, too large for a 32-bit int.
        const std::string forty = std::to_string(nowMicros() - 40LL * 86400 * 1000000);
        // Units are decimal: 1500000000 bytes print as 1.50GB and 200000000 as 200MB. The
        // undirected series below holds their sum, 1.7GB, which lies between the quota's warning 1
        // and critical 2.
        store_.setState("network.eth0.rx_traffic_samples", "[{\"at\":" + at + ",\"bytes\":1500000000}]");
        store_.setState("network.eth0.tx_traffic_samples", "[{\"at\":" + at + ",\"bytes\":200000000}]");
        store_.setState("network.eth0.traffic_samples", "[{\"at\":" + at + ",\"bytes\":1700000000}]");
        store_.setState("network.eth0.directional_started_at", forty);
    }

    // Declaration order matters: members are built top to bottom and destroyed in reverse, so the
    // directory object exists before the store opens its file and outlives the store.
    kelvo_test::TempDir dir_;
    StateStore store_;
    AgentConfig config_;
};

TEST_F(DailyReportTest, EmptyStoreInBothLanguages) {
    // Whole-text comparison, so section order, blank results and line breaks are all fixed,
    // including the lack of a newline at the very end. With no active incidents there is no
    // problem list, and the second section is headed as a summary.
    EXPECT_EQ(normalised(render("en")),
              "<b>🟢 Kelvo Monitoring daily report - All clear</b>\n"
              "<pre>Server: web-1\nUTC time: NOW\nActive incidents: 0\n</pre>\n"
              "<b>Summary</b>\n<pre>🟢 No critical or warning signals in the report period.\n</pre>\n"
              "<b>Resources for last 24h</b>\n<pre>CPU: no data yet\nLoad: no data yet\nRAM: no data yet\n</pre>\n"
              "<b>Ubuntu / containers / logs</b>\n<pre>Ubuntu: no data yet\nDisk health: no data yet\n"
              "Containers: no data yet\nLogs: no data yet\nIncidents 24h: 0 warning=0 critical=0\n</pre>\n"
              "<b>Traffic</b>\n<pre>network check disabled\n</pre>");
    EXPECT_EQ(normalised(render("ru")),
              "<b>🟢 Ежедневный отчёт Kelvo Monitoring - Всё в норме</b>\n"
              "<pre>Сервер: web-1\nВремя UTC: NOW\nАктивные инциденты: 0\n</pre>\n"
              "<b>Сводка</b>\n<pre>🟢 Критичных и warning-сигналов за отчётный период нет.\n</pre>\n"
              "<b>Ресурсы за 24 часа</b>\n<pre>CPU: данных пока нет\nLoad: данных пока нет\nRAM: данных пока нет\n"
              "</pre>\n"
              "<b>Ubuntu / контейнеры / логи</b>\n<pre>Ubuntu: данных пока нет\nDisk health: данных пока нет\n"
              "Containers: данных пока нет\nLogs: данных пока нет\nИнциденты 24ч: 0 warning=0 critical=0\n</pre>\n"
              "<b>Трафик</b>\n<pre>проверка network выключена\n</pre>");
}

TEST_F(DailyReportTest, ProblemsTrafficAndQuotaInBothLanguages) {
    seedProblems();
    // Upper case on purpose: the language code is matched without regard to case. The red title
    // comes from the active critical incident; CPU, Ubuntu and traffic add only warnings.
    EXPECT_EQ(normalised(render("EN")),
              "<b>🔴 Kelvo Monitoring daily report - Problems detected</b>\n"
              "<pre>Server: web-1\nUTC time: NOW\nActive incidents: 1\n</pre>\n"
              "<b>What needs attention</b>\n<pre>"
              "🔴 Active incidents: 1, highest level CRIT.\n"
              "🟠 CPU: 24h average 72.5% reached warning threshold 70.0%; max 95.0%.\n"
              "🟠 Ubuntu: 3 security updates\n"
              "🟠 Traffic 30d: 1.7GB reached warning threshold 1.0GB.\n</pre>\n"
              "<b>Resources for last 24h</b>\n<pre>🟠 CPU: WARN avg 72.5%, max 95.0%\n"
              "🟢 Load: OK avg 0.50, max 0.50 per core\nRAM: no data yet\n... more disks: 1\n</pre>\n"
              "<b>Ubuntu / containers / logs</b>\n<pre>🟠 Ubuntu: WARN 3 security updates\nDisk health: no data yet\n"
              "Containers: no data yet\nLogs: no data yet\nIncidents 24h: 2 warning=1 critical=1\n"
              "Ping: to_agent=120ms, check=1000ms\n</pre>\n"
              "<b>Traffic</b>\n<pre>Month: in 1.50GB / out 200MB / total 1.70GB\n"
              "24h: in 1.50GB / out 200MB / total 1.70GB\n30d: in 1.50GB / out 200MB / total 1.70GB\n"
              "🟠 30d limit: WARN 1.7/2GB\nInterfaces: eth0\n</pre>"
              "\n<b>Active problems</b>\n<pre>CRIT  Disk &lt;root&gt; full (97%)\n</pre>");
    // Same store, rendered a second time: figures and levels must match the English text, with
    // only the wording changed.
    EXPECT_EQ(normalised(render("ru")),
              "<b>🔴 Ежедневный отчёт Kelvo Monitoring - Есть проблемы</b>\n"
              "<pre>Сервер: web-1\nВремя UTC: NOW\nАктивные инциденты: 1\n</pre>\n"
              "<b>Что требует внимания</b>\n<pre>"
              "🔴 Активных инцидентов: 1, максимальный уровень CRIT.\n"
              "🟠 CPU: среднее 72.5% за 24ч достигло предупредительного порога 70.0%; максимум 95.0%.\n"
              "🟠 Ubuntu: 3 security updates\n"
              "🟠 Трафик 30 дней: 1.7GB достиг предупредительного порога 1.0GB.\n</pre>\n"
              "<b>Ресурсы за 24 часа</b>\n<pre>🟠 CPU: WARN среднее 72.5%, максимум 95.0%\n"
              "🟢 Load: OK среднее 0.50, максимум 0.50 на ядро\nRAM: данных пока нет\n... ещё дисков: 1\n</pre>\n"
              "<b>Ubuntu / контейнеры / логи</b>\n<pre>🟠 Ubuntu: WARN 3 security updates\n"
              "Disk health: данных пока нет\nContainers: данных пока нет\nLogs: данных пока нет\n"
              "Инциденты 24ч: 2 warning=1 critical=1\nPing: to_agent=120ms, check=1000ms\n</pre>\n"
              "<b>Трафик</b>\n<pre>Месяц: вход 1.50GB / исход 200MB / всего 1.70GB\n"
              "24 часа: вход 1.50GB / исход 200MB / всего 1.70GB\n30 дней: вход 1.50GB / исход 200MB / всего 1.70GB\n"
              "🟠 Лимит 30 дней: WARN 1.7/2GB\nИнтерфейсы: eth0\n</pre>"
              "\n<b>Активные проблемы</b>\n<pre>CRIT  Disk &lt;root&gt; full (97%)\n</pre>");
}

TEST_F(DailyReportTest, ResourceLineRules) {
    struct Case {
        const char* name;
        std::vector<double> cpu;  // stored CPU values (latest last)
        // Level stored with the last CPU value; the earlier ones are stored as Info.
        Severity latestLevel;
        std::vector<double> ram;
        const char* cpuLine;
        const char* title;  // verdict driven by peaks only
    };
    // CPU is judged on its average: 70 meets a warning of 70, since reaching the threshold counts,
    // and 10, 10, 10, 95 averages 31.25 and stays OK despite the peak. 31.25 is exact in binary,
    // so one decimal gives 31.2 by rounding half to even. RAM is judged on its maximum, 96 against
    // 95. A critical CPU average or RAM maximum turns its own line red but lifts the title only to
    // "Needs attention".
    const std::vector<Case> cases = {
        {"average at the warning threshold", {70, 70}, Severity::Info, {}, "🟠 CPU: WARN avg 70.0%, max 70.0%\n",
         "🟠 Kelvo Monitoring daily report - Needs attention"},
        {"average above critical is only a warning verdict", {99}, Severity::Critical, {},
         "🔴 CPU: CRIT avg 99.0%, max 99.0%\n", "🟠 Kelvo Monitoring daily report - Needs attention"},
        {"a maximum above critical with a low average", {10, 10, 10, 95}, Severity::Info, {},
         "🟢 CPU: OK avg 31.2%, max 95.0%\n", "🟢 Kelvo Monitoring daily report - All clear"},
        {"RAM judged on its maximum", {}, Severity::Info, {50, 96}, "CPU: no data yet\n",
         "🟠 Kelvo Monitoring daily report - Needs attention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvo_test::TempDir dir;
        // A fresh store for each case, otherwise values from earlier cases would enter the
        // averages.
        StateStore store(dir.file("agent.db"));
        for (std::size_t i = 0; i < c.cpu.size(); ++i) {
            store.insertCheckResult(
                stored("cpu", "cpu", "system", i + 1 == c.cpu.size() ? c.latestLevel : Severity::Info, c.cpu[i]));
        }
        // Stored as Info even at 96, so the CRIT expected below has to come from comparing values
        // with thresholds.
        for (double value : c.ram) store.insertCheckResult(stored("ram", "ram", "system", Severity::Info, value));
        // Set by hand because render() reads the fixture's store_, not this local one.
        config_.reports.daily.language = "en";
        const std::string text = normalised(renderDailyReport(config_, store));
        EXPECT_NE(text.find(c.cpuLine), std::string::npos) << text;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // "begins with" check.
        EXPECT_EQ(text.rfind(std::string("<b>") + c.title + "</b>\n", 0), 0u) << text;
        if (!c.ram.empty()) {
            // Average (50 + 96) / 2 = 73. The pattern stops after the maximum and leaves the rest
            // of the line open.
            EXPECT_NE(text.find("🔴 RAM: CRIT avg 73.0%, max 96.0%"), std::string::npos) << text;
            EXPECT_NE(text.find("🔴 RAM: 24h max 96.0% reached critical threshold 95.0%; avg 73.0%.\n"),
                      std::string::npos)
                << text;
        }
    }
    // A threshold of 0 never fires.
    config_.checks.cpu.warning.usage_percent = 0;
    config_.checks.cpu.critical.usage_percent = 0;
    // Goes into store_, which the loop above left untouched, so the average is exactly 100.
    store_.insertCheckResult(stored("cpu", "cpu", "system", Severity::Info, 100));
    EXPECT_NE(render("en").find("🟢 CPU: OK avg 100.0%, max 100.0%\n"), std::string::npos);
}

TEST_F(DailyReportTest, DiskLinesFromStoredResultsOrCurrentUsage) {
    const std::string root = dir_.path().string();
    config_.checks.disk.enabled = true;
    // A missing path first: three lines from the rest, then the count of the one left over.
    config_.checks.disk.paths = {DiskPathThreshold{dir_.file("missing"), 80, 90}, DiskPathThreshold{root, 80, 91},
                                 DiskPathThreshold{root + "/.", 0.001, 0}, DiskPathThreshold{"/", 101, 102},
                                 DiskPathThreshold{"/", 80, 90}};
    // Only this exact target has a stored result. The same directory written with "/." has none
    // and is judged on current usage: almost any use reaches 0.001, and its critical threshold of
    // 0 does not fire, hence WARN. The first "/" cannot reach 101 percent, hence OK.
    store_.insertCheckResult(stored("disk", "disk", root, Severity::Critical, 1));
    const std::string text = render("en");
    const std::string& escapedRoot = root;  // temp paths hold no HTML characters
    EXPECT_NE(text.find("🔴 Disk " + escapedRoot + ": CRIT free "), std::string::npos) << text;
    EXPECT_NE(text.find("🟠 Disk " + escapedRoot + "/.: WARN free "), std::string::npos) << text;
    EXPECT_NE(text.find("🟢 Disk /: OK free "), std::string::npos) << text;
    // Five paths are configured and three get lines; the 2 are the missing path and the second
    // "/".
    EXPECT_NE(text.find("... more disks: 2\n"), std::string::npos) << text;
    // The stored critical result names the path's critical threshold and makes the verdict critical.
    EXPECT_NE(text.find("🔴 Disk " + root + ": current usage "), std::string::npos) << text;
    // 91 belongs to this one path, so the number shows that the message used its own threshold and
    // not the 90 of others.
    EXPECT_NE(text.find("%; reached critical threshold 91.0%.\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("<b>🔴 ", 0), 0u);
    // Free space differs between hosts, so only the shape is checked. The class without newline
    // keeps the match on a single line.
    EXPECT_TRUE(std::regex_search(text, std::regex("🔴 Disk [^\n]*: CRIT free [0-9.]+%, [0-9.]+[KMGT]?B/[0-9.]+[KMGT]?B\n")));
}

TEST_F(DailyReportTest, ProblemListCutsTitlesOnCharacterBoundaries) {
    // 86 letters plus 8 two-byte letters. Keeping 87 bytes would leave half of the first Cyrillic
    // letter, so the expected title falls back to 86 bytes before the dots.
    const std::string title = std::string(86, 'a') + "ЖЖЖЖЖЖЖЖ";  // 102 bytes; the cut at 87 splits a letter
    for (int i = 0; i < 10; ++i) {
        // Seen one second apart: the warning one, seen last, is listed first.
        store_.insertIncident(incident("inc_" + std::to_string(i), i == 9 ? Severity::Warning : Severity::Critical,
                                       IncidentStatus::New, title, "v<" + std::to_string(i),
                                       iso8601FromEpochSeconds(std::time(nullptr) - 60 + i)));
    }
    const std::string text = render("en");
    // The current value is escaped as well: "v<9" has to appear as "v&lt;9".
    EXPECT_NE(text.find("WARN  " + std::string(86, 'a') + "... (v&lt;9)\n"), std::string::npos) << text;
    // Ten active incidents, eight listed, two counted.
    EXPECT_NE(text.find("... more problems: 2\n</pre>"), std::string::npos);
    std::size_t lines = 0;
    // Each title holds a run of exactly 86 letters, so resuming one byte later cannot match the
    // same run again and every listed title counts once.
    for (std::size_t at = text.find(std::string(86, 'a')); at != std::string::npos;
         at = text.find(std::string(86, 'a'), at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u);
}

TEST_F(DailyReportTest, ShortenedAboveTheSizeLimit) {
    // Long health summaries and incidents fill the report; no RAM figures, so its length is fixed.
    for (const char* type : {"ubuntu_health", "disk_health", "containers_health", "logs_health"}) {
        store_.insertCheckResult(stored(type, type, "system", Severity::Critical, 1, {{"summary", std::string(150, 's')}}));
    }
    // Average (10 + 95) / 2 = 52.5, below the warning threshold, with a maximum above the critical
    // one. The two figures disagree so that the CPU line of the shortened form shows which of them
    // it uses.
    store_.insertCheckResult(stored("cpu", "cpu", "system", Severity::Info, 10));
    store_.insertCheckResult(stored("cpu", "cpu", "system", Severity::Info, 95));
    for (int i = 0; i < 9; ++i) {
        store_.insertIncident(incident("inc_" + std::to_string(i), Severity::Critical, IncidentStatus::New,
                                       std::string(120, 't'), std::string(70, 'c'), nowIso8601()));
    }
    config_.checks.network.enabled = true;
    // No samples are stored for this interface, which is why the traffic lines in the shortened
    // text say there is no data.
    config_.checks.network.interfaces = {std::string(100, 'i')};

    const std::size_t base = render("en").size();
    // Stops the test here if the report is already too long; 3600 - base is unsigned and would
    // wrap to a huge padding length.
    ASSERT_LT(base, 3600u);
    const std::string name = config_.agent.server_name;
    // Each added letter is one byte and needs no escaping, so the report grows to exactly 3600
    // bytes.
    config_.agent.server_name = name + std::string(3600 - base, 'x');
    const std::string full = render("en");
    // 3600 itself is still allowed: the text keeps its full form and ends with a closed block
    // instead of the shortening note.
    EXPECT_EQ(full.size(), 3600u);
    EXPECT_EQ(full.substr(full.size() - 6), "</pre>");

    // One byte more, 3601, is what triggers the shortened form.
    config_.agent.server_name += "x";
    const std::string shortened = normalised(render("en"));
    EXPECT_LT(shortened.size(), full.size());
    // Title, header and attention block stay as they were (one more letter in the name).
    std::string opening = normalised(full.substr(0, full.find("<b>Resources for last 24h</b>")));
    // "Server: web-1" is 13 characters, so the extra letter joins the run of padding right after
    // it. Both texts are normalised, so a clock tick between the two renders makes no difference.
    opening.insert(opening.find("Server: web-1") + 13, "x");
    EXPECT_EQ(shortened.substr(0, opening.size()), opening);
    // Everything after the attention block shrinks to one block with CPU and two traffic totals;
    // load, RAM, health and the problem list are gone. CPU is CRIT here on its maximum, 95 against
    // 90, although the average of 52.5 is low and the latest row was stored as Info, unlike the
    // full report, which goes by the average.
    EXPECT_EQ(shortened.substr(opening.size()),
              "<pre>🔴 CPU: CRIT avg 52.5%, max 95.0%\n"
              "Traffic 24h: no data yet\nTraffic 30d: no data yet\n</pre>\n"
              "Report shortened: data exceeds Telegram limit.");
}

}  // namespace
}  // namespace kelvo_monitoring
