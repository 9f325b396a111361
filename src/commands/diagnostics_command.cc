/*
 * Answers the diag family of commands by first settling one word, taken from the payload, the
 * command name or the arguments. The words status, list, cancel and download are answered without
 * building anything; any other word becomes the profile of a new bundle. The remaining arguments
 * then fill a request, the bundle is built before the handler returns, and its result becomes a
 * text reply that may carry URL documents.
 */
#include "commands/diagnostics_command.h"

#include <exception>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "commands/reply_format.h"
#include "diagnostics/bundle_creation.h"
#include "diagnostics/bundle_listing.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kName = "diag";

nlohmann::json statusButtons(const AgentConfig& config) {
    return standardReplyButtons(config, kName, {{"command", "diag"}, {"args", nlohmann::json::array({"status"})}});
}

bool isAdminProfile(const std::string& profile) {
    return profile == "security" || profile == "hardware" || profile == "full";
}

std::string orUnknown(const std::string& text) { return text.empty() ? "unknown" : text; }

CommandReply bundleList(const AgentConfig& config) {
    std::string text = "🧰 <b>Diagnostic bundles</b>\n\n";
    const std::vector<DiagnosticBundleEntry> entries = listDiagnosticBundles(config, 10);
    if (entries.empty()) text += "Пакетов пока нет.\n";
    for (const DiagnosticBundleEntry& entry : entries) {
        text += "<b>" + escapeReplyHtml(entry.id) + "</b>\n";
        text += "Profile: " + escapeReplyHtml(orUnknown(entry.profile)) + "\n";
        text += "Status: " + escapeReplyHtml(orUnknown(entry.status)) + "\n";
        text += "Created: " + escapeReplyHtml(orUnknown(entry.created_at)) + "\n";
        text += "Size: " + formatSize(static_cast<double>(entry.size_bytes)) + "\n\n";
    }
    return makeCommandReply(config, kName, text, statusButtons(config));
}

// Asks the listing for a single entry and takes the front one as the newest, so it depends on the
// listing putting the newest first.
CommandReply newestBundle(const AgentConfig& config) {
    const std::vector<DiagnosticBundleEntry> entries = listDiagnosticBundles(config, 1);
    if (entries.empty()) return makeFailureReply(config, kName, "diagnostic bundle not found");
    DiagnosticResult result;
    try {
        result = showDiagnosticBundle(config, entries.front().id);
    } catch (const std::exception&) {
        // A damaged summary or manifest still gives the entry's line; the fields stay empty.
    }
    std::string text = "🧰 <b>Diagnostic download</b>\n\n";
    text += "ID: " + escapeReplyHtml(entries.front().id) + "\n";
    text += "Archive: " + escapeReplyHtml(result.archive_path.string()) + "\n";
    text += "Size: " + formatSize(static_cast<double>(result.archive_size_bytes)) + "\n";
    text += "Summary: " + escapeReplyHtml(result.summary_path.string()) + "\n";
    return makeCommandReply(config, kName, text, nlohmann::json::array());
}

nlohmann::json urlDocument(const AgentConfig& config, const std::filesystem::path& path, const std::string& caption,
                           std::uint64_t size) {
    return {{"kind", "url"},
            {"url", publicFileUrl(config.diagnostics.public_base_url, path)},
            {"filename", path.filename().string()},
            {"caption", caption},
            {"size_bytes", size}};
}

nlohmann::json bundleDocuments(const AgentConfig& config, const DiagnosticResult& result) {
    nlohmann::json documents = nlohmann::json::array();
    const std::string caption = "Diagnostic bundle " + result.diag_id;
    if (result.parts.empty()) {
        if (!result.archive_path.empty()) {
            documents.push_back(urlDocument(config, result.archive_path, caption, result.archive_size_bytes));
        }
        return documents;
    }
    const std::int64_t limit = config.diagnostics.archive.max_parts_auto_send;
    // It is all parts or none, because some of the parts alone do not make up the archive: with a
    // limit of 3, three parts give three documents and four give an empty array. The cast to a
    // signed type keeps a negative limit from turning into a huge unsigned number.
    if (static_cast<std::int64_t>(result.parts.size()) > limit) return documents;
    for (const DiagnosticArchivePart& part : result.parts) {
        nlohmann::json document = urlDocument(config, part.path, caption + " part " + part.path.filename().string(),
                                              part.size_bytes);
        document["sha256"] = part.sha256;
        documents.push_back(std::move(document));
    }
    return documents;
}

