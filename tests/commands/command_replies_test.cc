/*
 * Checks how reply text is cut to size, how successful and failed replies are put together, and
 * what JSON the buttons carry. The cutting functions are called directly with sizes worked out by
 * hand, then the reply builders are run with limits of their own to show that the cut applies
 * there too. Plain output is bound by a byte limit, HTML by both a byte limit and the length
 * Telegram counts. Each test builds the config it needs, so the tests share no changing state.
 */
#include "commands/command_replies.h"

#include <gtest/gtest.h>

#include "foundation/telegram_text_length.h"
#include "foundation/utf8_text.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// 20 bytes: two newlines and 18 characters. A cut keeps limit - 32 bytes of text and then adds the
// marker, so 3500 gives 3468 + 20 = 3488 and 12 bytes stay spare.
const std::string kMarker = "\n\n[output truncated]";

// The two names differ so that a button shows which one it took: edge-1 while it is set, web-1
// once telegram_commands.server_name is empty.
AgentConfig serverConfig() {
    AgentConfig config;
    config.agent.server_name = "web-1";
    config.telegram_commands.server_name = "edge-1";
    return config;
}

// The whole text is valid UTF-8 when validUtf8 leaves it unchanged.
bool isValidUtf8(const std::string& text) { return validUtf8(text) == text; }

// Text that fits comes back whole and without a marker; one byte more, and 3501 bytes shrink to
// 3468 plus the marker. Zero and negative limits act as 3500. Limit 33 leaves 33 - 32 = 1 byte of
// text before the marker, while limit 20 gets a bare cut.
TEST(CommandReplies, TruncationTable) {
    const std::string cyrillic = "Привет, мир! ";  // 2-byte letters between ASCII
    std::string longCyrillic;
    while (longCyrillic.size() < 5000) longCyrillic += cyrillic;
    const struct {
        const char* name;
        std::string text;
        std::int32_t limit;
        std::size_t size;  // expected result size
        bool marker;
    } cases[] = {
        {"default limit, exactly 3500", std::string(3500, 'x'), 3500, 3500, false},
        {"default limit, 3501", std::string(3501, 'x'), 3500, 3488, true},
        {"limit 100, 150 bytes", std::string(150, 'x'), 100, 88, true},
        {"limit 20, no marker", std::string(150, 'x'), 20, 20, false},
        {"limit 0 counts as 3500", std::string(4000, 'x'), 0, 3488, true},
        {"limit 0, short text", std::string(3500, 'x'), 0, 3500, false},
        {"negative limit", std::string(3600, 'x'), -7, 3488, true},
        {"limit 33 keeps one byte and the marker", std::string(40, 'x'), 33, 21, true},
    };
    for (const auto& c : cases) {
        const std::string out = truncateCommandOutput(c.text, c.limit);
        EXPECT_EQ(out.size(), c.size) << c.name;
        EXPECT_EQ(out.size() >= kMarker.size() && out.compare(out.size() - kMarker.size(), kMarker.size(), kMarker) == 0,
                  c.marker)
            << c.name;
    }

    // Cyrillic cuts fall on character boundaries within every limit from 33 to 200.
    for (std::int32_t limit = 1; limit <= 200; ++limit) {
        const std::string out = truncateCommandOutput(longCyrillic, limit);
        EXPECT_LE(out.size(), static_cast<std::size_t>(limit)) << limit;
        EXPECT_TRUE(isValidUtf8(out)) << limit;
        // From 33 up the result is limit - 32 bytes plus the 20-byte marker, less at most one byte
        // given up to keep a 2-byte letter whole. For limit 100 that means at least 87.
        if (limit > 32) {
            EXPECT_GE(out.size(), static_cast<std::size_t>(limit - 32 - 1 + 20)) << limit;
        }
    }
    // The byte at 3468 is the second byte of a letter: the cut moves back one byte.
    std::string shifted = "x" + longCyrillic;
    const std::string out = truncateCommandOutput(shifted, 3500);
    EXPECT_TRUE(isValidUtf8(out));
    EXPECT_LE(out.size(), 3488u);
}

