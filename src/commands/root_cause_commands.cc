/*
 * Answers three diagnostic commands by running fixed command lines and building one HTML reply
 * from what they print. The outage answer never shows raw tool output: its probes go through
 * addCauseHint, which collects ready-made sentences in one list, in probe order, and reports cut
 * output to a shared flag. The security and disk answers show the output itself, which has to pass
 * through redacted on its way into the reply. Nothing is kept between calls; every reply ends in
 * makeCommandReply, without buttons.
 */
#include "commands/root_cause_commands.h"

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/handler_runner.h"
#include "commands/reply_format.h"
#include "commands/secret_redaction.h"

namespace kelvo_monitoring {

namespace {

// The result is a complete "<pre>" block, already cut to max_output_chars and escaped, so callers
// append it as it is; escaping it again would show the tags as text.
std::string redacted(const AgentConfig& config, const std::string& text) {
    return redactSecrets(config.monitoring_commands.max_output_chars, text);
}

// Compares bytes directly, so neither the locale nor a negative char (a UTF-8 byte) matters, as
// they would with std::isspace.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The scan output with every match of \s+#.* removed: a run of white space (line feeds included)
// whose first following byte is "#", that "#" and the rest of its line (up to a "\r" or "\n").
std::string withoutScanComments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A "#" with no white space before it, even as the first byte of the text, is copied here
        // like any other byte, because the pattern wants at least one white-space byte in front.
        if (!isSpaceByte(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t runEnd = i;
        while (runEnd < text.size() && isSpaceByte(text[runEnd])) ++runEnd;
        if (runEnd < text.size() && text[runEnd] == '#') {
            // Stops on the line break, not behind it. The break then opens the next run, which
            // keeps the words of two lines apart and lets a following comment line be removed too:
            // "/dev/sda -d scsi # x\n# y\n/dev/sdb" -> "/dev/sda -d scsi\n/dev/sdb".
            i = text.find_first_of("\r\n", runEnd);
            if (i == std::string::npos) i = text.size();
        } else {
            out.append(text, i, runEnd - i);
            i = runEnd;
        }
    }
    return out;
}

}  // namespace

bool addCauseHint(const AgentConfig& config, std::vector<std::string>& hints, const std::string& hint,
                  const std::vector<std::string>& argv, const CausePattern& pattern) {
    const CommandResult result = runHandlerCommand(config, argv, kHandlerOutputCapBytes);
    // Output of a failed tool is not searched, so a missing journalctl or an error text cannot
    // raise a hint.
    if (result.exit_code == 0 && causePatternMatches(pattern, keptHandlerOutput(result))) hints.push_back(hint);
    // Reported whether or not the hint was added: for a pattern that did not match, the cut means
    // the rest was never searched.
    return result.output_truncated;
}

CommandReply handleWhyDownCommand(const AgentConfig& config, const MonitoringCommand& command) {
    // The words of the command text itself are the rest of its two-word name ("why down"), never a
    // period: only the payload's members and argument list count.
    MonitoringCommand payloadOnly = command;
    payloadOnly.command.clear();
    std::string period = commandArg(payloadOnly, {"period", "since"});
    if (period.empty()) period = "1h";
    // "30m" becomes "-30 minutes", which stays one argv element, so its blank does not split it.
    // Only the journalctl probes use it; the others read the present state or the end of a log,
    // whatever the period.
    std::string since = periodToSince(period);
    if (since.empty()) since = period;

    std::vector<std::string> hints;
    bool cut = false;  // some probe searched only the first part of its output
    // "|=" evaluates its right side every time. Written as cut = cut || addCauseHint(...), the
    // first cut output would skip all later probes.
    cut |= addCauseHint(config, hints, "OOM killer рядом с инцидентом",
                        {"journalctl", "-k", "--since", since, "--no-pager"}, {{{{"oom"}}, {{"out of memory"}}, {{"killed process"}}}, true});
    cut |= addCauseHint(config, hints, "kernel panic или segfault в системном журнале",
                        {"journalctl", "--since", since, "--no-pager"}, {{{{"kernel panic"}}, {{"segfault"}}}, true});
    cut |= addCauseHint(config, hints, "service failed / restart loop", {"journalctl", "--since", since, "--no-pager"},
                        {{{{"failed"}}, {{"restart", "too quickly"}, 1}, {{"start request repeated"}}}, true});
    // The shell returns the status of the last df, so a failure of the first one alone does not
    // discard the output of both.
    cut |= addCauseHint(config, hints, "disk full или inode full", {"sh", "-c", "df -hT; df -ih"},
                        {{{{"100%"}}, {{"No space left"}}, {{"IUse%", "100%"}, 0}}, true});
    // The blanks around the status keep "5021" or "/502/" from matching, and 503 is not looked
    // for. An absent log just yields no lines: the pipeline still ends with 0 and adds no hint.
    cut |= addCauseHint(config, hints, "nginx/apache 502/504 рядом с инцидентом",
                        {"sh", "-c",
                         "grep -E ' 50[24] ' /var/log/nginx/access.log /var/log/apache2/access.log 2>/dev/null | "
                         "tail -50 || true"},
                        {{{{" 502 "}}, {{" 504 "}}}, false});
    // Without docker the probe is skipped silently. With it, "-a" matters, since stopped
    // containers are listed only then; a status like "Exited (137) 2 hours ago" is what the
    // pattern looks for.
    if (toolAvailable(config, "docker")) {
        cut |= addCauseHint(config, hints, "container exited/restart loop, возможен код 137/OOM",
                            {"docker", "ps", "-a", "--format", "{{.Names}}\t{{.Status}}"}, {{{{"Exited"}}, {{"Restarting"}}, {{"137"}}}, true});
    }
    // The echo turns the mere existence of the flag file into a word that the pattern can find.
    cut |= addCauseHint(config, hints, "apt upgrade или reboot required рядом с инцидентом",
                        {"sh", "-c",
                         "test -f /var/run/reboot-required && echo reboot-required; grep -Ei 'install|upgrade|remove' "
                         "/var/log/apt/history.log 2>/dev/null | tail -40 || true"},
                        {{{{"reboot-required"}}, {{"install"}}, {{"upgrade"}}, {{"remove"}}}, true});
    // The grep narrows dmesg to storage lines first; words as general as "error" or "timeout"
    // would otherwise match messages of any driver.
    cut |= addCauseHint(config, hints, "SMART/RAID hardware warnings",
                        {"sh", "-c",
                         "cat /proc/mdstat 2>/dev/null; dmesg 2>/dev/null | grep -Ei 'smart|raid|i/o error|nvme|ata' | "
                         "tail -80 || true"},
                        {{{{"degraded"}}, {{"error"}}, {{"fail"}}, {{"timeout"}}}, true});

    std::string text = "🧭 <b>Возможная причина</b>\n\n";
    if (hints.empty()) {
        text += "Явных эвристических причин за период " + escapeReplyHtml(period) + " не найдено.\n";
    } else {
        for (const std::string& hint : hints) text += "- " + escapeReplyHtml(hint) + "\n";
    }
    // Added below an empty result too, where "nothing found" holds only for the part that was
    // searched.
    if (cut) text += std::string(kHandlerOutputCutLine) + "\n";
    text += "\nЭто эвристика, не точная причина. Для архива: diag incident " + escapeReplyHtml(period) + "\n";
    return makeCommandReply(config, "why down", text, nlohmann::json::array());
}

CommandReply handleThreatsCommand(const AgentConfig& config) {
    struct Section {
        const char* heading;
        const char* script;
        bool errorOnFailure;  // show the error text when the script fails (the others end in "|| true")
    };
    // The awk line prints name, uid and shell of accounts whose shell does not end in "nologin" or
    // "false": "root:x:0:0:root:/root:/bin/bash" -> "root:0:/bin/bash". An account with an empty
    // shell field is listed as well.
    static const Section sections[] = {
        {"<b>Пользователи с shell:</b>\n", "awk -F: '$7 !~ /(nologin|false)$/ {print $1\":\"$3\":\"$7}' /etc/passwd",
         true},
        {"<b>Sudo groups:</b>\n", "getent group sudo wheel admin 2>/dev/null || true", false},
        {"<b>Failed SSH/auth:</b>\n",
         "grep -Ei 'failed|invalid|authentication failure' /var/log/auth.log 2>/dev/null | tail -80 || journalctl "
         "_COMM=sshd -n 80 --no-pager 2>/dev/null || true",
         false},
        {"<b>Listening ports:</b>\n",
         "ss -tulpen 2>/dev/null | head -120 || netstat -tulpen 2>/dev/null | head -120 || true", false},
        {"<b>Cron/timers:</b>\n",
         "ls -la /etc/cron* 2>/dev/null; systemctl list-timers --all --no-pager 2>/dev/null | head -80 || true", false},
    };
    std::string text = "🛡 <b>Быстрый обзор подозрительного</b>\n\n";
    for (const Section& section : sections) {
        const CommandResult result = runHandlerCommand(config, {"sh", "-c", section.script});
        const std::string& shown = section.errorOnFailure && result.exit_code != 0 ? result.error : result.output;
        // Each section is cut on its own, so a long one uses up its own max_output_chars and not
        // the room of those after it.
        text += section.heading + redacted(config, shown) + "\n";
    }
    text += "Это не антивирус и не полная forensic-проверка. Для архива: diag security\n";
    return makeCommandReply(config, "threats", text, nlohmann::json::array());
}

CommandReply handleSmartCommand(const AgentConfig& config) {
    if (!toolAvailable(config, "smartctl")) {
        return makeCommandReply(config, "smart", "SMART: skipped, smartctl not installed", nlohmann::json::array());
    }
    const CommandResult scan = runHandlerCommand(config, {"smartctl", "--scan"});
    std::string text = "💽 <b>SMART</b>\n\n";
    if (scan.exit_code != 0) {
        text += redacted(config, scan.error);
    } else if (trimText(scan.output).empty()) {
        text += redacted(config, "No SMART devices found");
    } else {
        // Comments must go before the split, since smartctl repeats the path in them: from
        // "/dev/sda -d scsi # /dev/sda, SCSI device" the word "/dev/sda," would otherwise be
        // queried as a second device.
        for (const std::string& word : splitWords(withoutScanComments(scan.output))) {
            // rfind with position 0 is a prefix test. It drops "-d" and "scsi", so a device is
            // queried by its path alone.
            if (word.size() < 5 || word.rfind("/dev/", 0) != 0) continue;
            const CommandResult device = runHandlerCommand(config, {"smartctl", "-H", "-A", word});
            text += "<b>" + escapeReplyHtml(word) + "</b>\n" +
                    redacted(config, device.exit_code == 0 ? device.output : device.error) + "\n";
        }
    }
    return makeCommandReply(config, "smart", text, nlohmann::json::array());
}

}  // namespace kelvo_monitoring
