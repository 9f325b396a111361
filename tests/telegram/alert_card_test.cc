/*
 * Checks how an alert's JSON payload becomes the HTML card sent to Telegram. Most tests build a
 * payload with alertFor and vars, pair it with an AgentConfig, and compare the string from
 * renderAlertCard either whole or by the lines that matter. Others go through
 * TelegramClient::renderBotAlertText, which adds the shortening step, and check the result against
 * Telegram's HTML rules with deliberately awkward input. One test follows planted passwords from a
 * faked tool and web server through the checks, the incident engine and the store to the finished
 * card. The tests share constants and builders but no mutable state, so each sets up its own
 * config and can run alone.
 */
#include "telegram/alert_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/http_check.h"
#include "checks/resource_checks.h"
#include "store/history_writer.h"
#include "store/incident_engine.h"
#include "store/state_store.h"
#include "support/control_characters.h"
#include "support/fake_tools.h"
#include "support/http_stand_in.h"
#include "support/scoped_time_zone.h"
#include "support/telegram_rules.h"
#include "support/temp_dir.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// Start time of the incidents built here. Passing it as the last-seen time as well gives an
// incident of zero length.
const std::string kStart = "2024-05-01T14:00:00Z";

// An alert payload as the builder makes it, with the check's diagnostic data.
json alertFor(const std::string& id, const json& vars, const json& diagnostic) {
    // One id fills both identifier fields, so the Incident line of a card reads the same whichever
    // of them the renderer takes. A case that needs them to differ, or needs just one, writes its
    // JSON by hand.
    json alert = {{"external_alert_id", id}, {"external_incident_id", id}, {"template_vars", vars}};
    // A null diagnostic leaves the member out altogether instead of storing a JSON null, so such
    // an alert has no "diagnostic" key.
    if (!diagnostic.is_null()) alert["diagnostic"] = diagnostic;
    return alert;
}

// The incident's start is fixed at kStart, so lastSeen alone decides the duration on the card:
// "2024-05-01T14:20:00Z" gives 20 minutes. The fixed "time" value of 14:30 appears in none of the
// expected cards, which shows that the duration is not measured up to it.
json vars(const std::string& title, const std::string& check, const std::string& level, const std::string& current,
          const std::string& lastSeen, const std::string& status = "new") {
    return {{"alert_title", title},   {"server_name", "web-1"},   {"level", level},          {"current", current},
            {"check_name", check},    {"first_seen_at", kStart},  {"last_seen_at", lastSeen}, {"incident_status", status},
            {"time", "2024-05-01T14:30:00Z"}};
}

// The two processes differ on purpose. The first has a CPU figure to be rounded (12.34 becomes
// 12.3) and a password in its command line; the second has a whole number, shown as 3.0, and an
// empty command, which must produce no indented command line beneath it.
json ramDiagnostic() {
    return {{"check", "ram"},
            {"unit", "%"},
            {"labels",
             {{"threshold_warning", 85},
              {"threshold_critical", 95},
              {"used_mb", 7000},
              {"total_mb", 8000},
              {"available_mb", 1000},
              {"swap_used_mb", 0},
              {"swap_total_mb", 2048},
              {"top_mem_processes",
               {{{"pid", 101}, {"user", "mysql"}, {"name", "mysqld"}, {"cpu", 12.34},
                 {"cmd", "/usr/sbin/mysqld --password=hunter2 --user=mysql"}},
                {{"pid", 202}, {"user", "www-data"}, {"name", "php-fpm"}, {"cpu", 3}, {"cmd", ""}}}}}}};
}

// Opening part shared by the normal and the compact RAM card. The payload's level is "warning",
// yet the headline reads HIGH: this incident has lasted 20 minutes, while the warnings of 2, 3 and
// 5 minutes in these tests read WARNING. Changing the 14:20 last-seen time can therefore change
// the headline as well as the duration line.
const std::string kRamSummary =
    "<b>🟠 HIGH: RAM usage high</b>\n\n"
    "🖥 Сервер: web-1\n"
    "🧩 Проверка: RAM\n"
    "📈 Значение: 87.5% / порог 85%\n"
    "⏱ Длится: 20 мин\n";

// One row of the table: an alert, the detail setting it is rendered under, and the full text
// expected.
struct GoldenCard {
    const char* name;
    json alert;
    std::string detail;  // telegram.message_detail
    // Compared byte for byte, so blank lines and the ending count. A card that closes with the
    // hint has no final newline, while one without a hint, such as a compact or resolved card,
    // ends with one.
    std::string card;
};

