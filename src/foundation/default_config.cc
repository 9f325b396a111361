/*
 * Builds the starting configuration record and lays environment variables over it, driven by one
 * table. Each table row pairs a variable with a small function that returns a typed pointer into a
 * given record, and the type of that pointer decides which reader parses the text. The readers
 * share one test for whether a variable is set and get the current field value as their fallback,
 * so a value they cannot use leaves the field as it was. The identity helpers at the end choose
 * between two fields at call time, so they should be called after the overrides are applied.
 */
#include "foundation/default_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <variant>

namespace kelvo_monitoring {
namespace {

// The variable's value when it is set (exists and is not empty).
bool readSetVariable(const std::string& name, std::string& value) {
    // getenv returns a pointer into the process environment, which a later setenv or putenv may
    // invalidate, so the text is copied out at once.
    const char* raw = std::getenv(name.c_str());
    // The null test must come first, since raw[0] is read only when the variable exists. On false,
    // `value` is left untouched.
    if (raw == nullptr || raw[0] == '\0') {
        return false;
    }
    value = raw;
    return true;
}

// Only A to Z change, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through as they are.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The same six characters as std::isspace in the "C" locale, but without its undefined behaviour
// for negative char values.
bool isTrimmedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The path makes a round trip through its text: when the variable is not set, the path's own
// string is assigned back to it.
void envPath(const std::string& name, std::filesystem::path& path) {
    path = envOr(name, path.string());
}

// The one list of the overrides: applyEnvOverrides walks it and the agent's manual page lists it.
constexpr EnvOverride kEnvOverrides[] = {
    {"TELEGRAM_DELIVERY_MODE", "telegram.transport",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.transport; }},
    {"TELEGRAM_SERVICE_URL", "telegram.api_base",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.api_base; }},
    {"TELEGRAM_PROJECT_ID", "telegram.project_id",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.project_id; }},
    {"TELEGRAM_INTEGRATION_ID", "telegram.integration_id",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.integration_id; }},
    {"TELEGRAM_RECIPIENT_REF", "telegram.recipient_ref",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.recipient_ref; }},
    {"TELEGRAM_PAYMENT_MODE", "telegram.payment_mode",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.payment_mode; }},
    {"TELEGRAM_SERVICE_KEY_FILE", "telegram.service_key_file",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.service_key_file; }},
    {"TELEGRAM_SERVICE_KEY_PASSPHRASE_FILE", "telegram.service_key_passphrase_file",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.service_key_passphrase_file; }},
    {"TELEGRAM_ACTIONS_POLL_ENABLED", "telegram.poll_actions",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.poll_actions; }},
    {"TELEGRAM_ACTIONS_POLL_INTERVAL_SEC", "telegram.poll_interval",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.poll_interval; }, /*seconds=*/true},
    {"MONITORING_ALERT_GROUP_CPU_LOAD", "telegram.alert_group_cpu_load",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.alert_group_cpu_load; }},
    {"MONITORING_ALERT_GROUP_WINDOW_SEC", "telegram.alert_group_window_sec",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.alert_group_window_sec; }},
    {"MONITORING_ALERT_UPDATE_INTERVAL_SEC", "telegram.alert_min_edit_interval_sec",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.alert_min_edit_interval_sec; }},
    {"MONITORING_ALERT_FORCE_ON_LEVEL_CHANGE", "telegram.alert_force_edit_on_severity_change",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram.alert_force_edit_on_severity_change; }},
    {"TELEGRAM_COMMANDS_ENABLED", "telegram_commands.enabled",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.enabled; }},
    {"TELEGRAM_COMMANDS_REGISTER_MANIFEST", "telegram_commands.register_manifest",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.register_manifest; }},
    {"TELEGRAM_COMMANDS_ACK_ENABLED", "telegram_commands.ack_enabled",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.ack_enabled; }},
    {"TELEGRAM_COMMANDS_POLL_INTERVAL_SEC", "telegram_commands.poll_interval_sec",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.poll_interval_sec; }},
    {"TELEGRAM_COMMANDS_POLL_LIMIT", "telegram_commands.poll_limit",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.poll_limit; }},
    {"TELEGRAM_EXECUTOR_KEY", "telegram_commands.executor_key",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.executor_key; }},
    {"TELEGRAM_AGENT_ID", "telegram_commands.agent_id",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.agent_id; }},
    {"TELEGRAM_SERVER_NAME", "telegram_commands.server_name",
     [](AgentConfig& c) -> EnvTarget { return &c.telegram_commands.server_name; }},
    {"MONITORING_COMMANDS_ALLOW_ACTIONS", "monitoring_commands.allow_actions",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.allow_actions; }},
    {"MONITORING_COMMANDS_ALLOW_DANGEROUS_ACTIONS", "monitoring_commands.allow_dangerous_actions",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.allow_dangerous_actions; }},
    {"MONITORING_COMMANDS_TIMEOUT_SEC", "monitoring_commands.timeout_sec",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.timeout_sec; }},
    {"MONITORING_COMMANDS_MAX_OUTPUT_CHARS", "monitoring_commands.max_output_chars",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.max_output_chars; }},
    {"MONITORING_ALLOWED_SYSTEMD_SERVICES", "monitoring_commands.allowed_systemd_services",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.allowed_systemd_services; }},
    {"MONITORING_ALLOWED_DOCKER_CONTAINERS", "monitoring_commands.allowed_docker_containers",
     [](AgentConfig& c) -> EnvTarget { return &c.monitoring_commands.allowed_docker_containers; }},
    {"MONITORING_DIAGNOSTICS_ENABLED", "diagnostics.enabled",
     [](AgentConfig& c) -> EnvTarget { return &c.diagnostics.enabled; }},
    {"MONITORING_DIAGNOSTICS_REDACTION_MODE", "diagnostics.default_redaction",
     [](AgentConfig& c) -> EnvTarget { return &c.diagnostics.default_redaction; }},
    {"MONITORING_DIAGNOSTICS_MAX_PART_MB", "diagnostics.archive.max_part_mb",
     [](AgentConfig& c) -> EnvTarget { return &c.diagnostics.archive.max_part_mb; }},
    {"MONITORING_ANOMALY_DETECTION_ENABLED", "anomaly_detection.enabled",
     [](AgentConfig& c) -> EnvTarget { return &c.anomaly_detection.enabled; }},
    {"MONITORING_SSH_FAILED_LOGINS_ANOMALY_ENABLED", "anomaly_detection.ssh_failed_logins.enabled",
     [](AgentConfig& c) -> EnvTarget { return &c.anomaly_detection.ssh_failed_logins.enabled; }},
    {"MONITORING_SUMMARY_MODE", "summary.mode",
     [](AgentConfig& c) -> EnvTarget { return &c.summary.mode; }},
    {"MONITORING_REPORT_LANGUAGE", "reports.daily.language",
     [](AgentConfig& c) -> EnvTarget { return &c.reports.daily.language; }},
    {"MONITORING_REPORT_DAILY_SEND_WINDOW_MINUTES", "reports.daily.send_window_minutes",
     [](AgentConfig& c) -> EnvTarget { return &c.reports.daily.send_window_minutes; }},
};

