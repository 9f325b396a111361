// Monitoring commands run from the shell: the reply's HTML turned into plain text, and the real
// program answering details, disk, containers, capabilities and check through the dispatcher.
#include "cli/local_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_util.h"

namespace kelvo_monitoring {
namespace {

TEST(LocalCommand, PlainTextOfReplyHtml) {
    struct Case {
        const char* html;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"a<br>b<BR/>c<br  />d<Br\t/>e", "a\nb\nc\nd\ne"},
        {"a<br/ >b", "ab"},  // a blank after the slash: only the general tag rule
        {"<b>Bold</b> <pre>pre</PRE> <p>para</p> <i>it</i>", "Bold pre para it"},
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt;tag&lt;/b&gt;", "<b>tag</b>"},
        {"&quot;q&quot; &nbsp; &#39; &amp;amp;", "\"q\" &nbsp; &#39; &amp;"},
        {"  keep \t blanks  ", "  keep \t blanks  "},
    };
    for (const Case& c : cases) EXPECT_EQ(replyHtmlToPlainText(c.html), c.text) << c.html;
}

TEST(LocalCommand, RealProgramAnswersFromTheShell) {
    kelvo_cli_test::AgentSetup setup;
    setup.config.agent.server_name = "web-1";
    setup.write();
    const std::vector<std::vector<std::string>> commands = {
        {"details"}, {"disk"}, {"containers"}, {"capabilities"}, {"check", "cpu"}};
    for (const std::vector<std::string>& words : commands) {
        SCOPED_TRACE(words[0]);
        const kelvo_test::ChildResult run = setup.agent(words);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(run.out.find("<b>"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("<pre>"), std::string::npos) << run.out;
        // The dispatcher journals the outcome; the exit status follows the reply.
        const std::vector<std::string> outcome = kelvo_cli_test::queryRows(
            setup.dbPath(),
            "SELECT action, details FROM agent_journal WHERE action LIKE 'command_handler_%ed' "
            "ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_NE(outcome[0].find("\"command_id\":\"cli_" + words[0] + "\""), std::string::npos) << outcome[0];
        const bool ok = outcome[0].rfind("command_handler_completed", 0) == 0;
        EXPECT_EQ(run.exit_code, ok ? 0 : 2) << run.out << run.err;
    }

    // A failed reply is printed all the same, and the status is then 2 (`check` without a name
    // word is an incomplete command instead: the usage text, status 1).
    const kelvo_test::ChildResult missing = setup.agent({"check", ""});
    EXPECT_EQ(missing.exit_code, 2) << missing.err;
    EXPECT_EQ(missing.out, "⚠️ check name is required\n");
}

}  // namespace
}  // namespace kelvo_monitoring
