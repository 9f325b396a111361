/*
 * Describes a bundle twice from the same result and context, as a JSON object and as Markdown
 * text. The text version also probes the host: heuristicCauses runs one command after another
 * through appendCauseOnMatch, which hands the output to causePatternMatches, and each hit
 * contributes its label. Both descriptions are snapshots, so status, archive, parts and secret
 * findings must be set in the result before the call. Each takes its own creation time, so the two
 * may differ.
 */
#include "diagnostics/bundle_manifest.h"

#include <cstdio>

#include "diagnostics/collector_runner.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {

namespace {

using Alternative = CausePattern::Alternative;

std::string foldCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// The pieces in order within one line, each at least `gap` bytes after the end of the previous.
bool piecesOnLine(std::string_view line, const Alternative& alternative) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < alternative.pieces.size(); ++i) {
        // The gap applies only between pieces. For "restart" and "too quickly" with gap 1,
        // "restart too quickly" ends its first piece at 7, searches on from 8 and matches;
        // "restarttoo quickly" has its second piece at 7, before the search start, and fails.
        if (i > 0) at += alternative.gap;
        if (at > line.size()) return false;
        const std::size_t found = line.find(alternative.pieces[i], at);
        if (found == std::string_view::npos) return false;
        at = found + alternative.pieces[i].size();
    }
    return true;
}

bool alternativeMatches(std::string_view text, const Alternative& alternative) {
    if (alternative.pieces.empty()) return true;
    if (alternative.pieces.size() == 1) return text.find(alternative.pieces[0]) != std::string_view::npos;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = begin;
        while (end < text.size() && !isLineBreak(text[end])) ++end;
        if (piecesOnLine(text.substr(begin, end - begin), alternative)) return true;
        // Steps over the line break. After the last line, end equals text.size(), so begin passes
        // it by one and the loop ends; an empty text is still tried once, as one empty line.
        begin = end + 1;
    }
    return false;
}

std::string heuristicWindow(const DiagnosticRequest& request) {
    if (!request.since.empty()) return request.since;
    return request.profile == "incident" ? "-2 hours" : "-30 minutes";
}

// Probes run in sequence, and their order is the order in the summary. With docker present there
// are nine, so at 30 seconds each the wait can reach about 270 seconds.
std::vector<std::string> heuristicCauses(const DiagnosticRequest& request) {
    const std::string window = heuristicWindow(request);
    std::vector<std::string> causes;
    appendCauseOnMatch(causes, "OOM killer рядом с падением сервиса",
                       {"journalctl", "-k", "--since", window, "--no-pager"},
                       {{{{"oom"}}, {{"out of memory"}}, {{"killed process"}}}, true});
    appendCauseOnMatch(causes, "kernel panic или segfault в журналах", {"journalctl", "--since", window, "--no-pager"},
                       {{{{"kernel panic"}}, {{"segfault"}}}, true});
    appendCauseOnMatch(causes, "service failed / restart loop", {"journalctl", "--since", window, "--no-pager"},
                       {{{{"failed"}}, {{"restart", "too quickly"}, 1}, {{"start request repeated"}}}, true});
    appendCauseOnMatch(causes, "disk full или inode full", {"sh", "-c", "df -hT; df -ih"},
                       {{{{"100%"}}, {{"No space left"}}, {{"IUse%", "100%"}, 0}}, true});
    // The blanks around the codes keep longer numbers such as 15020 from matching; digits have no
    // case, so folding is off.
    appendCauseOnMatch(causes, "nginx/apache 502/504 выросли рядом с инцидентом",
                       {"sh", "-c",
                        "grep -E ' 50[24] ' /var/log/nginx/access.log /var/log/apache2/access.log 2>/dev/null | "
                        "tail -80 || true"},
                       {{{{" 502 "}}, {{" 504 "}}}, false});
    if (toolAvailable("docker")) {
        // The -a option lists stopped containers too, without which "Exited" could not appear.
        // Code 137 is 128 + 9, a process ended by SIGKILL, which is how the OOM killer ends one.
        appendCauseOnMatch(causes, "container exited/restart loop, возможен OOM code 137",
                           {"docker", "ps", "-a", "--format", "{{.Names}}\t{{.Status}}"},
                           {{{{"Exited"}}, {{"Restarting"}}, {{"137"}}}, true});
    }
    // tail gives the pipeline its status, so a grep without hits still exits with 0 and leaves
    // empty output, which matches nothing. The pattern repeats the words of the grep, so one line
    // passed on is enough.
    appendCauseOnMatch(causes, "DB too many connections в логах",
                       {"sh", "-c",
                        "grep -RhiE 'too many connections|max_connections|connection refused' /var/log/mysql "
                        "/var/log/mariadb /var/log/postgresql 2>/dev/null | tail -80 || true"},
                       {{{{"too many connections"}}, {{"max_connections"}}, {{"connection refused"}}}, true});
    // The flag file's existence is turned into a word the pattern can find; the semicolon lets the
    // history search run whether or not the file is there.
    appendCauseOnMatch(causes, "apt upgrade/reboot required рядом с инцидентом",
                       {"sh", "-c",
                        "test -f /var/run/reboot-required && echo reboot-required; grep -Ei 'install|upgrade|remove' "
                        "/var/log/apt/history.log* 2>/dev/null | tail -80 || true"},
                       {{{{"reboot-required"}}, {{"install"}}, {{"upgrade"}}, {{"remove"}}}, true});
    appendCauseOnMatch(causes, "SMART/RAID hardware errors",
                       {"sh", "-c",
                        "cat /proc/mdstat 2>/dev/null; dmesg 2>/dev/null | grep -Ei 'smart|raid|i/o error|nvme|ata' | "
                        "tail -120 || true"},
                       {{{{"degraded"}}, {{"error"}}, {{"fail"}}, {{"timeout"}}}, true});
    return causes;
}

}  // namespace