// The variable's value, read as the field's kind, replaces the field; an unset, empty or
// unreadable value keeps it.
void applyOne(const EnvOverride& row, AgentConfig& config) {
    // The pointer type held by `target` selects the reader. A new alternative in EnvTarget needs a
    // branch here and in envReading; without one this function would silently skip the row and
    // envReading would report Text.
    const std::string name = row.variable;
    // The pointer leads into the caller's record, so the assignments below change `config`
    // directly. It stays valid only while that record lives.
    const EnvTarget target = row.target(config);
    if (auto* text = std::get_if<std::string*>(&target)) {
        std::string value;
        // The suffix is added only to a value that came from the environment: "30" is stored as
        // "30s", while an unset variable must not append a second "s" to the text already there.
        // That is why envOr does not serve here.
        if (row.seconds) {
            if (readSetVariable(name, value)) **text = value + "s";
        } else {
            **text = envOr(name, **text);
        }
    } else if (auto* path = std::get_if<std::filesystem::path*>(&target)) {
        // The variant holds a pointer and std::get_if returns a pointer to it, hence the two
        // dereferences in each branch.
        envPath(name, **path);
    } else if (auto* flag = std::get_if<bool*>(&target)) {
        **flag = envBool(name, **flag);
    } else if (auto* number = std::get_if<std::int32_t*>(&target)) {
        **number = envInt(name, **number);
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
        // envList edits the list in place instead of returning a value, so there is no assignment
        // here.
        envList(name, **list);
    }
}

}  // namespace

