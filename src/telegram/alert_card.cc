/*
 * Builds the HTML text of one alert as Telegram shows it. renderAlertCard passes grouped load
 * alerts to the server-load card; for the rest cardFacts first gathers the values from the alert's
 * template variables, diagnostic and labels, with the configuration filling gaps, and a writer
 * then prints them to a stream. The resolved state picks the short closing card or the firing one,
 * and the detail mode decides how much the firing card adds. renderBotAlertText shortens the
 * result to fit a message, so senders should call it and not renderAlertCard.
 */
#include "telegram/alert_card.h"

#include <cctype>
#include <sstream>
#include <string_view>

#include "telegram/server_load_card.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_html.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// Compact drops the detail lines and the hints from the firing card; Verbose adds the CPU time
// split and the HTTP response excerpt. The resolved card does not look at the mode.
enum class DetailMode { Compact, Normal, Verbose };

// A kind with no label of its own comes back unchanged, and an empty one stays empty, which the
// resolved card uses as the sign to show the title.
std::string kindLabel(const std::string& kind) {
    if (kind == "cpu") return "CPU";
    if (kind == "load") return "Load";
    if (kind == "ram") return "RAM";
    if (kind == "swap") return "SWAP";
    if (kind == "http") return "HTTP";
    if (kind == "ssl") return "SSL";
    return kind;
}

std::string hintFor(const std::string& check) {
    if (check == "cpu" || check == "load") return "top / htop / ps aux --sort=-%cpu";
    if (check == "ram" || check == "swap") return "free -h / ps aux --sort=-%mem";
    if (check == "disk" || check == "inodes" || check == "disk_trend") return "df -h / df -i / du -xhd1";
    if (check == "docker") return "docker ps -a / docker logs";
    if (check == "systemd") return "systemctl status / journalctl -u";
    if (check == "http" || check == "ssl" || check == "dns") return "curl -Iv / openssl s_client / dig";
    return "journalctl / systemctl status / логи сервиса";
}

// The template variable "current", with a trailing "per_core" shown as "/ core"; without it
// the diagnostic's current value with its unit.
std::string currentValue(const json& vars, const json& diagnostic, const std::string& unit) {
    if (!vars.contains("current")) return valueWithUnit(jsonScalarText(diagnostic, "current", ""), unit);
    // A template value is taken to carry its own unit, so none is added. It must be a JSON string:
    // a number here throws type_error.
    std::string current = vars.at("current").get<std::string>();
    constexpr std::string_view perCore = "per_core";
    if (current.size() > perCore.size() - 1 && current.ends_with(perCore)) {
        // For "1.50 per_core" this leaves "1.50 ", and the loop takes off the blank, so "1.50"
        // goes on with the per_core unit. The cast in the loop is needed because isspace is
        // undefined for negative char values.
        current.resize(current.size() - perCore.size());
        while (!current.empty() && std::isspace(static_cast<unsigned char>(current.back()))) current.pop_back();
        return valueWithUnit(current, "per_core");
    }
    return current;
}

struct CardFacts {
    json vars;
    json diagnostic;
    json labels;
    std::string check;
    std::string kindLabel;
    std::string level;
    bool resolved = false;
    DetailMode mode = DetailMode::Normal;
    std::string title;
    std::string incidentId;
    std::string unit;
    std::string current;
    std::string threshold;
    std::string start;
    std::string lastSeen;
    std::string server;
};

