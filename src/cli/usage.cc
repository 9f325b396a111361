/*
 * Builds the help text and the version block, and tells whether a word starts a documented
 * command. The command list is both what users read and what isUsageCommandWord parses, so editing
 * a line there also changes which words are recognised. The first line of the help text and the
 * version block come from buildIdentity.
 */
#include "cli/usage.h"

#include <iostream>

#include "cli/build_identity.h"

namespace kelvo_monitoring {
namespace {

// Everything after the first line, which carries the service name and the version.
constexpr const char* kCommandList = R"USAGE(
Commands:
  init [--wizard] [--force] [--agent-id id] [--server-name name] [--project-id id]
  configure
  config validate
  doctor
  overview [--plain] [--no-color]
  journal [--limit 50] [--category telegram]
  run [--once]
  status
  status current
  details | disk | containers | capabilities
  check <name>
  diag list | show <id> | clean [--all]
  diag quick|incident|disk|docker|network|security|hardware|full [args] [--confirm]
  update [--check] [--auto] [--force] [--dry-run] [--base-url url] [--channel latest|stable]
  test | test telegram | test kvl
  checks list
  checks enable <name>
  checks disable <name>
  incidents list
  incidents show <id>
  incidents ack|investigate|resolve|mute|snooze <id>
  telegram connect --api-base url --project-id id --integration-id id --recipient-ref ref [--payment-mode dsr] [--poll-interval 15s] [--no-poll-actions]
  telegram setup-bot [--bot-token token] [--chat-id id] [--timeout 120]
  telegram status
  telegram test
  telegram report
  telegram report status
  telegram poll-actions
  telegram disable
  service-key status
  service-key validate <file> [--passphrase value]
  service-key import <file> [--passphrase value]
  kvl status
  kvl key status
  kvl sync

Options: --config <path> --json-log --verbose
)USAGE";

}  // namespace

// Scans the command list on each call instead of keeping a second table, so the answer follows the
// help text. Words are cut at spaces, so a text with a space in it, such as "status current",
// matches nothing.
bool isUsageCommandWord(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    const std::string list = kCommandList;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(start, end - start);
        start = end + 1;
        // A command line needs exactly two leading spaces: without them it is skipped here, and
        // with a third the word read at offset 2 would be empty.
        if (line.rfind("  ", 0) != 0) continue;  // only the indented command lines
        // The leading words, separated by " | ": "details | disk | containers | capabilities".
        std::size_t at = 2;
        for (;;) {
            std::size_t wordEnd = line.find(' ', at);
            if (wordEnd == std::string::npos) wordEnd = line.size();
            if (line.compare(at, wordEnd - at, word) == 0 && wordEnd - at == word.size()) return true;
            // For "  details | disk" the first word ends at 9 and the next starts at 12. "  diag
            // list | show <id>" stops after "diag", because "list" follows it directly, so "show"
            // is not a command word.
            if (line.compare(wordEnd, 3, " | ") != 0) break;
            at = wordEnd + 3;
        }
    }
    return false;
}

std::string usageText() {
    const std::string list = kCommandList;
    // The raw literal begins with the line break that follows its opening delimiter.
    return std::string(kServiceName) + " " + buildIdentity().version + "\n" + list.substr(1);
}

std::string versionBlock() {
    const BuildIdentity& identity = buildIdentity();
    return std::string("service=") + kServiceName + "\n" + "version=" + identity.version + "\n" +
           "commit=" + identity.commit + "\n" + "build_time=" + identity.build_time + "\n" +
           "build_profile=" + identity.build_profile + "\n" +
           "package_revision=" + identity.package_revision + "\n";
}

// Handing the status back lets a caller print the help and return its exit status in one
// statement.
int printUsage(int status) {
    std::cout << usageText();
    std::cout.flush();
    return status;
}

}  // namespace kelvo_monitoring