// Whole-card comparison for each main layout. The rows also pin down the fallbacks: the server
// name comes from the config when the alert has none, the docker card takes title, level, times
// and status from the diagnostic when there are no template_vars, missing times print as n/a, and
// an alert without identifiers gets no Incident line.
TEST(AlertCard, GoldenCards) {
    // Holds the time zone at UTC while the test runs, so the expected times don't depend on the
    // machine's own zone.
    kelvo_test::ScopedTimeZone zone("UTC");
    json compactRam = alertFor("inc_2", vars("RAM usage high", "ram", "warning", "87.5%", "2024-05-01T14:20:00Z"),
                               ramDiagnostic());
    // The row using this alert sets the config to "verbose", so the short card it expects also
    // proves that detail_mode in the alert overrides the setting.
    compactRam["template_vars"]["detail_mode"] = "compact";
    // Durations are cut down, not rounded: 14:00:00 to 14:05:09 gives 5 minutes, 14:00:00 to
    // 15:05:59 gives 1 hour 5 minutes, and under a minute the seconds are shown, as in 40.
    // Fractions are printed with two decimals (900.5 becomes 900.50) but whole numbers stay bare
    // (1500). The critical HTTP row carries just a warning threshold, and its value line shows no
    // threshold at all. The resolved CPU row replaces its title with a recovery phrase, while the
    // resolved row without a check keeps its title.
    const GoldenCard cases[] = {
        {"firing disk",
         alertFor("inc_1", vars("Disk / almost full", "disk", "warning", "91.5%", "2024-05-01T14:05:09Z"),
                  {{"check", "disk"},
                   {"unit", "%"},
                   {"target", "/"},
                   {"labels", {{"threshold_warning", 90}, {"threshold_critical", 95}, {"used_gb", "45.8"},
                               {"total_gb", "50.0"}, {"free_gb", "4.2"}}}}),
         "normal",
         "<b>🟡 WARNING: Disk / almost full</b>\n\n"
         "🖥 Сервер: web-1\n"
         "🧩 Проверка: disk\n"
         "📈 Значение: 91.5% / порог 90%\n"
         "⏱ Длится: 5 мин\n"
         "📁 Путь: /\n"
         "📦 Занято: 45.8\n"
         "🧱 Всего: 50.0\n"
         "✅ Свободно: 4.2\n"
         "\n"
         "🕒 Начало: 2024-05-01T14:00:00Z\n"
         "🆔 Incident: inc_1\n"
         "\n<b>Что можно проверить:</b>\n"
         "df -h / df -i / du -xhd1"},
        {"ram with top processes, lasting 20 minutes",
         alertFor("inc_2", vars("RAM usage high", "ram", "warning", "87.5%", "2024-05-01T14:20:00Z"), ramDiagnostic()),
         "normal",
         kRamSummary +
             "🧠 Память: 7000 / 8000 MB\n"
             "📉 Доступно: 1000 MB\n"
             "🔁 Swap: 0 / 2048 MB\n"
             "\n<b>👀 Кто грузит:</b>\n"
             "1) mysqld PID 101 - 12.3% CPU - mysql\n"
             "   /usr/sbin/mysqld --password=[redacted] --user=mysql\n"
             "2) php-fpm PID 202 - 3.0% CPU - www-data\n"
             "\n"
             "🕒 Начало: 2024-05-01T14:00:00Z\n"
             "🆔 Incident: inc_2\n"
             "\n<b>Что можно проверить:</b>\n"
             "free -h / ps aux --sort=-%mem"},
        {"compact ram drops details, processes and hint", compactRam, "verbose",
         kRamSummary +
             "\n"
             "🕒 Начало: 2024-05-01T14:00:00Z\n"
             "🆔 Incident: inc_2\n"},
        {"verbose http with a response preview",
         alertFor("inc_3", vars("HTTP shop health", "http", "critical", "502", "2024-05-01T14:01:30Z"),
                  {{"check", "http"},
                   {"message", "bad gateway"},
                   {"avg_5m", 900.5},
                   {"max_5m", 1500},
                   {"labels", {{"url", "https://shop.example/health"}, {"status_code", 502}, {"expected_status", 200},
                               {"response_ms", 1234}, {"threshold_warning", 1}, {"response_preview", "<html>Bad Gateway</html>\n"}}}}),
         "verbose",
         "<b>🔴🚨 CRITICAL: HTTP shop health</b>\n\n"
         "🖥 Сервер: web-1\n"
         "🧩 Проверка: HTTP\n"
         "📈 Значение: 502\n"
         "⏱ Длится: 1 мин\n"
         "📊 Среднее за 5м: 900.50\n"
         "🔥 Max за 5м: 1500\n"
         "🌐 URL: https://shop.example/health\n"
         "📟 Status: 502 / expect 200\n"
         "⏱ Response: 1234 ms\n"
         "❗ Ошибка: bad gateway\n"
         "\n<b>Фрагмент ответа</b>\n<pre>&lt;html&gt;Bad Gateway&lt;/html&gt; </pre>\n"
         "🕒 Начало: 2024-05-01T14:00:00Z\n"
         "🆔 Incident: inc_3\n"
         "\n<b>Что можно проверить:</b>\n"
         "curl -Iv / openssl s_client / dig"},
        {"ssl fingerprint changed",
         alertFor("inc_4", vars("SSL fingerprint changed", "ssl", "warning", "changed", "2024-05-01T14:02:00Z"),
                  {{"check", "ssl"},
                   {"labels", {{"host", "shop.example"}, {"port", 443}, {"days_left", 40}, {"fingerprint_changed", true}}}}),
         "normal",
         "<b>🟡 WARNING: SSL fingerprint changed</b>\n\n"
         "🖥 Сервер: web-1\n"
         "🧩 Проверка: SSL\n"
         "📈 Значение: changed\n"
         "⏱ Длится: 2 мин\n"
         "🌐 Host: shop.example:443\n"
         "📅 Дней до окончания: 40\n"
         "🔐 Fingerprint: changed\n"
         "\n"
         "🕒 Начало: 2024-05-01T14:00:00Z\n"
         "🆔 Incident: inc_4\n"
         "\n<b>Что можно проверить:</b>\n"
         "curl -Iv / openssl s_client / dig"},
        {"no level, no diagnostic, no identifiers",
         json{{"template_vars", {{"alert_title", "Something <odd>"}, {"check_name", "custom"}}}}, "normal",
         "<b>🟢 ALERT: Something &lt;odd&gt;</b>\n\n"
         "🖥 Сервер: cfg-host\n"
         "🧩 Проверка: custom\n"
         "⏱ Длится: n/a\n"
         "\n"
         "🕒 Начало: n/a\n"
         "\n<b>Что можно проверить:</b>\n"
         "journalctl / systemctl status / логи сервиса"},
        {"resolved cpu",
         alertFor("inc_6", vars("CPU high", "cpu", "critical", "12%", "2024-05-01T15:05:59Z", "auto_resolved"),
                  {{"check", "cpu"}, {"unit", "%"}, {"max_5m", 97.25}, {"labels", {{"load_1m", 9}}}}),
         "verbose",
         "<b>🟢 RESOLVED: CPU восстановился</b>\n\n"
         "🖥 Сервер: web-1\n"
         "⏱ Длительность: 1 ч 5 мин\n"
         "📈 Max: 97.25%\n"
         "📊 Сейчас: 12%\n"
         "🆔 Incident: inc_6\n"},
        {"resolved without a kind shows the title",
         json{{"external_alert_id", "a-9"},
              {"template_vars", {{"alert_title", "Backup late"}, {"incident_status", "resolved"}}}},
         "normal",
         "<b>🟢 RESOLVED: Backup late</b>\n\n"
         "🖥 Сервер: cfg-host\n"
         "⏱ Длительность: n/a\n"
         "🆔 Incident: a-9\n"},
        {"docker from the diagnostic alone",
         json{{"diagnostic", {{"check", "docker"}, {"level", "critical"}, {"title", "Container down"},
                              {"current", "exited"}, {"target", "shop-db"}, {"incident_started_at", kStart},
                              {"incident_last_seen_at", "2024-05-01T14:00:40Z"}, {"incident_status", "acknowledged"},
                              {"labels", {{"status", "exited"}}}}}},
         "normal",
         "<b>🔴🚨 CRITICAL: Container down</b>\n\n"
         "🖥 Сервер: cfg-host\n"
         "🧩 Проверка: docker\n"
         "📈 Значение: exited\n"
         "⏱ Длится: 40 сек\n"
         "🧩 Target: shop-db\n"
         "📟 Status: exited\n"
         "❤️ Health: n/a\n"
         "🔁 Restarts: n/a\n"
         "\n"
         "🕒 Начало: 2024-05-01T14:00:00Z\n"
         "\n<b>Что можно проверить:</b>\n"
         "docker ps -a / docker logs"},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        // Differs from the "web-1" that vars supplies, so an expected card shows which source the
        // server name came from.
        config.agent.server_name = "cfg-host";
        config.telegram.message_detail = c.detail;
        EXPECT_EQ(renderAlertCard(c.alert, config), c.card) << c.name;
    }
}