CommandReply bundleReply(const AgentConfig& config, const DiagnosticRequest& request, const DiagnosticResult& result) {
    if (result.confirmation_required) {
        return makeFailureReply(config, kName, "Профиль " + request.profile + " требует подтверждения администратора.");
    }
    // A bundle whose archive step failed still stands: it gets its text below, in a failed reply.
    const bool archiveFailed = result.status == "archive_failed";
    // Ends here only when there is an error text to show. A result that is not ok but has an empty
    // error goes on to the bundle text and is marked failed further down.
    if (!result.ok && !archiveFailed && !result.error.empty()) return makeFailureReply(config, kName, result.error);
    std::string text = "🧰 <b>Diagnostic bundle</b>\n\n";
    text += "ID: " + escapeReplyHtml(result.diag_id) + "\n";
    text += "Profile: " + escapeReplyHtml(result.profile) + "\n";
    text += "Status: " + escapeReplyHtml(result.status) + "\n";
    text += "Directory: " + escapeReplyHtml(result.bundle_dir.string()) + "\n";
    text += "Summary: " + escapeReplyHtml(result.summary_path.string()) + "\n";
    if (!result.archive_path.empty()) {
        text += "Archive: " + escapeReplyHtml(result.archive_path.string()) + "\n";
        text += "Archive size: " + formatSize(static_cast<double>(result.archive_size_bytes)) + "\n";
        if (!result.parts.empty()) text += "Parts: " + std::to_string(result.parts.size()) + "\n";
    }
    text += result.blocked_for_secrets
                ? "\n⚠️ Архив не надо отправлять в Telegram: после редактирования найдены возможные секреты. Пакет "
                  "сохранён локально.\n"
                : "\nАрхив сохранён локально. Telegram-service может отправить файл отдельным transport-слоем, если ему "
                  "передать безопасный URL/file_id.\n";
    // The text is cut before it is escaped, so the cut cannot fall inside an escaped character and
    // break the HTML. The limit of 1400 therefore applies to the raw text, and the escaped block
    // can be longer.
    text += "\n<pre>" + escapeReplyHtml(truncateCommandOutput(result.summary_text, 1400)) + "</pre>";
    CommandReply reply = makeCommandReply(config, kName, text, statusButtons(config));
    if (!result.ok) {
        // The bundle stands but its archive step failed: the operator sees the bundle, marked failed.
        reply.ok = false;
        reply.status = "failed";
        return reply;
    }
    // rfind with position 0 is a prefix test, so an empty or plain http base URL leaves the reply
    // without documents. A failed result has already returned above and gets none either.
    if (!result.blocked_for_secrets && config.diagnostics.public_base_url.rfind("https://", 0) == 0) {
        reply.documents = bundleDocuments(config, result);
    }
    return reply;
}

}  // namespace

CommandReply handleDiagCommand(const AgentConfig& config, const MonitoringCommand& command) {
    const std::vector<std::string> args = commandArgs(command);
    std::string name = normalizeToken(command.command);
    if (name.empty()) name = normalizeToken(jsonValueText(command.payload, "command", ""));

    std::string word = lowerText(commandArg(command, {"profile", "subcommand"}));
    // Index of the first argument that the option loop reads. It is 1 to pass over the profile
    // word and becomes 0 when that word came from the command name, since then no argument was
    // spent on it.
    std::size_t first = 1;
    // Runs only while no word was found. The substring starts after the five characters of "diag
    // ", so "diag disk" gives "disk".
    if (word.empty() && name.size() > 4 && name.rfind("diag ", 0) == 0) {
        word = name.substr(5);
        first = 0;
    }
    if (word.empty()) word = args.empty() ? "quick" : lowerText(args.front());

    if (word == "status" || word == "list") return bundleList(config);
    if (word == "cancel") {
        return makeCommandReply(config, kName,
                                "Активного фонового диагностического запуска нет. Текущая реализация выполняет пакет "
                                "синхронно и ограничивает команды timeout.",
                                nlohmann::json::array());
    }
    if (word == "download") return newestBundle(config);
    // The whole name has to match: "diag" with the word "full" is refused, and so is "diag
    // hardware" with a payload profile of "security", while "diag full" with "full" goes on. This
    // must stay ahead of createDiagnosticBundle.
    if (isAdminProfile(word) && name != "diag " + word) {
        return makeFailureReply(config, kName,
                                "profile " + word + " is available only through its own command: diag " + word);
    }

    DiagnosticRequest request;
    request.profile = word;
    request.since = jsonValueText(command.payload, "since", "");
    request.until = jsonValueText(command.payload, "until", "");
    request.container = jsonValueText(command.payload, "container", "");
    request.target = jsonValueText(command.payload, "target", "");
    request.requested_by = actorLabel(command);
    request.redaction = "strict";
    request.confirmed = command.confirmed;
    request.from_telegram = true;
    request.archive = false;
    // The sources of since rank in this order: payload since, payload period, first free argument.
    // An explicit --since among the arguments replaces whatever was set before it.
    if (word == "incident" && request.since.empty()) {
        const std::string period = jsonValueText(command.payload, "period", "");
        if (!period.empty()) request.since = periodToSince(period);
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (hasValue && (arg == "--since" || arg == "--until" || arg == "--container" || arg == "--target")) {
            std::string& field = arg == "--since"       ? request.since
                                 : arg == "--until"     ? request.until
                                 : arg == "--container" ? request.container
                                                        : request.target;
            // Taking the value also moves the index past it, so it is not read again as a free
            // argument: for incident, --since, 2h the loop stores 2h and ends. hasValue keeps the
            // index in range, and a repeated option keeps its last value.
            field = args[++i];
            continue;
        }
        // Only these three profiles take a free argument, and only into a field that is still
        // empty. For docker, web, db the container becomes web and db is dropped.
        if (word == "incident" && request.since.empty()) request.since = periodToSince(arg);
        else if (word == "docker" && request.container.empty()) request.container = arg;
        else if (word == "network" && request.target.empty()) request.target = arg;
    }
    // Covers the values from the payload and from --since, which are still raw here. An incident
    // period was already converted above and passes through a second time, so periodToSince has to
    // accept its own result as well as an empty text.
    request.since = periodToSince(request.since);
    return bundleReply(config, request, createDiagnosticBundle(config, request));
}

}  // namespace kelvo_monitoring
