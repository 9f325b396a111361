/*
 * Checks the text of the server-load Telegram card, mostly by comparing whole strings, together
 * with the process sections it contains. One builder makes a full alert whose rendered body is
 * held in shared constants, so the firing and resolved tests differ only in header, timing lines
 * and cause block. Other tests take parts out of the alert or flip settings to see which lines go.
 * The section renderers are also driven directly, through small wrappers that return a string,
 * with hand-made process lists. Tests of the whole card pin the time zone to UTC first, since
 * expected times carry a zone name.
 */
#include "telegram/server_load_card.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/scoped_time_zone.h"
#include "telegram/alert_card.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Returns what the grouped section writes to its stream, so an empty string means that not even
// the heading was written.
std::string grouped(const json& list, int limit = 5) {
    std::ostringstream out;
    renderTopProcessesSection(out, list, limit);
    return out.str();
}

// The same wrapper for the ungrouped section, which prints one row per process with its PID and
// keeps the order of the input.
std::string plain(const json& list, int limit = 5) {
    std::ostringstream out;
    renderTopMemorySection(out, list, limit);
    return out.str();
}

// An empty name or user leaves the member out of the object instead of storing an empty string, so
// callers reach the missing-member paths by default.
json process(const std::string& cmd, double cpu, const std::string& name = "", const std::string& user = "") {
    json element = {{"cmd", cmd}, {"cpu", cpu}};
    if (!name.empty()) element["name"] = name;
    if (!user.empty()) element["user"] = user;
    return element;
}

// Opens with a line break, which makes the blank line above the heading, and ends with one, so it
// fits between the process list and the incident line without extra separators.
const char* const kCause =
    "\n<b>🧠 Вероятная причина:</b>\n"
    "Много Laravel queue/schedule процессов. Проверьте очереди, cron/schedule, Supervisor, зависшие jobs и Redis "
    "queue size.\n";

// Several members disagree, so the expected text shows which one counts: template_vars says info,
// but the card reads HIGH; the cpu labels give 4 cores and the load labels 8, and the card prints
// 8. Only the status varies between callers.
json serverLoadAlert(const std::string& status) {
    json workers = json::array();
    // Four workers at 12.5 share one label and fold into a single row of 4 x 12.5 = 50.0, which
    // puts them ahead of mysqld at 20.0.
    for (int i = 0; i < 4; ++i) {
        workers.push_back(process("php artisan queue:work --queue=emails,default --tries=3", 12.5, "php", "www-data"));
    }
    workers.push_back(process("/usr/sbin/mysqld --password=hunter2", 20.0, "mysqld", "mysql"));
    return {
        {"external_incident_id", "server_load:web-1"},
        {"template_vars", {{"alert_title", "ignored"}, {"level", "info"}}},
        {"group",
         {{"type", "server_load"},
          {"level", "warning"},
          {"status", status},
          {"first_seen_at", "2024-05-01T14:00:00Z"},
          {"last_seen_at", "2024-05-01T14:16:00Z"},
          {"server_name", "web-1"},
          {"cpu",
           {{"current", 93.456},
            {"max_5m", 99.1},
            {"unit", "%"},
            {"level", "critical"},
            {"labels", {{"threshold_warning", 80}, {"threshold_critical", 95}, {"cores", 4}, {"top_cpu_processes", workers}}}}},
          {"load",
           {{"current", 2.5},
            {"max_5m", 3.25},
            {"unit", "per_core"},
            {"labels", {{"load_1m", 20.1}, {"load_5m", 18}, {"load_15m", 12.5}, {"cores", 8}}}}}}},
    };
}

// Fractions get two decimals (93.456 becomes 93.46, 20.1 becomes 20.10), while the integer 18
// stays bare. The threshold shown is the critical one, 95, in line with the cpu level and not with
// the group's warning.
const std::string kMetricsAndProcesses =
    "\n<b>📊 Метрики:</b>\n"
    "CPU: 93.46% / порог 95%\n"
    "Load 1/5/15: 20.10 / 18 / 12.50\n"
    "Load per core: 2.50 / core\n"
    "Ядер CPU: 8\n"
    "\n<b>🔥 Пики за 5 мин:</b>\n"
    "CPU max: 99.10%\n"
    "Load per core max: 3.25 / core\n"
    "\n<b>👀 Кто грузит сейчас:</b>\n"
    "1) Laravel queue: emails - 50.0% CPU суммарно - www-data\n"
    "   php artisan queue:work --queue=emails,default --tries=3\n"
    "2) mysqld - 20.0% CPU - mysql\n"
    "   /usr/sbin/mysqld --password=[redacted]\n";