bool causePatternMatches(const CausePattern& pattern, std::string_view text) {
    const std::string folded = pattern.ignore_case ? foldCase(text) : std::string();
    const std::string_view haystack = pattern.ignore_case ? std::string_view(folded) : text;
    // Copied by value, because the pieces are folded in place and the pattern is const. Both sides
    // must be folded: "No space left" would otherwise never be found in lower-cased text.
    for (Alternative alternative : pattern.alternatives) {
        if (pattern.ignore_case) {
            for (std::string& piece : alternative.pieces) piece = foldCase(piece);
        }
        if (alternativeMatches(haystack, alternative)) return true;
    }
    return false;
}

void appendCauseOnMatch(std::vector<std::string>& causes, const std::string& label,
                        const std::vector<std::string>& argv, const CausePattern& pattern) {
    const CommandResult run = runWithTimeout(argv, 30, kCauseProbeOutputCapBytes);
    if (run.exit_code == 0 && causePatternMatches(pattern, run.output)) causes.push_back(label);
}

std::string jsonPrettyText(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string jsonMemberText(const nlohmann::json& value, const std::string& key, const std::string& fallback) {
    if (!value.is_object()) return fallback;
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) return fallback;
    if (found->is_string()) return found->get<std::string>();
    // Unsigned comes first because is_number_integer is true for unsigned values too, and one
    // above the int64_t maximum would come out negative.
    if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
    if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
    if (found->is_number_float()) {
        // Room for the largest double: "%f" writes up to 309 digits, a point, 6 decimals and a
        // sign, 317 characters before the terminator.
        char text[512];
        std::snprintf(text, sizeof text, "%f", found->get<double>());
        return text;
    }
    if (found->is_boolean()) return found->get<bool>() ? "true" : "false";
    return fallback;
}

std::string bundleSizeText(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // 1536 is divided once and gives "1.5 KB"; 1023 stays "1023 B". The limit of 4 keeps the index
    // inside units, so huge sizes remain in TB: 2^60 bytes give "1048576.0 TB".
    while (value >= 1024.0 && divisions < 4) {
        value /= 1024.0;
        ++divisions;
    }
    char text[64];
    std::snprintf(text, sizeof text, divisions == 0 ? "%.0f %s" : "%.1f %s", value, units[divisions]);
    return text;
}

