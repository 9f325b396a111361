/*
 * Builds the JSON catalog that tells the relay which commands this agent offers and how to present
 * and guard them. Rows are first held as CatalogEntry values: the fixed ones, then the action rows
 * when the configuration allows actions. buildCommandsManifest turns each row into JSON through
 * commandDefinitionJson and wraps the array with the agent's identity. Besides adding action rows,
 * the configuration can disable diagnostic rows and make diagnostic profiles ask for confirmation.
 */
#include "commands/commands_manifest.h"

#include <algorithm>
#include <string_view>

#include "diagnostics/diagnostic_request.h"
#include "foundation/default_config.h"
#include "telegram/relay_agent.h"

namespace kelvo_monitoring {

namespace {

using nlohmann::json;

// One catalog row before it becomes JSON. The const char* members own nothing, so they must point
// at string literals, as the rows below do; a pointer into a temporary std::string would dangle by
// the time buildCommandsManifest reads it. Rows are filled by position in four lambdas, so a
// member added or moved here has to be matched in each of them.
struct CatalogEntry {
    const char* command;
    // Not a unique key: "/docker" and "docker" stand in both the "docker" and "containers" rows,
    // and "/systemd" in both "systemd" and "services".
    std::vector<std::string> aliases;
    // Neither unique nor the row's position in the array: "docker" and "containers" share 24, and
    // "diag download" has 44 although it is the 36th row.
    std::int32_t menu_order;
    const char* emoji;
    const char* label;
    const char* title;
    const char* description;
    const char* category;
    const char* role;
    const char* danger;
    bool confirmation;
    // Comes in two shapes: a member maps either to a type text such as "string|null" or to the
    // object made by optionalText. An empty object describes no payload members.
    json schema;
};

// A "diag <profile>" entry asks for confirmation also when the operator set the profile's
// require_confirmation: the relay then asks before it hands the command out confirmed.
bool profileAsksConfirmation(const AgentConfig& config, const std::string& command) {
    // The trailing space matters: bare "diag" does not match and so has no profile, while "diag
    // quick" leaves "quick" after the five-byte prefix.
    constexpr std::string_view kDiag = "diag ";
    if (command.rfind(kDiag, 0) != 0) return false;
    const std::string profile = command.substr(kDiag.size());
    // The known-profile test comes first, so a word after "diag " that names no profile gives
    // false without its settings being looked up.
    return isKnownDiagnosticProfile(profile) && diagnosticsProfileForKind(config, profile).require_confirmation;
}

// Schema of an optional string member. optionalText("30m") gives type "string", required false and
// default "30m"; without an argument the "default" key is left out instead of being null, and no
// null pointer reaches the JSON string conversion.
json optionalText(const char* defaultValue = nullptr) {
    json field = {{"type", "string"}, {"required", false}};
    if (defaultValue != nullptr) field["default"] = defaultValue;
    return field;
}

// Positions 1 to 43: always listed.
std::vector<CatalogEntry> fixedEntries() {
    // Fixes role "viewer", danger "safe" and no confirmation for the whole group, so a command
    // that needs a stricter role or a confirmation has to be built by another helper.
    const auto monitoring = [](const char* command, std::vector<std::string> aliases, std::int32_t order,
                               const char* emoji, const char* label, const char* title, const char* description,
                               json schema = json::object()) {
        return CatalogEntry{command, std::move(aliases), order, emoji, label, title, description,
                            "monitoring", "viewer", "safe", false, std::move(schema)};
    };
    // The schema literals rely on a rule of nlohmann::json: a list whose items are all pairs
    // starting with a string becomes an object, so {{"container", "string"}} is {"container":
    // "string"}. One item of another shape would turn the whole list into an array.
    std::vector<CatalogEntry> entries{
        monitoring("status", {"/status", "status"}, 10, "🟢", "Статус", "Статус сервера",
                   "CPU, RAM, диск, load и активные инциденты", {{"server_name", "string|null"}}),
        monitoring("ping", {"/ping", "ping"}, 11, "🏓", "Ping", "Ping",
                   "Проверка доставки команды до агента и быстрый pong"),
        monitoring("servers", {"/servers", "servers"}, 15, "🖥", "Серверы", "Серверы", "Текущий сервер и агент"),
        monitoring("details", {"/details", "details"}, 16, "📊", "Детали", "Детали сервера",
                   "Ubuntu, disk, containers, logs и инциденты", {{"external_incident_id", "string|null"}}),
        monitoring("ubuntu", {"/ubuntu", "ubuntu"}, 17, "🐧", "Ubuntu", "Ubuntu health",
                   "systemd, security updates, apt/dpkg, SSH и Fail2ban"),
        monitoring("cpu", {"/cpu", "cpu"}, 20, "📊", "CPU / Load", "CPU / Load",
                   "Загрузка CPU, load average и top процессов"),
        monitoring("memory", {"/memory", "memory", "/mem", "mem"}, 21, "🧠", "Memory", "Memory",
                   "RAM, swap и top memory processes"),
        monitoring("disk", {"/disk", "disk"}, 22, "💾", "Disk", "Disk", "Использование дисков и inode"),
        monitoring("processes", {"/processes", "processes", "/ps", "ps"}, 23, "👀", "Processes", "Processes",
                   "Top CPU и memory processes"),
        monitoring("docker", {"/docker", "docker"}, 24, "🐳", "Docker", "Docker",
                   "Контейнеры и базовое состояние Docker"),
        monitoring("containers", {"/containers", "containers", "/docker", "docker"}, 24, "🐳", "Containers",
                   "Containers", "Единый статус контейнеров"),
        monitoring("container", {"/container", "container"}, 25, "🐳", "Container", "Container details",
                   "Статус, image, restart count, stats и короткие логи контейнера", {{"container", "string"}}),
        monitoring("container logs", {"container logs"}, 25, "🐳", "Container logs", "Container logs",
                   "Короткие логи Docker-контейнера", {{"container", "string"}}),
        monitoring("systemd", {"/systemd", "systemd"}, 25, "🧩", "systemd", "systemd",
                   "Failed units и состояние сервисов"),
        monitoring("services", {"/services", "services", "/systemd", "systemd"}, 25, "🧩", "Services", "Services",
                   "Failed units и состояние systemd-сервисов"),
        monitoring("service", {"/service", "service"}, 26, "🧩", "Service", "Service details",
                   "Статус, рестарты, память и последние ошибки systemd-сервиса", {{"service", "string"}}),
        monitoring("logs", {"/logs", "logs"}, 26, "📜", "Logs", "Logs", "Безопасный хвост логов"),
        monitoring("smart", {"/smart", "smart"}, 27, "💽", "SMART", "SMART",
                   "SMART health дисков, если установлен smartctl"),
        monitoring("healthcheck", {"/healthcheck", "healthcheck"}, 27, "🩺", "Healthcheck", "Healthcheck",
                   "Внутренний healthcheck агента"),
        monitoring("incidents", {"/incidents", "incidents"}, 30, "🚨", "Инциденты", "Инциденты",
                   "Активные локальные инциденты"),
        monitoring("stats", {"/stats", "stats"}, 31, "📊", "Stats", "Stats", "Статистика за week/month",
                   {{"period", "week|month"}}),
        monitoring("stats week", {"stats week"}, 31, "📊", "Stats week", "Stats week", "Статистика за неделю"),
        monitoring("stats month", {"stats month"}, 31, "📊", "Stats month", "Stats month", "Статистика за месяц"),
        monitoring("check", {"/check", "check"}, 32, "🩺", "Check", "Run check", "Ручной запуск configured check",
                   {{"check", "string"}}),
    };

    // Role, danger and confirmation are parameters here because the group ranges from "viewer" and
    // "safe" to "admin" and "dangerous".
    const auto diag = [](const char* command, std::vector<std::string> aliases, std::int32_t order,
                         const char* emoji, const char* label, const char* title, const char* description,
                         const char* role, const char* danger, bool confirmation, json schema = json::object()) {
        return CatalogEntry{command, std::move(aliases), order, emoji, label, title, description,
                            "diagnostics", role, danger, confirmation, std::move(schema)};
    };
    // Command texts in this group have to begin with "diag", since buildCommandsManifest
    // recognises the group by that prefix when it applies diagnostics.enabled. Security, hardware
    // and full ask for confirmation by themselves; the other nine rows do so only through their
    // profile's settings, if they have a profile.
    std::vector<CatalogEntry> diagnostics{
        diag("diag", {"/diag", "diag"}, 33, "🧰", "Diagnostics", "Diagnostic bundle",
             "Собирает безопасный диагностический пакет: quick, incident, disk, docker, network", "viewer", "medium",
             false,
             {{"profile", "quick|incident|disk|docker|network|security|hardware|full"},
              {"since", "string|null"},
              {"until", "string|null"},
              {"container", "string|null"},
              {"target", "string|null"},
              {"confirmed", "boolean|null"}}),
        diag("diag quick", {"diag quick"}, 34, "🧰", "Diag quick", "Быстрая диагностика",
             "Собирает быстрый snapshot системы, дисков и логов", "viewer", "medium", false,
             {{"period", optionalText("30m")}}),
        diag("diag incident", {"diag incident", "incident diag"}, 35, "🧰", "Diag incident", "Диагностика инцидента",
             "Собирает архив диагностики за выбранный период и добавляет возможные причины", "operator", "medium",
             false, {{"period", optionalText("1h")}, {"incident_id", optionalText()}}),
        diag("diag disk", {"diag disk"}, 36, "💾", "Diag disk", "Диагностика дисков",
             "Собирает df, inode, lsblk, findmnt, du, large files, Docker usage и RAID", "operator", "medium", false),
        diag("diag docker", {"diag docker"}, 37, "🐳", "Diag docker", "Диагностика Docker",
             "Собирает Docker stats, inspect, mounts, writable size, image size, logs и docker top", "operator",
             "medium", false, {{"container", optionalText()}}),
        diag("diag network", {"diag network"}, 38, "🌐", "Diag network", "Диагностика сети",
             "Собирает адреса, маршруты, listening ports, firewall, vnstat и target probe", "operator", "medium",
             false, {{"target", optionalText()}}),
        diag("diag security", {"diag security"}, 39, "🛡", "Diag security", "Security diagnostics",
             "Собирает безопасный обзор подозрительного: SSH, sudo, users, authorized_keys, ports, cron/timers",
             "admin", "dangerous", true),
        diag("diag hardware", {"diag hardware"}, 40, "🖥", "Diag hardware", "Hardware diagnostics",
             "Собирает hardware inventory, SMART, RAID/HBA, IPMI и dmesg hardware errors", "admin", "dangerous",
             true),
        diag("diag full", {"diag full"}, 41, "🧰", "Diag full", "Full diagnostics",
             "Полный архив диагностики по всем профилям", "admin", "dangerous", true),
        diag("diag status", {"diag status", "diag list"}, 42, "🧾", "Diag status", "Diagnostic status",
             "Показывает последние diagnostic bundles", "viewer", "safe", false),
        diag("diag cancel", {"diag cancel"}, 43, "⏹", "Diag cancel", "Cancel diagnostics",
             "Отменяет фоновую диагностику, если она есть", "operator", "medium", false),
        diag("diag download", {"diag download"}, 44, "📎", "Diag download", "Download diagnostics",
             "Показывает путь и download metadata последнего diagnostic bundle", "operator", "medium", false),
    };
    // Keeps the groups in order: 24 monitoring rows, these 12, then the 7 below, 43 in all. Adding
    // or removing a row also changes the counts and positions given in the comments here and in
    // the header.
    entries.insert(entries.end(), diagnostics.begin(), diagnostics.end());

    // The category is a parameter because this group mixes traffic, diagnostics, security and
    // monitoring. Confirmation is fixed at false, also for the "medium" rows "why down" and
    // "threats".
    const auto other = [](const char* command, std::vector<std::string> aliases, const char* category,
                          std::int32_t order, const char* emoji, const char* label, const char* title,
                          const char* description, const char* role, const char* danger,
                          json schema = json::object()) {
        return CatalogEntry{command, std::move(aliases), order, emoji, label, title, description,
                            category, role, danger, false, std::move(schema)};
    };
    // "why down" has the category "diagnostics", but its command text lacks the "diag" prefix, so
    // diagnostics.enabled does not govern it.
    std::vector<CatalogEntry> rest{
        other("traffic now", {"traffic now"}, "traffic", 50, "🌐", "Traffic now", "Traffic now",
              "Текущий сетевой трафик по интерфейсам и свежий listening ports snapshot", "viewer", "safe"),
        other("traffic 24h", {"traffic 24h"}, "traffic", 51, "🌐", "Traffic 24h", "Traffic 24h",
              "История traffic за последние 24 часа", "viewer", "safe"),
        other("traffic week", {"traffic week"}, "traffic", 52, "🌐", "Traffic week", "Traffic week",
              "История traffic за последнюю неделю", "viewer", "safe"),
        other("why down", {"why down"}, "diagnostics", 60, "🧭", "Why down", "Почему упало",
              "Показывает эвристические возможные причины за период", "operator", "medium",
              {{"period", optionalText("1h")}}),
        other("threats", {"threats"}, "security", 61, "🛡", "Threats", "Threats",
              "Быстрый обзор подозрительного без обещаний антивирусной проверки", "operator", "medium"),
        other("capabilities", {"/capabilities", "capabilities"}, "monitoring", 90, "📘", "Capabilities",
              "Capabilities", "Что умеет агент", "viewer", "safe"),
        other("help", {"/help", "help"}, "monitoring", 91, "❔", "Help", "Help", "Список команд и возможностей",
              "viewer", "safe"),
    };
    entries.insert(entries.end(), rest.begin(), rest.end());
    return entries;
}

// Positions 44 to 54, offered only while remote actions are allowed.
std::vector<CatalogEntry> actionEntries(const AgentConfig& config) {
    // Every action needs the "admin" role and a confirmation, whatever its danger level. The alias
    // list is empty, which leaves the command text as the one spelling offered.
    const auto action = [](const char* command, std::int32_t order, const char* emoji, const char* label,
                           const char* title, const char* description, const char* danger, json schema) {
        return CatalogEntry{command, {}, order, emoji, label, title, description,
                            "actions", "admin", danger, true, std::move(schema)};
    };
    // The three payload shapes shared by the actions that need a target. The lambda takes its
    // schema by value, so each row gets its own copy.
    const json incident = {{"external_incident_id", "string"}, {"confirmed", "boolean"}};
    const json service = {{"service", "string"}, {"confirmed", "boolean"}};
    const json container = {{"container", "string"}, {"confirmed", "boolean"}};
    const std::vector<std::string>& units = config.monitoring_commands.allowed_systemd_services;
    // Compares whole names by content, case included: an allow-list holding "nginx.service" does
    // not satisfy allowed("nginx").
    const auto allowed = [&](const char* unit) { return std::find(units.begin(), units.end(), unit) != units.end(); };

    // Orders from 200 up lie above the highest fixed one, 91, so sorting by menu_order places the
    // actions last.
    std::vector<CatalogEntry> entries{
        action("ack_incident", 200, "✅", "Принять", "Принять инцидент", "Ставит acknowledged локальному инциденту",
               "medium", incident),
        action("mute_incident", 201, "🔕", "Mute 1ч", "Mute incident", "Ставит muted локальному инциденту", "medium",
               incident),
        action("resolve_incident", 202, "✅", "Resolve", "Resolve incident", "Закрывает локальный инцидент вручную",
               "medium", incident),
    };
    // This row and the nginx one have their unit built into the command and an empty schema, so
    // the allow-list can be applied while the manifest is built. With neither unit allowed the
    // function returns 9 rows, with both 11.
    if (allowed("kelvo-monitoring-agent")) {
        entries.push_back(action("restart_monitoring", 210, "🔁", "Restart monitoring", "Restart monitoring",
                                 "Перезапуск kelvo-monitoring-agent", "medium", json::object()));
    }
    if (allowed("nginx")) {
        entries.push_back(action("reload_nginx", 211, "🔁", "Reload nginx", "Reload nginx", "Безопасный reload nginx",
                                 "medium", json::object()));
    }
    // These commands get their target from the payload, which is not known yet, so they are listed
    // even when the allow-list is empty.
    std::vector<CatalogEntry> rest{
        action("restart_service", 212, "🔁", "Restart service", "Restart service",
               "Перезапуск разрешённого systemd-сервиса", "medium", service),
        action("start_service", 213, "▶️", "Start service", "Start service", "Запуск разрешённого systemd-сервиса",
               "medium", service),
        action("stop_service", 214, "⏹", "Stop service", "Stop service", "Остановка разрешённого systemd-сервиса",
               "high", service),
        action("restart_container", 215, "🔁", "Restart container", "Restart container",
               "Перезапуск разрешённого Docker-контейнера", "medium", container),
        action("start_container", 216, "▶️", "Start container", "Start container",
               "Запуск разрешённого Docker-контейнера", "medium", container),
        action("stop_container", 217, "⏹", "Stop container", "Stop container",
               "Остановка разрешённого Docker-контейнера", "high", container),
    };
    entries.insert(entries.end(), rest.begin(), rest.end());
    return entries;
}

}  // namespace

// The compiler cannot tell neighbouring string arguments apart. menuLabel comes before menuEmoji
// here, while CatalogEntry holds emoji before label, so a call that follows the struct's order
// would compile and swap the two in the menu.
json commandDefinitionJson(const AgentConfig& config, const std::string& command,
                           const std::vector<std::string>& aliases, const std::string& title,
                           const std::string& description, const std::string& category, const std::string& menuLabel,
                           const std::string& menuEmoji, std::int32_t menuOrder, const std::string& requiredRole,
                           bool requiresConfirmation, const std::string& dangerLevel, bool enabled,
                           const json& payloadSchema) {
    return {{"command", command},
            {"aliases", aliases},
            {"title", title},
            {"description", description},
            {"category", category},
            {"menu_label", menuLabel},
            {"menu_emoji", menuEmoji},
            {"menu_order", menuOrder},
            {"enabled", enabled},
            {"required_role", requiredRole},
            {"requires_confirmation", requiresConfirmation},
            {"danger_level", dangerLevel},
            {"executor_type", "poll"},
            {"executor_key", config.telegram_commands.executor_key},
            {"payload_schema", payloadSchema},
            {"ttl_sec", 120}};
}

// Yields 43 commands with actions off and 52 to 54 with them on, depending on which of the two
// named units are allowed.
json buildCommandsManifest(const AgentConfig& config) {
    std::vector<CatalogEntry> entries = fixedEntries();
    if (config.monitoring_commands.allow_actions) {
        std::vector<CatalogEntry> actions = actionEntries(config);
        entries.insert(entries.end(), actions.begin(), actions.end());
    }
    json commands = json::array();
    for (const CatalogEntry& entry : entries) {
        // Tested without a trailing space so that "diag" itself matches along with "diag quick";
        // "details" and "disk" do not match.
        const bool diagnostics = std::string(entry.command).rfind("diag", 0) == 0;
        // Diagnostics that are switched off stay in the list with enabled false, unlike actions,
        // whose rows are absent when not allowed.
        const bool enabled = diagnostics ? config.diagnostics.enabled : true;
        // The configuration can add a confirmation but not remove one: "diag full" asks even if
        // its profile setting is false, while "diag quick" asks only when that setting is true.
        commands.push_back(commandDefinitionJson(config, entry.command, entry.aliases, entry.title,
                                                 entry.description, entry.category, entry.label, entry.emoji,
                                                 entry.menu_order, entry.role,
                                                 entry.confirmation || profileAsksConfirmation(config, entry.command),
                                                 entry.danger,
                                                 enabled, entry.schema));
    }
    // The array is moved into the result, so commands must not be read after this statement. The
    // executor_key comes from the same setting as the one in each entry, which keeps them equal.
    return {{"project_id", config.telegram.project_id},
            {"version", kRelayAgentVersion},
            {"executor_key", config.telegram_commands.executor_key},
            {"agent_id", commandsAgentId(config)},
            {"server_name", commandsServerName(config)},
            {"commands", std::move(commands)}};
}

}  // namespace kelvo_monitoring