// Checks which parts of a CPU card each setting controls. The expected text is assembled from
// named pieces, so every row shows at a glance what its combination adds or removes.
TEST(AlertCard, CpuCardWithWorkersFollowsTheSettings) {
    kelvo_test::ScopedTimeZone zone("UTC");
    // Two queue workers that must merge into one entry: 40 + 35.5 gives 75.5% in total. The second
    // command names no queue and still joins the "default" group, and the merged entry shows the
    // command of the first.
    const json workers = json::parse(R"([
        {"cmd":"php artisan queue:work --queue=default","cpu":40,"user":"www-data","name":"php"},
        {"cmd":"php artisan queue:work","cpu":35.5,"user":"www-data","name":"php"}])");
    // The labels hold no threshold, so the value line is a plain 91%. The load figures mix
    // fractions and a whole number to cover both number formats: 7.5 becomes 7.50 while 6 stays 6.
    const json alert = alertFor(
        "inc_7", vars("CPU high", "cpu", "warning", "91%", "2024-05-01T14:03:00Z"),
        {{"check", "cpu"},
         {"unit", "%"},
         {"labels", {{"load_1m", 7.5}, {"load_5m", 6}, {"load_15m", 4.25}, {"cores", 4}, {"cpu_user", 80.5},
                     {"cpu_system", 10}, {"cpu_iowait", 0.5}, {"cpu_steal", 0}, {"top_cpu_processes", workers}}}});
    const std::string head =
        "<b>🟡 WARNING: CPU high</b>\n\n"
        "🖥 Сервер: web-1\n"
        "🧩 Проверка: CPU\n"
        "📈 Значение: 91%\n"
        "⏱ Длится: 3 мин\n"
        "⚙️ Load: 7.50 / 6 / 4.25\n"
        "🧠 CPU cores: 4\n";
    // Expected in verbose mode alone, between the core count and the process list.
    const std::string verboseLines = "🧮 user/system: 80.50% / 10%\n💿 iowait/steal: 0.50% / 0%\n";
    const std::string section =
        "\n<b>👀 Кто грузит сейчас:</b>\n"
        "1) Laravel queue: default - 75.5% CPU суммарно - www-data\n"
        "   php artisan queue:work --queue=default\n";
    // Follows include_hints, not include_top_processes. The third row hides the process list and
    // still expects this text, and the fourth shows the list without it, so the cause must be
    // worked out from the processes even when they are not displayed.
    const std::string cause =
        "\n<b>🧠 Вероятная причина:</b>\n"
        "Много Laravel queue/schedule процессов. Проверьте очереди, cron/schedule, Supervisor, зависшие jobs и Redis "
        "queue size.\n";
    // Present in every row, since no setting here removes the start time and the identifier. Its
    // leading newline makes the blank line above them.
    const std::string tail = "\n🕒 Начало: 2024-05-01T14:00:00Z\n🆔 Incident: inc_7\n";
    const std::string hint = "\n<b>Что можно проверить:</b>\ntop / htop / ps aux --sort=-%cpu";
    // The compact row cuts head at the byte where the load line begins. That keeps the newline
    // ending the duration line, so the tail still starts after one blank line, and it drops the
    // load, the core count and everything optional, although both switches are on.
    const struct {
        std::string mode;
        bool topProcesses, hints;
        std::string card;
    } cases[] = {
        {"normal", true, true, head + section + cause + tail + hint},
        {"verbose", true, true, head + verboseLines + section + cause + tail + hint},
        {"normal", false, true, head + cause + tail + hint},
        {"normal", true, false, head + section + tail},
        {"compact", true, true, head.substr(0, head.find("⚙️")) + tail},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.telegram.message_detail = c.mode;
        config.telegram.include_top_processes = c.topProcesses;
        config.telegram.include_hints = c.hints;
        // The mode and both flags are streamed after a failure, so "normal01" means normal mode
        // with processes off and hints on.
        EXPECT_EQ(renderAlertCard(alert, config), c.card) << c.mode << c.topProcesses << c.hints;
    }
}