nlohmann::json writeBundleManifest(const DiagnosticResult& result, const BundleContext& context) {
    // An explicit array, so that a bundle without parts has [] here and not null.
    nlohmann::json parts = nlohmann::json::array();
    for (const DiagnosticArchivePart& part : result.parts) {
        parts.push_back({{"path", part.path.string()}, {"sha256", part.sha256}, {"size_bytes", part.size_bytes}});
    }
    const AgentConfig& config = context.config;
    const DiagnosticRequest& request = context.request;
    // Member names are shared with readers: listDiagnosticBundles looks up profile, status and
    // created_at at the top level, and showDiagnosticBundle reads path and size_bytes inside
    // archive. Renaming one gives them empty values without an error.
    return {
        {"agent_id", config.agent.id},
        {"archive",
         {{"parts", parts}, {"path", result.archive_path.string()}, {"size_bytes", result.archive_size_bytes}}},
        {"blocked_for_secrets", result.blocked_for_secrets},
        {"collectors", context.collectors.is_array() ? context.collectors : nlohmann::json::array()},
        {"container", request.container},
        {"created_at", nowIso8601()},
        {"diag_id", result.diag_id},
        {"profile", result.profile},
        {"project_id", config.agent.project_id},
        {"redaction", context.redaction_report},
        {"requested_by", request.requested_by},
        {"requested_from", request.from_telegram ? "telegram" : "cli"},
        {"schema", "kelvo.monitoring.diagnostic-bundle.v1"},
        {"server_name", config.agent.server_name},
        {"since", request.since},
        {"status", result.status},
        {"target", request.target},
        {"until", request.until},
    };
}

std::string writeBundleSummary(const DiagnosticResult& result, const BundleContext& context) {
    const DiagnosticRequest& request = context.request;
    std::string text = "# Diagnostic bundle " + result.diag_id + "\n\n";
    text += "- Server: " + context.config.agent.server_name + "\n";
    text += "- Profile: " + result.profile + "\n";
    text += "- Status: " + result.status + "\n";
    text += "- Requested by: " + request.requested_by + "\n";
    text += "- Created at: " + nowIso8601() + "\n";
    text += "- Directory: " + context.bundle_dir.string() + "\n";
    const std::pair<const char*, const std::string*> optional[] = {
        {"- Since: ", &request.since},
        {"- Until: ", &request.until},
        {"- Container: ", &request.container},
        {"- Target: ", &request.target}};
    for (const auto& [label, value] : optional) {
        if (!value->empty()) text += label + *value + "\n";
    }

    text += "\n## Collectors\n\n";
    if (context.collectors.is_array()) {
        for (const nlohmann::json& record : context.collectors) {
            // A record that is not an object prints as "- unknown: unknown"; one with collector
            // "disk", status "ok" and file "disk.txt" prints "- disk: ok (disk.txt)".
            text += "- " + jsonMemberText(record, "collector", "unknown") + ": " +
                    jsonMemberText(record, "status", "unknown");
            if (record.is_object() && record.contains("file")) text += " (" + jsonMemberText(record, "file", "") + ")";
            if (record.is_object() && record.contains("reason")) text += " - " + jsonMemberText(record, "reason", "");
            text += "\n";
        }
    }

    text += "\n## Возможная причина\n\n";
    // The host is probed here, so this is the slow step. Only fixed labels come back, and no line
    // of probe output gets into the text.
    const std::vector<std::string> causes = heuristicCauses(request);
    if (causes.empty()) text += "- Явных эвристических причин не найдено. Это не доказывает, что причины нет.\n";
    for (const std::string& cause : causes) text += "- " + cause + "\n";
    text += "\nЭти пункты являются эвристикой, а не точной причиной.\n";

    text += "\n## Redaction\n\n";
    text += "- Mode: " + request.redaction + "\n";
    text += std::string("- Possible secrets: ") +
            (result.blocked_for_secrets ? "found, archive is blocked for Telegram sending" : "not found after redaction") +
            "\n";

    // Depends on the result at this moment: an empty path leaves the section out, and the part
    // count appears only when parts are recorded.
    if (!result.archive_path.empty()) {
        text += "\n## Archive\n\n";
        text += "- File: " + result.archive_path.string() + "\n";
        text += "- Size: " + bundleSizeText(result.archive_size_bytes) + "\n";
        if (!result.parts.empty()) text += "- Parts: " + std::to_string(result.parts.size()) + "\n";
    }
    return text;
}

}  // namespace kelvo_monitoring
