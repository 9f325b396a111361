/*
 * Checks the text that manualPageSections() returns, once called in the process and once printed
 * by the separate sections program. The first two tests cut one bracketed section out of the text
 * with section() and search it for exact roff fragments. The expected environment entries come
 * from envOverrides(), so a row there must show up in the text with the same variable, setting and
 * position. The last test ties the program's output to the function's and then checks the shape of
 * its lines.
 */
#include "cli/manual_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/default_config.h"
#include "support/child_process.h"

namespace kelvo_monitoring {
namespace {

const std::string kSectionsProgram = KELVO_BINARY_DIR "/src/cli/kelvo-manual-page-sections";

// The cut runs from the heading to the line feed before the next line that starts with "[", and
// keeps that line feed, so patterns ending in "\n" still match the last entry. A section that is
// absent gives an empty string.
std::string section(const std::string& text, const std::string& name) {
    const std::size_t start = text.find("[" + name + "]\n");
    if (start == std::string::npos) return "";
    const std::size_t end = text.find("\n[", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(ManualPage, EnvironmentListsEveryOverrideWithItsSettingAndReading) {
    const std::string environment = section(manualPageSections(), "ENVIRONMENT");
    ASSERT_FALSE(environment.empty());
    // The match must start exactly where the heading line ends, so this variable is the first
    // entry, ahead of the overrides.
    EXPECT_EQ(environment.find(".TP\n.B KELVO_MONITORING_CONFIG\n"), std::string("[ENVIRONMENT]\n").size());
    std::size_t last = 0;
    for (const EnvOverride& row : envOverrides()) {
        SCOPED_TRACE(row.variable);
        const std::size_t at = environment.find(std::string(".TP\n.B ") + row.variable + "\nReplaces\n.B " +
                                                row.setting + "\n(");
        // Stops here because npos is the largest size_t and would pass the order comparison below.
        ASSERT_NE(at, std::string::npos) << environment;
        EXPECT_GT(at, last) << "in the order they are applied";
        last = at;
    }
    // How each kind of value is read, as the readers read it.
    const struct {
        const char* variable;
        const char* reading;
    } cases[] = {
        {"TELEGRAM_DELIVERY_MODE", "text"},
        {"TELEGRAM_SERVICE_KEY_FILE", "a path"},
        {"TELEGRAM_COMMANDS_ENABLED", "boolean"},
        {"TELEGRAM_COMMANDS_POLL_LIMIT", "integer"},
        {"MONITORING_ALLOWED_SYSTEMD_SERVICES", "comma-separated list"},
        {"TELEGRAM_ACTIONS_POLL_INTERVAL_SEC", "a number of seconds"},
    };
    for (const auto& c : cases) {
        const std::size_t at = environment.find(std::string(".B ") + c.variable + "\n");
        ASSERT_NE(at, std::string::npos) << c.variable;
        // The reading is the rest of the line from the first parenthesis after the variable,
        // closing full stop included, as in "(boolean).".
        const std::size_t open = environment.find('(', at);
        EXPECT_EQ(environment.substr(open, environment.find('\n', open) - open), std::string("(") + c.reading + ").")
            << c.variable;
    }
}

TEST(ManualPage, FilesNameTheDefaultPaths) {
    const std::string files = section(manualPageSections(), "FILES");
    for (const char* path :
         {"/etc/kelvo/monitoring-agent/config.yaml", "/var/lib/kelvo/monitoring-agent/agent.db",
          "/var/log/kelvo/monitoring-agent/agent.log", "/var/lib/kelvo/monitoring-agent/kvl-export/",
          "/var/lib/kelvo/monitoring-agent/diagnostics/", "/etc/kelvo/monitoring-agent/service-key.json",
          "/etc/kelvo/monitoring-agent/agent.kvl"}) {
        EXPECT_NE(files.find(std::string(".TP\n.I ") + path + "\n"), std::string::npos) << path << "\n" << files;
    }
    // Searched without the .TP and .I requests, so this path may stand inside another entry's
    // text.
    EXPECT_NE(files.find("/etc/kelvo/monitoring-agent/service-key.pass"), std::string::npos);
}

// The package build runs the program and hands its output to help2man as an include file.
TEST(ManualPage, TheBuildProgramPrintsTheSections) {
    const kelvo_test::ChildResult result = kelvo_test::runChild({kSectionsProgram});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, manualPageSections());
    EXPECT_EQ(result.err, "");
    // Every line is either a section heading, a roff request or text; none starts with a quote
    // or a dot followed by a blank, which groff would take as a broken request.
    std::size_t start = 0;
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\n', start);
        const std::string line = result.out.substr(start, end - start);
        EXPECT_FALSE(line.empty()) << "blank lines end a paragraph";
        EXPECT_NE(line[0], '\'') << line;
        // rfind with position 0 looks at the start of the line alone; a result of 0 means the line
        // begins with a dot and a blank.
        EXPECT_NE(line.rfind(". ", 0), 0u) << line;
        start = end + 1;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