// The check kind picks both the display label and the closing hint. A few kinds have a label of
// their own, and the others show their raw name. Related kinds share a hint, as ram and swap do,
// and a kind without one of its own, here "backups", gets the general service hint.
TEST(AlertCard, KindLabelsAndHintsByCheck) {
    const struct {
        std::string check, label, hint;
    } cases[] = {
        {"cpu", "CPU", "top / htop / ps aux --sort=-%cpu"},       {"load", "Load", "top / htop / ps aux --sort=-%cpu"},
        {"ram", "RAM", "free -h / ps aux --sort=-%mem"},          {"swap", "SWAP", "free -h / ps aux --sort=-%mem"},
        {"http", "HTTP", "curl -Iv / openssl s_client / dig"},    {"ssl", "SSL", "curl -Iv / openssl s_client / dig"},
        {"dns", "dns", "curl -Iv / openssl s_client / dig"},      {"disk", "disk", "df -h / df -i / du -xhd1"},
        {"inodes", "inodes", "df -h / df -i / du -xhd1"},         {"disk_trend", "disk_trend", "df -h / df -i / du -xhd1"},
        {"docker", "docker", "docker ps -a / docker logs"},       {"systemd", "systemd", "systemctl status / journalctl -u"},
        {"backups", "backups", "journalctl / systemctl status / логи сервиса"},
    };
    for (const auto& c : cases) {
        const std::string card =
            renderAlertCard(json{{"template_vars", {{"check_name", c.check}, {"level", "warning"}}}}, AgentConfig{});
        // The trailing newline makes the match cover the whole label. Without it, the row for
        // "disk" would also accept "disk_trend".
        EXPECT_NE(card.find("🧩 Проверка: " + c.label + "\n"), std::string::npos) << c.check;
        // Nothing may follow the hint, not even a newline.
        EXPECT_TRUE(card.ends_with("\n<b>Что можно проверить:</b>\n" + c.hint)) << c.check;
    }
    // An empty "check" in the diagnostic keeps the label of check_name but selects no details.
    const std::string card = renderAlertCard(
        json{{"template_vars", {{"check_name", "ram"}}}, {"diagnostic", {{"check", ""}, {"labels", {{"used_mb", 1}}}}}},
        AgentConfig{});
    EXPECT_NE(card.find("🧩 Проверка: RAM\n"), std::string::npos);
    // This word opens the RAM detail line that used_mb would otherwise produce.
    EXPECT_EQ(card.find("Память"), std::string::npos);
    // The hint follows the diagnostic's empty check too, so the general one appears instead of the
    // memory commands.
    EXPECT_TRUE(card.ends_with("логи сервиса"));
}