// Repair has to come before the cut, because each bad byte here becomes U+FFFD, which takes 3
// bytes. In the other order the 4000 bytes of 0xFF, 12000 once repaired, could outgrow the limit
// after the cut.
TEST(CommandReplies, ToolOutputIsMadeValidUtf8BeforeTheCut) {
    const std::string broken = "ok \xD0 \xFF end";
    const std::string out = truncateCommandOutput(broken, 3500);
    EXPECT_TRUE(isValidUtf8(out));
    EXPECT_EQ(out, "ok \xEF\xBF\xBD \xEF\xBF\xBD end");
    // Repairs that lengthen the text are cut to the limit all the same.
    const std::string bad(4000, '\xFF');
    const std::string cut = truncateCommandOutput(bad, 500);
    EXPECT_LE(cut.size(), 500u);
    EXPECT_TRUE(isValidUtf8(cut));
}

// With limit 500 the content ends at byte 468 at the latest, and the closing tags use the 12 spare
// bytes. The first row keeps 17 bytes of leading markup and 451 of body, then adds 6 for the
// closing tag and 20 for the marker: 494. The nested row reaches 468 + 10 + 20 = 498.
TEST(CommandReplies, HtmlCutClosesOpenTagsAndNeverSplitsAnEntity) {
    const std::string body(600, 'y');
    // In the entity row the entity starts at byte 466 and would run past 468, so the cut moves
    // back to 466. In the tag row the opening tag fills bytes 465 to 467 and would just fit, yet
    // it is dropped too, which avoids an empty bold pair.
    const struct {
        const char* name;
        std::string html;
        std::int32_t limit;
        std::string expected;
    } cases[] = {
        {"open pre is closed", "<b>Logs</b>\n<pre>" + body + "</pre>", 500,
         "<b>Logs</b>\n<pre>" + body.substr(0, 468 - 17) + "</pre>" + kMarker},
        {"cut before an entity", std::string(466, 'a') + "&amp;tail" + body, 500, std::string(466, 'a') + kMarker},
        {"cut before a tag", std::string(465, 'a') + "<b>bold</b>" + body, 500, std::string(465, 'a') + kMarker},
        {"nested tags closed innermost first", "<pre><b>" + body, 500,
         "<pre><b>" + body.substr(0, 468 - 8) + "</b></pre>" + kMarker},
    };
    for (const auto& c : cases) {
        const std::string out = truncateReplyHtml(c.html, c.limit);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_LE(out.size(), static_cast<std::size_t>(c.limit)) << c.name;
    }

    // A Cyrillic block inside <pre>, cut at every limit: balanced tags, whole letters, no half
    // entity, never above the limit.
    std::string cyrillic = "<b>Журнал</b>\n<pre>";
    while (cyrillic.size() < 3000) cyrillic += "строка &lt;ошибка&gt; ";
    cyrillic += "</pre>";
    // The repeated piece is 34 bytes long, so 401 consecutive limits aim the cut at every offset
    // within it several times, inside letters and entities as well as between them.
    for (std::int32_t limit = 500; limit <= 900; ++limit) {
        const std::string cut = truncateReplyHtml(cyrillic, limit);
        ASSERT_LE(cut.size(), static_cast<std::size_t>(limit)) << limit;
        ASSERT_TRUE(isValidUtf8(cut)) << limit;
        const std::string content = cut.substr(0, cut.size() - kMarker.size());
        ASSERT_EQ(content.substr(content.size() - 6), "</pre>") << limit;
        const std::size_t amp = content.rfind('&');
        ASSERT_NE(content.find(';', amp), std::string::npos) << limit;
    }
}