// The 16 minutes run from first_seen_at 14:00 to last_seen_at 14:16 and not up to the current
// clock, so the expected text holds on any day.
TEST(ServerLoadCard, FiringCardWithMetricsPeaksProcessesAndCause) {
    kelvo_test::ScopedTimeZone zone("UTC");
    AgentConfig config;
    const std::string expected = std::string("<b>🟠 HIGH: Высокая нагрузка сервера</b>\n\n") +
                                 "🖥 Сервер: web-1\n"
                                 "⏱ Длится: 16 мин\n"
                                 "🕒 Начало: 2024-05-01 14:00 UTC / 14:00 UTC\n"
                                 "🔄 Последнее обновление: 14:16 UTC\n" +
                                 kMetricsAndProcesses + kCause + "🆔 Incident: server_load:web-1\n";
    const json alert = serverLoadAlert("active");
    EXPECT_EQ(renderServerLoadCard(alert, config), expected);
    // The generic renderer hands a grouped alert over, whatever its template variables say.
    EXPECT_EQ(renderAlertCard(alert, config), expected);
    // The level of detail must not change this card: both modes have to give the same text as the
    // default setting.
    for (const char* mode : {"compact", "verbose"}) {
        config.telegram.message_detail = mode;
        EXPECT_EQ(renderAlertCard(alert, config), expected) << mode;
    }
}

// Once resolved, last_seen_at serves as the end time and is printed with its date. The cause block
// goes although the same Laravel workers are still listed, and both status spellings must give the
// same card.
TEST(ServerLoadCard, ResolvedCardKeepsMetricsButDropsTheCause) {
    kelvo_test::ScopedTimeZone zone("UTC");
    const std::string expected = std::string("<b>🟢 RESOLVED: Высокая нагрузка сервера</b>\n\n") +
                                 "🖥 Сервер: web-1\n"
                                 "⏱ Длилось: 16 мин\n"
                                 "🕒 Начало: 2024-05-01 14:00 UTC / 14:00 UTC\n"
                                 "✅ Завершено: 2024-05-01 14:16 UTC / 14:16 UTC\n" +
                                 kMetricsAndProcesses + "🆔 Incident: server_load:web-1\n";
    for (const char* status : {"resolved", "auto_resolved"}) {
        EXPECT_EQ(renderServerLoadCard(serverLoadAlert(status), AgentConfig{}), expected) << status;
    }
}

// Each gap has its own fallback: the server name comes from the config, the incident id from
// external_alert_id, and a group without a status counts as still firing. Times that do not parse
// in full are printed as they stand and make the duration n/a. Absent load averages leave empty
// places between the slashes, and a number stored as text, "1.2", is shown without reformatting.
TEST(ServerLoadCard, MissingPartsOnlyRemoveTheirLines) {
    kelvo_test::ScopedTimeZone zone("UTC");
    AgentConfig config;
    config.agent.server_name = "from-config";
    const json alert = {
        {"external_alert_id", "a-7"},
        {"level", "critical"},
        {"group",
         {{"type", "server_load"},
          {"first_seen_at", "2024-05-01 14:00"},
          {"last_seen_at", "later"},
          {"load", {{"current", "1.2"}, {"unit", "per_core"}, {"labels", {{"cores", 2}}}}}}},
    };
    EXPECT_EQ(renderServerLoadCard(alert, config),
              "<b>🔴🚨 CRITICAL: Высокая нагрузка сервера</b>\n\n"
              "🖥 Сервер: from-config\n"
              "⏱ Длится: n/a\n"
              "🕒 Начало: 2024-05-01 14:00\n"
              "🔄 Последнее обновление: later\n"
              "\n<b>📊 Метрики:</b>\n"
              "Load 1/5/15:  /  / \n"
              "Load per core: 1.2 / core\n"
              "Ядер CPU: 2\n"
              "\n<b>🔥 Пики за 5 мин:</b>\n"
              "🆔 Incident: a-7\n");
    // Missing members are tolerated, but a group of the wrong type is not: an array raises the
    // JSON library's type_error.
    EXPECT_THROW(renderServerLoadCard(json{{"group", json::array()}}, config), json::type_error);
}