// Covers how the value line is put together from the reading, its unit and a threshold. A trailing
// "per_core" becomes " / core" with or without a space before it, but is left alone in the middle
// of a text. If nothing but the unit remains, the value is empty and the line disappears, unless a
// threshold is still there to show. A numeric reading comes from the diagnostic and gets the unit
// attached: 3.14159 with "%" gives 3.14%. Level "critical" selects the threshold 95 over the 80
// meant for warnings.
TEST(AlertCard, CurrentValueForms) {
    const struct {
        json vars;
        json diagnostic;
        std::string value;  // the "Значение" line, "" when absent
    } cases[] = {
        {{{"current", "1.52 per_core"}}, json::object(), "1.52 / core"},
        {{{"current", "1.52per_core"}}, json::object(), "1.52 / core"},
        {{{"current", "per_core"}}, json::object(), ""},
        {{{"current", "per_core"}}, {{"labels", {{"threshold_warning", 2}}}, {"unit", "per_core"}}, " / порог 2 / core"},
        {{{"current", "a per_core b"}}, json::object(), "a per_core b"},
        {json::object(), {{"current", 3.14159}, {"unit", "%"}}, "3.14%"},
        {json::object(), {{"current", 42}, {"unit", "per_core"}}, "42 / core"},
        {{{"level", "critical"}, {"current", "99%"}},
         {{"unit", "%"}, {"labels", {{"threshold_warning", 80}, {"threshold_critical", 95}}}}, "99% / порог 95%"},
    };
    for (const auto& c : cases) {
        const std::string card = renderAlertCard(json{{"template_vars", c.vars}, {"diagnostic", c.diagnostic}}, AgentConfig{});
        // Searches for the line's prefix by itself, so that an expected absence means no value
        // line of any form.
        const std::size_t line = card.find("📈 Значение: ");
        if (c.value.empty()) {
            EXPECT_EQ(line, std::string::npos) << c.vars.dump();
        } else {
            // The newline at the end rejects a card that adds something after the expected value,
            // such as an unwanted threshold.
            EXPECT_NE(card.find("📈 Значение: " + escapeHtml(c.value) + "\n"), std::string::npos) << c.vars.dump() << card;
        }
    }
}

TEST(AlertCard, DetailModeAndStatusChoices) {
    // The response preview serves as the probe for verbose mode, so its presence tells which mode
    // was used.
    const json verboseHttp = {{"check", "http"}, {"labels", {{"response_preview", "body"}}}};
    // A mode in the alert wins over the setting, and an empty one falls back to it. An unknown
    // mode does not fall back: "loud" over a "verbose" setting shows no preview.
    const struct {
        std::string varsMode, setting;
        bool preview;
    } modes[] = {{"verbose", "compact", true}, {"", "verbose", true}, {"", "compact", false}, {"loud", "verbose", false},
                 {"loud", "compact", false}, {"normal", "verbose", false}};
    for (const auto& m : modes) {
        AgentConfig config;
        config.telegram.message_detail = m.setting;
        json document = {{"template_vars", {{"detail_mode", m.varsMode}}}, {"diagnostic", verboseHttp}};
        const std::string card = renderAlertCard(document, config);
        EXPECT_EQ(card.find("<pre>body</pre>") != std::string::npos, m.preview) << m.varsMode << "/" << m.setting;
    }
    // Both forms of resolved give the recovery headline. Any other status in the table, the empty
    // one included, counts as still firing. The status is read from the diagnostic here because
    // the alert has no template_vars.
    const struct {
        std::string status;
        bool resolved;
    } statuses[] = {{"resolved", true}, {"auto_resolved", true}, {"acknowledged", false}, {"muted", false}, {"", false}};
    for (const auto& s : statuses) {
        const std::string card = renderAlertCard(json{{"diagnostic", {{"incident_status", s.status}}}}, AgentConfig{});
        EXPECT_EQ(card.starts_with("<b>🟢 RESOLVED: "), s.resolved) << s.status;
    }
}

// Callers can count on json::type_error when a member that steers the card has the wrong type. A
// numeric "current" is refused in template_vars, although the same member may be a number in the
// diagnostic, as the value tests rely on.
TEST(AlertCard, MistypedMembersThrowTheJsonTypeError) {
    const json cases[] = {
        json::array(),
        json{{"template_vars", json::array()}},
        json{{"diagnostic", "text"}},
        json{{"template_vars", {{"level", 2}}}},
        json{{"template_vars", {{"current", 93.5}}}},
        json{{"diagnostic", {{"check", "disk"}, {"target", 5}}}},
    };
    for (const auto& c : cases) EXPECT_THROW(renderAlertCard(c, AgentConfig{}), json::type_error) << c.dump();
    // Members read for display only never fail.
    EXPECT_NO_THROW(renderAlertCard(json{{"diagnostic", {{"check", "disk"}, {"labels", {{"used_gb", json::array()}}}}}},
                                    AgentConfig{}));
}

TEST(AlertCard, CardsAreValidUtf8AndCommandLinesRedacted) {
    json diagnostic = ramDiagnostic();
    // The bytes FF and FE can't occur anywhere in UTF-8. They stand after the password, so masking
    // and repair both have to work on the same command line.
    diagnostic["labels"]["top_mem_processes"][0]["cmd"] = "mysqld password=hunter2 \xFF\xFE";
    // D0 opens a two-byte character that never finishes. The title below ends with C3, another
    // such cut character.
    diagnostic["target"] = "/srv/\xD0";
    const std::string card =
        renderAlertCard(alertFor("inc_8", vars("Память \xC3", "ram", "warning", "90%", kStart), diagnostic), AgentConfig{});
    // Repairing the card must change nothing, which means it was already valid UTF-8.
    EXPECT_EQ(validUtf8(card), card);
    EXPECT_EQ(card.find("hunter2"), std::string::npos);
    // Shows that the command line was masked and printed. The check above would also pass if the
    // whole line had been dropped.
    EXPECT_NE(card.find("mysqld password=[redacted]"), std::string::npos);
}

