/*
 * Builds roff text for two manual page sections from the program's own tables and defaults. Each
 * entry is formatted by paragraph, with environment variables taken from envOverrides and file
 * paths from defaultConfig. The strings are raw roff, so a request such as .B has to begin its own
 * line, and the line feeds inside the literals matter.
 */
#include "cli/manual_page.h"

#include "cli/cli_helpers.h"
#include "diagnostics/diagnostic_request.h"
#include "foundation/config.h"
#include "foundation/default_config.h"

namespace kelvo_monitoring {
namespace {

const char* readingText(EnvReading reading) {
    switch (reading) {
        case EnvReading::Text: return "text";
        case EnvReading::Path: return "a path";
        case EnvReading::Boolean: return "boolean";
        case EnvReading::Integer: return "integer";
        case EnvReading::List: return "comma-separated list";
        case EnvReading::Seconds: return "a number of seconds";
    }
    // Reached only by a value that matches no case above.
    return "text";
}

// One tagged paragraph: the tag line in bold (.B) or italics (.I), then the text.
std::string paragraph(const char* font, const std::string& tag, const std::string& text) {
    // .TP takes the next line as the tag and the lines after it as the indented body, so the tag
    // must stay on one line.
    return ".TP\n" + std::string(font) + " " + tag + "\n" + text + "\n";
}

std::string environmentSection() {
    std::string text = "[ENVIRONMENT]\n";
    // Written by hand because this variable chooses the file itself and is not taken from the
    // override table. In the text, \- prints a real minus sign and \% keeps the path from being
    // hyphenated.
    text += paragraph(".B", "KELVO_MONITORING_CONFIG",
                      "The configuration file when no\n.B \\-\\-config\nis given; \\%" +
                          std::string(kDefaultConfigPath) + " when it is unset or empty.");
    // A row becomes "Replaces", the setting in bold on its own request line, then the way its
    // value is read in brackets, for example "(boolean)."
    for (const EnvOverride& row : envOverrides()) {
        text += paragraph(".B", row.variable,
                          std::string("Replaces\n.B ") + row.setting + "\n(" +
                              readingText(envReading(row)) + ").");
    }
    // .PP ends the indentation of the last tagged entry, so this text reads as applying to all the
    // overrides.
    text +=
        ".PP\n"
        "These overrides apply after the configuration file, for every command that loads it (the "
        "service included, through an\n.B Environment=\nline of a systemd drop-in). A variable that "
        "is unset or empty keeps the file's setting, and so does a boolean other than 1, true, yes, "
        "on, 0, false, no or off (any case) and an integer that cannot be read. A list is split at "
        "commas, each item trimmed; a number of seconds becomes the duration of that many seconds. "
        "The values are checked as the file's are.\n";
    return text;
}

std::string filesSection() {
    // The paths come from built-in defaults, not from a configuration file on the building
    // machine, so the page does not depend on where it is made.
    const AgentConfig defaults = defaultConfig();
    std::string text = "[FILES]\n";
    text += paragraph(".I", kDefaultConfigPath,
                      "The configuration file, written by\n.B kelvo-monitoring-agent init\n"
                      "and checked by\n.BR \"kelvo-monitoring-agent config validate\" .");
    text += paragraph(".I", defaults.storage.local_db.string(),
                      "The SQLite database of check results, incidents, the journal and the "
                      "history queue\n.RB ( storage.local_db ).");
    text += paragraph(".I", logFilePath(defaults).string(), "The log file of the service.");
    // The slash added here and for the bundles marks a directory.
    text += paragraph(".I", defaults.kvl.export_dir.string() + "/",
                      "The history spool: one file per event with the spool transport\n"
                      ".RB ( kvl.export_dir ).");
    text += paragraph(".I", diagnosticsDirectory(defaults).string() + "/",
                      "Diagnostic bundles\n.RB ( diagnostics.root_dir ).");
    // .BR and .IR alternate fonts between arguments, so the quoted command is one bold argument
    // and the punctuation after it stays roman.
    text += paragraph(".I", defaults.telegram.service_key_file.string(),
                      "The relay's service key, written by\n.BR \"kelvo-monitoring-agent "
                      "service-key import\" ;\nits pass phrase in\n.IR \\%" +
                          defaults.telegram.service_key_passphrase_file.string() + " .");
    text += paragraph(".I", defaults.kvl.wallet_file.string(),
                      "The history wallet key handed to the append backend\n.RB ( kvl.wallet_file ).");
    return text;
}

}  // namespace

std::string manualPageSections() { return environmentSection() + filesSection(); }

}  // namespace kelvo_monitoring