TEST(ServerLoadCard, ProcessListFallsBackToTheLoadLabelsAndFollowsTheSettings) {
    kelvo_test::ScopedTimeZone zone("UTC");
    json alert = serverLoadAlert("active");
    // Copied out before the erase below, because the same list is then stored under the load
    // labels.
    json list = alert["group"]["cpu"]["labels"]["top_cpu_processes"];
    alert["group"]["cpu"]["labels"].erase("top_cpu_processes");
    alert["group"]["load"]["labels"]["top_cpu_processes"] = list;
    // The columns are the two settings, then whether the process section and the cause must
    // appear. The second row hides the processes yet expects the cause, so the hint must not
    // depend on the section being printed.
    const struct {
        bool topProcesses, hints, section, cause;
    } cases[] = {{true, true, true, true}, {false, true, false, true}, {true, false, true, false}, {false, false, false, false}};
    for (const auto& c : cases) {
        AgentConfig config;
        config.telegram.include_top_processes = c.topProcesses;
        config.telegram.include_hints = c.hints;
        const std::string card = renderServerLoadCard(alert, config);
        EXPECT_EQ(card.find("Кто грузит сейчас") != std::string::npos, c.section) << c.topProcesses << c.hints;
        EXPECT_EQ(card.find("Вероятная причина") != std::string::npos, c.cause) << c.topProcesses << c.hints;
    }
}

// The three nginx processes add up to 10 + 20 + 30 = 60.0 and show root, although the largest of
// them has no user. The 5.0 ties come out in label order, the reverse of the input. The process
// without a label is dropped, even though its 7 would have ranked second.
TEST(TopProcesses, GroupsByLabelAndSortsByTotalCpu) {
    const json list = json::array({
        process("nginx: worker", 10, "nginx", "www-data"),
        process("nginx: worker", 20, "nginx", "root"),
        process("nginx: worker", 30, "nginx"),
        process("", 5, "beta"),
        process("", 5, "alpha"),
        process("", 5, "alph"),
        process("", 7),  // neither name nor command: no label
    });
    EXPECT_EQ(grouped(list),
              "\n<b>👀 Кто грузит сейчас:</b>\n"
              "1) nginx - 60.0% CPU суммарно - root\n"
              "   nginx: worker\n"
              "2) alph - 5.0% CPU\n"
              "3) alpha - 5.0% CPU\n"
              "4) beta - 5.0% CPU\n");
    // The limit cuts rows after grouping, so with 1 all three nginx processes still count towards
    // the 60.0.
    EXPECT_EQ(grouped(list, 1), "\n<b>👀 Кто грузит сейчас:</b>\n1) nginx - 60.0% CPU суммарно - root\n   nginx: worker\n");
}

// Artisan commands are recognised in any letter case, but the --queue= option only in lower case.
// Its value ends at a comma or white space and keeps its case; an empty value means default. Each
// process also has a name, so a recognised command must outrank it, and only "migrate" falls back
// to it.
TEST(TopProcesses, LaravelAndWorkerLabels) {
    const struct {
        std::string cmd, label;
    } cases[] = {
        {"php /var/www/ARTISAN Schedule:Run", "Laravel schedule:run"},
        {"php artisan queue:work --queue=High,low", "Laravel queue: High"},
        {"php artisan queue:work --QUEUE=high", "Laravel queue: default"},
        {"php artisan queue:work --queue=,low", "Laravel queue: default"},
        {"php artisan queue:work --queue= x", "Laravel queue: default"},
        {"php artisan queue:work --queue=", "Laravel queue: default"},
        {"php artisan queue:work --queue=mail\tnext", "Laravel queue: mail"},
        {"php artisan octane:start", "Laravel Octane"},
        {"php artisan migrate", "given-name"},
        {"/usr/bin/swoole-server", "Swoole worker"},
    };
    for (const auto& c : cases) {
        const std::string section = grouped(json::array({process(c.cmd, 1, "given-name")}));
        // The pattern runs to the end of the row, so a label with anything extra behind it fails
        // too.
        EXPECT_NE(section.find("1) " + c.label + " - 1.0% CPU\n"), std::string::npos) << c.cmd << "\n" << section;
    }
}