TEST(AlertCard, CardsFromCheckMessagesCarryNoControlCharacters) {
    // A check message and values made of what a tool printed: every control character around
    // printable text.
    const std::string printed = kelvo_test::toolOutputWithControlCharacters();
    // The bytes EF BF BD are U+FFFD, the replacement character. Whatever unprintable character
    // stood between x and y must turn into exactly one of them, and the printable remainder must
    // arrive HTML-escaped.
    const std::string escaped = std::string("x\xEF\xBF\xBDy ") + kelvo_test::kPrintableToolEscaped;
    AgentConfig config;
    config.telegram.include_hints = true;
    const TelegramClient client(config);
    const struct {
        const char* check;
        const char* status;
    } cases[] = {{"http", "new"}, {"disk", "new"}, {"systemd", "new"}, {"http", "resolved"}};
    for (const auto& c : cases) {
        // Names the check and status for any failure further down in this pass of the loop.
        SCOPED_TRACE(std::string(c.check) + " " + c.status);
        const json diagnostic = {{"check", c.check},
                                 {"message", printed},
                                 {"target", printed},
                                 {"labels", {{"error", printed}, {"status", printed}, {"url", printed}}}};
        json v = vars(printed, c.check, "critical", printed, kStart, c.status);
        // Verbose mode lets in optional lines that a shorter card would leave out, so more of the
        // printed text reaches the output.
        v["detail_mode"] = "verbose";
        const std::string text = client.renderBotAlertText(alertFor("inc_9", v, diagnostic));
        const std::vector<std::string> problems = kelvo_test::telegramHtmlProblems(text);
        EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
        const std::vector<std::uint32_t> left = kelvo_test::chatControlCharactersIn(text);
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first U+" << std::hex << (left.empty() ? 0 : left[0]);
        // Guards against passing by omission: the text has to appear on the card with its control
        // characters replaced, not vanish from it.
        EXPECT_NE(text.find(escaped), std::string::npos) << text;
        // A terminal colour sequence loses its escape character to the replacement, and the
        // harmless "[31m" part stays as plain text.
        EXPECT_NE(text.find("\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m"), std::string::npos) << text;
    }
}

// Text that breaks Telegram's HTML rules wherever it lands unescaped: a tag it does not know, a
// closing tag without its opening one, a bare "&", "<" and ">", a quote, and a byte that is not UTF-8.
const std::string kHostile = "<script>&amp;</pre>\"q' & a<b -> \xFF 🐳";