// The limit of 20000 bytes is no smaller than any input in the table, so there only the Telegram
// length can force a cut. Markup, entities and multi-byte letters take more bytes than they add to
// that length, so the two bounds need separate checks.
TEST(CommandReplies, HtmlCutFitsOneTelegramMessageWhateverTheLimit) {
    const auto repeated = [](const std::string& piece, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += piece;
        return out;
    };
    const struct {
        const char* name;
        std::string html;
    } cases[] = {
        {"ASCII lines in pre", "<b>Logs</b>\n<pre>" + repeated("line of a journal\n", 700) + "</pre>"},
        {"Cyrillic", "<b>Журнал</b>\n" + repeated("строка журнала ", 500)},
        {"emoji pairs", repeated("🐳 ", 3000)},
        {"entities", "<pre>" + repeated("&lt;&gt;", 2250) + "</pre>"},
        {"nested tags", "<b><i>" + repeated("x", 12000) + "</i></b>"},
    };
    for (const auto& c : cases) {
        ASSERT_GT(telegramTextLength(c.html), kTelegramTextLimit) << c.name;
        ASSERT_LE(c.html.size(), 20000u) << c.name;
        const std::string cut = truncateReplyHtml(c.html, 20000);
        EXPECT_LE(telegramTextLength(cut), kTelegramTextLimit) << c.name;
        EXPECT_GE(telegramTextLength(cut), kTelegramTextLimit - 40) << c.name;  // not cut far below it
        EXPECT_TRUE(isValidUtf8(cut)) << c.name;
        ASSERT_GE(cut.size(), kMarker.size()) << c.name;
        EXPECT_EQ(cut.substr(cut.size() - kMarker.size()), kMarker) << c.name;
        const std::string content = cut.substr(0, cut.size() - kMarker.size());
        if (c.html.rfind("<pre>", 0) == 0 || c.html.find("\n<pre>") != std::string::npos) {
            EXPECT_EQ(content.substr(content.size() - 6), "</pre>") << c.name;
        }
        if (c.html.rfind("<b><i>", 0) == 0) {
            EXPECT_EQ(content.substr(content.size() - 8), "</i></b>") << c.name;
        }
    }

    // Exactly one message is left alone; one character more is cut.
    const std::string full = "<b>" + std::string(kTelegramTextLimit, 'z') + "</b>";
    EXPECT_EQ(truncateReplyHtml(full, 20000), full);
    const std::string over = "<b>" + std::string(kTelegramTextLimit + 1, 'z') + "</b>";
    // Here exactly the marker's 20 characters are taken off, without the 12 spare bytes of the
    // byte cut, because closing tags don't count towards the Telegram length. Letters and marker
    // together fill the message to its limit.
    EXPECT_EQ(truncateReplyHtml(over, 20000),
              "<b>" + std::string(kTelegramTextLimit - kMarker.size(), 'z') + "</b>" + kMarker);
    // The byte limit still applies below the Telegram bound.
    EXPECT_EQ(truncateReplyHtml(over, 3500).size(), 3492u);  // 3468 bytes, "</b>" and the marker

    // A reply made with the largest setting is one Telegram message too.
    AgentConfig config = serverConfig();
    config.monitoring_commands.max_output_chars = 20000;
    const CommandReply reply = makeCommandReply(config, "logs", cases[0].html, json::array());
    EXPECT_LE(telegramTextLength(reply.text), kTelegramTextLimit);
    const CommandReply failed = makeFailureReply(config, "logs", std::string(12400, '<'));
    EXPECT_LE(telegramTextLength(failed.text), kTelegramTextLimit);
    EXPECT_EQ(failed.text.rfind("⚠️ &lt;&lt;", 0), 0u);
}

TEST(CommandReplies, OkAndFailedReplies) {
    const AgentConfig config = serverConfig();
    const CommandReply ok = makeCommandReply(config, "status", "<b>x</b>", json::array());
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.status, "ok");
    EXPECT_EQ(ok.text, "<b>x</b>");
    EXPECT_EQ(ok.documents, json::array());
    EXPECT_EQ(ok.timing, json::object());
    EXPECT_EQ(ok.buttons, json::parse(R"([
        {"label":"🔄 Обновить","action":"command","payload":{"command":"status","server_name":"edge-1"}},
        {"label":"⬅️ Меню","action":"menu"}])"));
    // Null, an empty object and an empty array all mean that no buttons were given, so the
    // standard ones are used. A non-empty array replaces them outright and isn't merged with them.
    for (const json& none : {json(), json::object(), json::array()}) {
        EXPECT_EQ(makeCommandReply(config, "disk", "t", none).buttons, standardReplyButtons(config, "disk", json()));
    }
    const json custom = json::array({{{"label", "x"}, {"action", "menu"}}});
    EXPECT_EQ(makeCommandReply(config, "disk", "t", custom).buttons, custom);

    const CommandReply failed = makeFailureReply(config, "check", "a<b");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.text, "⚠️ a&lt;b");
    EXPECT_EQ(failed.buttons, standardReplyButtons(config, "check", json::object()));

    AgentConfig small = config;
    small.monitoring_commands.max_output_chars = 500;
    // Both builders end at 468 + 20 bytes, so the warning sign put in front of a failure counts
    // towards the limit instead of being added after the cut.
    EXPECT_EQ(makeFailureReply(small, "x", std::string(900, 'e')).text.size(), 488u);
    EXPECT_EQ(makeCommandReply(small, "x", std::string(900, 'e'), json()).text.size(), 488u);
}