CardFacts cardFacts(const json& alert, const AgentConfig& config) {
    CardFacts facts;
    facts.vars = objectMemberOrEmpty(alert, "template_vars");
    facts.diagnostic = objectMemberOrEmpty(alert, "diagnostic");
    facts.labels = objectFieldOrEmpty(facts.diagnostic, "labels");
    const json& vars = facts.vars;
    const json& diagnostic = facts.diagnostic;

    facts.level = firstPresentText({{vars, "level"}, {diagnostic, "level"}});
    // The check name is read from the diagnostic first, unlike the level, status, title and times,
    // where the template variables win. The detail lines and hints branch on this raw name, not on
    // the label.
    facts.check = firstPresentText({{diagnostic, "check"}, {vars, "check_name"}});
    facts.kindLabel = kindLabel(facts.check.empty() ? vars.value("check_name", std::string()) : facts.check);
    const std::string status = firstPresentText({{vars, "incident_status"}, {diagnostic, "incident_status"}});
    facts.resolved = status == "resolved" || status == "auto_resolved";
    const std::string varsMode = vars.value("detail_mode", std::string());
    // The alert's own mode wins over the configured one. A word that is neither "compact" nor
    // "verbose", such as "full", gives Normal.
    const std::string mode = varsMode.empty() ? config.telegram.message_detail : varsMode;
    facts.mode = mode == "compact" ? DetailMode::Compact : mode == "verbose" ? DetailMode::Verbose : DetailMode::Normal;
    facts.title = firstPresentText({{vars, "alert_title"}, {diagnostic, "title"}}, "Kelvo Monitoring alert");
    facts.incidentId = firstPresentText({{alert, "external_incident_id"}, {alert, "external_alert_id"}});
    facts.unit = diagnostic.value("unit", std::string());
    facts.current = currentValue(vars, diagnostic, facts.unit);
    // The level as received selects the threshold: "critical" takes the critical one and any other
    // level the warning one. The heading shows the level escalated by duration, so the two can
    // differ.
    facts.threshold =
        jsonScalarText(facts.labels, facts.level == "critical" ? "threshold_critical" : "threshold_warning", "");
    facts.start = firstPresentText({{vars, "first_seen_at"}, {diagnostic, "incident_started_at"}});
    facts.lastSeen = firstPresentText({{vars, "last_seen_at"}, {diagnostic, "incident_last_seen_at"}});
    facts.server = vars.value("server_name", config.agent.server_name);
    return facts;
}

void writeResolvedCard(std::ostream& out, const CardFacts& facts) {
    // A cpu alert gives the heading "CPU восстановился"; without a check name the title stands
    // alone. The choice is made before escaping so that both forms are escaped.
    out << "<b>🟢 RESOLVED: "
        << escapeHtml(facts.kindLabel.empty() ? facts.title : facts.kindLabel + " восстановился") << "</b>\n\n";
    writeFieldLine(out, "🖥", "Сервер", facts.server);
    writeFieldLine(out, "⏱", "Длительность", elapsedText(facts.start, facts.lastSeen));
    if (facts.diagnostic.contains("max_5m")) {
        writeFieldLine(out, "📈", "Max", valueWithUnit(jsonScalarText(facts.diagnostic, "max_5m", ""), facts.unit));
    }
    writeFieldLine(out, "📊", "Сейчас", facts.current);
    writeFieldLine(out, "🆔", "Incident", facts.incidentId);
}

// Branches on the raw check name. A kind without a branch, such as swap, dns or disk_trend, adds
// no lines.
void writeDetailLines(std::ostream& out, const CardFacts& facts, const AgentConfig& config) {
    const json& labels = facts.labels;
    const auto label = [&](const std::string& key, const std::string& fallback = "") {
        return jsonScalarText(labels, key, fallback);
    };
    const std::string& check = facts.check;
    const int limit = config.telegram.top_processes_limit;
    if (check == "cpu" || check == "load") {
        writeFieldLine(out, "⚙️", "Load", label("load_1m") + " / " + label("load_5m") + " / " + label("load_15m"));
        writeFieldLine(out, "🧠", "CPU cores", label("cores"));
        if (facts.mode == DetailMode::Verbose && check == "cpu") {
            writeFieldLine(out, "🧮", "user/system", label("cpu_user") + "% / " + label("cpu_system") + "%");
            writeFieldLine(out, "💿", "iowait/steal", label("cpu_iowait") + "% / " + label("cpu_steal") + "%");
        }
        // The list is read even when process output is switched off, since the PHP worker test
        // needs it too; the two options work independently.
        const json list = labels.value("top_cpu_processes", json::array());
        if (config.telegram.include_top_processes) renderTopProcessesSection(out, list, limit);
        if (config.telegram.include_hints && hasPhpWorkers(list)) writeProbableCause(out);
    } else if (check == "ram") {
        writeFieldLine(out, "🧠", "Память", label("used_mb") + " / " + label("total_mb") + " MB");
        writeFieldLine(out, "📉", "Доступно", label("available_mb") + " MB");
        writeFieldLine(out, "🔁", "Swap", label("swap_used_mb") + " / " + label("swap_total_mb") + " MB");
        if (config.telegram.include_top_processes) {
            renderTopMemorySection(out, labels.value("top_mem_processes", json::array()), limit);
        }
    } else if (check == "disk" || check == "inodes") {
        const bool disk = check == "disk";
        writeFieldLine(out, "📁", "Путь", facts.diagnostic.value("target", std::string()));
        writeFieldLine(out, "📦", "Занято", label(disk ? "used_gb" : "used"));
        writeFieldLine(out, "🧱", "Всего", label(disk ? "total_gb" : "total"));
        writeFieldLine(out, "✅", "Свободно", label(disk ? "free_gb" : "free"));
    } else if (check == "http") {
        writeFieldLine(out, "🌐", "URL", singleLineClip(label("url"), 90));
        writeFieldLine(out, "📟", "Status", label("status_code") + " / expect " + label("expected_status"));
        writeFieldLine(out, "⏱", "Response", label("response_ms") + " ms");
        // The default is evaluated even when the error label exists, so a message member that is
        // not a string throws in either case.
        writeFieldLine(out, "❗", "Ошибка", label("error", facts.diagnostic.value("message", std::string())));
        const std::string preview = label("response_preview");
        if (facts.mode == DetailMode::Verbose && !preview.empty()) {
            // This text goes straight to the stream and must be escaped here. Clipping comes
            // before escaping because a cut made afterwards could split an HTML entity.
            out << "\n<b>Фрагмент ответа</b>\n<pre>" << escapeHtml(singleLineClip(preview, 200)) << "</pre>";
        }
    } else if (check == "ssl") {
        writeFieldLine(out, "🌐", "Host", label("host") + ":" + label("port"));
        writeFieldLine(out, "📅", "Дней до окончания", label("days_left"));
        writeFieldLine(out, "🔐", "Fingerprint", label("fingerprint_changed") == "true" ? "changed" : "ok");
    } else if (check == "docker" || check == "systemd") {
        writeFieldLine(out, "🧩", "Target", facts.diagnostic.value("target", std::string()));
        writeFieldLine(out, "📟", "Status", label("status"));
        writeFieldLine(out, "❤️", "Health", label("health", "n/a"));
        writeFieldLine(out, "🔁", "Restarts", label("restart_count", "n/a"));
    }
}