// Puts markup, stray ampersands and a broken byte into the fields of an alert, for each mix of
// check, status, detail mode and level. Two properties are checked: the card is well formed before
// any cut, and the text the client makes from it is still well formed and short enough afterwards.
TEST(AlertCard, HostileAlertsGiveCardsTelegramTakes) {
    std::string longText;
    while (longText.size() < 6000) longText += kHostile + " строка\n";
    json processes = json::array();
    for (int i = 0; i < 8; ++i) {
        // All eight commands are queue workers, so the grouping code runs on this input too. The
        // names repeat after three (0, 1, 2, 0 and so on), which gives both equal and different
        // names within one list.
        processes.push_back({{"pid", 100 + i}, {"user", kHostile}, {"name", kHostile + std::to_string(i % 3)},
                             {"cpu", 10.5}, {"cmd", "php artisan queue:work --queue=" + kHostile + " " + longText}});
    }
    // The CPU and memory lists hold the same entries, so whichever list a check kind reads is
    // filled.
    json labels = {{"top_cpu_processes", processes}, {"top_mem_processes", processes}};
    for (const char* key : {"threshold_warning", "threshold_critical", "load_1m", "load_5m", "load_15m", "cores",
                            "cpu_user", "cpu_system", "cpu_iowait", "cpu_steal", "used_mb", "total_mb",
                            "available_mb", "swap_used_mb", "swap_total_mb", "used_gb", "total_gb", "free_gb",
                            "used", "total", "free", "url", "status_code", "expected_status", "response_ms",
                            "host", "port", "days_left", "fingerprint_changed", "status", "health",
                            "restart_count"}) {
        // Labels that normally hold numbers, such as the port or the days left, get text as well,
        // and rendering must neither throw nor leave it unescaped.
        labels[key] = kHostile;
    }
    // The two long labels push a card that shows them past the size limit, so the cut has to land
    // inside escaped text without breaking a tag or an entity.
    labels["error"] = longText;
    labels["response_preview"] = longText;

    AgentConfig config;
    config.agent.server_name = kHostile;
    config.telegram.include_top_processes = true;
    config.telegram.include_hints = true;
    // Equal to the number of processes built above, so the limit itself drops none of them.
    config.telegram.top_processes_limit = 8;
    const TelegramClient client(config);
    std::size_t checked = 0;
    for (const char* check : {"cpu", "load", "ram", "disk", "inodes", "http", "ssl", "docker", "systemd", "x<y>&"}) {
        for (const char* status : {"new", "resolved"}) {
            for (const char* mode : {"compact", "normal", "verbose"}) {
                for (const std::string& level : {std::string("warning"), kHostile}) {
                    const json diagnostic = {{"check", check},  {"unit", kHostile},    {"current", kHostile},
                                             {"target", kHostile}, {"message", kHostile}, {"avg_5m", kHostile},
                                             {"max_5m", kHostile}, {"title", kHostile}, {"labels", labels}};
                    // The reading ends in " per_core" so that the unit rewriting also works on
                    // markup. The last-seen time cannot be parsed, which sends the duration down
                    // its failure path.
                    json v = {{"alert_title", kHostile}, {"server_name", kHostile}, {"level", level},
                              {"current", kHostile + " per_core"}, {"check_name", kHostile},
                              {"first_seen_at", kStart}, {"last_seen_at", kHostile},
                              {"incident_status", status}, {"detail_mode", mode}};
                    const json alert = alertFor(kHostile, v, diagnostic);
                    const std::string text = client.renderBotAlertText(alert);
                    const std::vector<std::string> problems = kelvo_test::telegramHtmlProblems(text);
                    EXPECT_TRUE(problems.empty()) << check << " " << status << " " << mode << " " << level << ": "
                                                  << (problems.empty() ? "" : problems.front()) << "\n" << text;
                    for (const std::string& problem : kelvo_test::telegramHtmlProblems(renderAlertCard(alert, config))) {
                        // The loop body runs only for a card that breaks a rule, and length is the
                        // single breach accepted. An escaping mistake therefore shows up here even
                        // where the later cut would have hidden it.
                        EXPECT_EQ(problem, "message is too long") << check;  // the card itself is never cut
                    }
                    ++checked;
                }
            }
        }
    }

    // The grouped server-load card, firing and resolved.
    for (const char* status : {"new", "resolved"}) {
        for (const std::string& level : {std::string("critical"), kHostile}) {
            // The same part serves as the cpu and the load half of the group. This alert has no
            // template_vars or diagnostic, so the values must come from the group.
            const json part = {{"current", kHostile}, {"max_5m", kHostile}, {"unit", kHostile},
                               {"level", kHostile},   {"labels", labels}};
            // Here the first-seen time is the unreadable one and the last-seen time is valid, the
            // reverse of the alerts above.
            const json alert = {{"external_incident_id", kHostile},
                                {"group",
                                 {{"type", "server_load"},
                                  {"level", level},
                                  {"status", status},
                                  {"first_seen_at", kHostile},
                                  {"last_seen_at", kStart},
                                  {"server_name", kHostile},
                                  {"cpu", part},
                                  {"load", part}}}};
            const std::string text = client.renderBotAlertText(alert);
            const std::vector<std::string> problems = kelvo_test::telegramHtmlProblems(text);
            EXPECT_TRUE(problems.empty()) << "server_load " << status << " " << level << ": "
                                          << (problems.empty() ? "" : problems.front()) << "\n" << text;
            ++checked;
        }
    }
    // 10 checks × 2 statuses × 3 modes × 2 levels make 120, and the grouped card adds 2 × 2. The
    // count has to be updated when a row is added to any of these lists.
    EXPECT_EQ(checked, 124u);
}

// Secrets planted in outside text: a URL password with no user, a key ending in _KEY and a
// password given to mysql; each command line is short enough for the cards' 78-byte clip.
const char* const kPlantedCommands[] = {"celery worker -b redis://:password@cache:6379",
                                        "env SECRET_KEY=value python app.py", "mysql -pPassword app"};