TEST(CommandReplies, ButtonsAsJson) {
    AgentConfig config = serverConfig();
    // The command argument wins over a command key in the params, and the other params are carried
    // over. Params that aren't an object, like the array below, are ignored.
    EXPECT_EQ(refreshButton(config, "stats week", {{"command", "x"}, {"period", "24h"}}),
              json::parse(R"({"label":"🔄 Обновить","action":"command",
                  "payload":{"command":"stats week","period":"24h","server_name":"edge-1"}})"));
    EXPECT_EQ(refreshButton(config, "logs", json::array({1})).at("payload"),
              json::parse(R"({"command":"logs","server_name":"edge-1"})"));
    EXPECT_EQ(menuButton().dump(), R"({"action":"menu","label":"⬅️ Меню"})");

    const json restart = {{"command", "restart_container"}, {"container", "web"}};
    const json logs = json::parse(R"({"label":"📜 Logs","action":"command","payload":{"command":"logs","server_name":"edge-1"}})");
    // The restart button needs both allow_actions and a non-empty restart payload; without either
    // one, three buttons remain. When present it takes third place and logs moves to fourth.
    json off = serviceActionButtons(config, "container", restart);
    ASSERT_EQ(off.size(), 3u);
    EXPECT_EQ(off[2], logs);
    config.monitoring_commands.allow_actions = true;
    EXPECT_EQ(serviceActionButtons(config, "container", json::object()).size(), 3u);
    json on = serviceActionButtons(config, "container", restart);
    ASSERT_EQ(on.size(), 4u);
    EXPECT_EQ(on[0]["label"], "🔄 Обновить");
    EXPECT_EQ(on[1]["label"], "⬅️ Меню");
    EXPECT_EQ(on[2], json::parse(R"({"label":"🔁 Restart","action":"command",
        "payload":{"command":"restart_container","container":"web","server_name":"edge-1"}})"));
    EXPECT_EQ(on[3], logs);

    config.telegram_commands.server_name.clear();  // falls back to agent.server_name
    EXPECT_EQ(incidentButtons(config, "inc_1"), json::parse(R"([
        {"label":"🔄 Обновить","action":"command","payload":{"command":"incidents","server_name":"web-1"}},
        {"label":"📊 Детали","action":"command","payload":{"command":"details","external_incident_id":"inc_1","server_name":"web-1"}},
        {"label":"🧰 Diag incident 1h","action":"command","payload":{"command":"diag incident","period":"1h","incident_id":"inc_1","external_incident_id":"inc_1","server_name":"web-1"}},
        {"label":"📜 Logs","action":"command","payload":{"command":"logs","external_incident_id":"inc_1","server_name":"web-1"}},
        {"label":"✅ Принять","action":"command","payload":{"command":"ack_incident","external_incident_id":"inc_1","server_name":"web-1"}},
        {"label":"🔕 Mute 1ч","action":"command","payload":{"command":"mute_incident","external_incident_id":"inc_1","server_name":"web-1","duration_sec":3600}},
        {"label":"✅ Resolve","action":"command","payload":{"command":"resolve_incident","external_incident_id":"inc_1","server_name":"web-1"}},
        {"label":"⬅️ Меню","action":"menu"}])"));
    // nlohmann::json treats 3600 and 3600.0 as equal, so the comparison above would accept a
    // floating-point duration; the type needs its own check.
    EXPECT_TRUE(incidentButtons(config, "inc_1")[5]["payload"]["duration_sec"].is_number_integer());
}

}  // namespace
}  // namespace kelvo_monitoring