void writeFiringCard(std::ostream& out, const CardFacts& facts, const AgentConfig& config) {
    out << "<b>" << severityBadge(escalatedSeverity(facts.level, facts.start, facts.lastSeen)) << ": "
        << escapeHtml(facts.title) << "</b>\n\n";
    writeFieldLine(out, "🖥", "Сервер", facts.server);
    writeFieldLine(out, "🧩", "Проверка", facts.kindLabel);
    // Without a threshold label the current value stands alone, so the line never ends in an empty
    // limit.
    writeFieldLine(out, "📈", "Значение",
                   facts.threshold.empty() ? facts.current
                                           : facts.current + " / порог " + valueWithUnit(facts.threshold, facts.unit));
    writeFieldLine(out, "⏱", "Длится", elapsedText(facts.start, facts.lastSeen));
    if (facts.diagnostic.contains("avg_5m")) {
        writeFieldLine(out, "📊", "Среднее за 5м",
                       valueWithUnit(jsonScalarText(facts.diagnostic, "avg_5m", ""), facts.unit));
    }
    if (facts.diagnostic.contains("max_5m")) {
        writeFieldLine(out, "🔥", "Max за 5м", valueWithUnit(jsonScalarText(facts.diagnostic, "max_5m", ""), facts.unit));
    }
    if (facts.mode != DetailMode::Compact) writeDetailLines(out, facts, config);
    out << '\n';
    writeFieldLine(out, "🕒", "Начало", facts.start.empty() ? "n/a" : facts.start);
    writeFieldLine(out, "🆔", "Incident", facts.incidentId);
    if (config.telegram.include_hints && facts.mode != DetailMode::Compact) {
        out << "\n<b>Что можно проверить:</b>\n" << escapeHtml(hintFor(facts.check));
    }
}

}  // namespace

std::string renderAlertCard(const json& alert, const AgentConfig& config) {
    // A document that is not an object goes on to cardFacts, which throws for it.
    if (alert.is_object()) {
        const json& group = objectFieldOrEmpty(alert, "group");
        // Comparing the JSON value directly lets a type that is not a string count as no match,
        // where reading it as text would throw.
        if (group.contains("type") && group.at("type") == "server_load") return renderServerLoadCard(alert, config);
    }
    const CardFacts facts = cardFacts(alert, config);
    std::ostringstream out;
    if (facts.resolved) {
        writeResolvedCard(out, facts);
    } else {
        writeFiringCard(out, facts, config);
    }
    return validUtf8(out.str());
}

std::string TelegramClient::renderBotAlertText(const json& alert) const {
    // Both deliverAlert and editAlertMessage take their text from here, so a sent message and its
    // later edit are shortened by the same rule.
    return truncateForTelegram(renderAlertCard(alert, config()));
}

}  // namespace kelvo_monitoring