// Requires two things of a text: no planted value is left, and each command is still there in
// masked form. The second keeps an empty or cut text from passing, so every text given to this
// function must hold all three commands.
void expectPlantedSecretsRedacted(const std::string& text, const std::string& where) {
    // Each value is searched with its neighbouring characters, so an ordinary use of the same word
    // elsewhere in the text does not count as a leak.
    for (const char* secret : {":password@", "SECRET_KEY=value", "-pPassword"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret << ":\n" << text;
    }
    for (const char* masked : {"redis://:[redacted]@cache:6379", "SECRET_KEY=[redacted]", "mysql -p[redacted]"}) {
        EXPECT_NE(text.find(masked), std::string::npos) << where << " lacks " << masked << ":\n" << text;
    }
}

// Runs the real checks on faked sources and looks at each place the text comes to rest: the stored
// result, the event payload and the card. A leak is thus reported at the stage where it first
// appears.
TEST(AlertCard, PlantedSecretsStayRedactedFromTheCheckThroughTheStoreToTheCard) {
    kelvo_test::ScopedTimeZone zone("UTC");
    // Declared before the store, so the store is destroyed first and its database file is no
    // longer in use when the directory goes.
    kelvo_test::TempDir dir;
    kelvo_test::FakeTools tools;
    std::string ps;  // "pid user comm pcpu pmem args", as the top-process lists ask for
    for (const std::string command : kPlantedCommands) {
        // Builds one ps row per command, with the command's first word as the process name: the
        // first row reads "7 app celery 30.0 20.0" followed by the full command. The row is
        // wrapped in single quotes for echo, so a planted command must not contain one.
        ps += "echo ' 7 app " + command.substr(0, command.find(' ')) + " 30.0 20.0 " + command + "'\n";
    }
    tools.add("ps", ps);
    std::string body = "upstream failed:";
    // The same commands go into the body of a failing response, which brings them in through the
    // HTTP check by a path that doesn't involve ps.
    for (const char* command : kPlantedCommands) body += std::string(" ") + command;
    kelvo_test::HttpStandIn site;
    site.reply("/health", kelvo_test::StandInResponse(500, body, "text/plain"));

    AgentConfig config;
    config.agent.server_name = "web-1";
    // The response preview is shown in verbose mode only, and without it the HTTP card would lack
    // the masked commands.
    config.telegram.message_detail = "verbose";
    config.checks.http.enabled = true;
    HttpCheckItem item;
    item.name = "site";
    item.url = site.url("/health");
    config.checks.http.items = {item};
    // With "0s" the single reading taken below is enough to open an incident. The 50% limit sits
    // well under the 90% that both readings work out to.
    config.checks.cpu.warning = {50.0, "0s"};
    config.checks.ram.warning = {50.0, "0s"};
    StateStore store(dir.file("agent.db"));
    // The writer, the engine and the context are given the addresses of config and store, so those
    // two are declared first and outlive them.
    QueueingKvlHistoryWriter history(&config, &store);
    IncidentEngine engine(&config, &store, &history);
    const CheckContext context{&config, &store};

    CpuReading reading;
    reading.first = parseProcStatCpu("cpu 0 0 0 0 0 0 0 0\n");
    // Between the two samples the counters grow by 90 user ticks and 10 idle ticks, so 90 of 100
    // ticks were busy: 90% CPU.
    reading.second = parseProcStatCpu("cpu 90 0 0 10 0 0 0 0\n");
    // This runs ps, so the fake tool has to be installed before this point.
    reading.top_processes = topProcesses("cpu");
    std::vector<CheckResult> results = checkHttp(context);
    results.push_back(cpuResult(context, reading));
    // 100 of 1000 kB are available, so 90% of the memory is in use.
    results.push_back(ramResult(context, parseMeminfo("MemTotal: 1000 kB\nMemAvailable: 100 kB\n"), topProcesses("mem")));
    // One result each from HTTP, CPU and RAM. Stopping here keeps a check that returned nothing
    // from being skipped silently by the loop.
    ASSERT_EQ(results.size(), 3u);
    for (const CheckResult& result : results) {
        const std::optional<Incident> touched = engine.processCheckResult(result);
        // Has to stop the test, since the incident is dereferenced further down. The size and
        // emptiness checks below protect stored[0] and events.back() in the same way.
        ASSERT_TRUE(touched.has_value()) << result.check_type;
        const std::vector<CheckResult> stored = store.listCheckResults(1, result.check_type);
        ASSERT_EQ(stored.size(), 1u) << result.check_type;
        std::string labels;
        // Joins all labels into one text, so a value left in any label is found, whichever key it
        // sits under.
        for (const auto& [key, value] : stored[0].labels) labels += key + "=" + value + "\n";
        expectPlantedSecretsRedacted(labels, "stored " + result.check_type + " result");

        // The card is built, as the alert pipeline builds it, from the incident with the snapshot
        // of the stored result that its event also keeps.
        const std::vector<IncidentEvent> events = store.listIncidentEvents(touched->id, 10);
        ASSERT_FALSE(events.empty()) << result.check_type;
        expectPlantedSecretsRedacted(events.back().payload, "stored " + result.check_type + " event");
        const std::string card = renderAlertCard(TelegramClient(config).buildAlertPayload(*touched), config);
        expectPlantedSecretsRedacted(card, result.check_type + " card");
    }
}

TEST(AlertCard, BotTextIsTheCardShortenedForTelegram) {
    AgentConfig config;
    const TelegramClient client(config);
    std::string error;
    // One pass adds 68 to 70 bytes, as Cyrillic letters take two bytes each in UTF-8, so 120
    // passes give 8290 bytes. The text has no line break, which leaves no place to cut inside it.
    for (int i = 0; i < 120; ++i) error += "ошибка подключения к базе данных № " + std::to_string(i) + "; ";
    json alert = alertFor("inc_9", vars("API down", "http", "critical", "timeout", kStart),
                          {{"check", "http"}, {"labels", {{"error", error}, {"url", "https://api.example/"}}}});
    const std::string card = renderAlertCard(alert, config);
    ASSERT_GT(card.size(), 3800u);  // the card itself is never shortened
    const std::string text = client.renderBotAlertText(alert);
    // The client's text must be exactly what the shared truncation function makes of the card,
    // with nothing else added or changed.
    EXPECT_EQ(text, truncateForTelegram(card));
    // The bound is in bytes and includes the closing notice checked next.
    EXPECT_LE(text.size(), 3775u);
    EXPECT_TRUE(text.ends_with("\nОтчёт обрезан: сообщение больше лимита Telegram."));
    EXPECT_EQ(text.find("ошибка подключения"), std::string::npos);  // cut at the line break before it

    // With a short error the same alert fits the limit, and the text must then equal the card,
    // without the notice.
    alert["diagnostic"]["labels"]["error"] = "short";
    EXPECT_EQ(client.renderBotAlertText(alert), renderAlertCard(alert, config));
}

}  // namespace
}  // namespace kelvo_monitoring