// Without a name the command itself becomes the label, so both rows need redaction and clipping.
// The label is cut shorter than the command line below it, which keeps 75 characters before the
// dots.
TEST(TopProcesses, LongAndSecretCommandLinesAreClippedAndRedacted) {
    const std::string longCommand = "/opt/app/bin/worker " + std::string(100, 'w');
    const std::string section = grouped(json::array({process(longCommand, 1), process("mysql -u root --password s3cr3t db", 2)}));
    EXPECT_EQ(section,
              "\n<b>👀 Кто грузит сейчас:</b>\n"
              "1) mysql -u root --password [redacted] db - 2.0% CPU\n"
              "   mysql -u root --password [redacted] db\n"
              "2) /opt/app/bin/worker wwwwwwwwwwwwwwwww... - 1.0% CPU\n"
              "   " + longCommand.substr(0, 75) + "...\n");
    // The ungrouped section redacts as well, and escapes angle brackets because the card is HTML.
    // A missing pid prints as 0, and 1.24 is rounded to 1.2.
    const std::string ram = plain(json::array({process("psql password=hunter2 <x>", 1.24, "psql", "pg")}));
    EXPECT_EQ(ram, "\n<b>👀 Кто грузит:</b>\n1) psql PID 0 - 1.2% CPU - pg\n   psql password=[redacted] &lt;x&gt;\n");
    EXPECT_EQ(ram.find("hunter2"), std::string::npos);
}

// An element with no members at all still gets a row here, with PID 0 and 0.0%, whereas the
// grouped section drops processes without a label. The limit of 2 leaves out the third.
TEST(TopProcesses, PlainSectionListsEveryProcessInOrder) {
    json first = process("", 0.0);
    first.erase("cmd");
    first.erase("cpu");
    const json list = json::array({first, {{"name", "java"}, {"pid", 4242}, {"cpu", 55.56}, {"user", "app"}, {"cmd", "java -jar a.jar"}},
                                   {{"name", "third"}}});
    EXPECT_EQ(plain(list, 2),
              "\n<b>👀 Кто грузит:</b>\n"
              "1)  PID 0 - 0.0% CPU - \n"
              "2) java PID 4242 - 55.6% CPU - app\n"
              "   java -jar a.jar\n");
}

// Neither section may leave a bare heading behind. An object or null counts as no list, and a
// negative limit acts like 0.
TEST(TopProcesses, NothingIsWrittenForNoListOrNoRows) {
    const json one = json::array({process("x", 1, "x")});
    const struct {
        json list;
        int limit;
    } cases[] = {{one, 0}, {one, -3}, {json::array(), 5}, {json::object({{"0", process("x", 1, "x")}}), 5}, {json(), 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(grouped(c.list, c.limit), "") << c.list.dump() << c.limit;
        EXPECT_EQ(plain(c.list, c.limit), "") << c.list.dump() << c.limit;
    }
}

// Absent members have defaults, but present ones of the wrong type throw instead of being
// converted, even a pid of "7".
TEST(TopProcesses, MistypedElementsThrow) {
    EXPECT_THROW(grouped(json::parse(R"(["not an object"])")), json::type_error);
    EXPECT_THROW(grouped(json::parse(R"([{"cmd":5}])")), json::type_error);
    EXPECT_THROW(grouped(json::parse(R"([{"name":"x","cpu":"high"}])")), json::type_error);
    EXPECT_THROW(plain(json::parse(R"([{"name":"x","pid":"7"}])")), json::type_error);
}

// One matching element anywhere in the list is enough, in any letter case. A php-fpm pool does not
// count, and neither does an object that is not inside an array.
TEST(TopProcesses, PhpWorkerDetection) {
    const struct {
        json list;
        bool php;
    } cases[] = {
        {json::array({process("/usr/bin/OCTANE", 1)}), true},
        {json::array({process("nginx", 1), process("php Artisan tinker", 1)}), true},
        {json::array({process("php-fpm: pool www", 1)}), false},
        {json::array(), false},
        {json::object({{"cmd", "artisan"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasPhpWorkers(c.list), c.php) << c.list.dump();
}

}  // namespace
}  // namespace kelvo_monitoring
