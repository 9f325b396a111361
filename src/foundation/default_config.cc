#include "foundation/default_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kelvo_monitoring {
namespace {

// The variable's value when it is set (exists and is not empty).
bool readSetVariable(const std::string& name, std::string& value) {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr || raw[0] == '\0') {
        return false;
    }
    value = raw;
    return true;
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool isTrimmedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void envPath(const std::string& name, std::filesystem::path& path) {
    path = envOr(name, path.string());
}

}  // namespace

AgentConfig defaultConfig() {
    AgentConfig config;
    config.agent.id = "agent_local";
    config.agent.server_name = "localhost";
    config.agent.project_id = "project_local";
    config.agent.tags = {"monitoring"};
    return config;
}

std::string envOr(const std::string& name, const std::string& fallback) {
    std::string value;
    return readSetVariable(name, value) ? value : fallback;
}

bool envBool(const std::string& name, bool fallback) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return fallback;
    }
    value = asciiLower(value);
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
        return true;
    }
    if (value == "0" || value == "false" || value == "no" || value == "off") {
        return false;
    }
    return fallback;
}

std::int32_t envInt(const std::string& name, std::int32_t fallback) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return fallback;
    }
    return static_cast<std::int32_t>(number);
}

void envList(const std::string& name, std::vector<std::string>& list) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return;
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
        std::size_t first = 0;
        std::size_t last = piece.size();
        while (first < last && isTrimmedSpace(piece[first])) {
            ++first;
        }
        while (last > first && isTrimmedSpace(piece[last - 1])) {
            --last;
        }
        if (last > first) {
            items.push_back(piece.substr(first, last - first));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    list = std::move(items);
}

void applyEnvOverrides(AgentConfig& config) {
    TelegramConfig& telegram = config.telegram;
    telegram.transport = envOr("TELEGRAM_DELIVERY_MODE", telegram.transport);
    telegram.api_base = envOr("TELEGRAM_SERVICE_URL", telegram.api_base);
    telegram.project_id = envOr("TELEGRAM_PROJECT_ID", telegram.project_id);
    telegram.integration_id = envOr("TELEGRAM_INTEGRATION_ID", telegram.integration_id);
    telegram.recipient_ref = envOr("TELEGRAM_RECIPIENT_REF", telegram.recipient_ref);
    telegram.payment_mode = envOr("TELEGRAM_PAYMENT_MODE", telegram.payment_mode);
    envPath("TELEGRAM_SERVICE_KEY_FILE", telegram.service_key_file);
    envPath("TELEGRAM_SERVICE_KEY_PASSPHRASE_FILE", telegram.service_key_passphrase_file);
    telegram.poll_actions = envBool("TELEGRAM_ACTIONS_POLL_ENABLED", telegram.poll_actions);
    std::string pollSeconds;
    if (readSetVariable("TELEGRAM_ACTIONS_POLL_INTERVAL_SEC", pollSeconds)) {
        telegram.poll_interval = pollSeconds + "s";
    }
    telegram.alert_group_cpu_load =
        envBool("MONITORING_ALERT_GROUP_CPU_LOAD", telegram.alert_group_cpu_load);
    telegram.alert_group_window_sec =
        envInt("MONITORING_ALERT_GROUP_WINDOW_SEC", telegram.alert_group_window_sec);
    telegram.alert_min_edit_interval_sec =
        envInt("MONITORING_ALERT_UPDATE_INTERVAL_SEC", telegram.alert_min_edit_interval_sec);
    telegram.alert_force_edit_on_severity_change = envBool(
        "MONITORING_ALERT_FORCE_ON_LEVEL_CHANGE", telegram.alert_force_edit_on_severity_change);

    TelegramCommandsConfig& commands = config.telegram_commands;
    commands.enabled = envBool("TELEGRAM_COMMANDS_ENABLED", commands.enabled);
    commands.register_manifest =
        envBool("TELEGRAM_COMMANDS_REGISTER_MANIFEST", commands.register_manifest);
    commands.ack_enabled = envBool("TELEGRAM_COMMANDS_ACK_ENABLED", commands.ack_enabled);
    commands.poll_interval_sec =
        envInt("TELEGRAM_COMMANDS_POLL_INTERVAL_SEC", commands.poll_interval_sec);
    commands.poll_limit = envInt("TELEGRAM_COMMANDS_POLL_LIMIT", commands.poll_limit);
    commands.executor_key = envOr("TELEGRAM_EXECUTOR_KEY", commands.executor_key);
    commands.agent_id = envOr("TELEGRAM_AGENT_ID", commands.agent_id);
    commands.server_name = envOr("TELEGRAM_SERVER_NAME", commands.server_name);

    MonitoringCommandsConfig& monitoring = config.monitoring_commands;
    monitoring.allow_actions = envBool("MONITORING_COMMANDS_ALLOW_ACTIONS", monitoring.allow_actions);
    monitoring.allow_dangerous_actions =
        envBool("MONITORING_COMMANDS_ALLOW_DANGEROUS_ACTIONS", monitoring.allow_dangerous_actions);
    monitoring.timeout_sec = envInt("MONITORING_COMMANDS_TIMEOUT_SEC", monitoring.timeout_sec);
    monitoring.max_output_chars =
        envInt("MONITORING_COMMANDS_MAX_OUTPUT_CHARS", monitoring.max_output_chars);
    envList("MONITORING_ALLOWED_SYSTEMD_SERVICES", monitoring.allowed_systemd_services);
    envList("MONITORING_ALLOWED_DOCKER_CONTAINERS", monitoring.allowed_docker_containers);

    DiagnosticsConfig& diagnostics = config.diagnostics;
    diagnostics.enabled = envBool("MONITORING_DIAGNOSTICS_ENABLED", diagnostics.enabled);
    diagnostics.default_redaction =
        envOr("MONITORING_DIAGNOSTICS_REDACTION_MODE", diagnostics.default_redaction);
    diagnostics.archive.max_part_mb =
        envInt("MONITORING_DIAGNOSTICS_MAX_PART_MB", diagnostics.archive.max_part_mb);

    AnomalyDetectionConfig& anomaly = config.anomaly_detection;
    anomaly.enabled = envBool("MONITORING_ANOMALY_DETECTION_ENABLED", anomaly.enabled);
    anomaly.ssh_failed_logins.enabled = envBool("MONITORING_SSH_FAILED_LOGINS_ANOMALY_ENABLED",
                                                anomaly.ssh_failed_logins.enabled);

    config.summary.mode = envOr("MONITORING_SUMMARY_MODE", config.summary.mode);
    DailyReportConfig& daily = config.reports.daily;
    daily.language = envOr("MONITORING_REPORT_LANGUAGE", daily.language);
    daily.send_window_minutes =
        envInt("MONITORING_REPORT_DAILY_SEND_WINDOW_MINUTES", daily.send_window_minutes);
}

std::string commandsAgentId(const AgentConfig& config) {
    return config.telegram_commands.agent_id.empty() ? config.agent.id
                                                     : config.telegram_commands.agent_id;
}

std::string commandsServerName(const AgentConfig& config) {
    return config.telegram_commands.server_name.empty() ? config.agent.server_name
                                                        : config.telegram_commands.server_name;
}

}  // namespace kelvo_monitoring