// Only the agent's identity and tags are set here; every other field keeps the initial value
// AgentConfig gives it. Assigning the tags replaces the whole list.
AgentConfig defaultConfig() {
    AgentConfig config;
    config.agent.id = "agent_local";
    config.agent.server_name = "localhost";
    config.agent.project_id = "project_local";
    config.agent.tags = {"monitoring"};
    return config;
}

// The value is not trimmed, so surrounding blanks become part of the setting.
std::string envOr(const std::string& name, const std::string& fallback) {
    std::string value;
    return readSetVariable(name, value) ? value : fallback;
}

bool envBool(const std::string& name, bool fallback) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return fallback;
    }
    // Lowering first lets one spelling per word suffice: "Yes" becomes "yes" and matches. Blanks
    // are not removed, so "true " matches nothing and ends at the fallback.
    value = asciiLower(value);
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
        return true;
    }
    if (value == "0" || value == "false" || value == "no" || value == "off") {
        return false;
    }
    // An unknown word is not taken as false; the caller's current setting survives a typing error.
    return fallback;
}

std::int32_t envInt(const std::string& name, std::int32_t fallback) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return fallback;
    }
    // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // Three cases fall back: no digit was read ("abc" leaves `end` at the start), the number
    // overflows long, or it fits a 64-bit long but not the result, as 3000000000 > 2147483647.
    // Text after the digits is accepted: "15min" gives 15.
    if (end == value.c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return fallback;
    }
    return static_cast<std::int32_t>(number);
}

// Splits at each comma, then trims each piece. For " a, ,b" the pieces are " a", " " and "b", and
// the list becomes "a", "b". Order and duplicates are kept, and there is no quoting, so an item
// cannot contain a comma.
void envList(const std::string& name, std::vector<std::string>& list) {
    std::string value;
    if (!readSetVariable(name, value)) {
        return;
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        // After a trailing comma `start` equals the length of the text; substr allows that
        // position and yields an empty piece, which is dropped below.
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
        std::size_t first = 0;
        std::size_t last = piece.size();
        // The bounds close in from both ends, [first, last) being what remains. For a piece of
        // blanks only, `first` reaches `last`, the second loop does not run and nothing is added.
        while (first < last && isTrimmedSpace(piece[first])) {
            ++first;
        }
        while (last > first && isTrimmedSpace(piece[last - 1])) {
            --last;
        }
        if (last > first) {
            items.push_back(piece.substr(first, last - first));
        }
        // Checked after the piece is stored, so that the last item, which has no comma behind it,
        // is still taken.
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // The old items are replaced as a whole, not extended, and only once the complete value has
    // been split.
    list = std::move(items);
}

// The table has static storage, so the span and the strings its rows point to stay valid for the
// whole run.
std::span<const EnvOverride> envOverrides() { return kEnvOverrides; }

EnvReading envReading(const EnvOverride& row) {
    // Must be tested before the pointer type: such a row targets a std::string and would otherwise
    // be reported as Text.
    if (row.seconds) return EnvReading::Seconds;
    // A throwaway record gives the row's function something to point into. Only the pointer's type
    // is looked at, so no environment variable is read and no real configuration is touched.
    AgentConfig probe;
    const EnvTarget target = row.target(probe);
    if (std::holds_alternative<std::filesystem::path*>(target)) return EnvReading::Path;
    if (std::holds_alternative<bool*>(target)) return EnvReading::Boolean;
    if (std::holds_alternative<std::int32_t*>(target)) return EnvReading::Integer;
    if (std::holds_alternative<std::vector<std::string>*>(target)) return EnvReading::List;
    return EnvReading::Text;
}

// No two rows share a variable or a field, so the order of the rows does not affect the result.
// Running it again would read the environment afresh, with the current fields as fallbacks.
void applyEnvOverrides(AgentConfig& config) {
    for (const EnvOverride& row : kEnvOverrides) applyOne(row, config);
}

// The choice is made at each call and nothing is written back, so a later change of agent.id still
// shows while the specific field is empty.
std::string commandsAgentId(const AgentConfig& config) {
    return config.telegram_commands.agent_id.empty() ? config.agent.id
                                                     : config.telegram_commands.agent_id;
}

// Decided separately from the id: one of the two may come from telegram_commands and the other
// from agent.
std::string commandsServerName(const AgentConfig& config) {
    return config.telegram_commands.server_name.empty() ? config.agent.server_name
                                                        : config.telegram_commands.server_name;
}

}  // namespace kelvo_monitoring
