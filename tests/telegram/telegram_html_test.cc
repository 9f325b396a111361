/*
 * Checks the text helpers behind the Telegram messages: HTML escaping, UTF-8 repair, truncation,
 * severity badges, time texts and lenient JSON reading. Several tests run a table of inputs and
 * expected outputs through one function. The truncation tests share the expected tail texts and a
 * line generator, and put line breaks at chosen byte offsets, since sizes here are bytes and not
 * characters. Helpers are also checked against each other: validUtf8 must leave truncated and
 * clipped output unchanged.
 */
#include "telegram/telegram_html.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/time_utils.h"
#include "support/scoped_time_zone.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

// The note takes 82 bytes, as each Cyrillic letter is two bytes in UTF-8. A cut at 3686 plus the
// note gives 3768, which leaves 7 bytes up to 3775, just enough for a line break and one closing
// pre tag. A note of another length would change these sums.
const std::string kNote = "\nОтчёт обрезан: сообщение больше лимита Telegram.";
// Stands in for the whole message when there is no usable line break; nothing of the original text
// is kept.
const std::string kTooLong = "<b>Kelvo Monitoring</b>\n<pre>Сообщение слишком длинное для Telegram.</pre>";

// Counts matches that do not overlap. `part` must not be empty: the search moves on by its size,
// so an empty one would find the same place forever.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size check has to come first, because the unsigned subtraction would wrap around for a
    // text shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lines of `lineBytes` bytes each (line break included) up to `total` bytes.
std::string asciiLines(std::size_t total, std::size_t lineBytes) {
    std::string text;
    while (text.size() < total) text += std::string(lineBytes - 1, 'x') + "\n";
    // Whole lines may overshoot, so the end is trimmed to the exact size. For 3801 bytes in lines
    // of 50, the loop builds 77 lines (3850 bytes) and the trimmed text ends in an 'x', not in a
    // line break.
    text.resize(total);
    return text;
}

// Quotes pass through unchanged. Text that is already escaped is escaped again ("&amp;" becomes
// "&amp;amp;"), so a caller must escape a value exactly once.
TEST(TelegramHtml, EscapesOnlyAmpersandAndAngleBrackets) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"", ""},
        {"Привет <всем>", "Привет &lt;всем&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

TEST(TelegramHtml, ValidUtf8ReplacesEveryInvalidSequence) {
    // Literals such as "\xFF" "b" are split because 'b' is a hex digit and would otherwise be read
    // as part of the escape. The bytes EF BF BD are the replacement character U+FFFD. A surrogate
    // yields three of them, since A0 cannot follow ED and each byte is then invalid by itself.
    const struct {
        std::string in, out;
    } cases[] = {
        {"ok Ж 😀", "ok Ж 😀"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"Ж\xD0", "Ж\xEF\xBF\xBD"},                        // cut in the middle of a character
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},              // one replacement for the whole broken prefix
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out);
}

TEST(TelegramHtml, TruncateKeepsTextsUpToTheLimit) {
    // 3800 bytes is the largest size returned whole; one byte more triggers the cut, which then
    // aims for 3775 bytes including the note.
    const std::string exact = asciiLines(3800, 50);
    EXPECT_EQ(truncateForTelegram(exact), exact);
    const std::string longer = asciiLines(3801, 50);
    const std::string cut = truncateForTelegram(longer);
    EXPECT_TRUE(endsWith(cut, kNote));
    EXPECT_LE(cut.size(), 3775u);
    // Breaks lie at 49, 99 and so on up to 3649 and 3699. The last is past 3686, so the text is
    // cut at 3649 and that break itself is dropped, because the note brings its own.
    EXPECT_EQ(cut.substr(0, cut.size() - kNote.size()), longer.substr(0, 3650 - 1));  // last break at 3649
    // Invalid bytes are repaired even in a text far too short to be cut.
    EXPECT_EQ(truncateForTelegram("short \xFF text"), "short \xEF\xBF\xBD text");
}

TEST(TelegramHtml, TruncateCutsAtTheLastLineBreakFromOffset3686) {
    const std::string tail(300, 'z');
    const std::string at3686 = std::string(3686, 'a') + "\n" + tail;
    EXPECT_EQ(truncateForTelegram(at3686), std::string(3686, 'a') + kNote);

    // One byte further and the only break is out of reach, so the fallback text is returned rather
    // than a cut in the middle of a line.
    const std::string at3687 = std::string(3687, 'a') + "\n" + tail;
    EXPECT_EQ(truncateForTelegram(at3687), kTooLong);

    // The breaks are at offsets 50 and 99. Both are too early to leave a useful message; offset
    // 100, tested below, is the first that is accepted.
    const std::string onlyEarlyBreaks = std::string(50, 'a') + "\n" + std::string(99 - 51, 'b') + "\n" + std::string(4000, 'c');
    EXPECT_EQ(truncateForTelegram(onlyEarlyBreaks), kTooLong);
    EXPECT_EQ(truncateForTelegram(std::string(5000, 'n')), kTooLong);
    const std::string breakAt100 = std::string(100, 'a') + "\n" + std::string(4000, 'c');
    EXPECT_EQ(truncateForTelegram(breakAt100), std::string(100, 'a') + kNote);
}

TEST(TelegramHtml, TruncateClosesWhatTheCutLeavesOpen) {
    // 3000 bytes of filler push the second pre block of the first case to offset 3015, so the cut
    // lands inside it while the first block is already closed.
    const std::string filler = asciiLines(3000, 60);
    const struct {
        const char* name;
        std::string text;
        // Closing tags in reverse order of opening. A pre block gets a line break before its
        // closing tag, the other elements do not.
        std::string closers;
    } cases[] = {
        {"second pre block cut", "<pre>one</pre>\n" + filler + "<pre>\n" + asciiLines(2000, 40), "\n</pre>"},
        {"cut after the blocks", "<pre>one</pre>\n<pre>two</pre>\n" + asciiLines(4000, 40), ""},
        {"bold heading cut", "<b>title\n" + asciiLines(4000, 40), "</b>"},
        {"pre inside bold", "<b>x <pre>\n" + asciiLines(4000, 40), "\n</pre></b>"},
        {"link with attributes", "<a href=\"https://e.example/\">\n" + asciiLines(4000, 40), "</a>"},
    };
    for (const auto& c : cases) {
        const std::string cut = truncateForTelegram(c.text);
        ASSERT_TRUE(endsWith(cut, kNote)) << c.name;
        EXPECT_TRUE(endsWith(cut, c.closers + kNote)) << c.name;
        EXPECT_LE(cut.size(), 3775u) << c.name;
        // Equal counts also catch a closing tag too many, which the check of the ending alone
        // would miss when no closers are expected.
        EXPECT_EQ(count(cut, "<pre>"), count(cut, "</pre>")) << c.name;
        EXPECT_EQ(count(cut, "<b>"), count(cut, "</b>")) << c.name;
    }
}

TEST(TelegramHtml, TruncateNeverCutsInsideATag) {
    // The last line break before offset 3686 lies inside the attribute of a link.
    std::string text = asciiLines(3600, 60);
    const std::size_t lastBreakBeforeTag = text.rfind('\n');
    // The break inside the attribute is at offset 3628, the one before the tag at 3599. Cutting at
    // 3628 would leave half a tag, so the cut has to step back to 3599.
    text += "<a href=\"https://e.example/a\nb\">link</a>" + std::string(600, 'z');
    const std::string cut = truncateForTelegram(text);
    EXPECT_EQ(cut, text.substr(0, lastBreakBeforeTag) + kNote);
}

TEST(TelegramHtml, TruncateMovesTheCutBackWhenClosingTagsWouldPassTheLimit) {
    // Three open elements need 12 bytes of closing tags: a cut at 3686 would end at 3780 bytes.
    std::string text = "<b><i><u>" + asciiLines(3600 - 9, 50);
    // The 'y' run fills offsets 3600 to 3685 and ends in a break at 3686. The cut has to fall back
    // to the break at 3558, which gives 3558 + 12 + 82 = 3652 bytes, so no 'y' may remain.
    text += std::string(3686 - text.size(), 'y') + "\n" + std::string(500, 'z');
    const std::string cut = truncateForTelegram(text);
    EXPECT_LE(cut.size(), 3775u);
    EXPECT_TRUE(endsWith(cut, "</u></i></b>" + kNote));
    EXPECT_EQ(cut.find('y'), std::string::npos);
}

TEST(TelegramHtml, TruncatedCyrillicAndEmojiStayWholeCharacters) {
    // Lines of Cyrillic (2 bytes a letter) and emoji (4 bytes) with ampersands, at every phase.
    for (std::size_t shift = 0; shift < 12; ++shift) {
        std::string text = "<b>" + std::string(shift, 'x') + "Заголовок</b>\n<pre>";
        while (text.size() < 5000) text += "Строка журнала 🔥 &amp; ошибка диска /var\n";
        const std::string cut = truncateForTelegram(text);
        ASSERT_TRUE(endsWith(cut, kNote)) << shift;
        EXPECT_LE(cut.size(), 3775u) << shift;
        EXPECT_EQ(validUtf8(cut), cut) << shift;
        EXPECT_TRUE(endsWith(cut, "\n</pre>" + kNote)) << shift;
        // Each ampersand in the text starts an entity, so a bare "&" in the result would mean that
        // an entity was split.
        EXPECT_EQ(count(cut, "&amp;"), count(cut, "&")) << shift;
    }
}

TEST(TelegramHtml, SeverityEmojiAndBadge) {
    EXPECT_EQ(severityEmoji("critical"), "🔴🚨");
    EXPECT_EQ(severityEmoji("high"), "🟠");
    EXPECT_EQ(severityEmoji("warning"), "🟡");
    EXPECT_EQ(severityEmoji("Warning"), "🟢");
    EXPECT_EQ(severityEmoji("info"), "🟢");
    EXPECT_EQ(severityBadge("high"), "🟠 HIGH");
    EXPECT_EQ(severityBadge(""), "🟢 ALERT");
    // Upper-casing comes before escaping; the other way round, the entities themselves would be
    // turned into "&LT;" and the like.
    EXPECT_EQ(severityBadge("<b>&lt;"), "🟢 &lt;B&gt;&amp;LT;");  // a severity from outside stays text
}

// Only a warning is raised: to high from 900 seconds and to critical from 1800. An end that is
// unreadable or before the start leaves it as it is, and an info alert lasting a whole day stays
// info.
TEST(TelegramHtml, WarningEscalatesWithItsDuration) {
    const std::string start = "2024-05-01T14:00:00Z";
    const struct {
        std::string severity, end, shown;
    } cases[] = {
        {"warning", "2024-05-01T14:14:59Z", "warning"},   // 899 s
        {"warning", "2024-05-01T14:15:00Z", "high"},      // 900 s
        {"warning", "2024-05-01T14:29:59Z", "high"},      // 1799 s
        {"warning", "2024-05-01T14:30:00Z", "critical"},  // 1800 s
        {"warning", "2024-05-01T13:00:00Z", "warning"},   // end before start
        {"warning", "not a time", "warning"},
        {"critical", "2024-05-01T14:01:00Z", "critical"},
        {"info", "2024-05-02T14:00:00Z", "info"},
    };
    for (const auto& c : cases) EXPECT_EQ(escalatedSeverity(c.severity, start, c.end), c.shown) << c.end;
    EXPECT_EQ(escalatedSeverity("warning", "2000-01-01T00:00:00Z", ""), "critical");  // empty end: now
    EXPECT_EQ(escalatedSeverity("warning", nowIso8601(), ""), "warning");
}

TEST(TelegramHtml, TimeTexts) {
    EXPECT_EQ(shortUtcTime("2024-05-01T14:05:09Z"), "14:05 UTC");
    EXPECT_EQ(shortUtcTime("2024-05-01T14:05"), "14:05 UTC");  // 16 bytes are enough
    // With 15 bytes the minutes are incomplete, so the input comes back unchanged.
    EXPECT_EQ(shortUtcTime("2024-05-01T14:0"), "2024-05-01T14:0");
    {
        kelvo_test::ScopedTimeZone zone("UTC");
        EXPECT_EQ(formatLocalTime("2024-05-01T14:05:09Z", "%Y-%m-%d %H:%M %Z"), "2024-05-01 14:05 UTC");
    }
    {
        // POSIX zone strings count the offset westwards, so "MSK-3" is three hours ahead of UTC
        // and 22:05 becomes 01:05 on the next day.
        kelvo_test::ScopedTimeZone zone("MSK-3");
        EXPECT_EQ(formatLocalTime("2024-05-01T22:05:09Z", "%Y-%m-%d %H:%M %Z"), "2024-05-02 01:05 MSK");
        EXPECT_EQ(formatLocalTime("2024-05-01T22:05:09Z", "%H:%M %Z"), "01:05 MSK");
    }
    EXPECT_EQ(formatLocalTime("yesterday", "%H:%M"), "");
}

// Units are cut off, not rounded, and hours do not roll over into days: 93784 seconds are 26
// hours, 3 minutes and 4 seconds, shown without the seconds. An unreadable start or a negative
// span gives "n/a".
TEST(TelegramHtml, ElapsedTextInRussian) {
    const std::string start = "2024-05-01T00:00:00Z";
    const struct {
        std::int64_t seconds;
        std::string text;
    } cases[] = {{0, "0 сек"},         {59, "59 сек"},        {60, "1 мин"},
                 {3599, "59 мин"},     {3600, "1 ч 0 мин"},   {93784, "26 ч 3 мин"}};
    for (const auto& c : cases) {
        EXPECT_EQ(elapsedText(start, iso8601FromEpochSeconds(*epochSecondsFromIso8601(start) + c.seconds)), c.text) << c.seconds;
    }
    EXPECT_EQ(elapsedText("soon", "2024-05-01T00:00:00Z"), "n/a");
    EXPECT_EQ(elapsedText(start, "2023-05-01T00:00:00Z"), "n/a");
    const std::string sinceNow = elapsedText(nowIso8601(), "");  // empty end: now
    // The clock may tick between the two readings, so one second is accepted too.
    EXPECT_TRUE(sinceNow == "0 сек" || sinceNow == "1 сек") << sinceNow;
}

// An empty value gives an empty text whatever the unit, so no lone "%" is shown.
TEST(TelegramHtml, ValueWithUnit) {
    const struct {
        std::string value, unit, shown;
    } cases[] = {{"", "%", ""}, {"3", "per_core", "3 / core"}, {"80", "%", "80%"},
                 {"5", "", "5"}, {"1.52", "per_core", "1.52 / core"}, {"12", "ms", "12 ms"}};
    for (const auto& c : cases) EXPECT_EQ(valueWithUnit(c.value, c.unit), c.shown) << c.value << c.unit;
}

TEST(TelegramHtml, SingleLineClipCountsBytesAndKeepsCharactersWhole) {
    // Each of the two line break bytes becomes its own space, hence two spaces.
    EXPECT_EQ(singleLineClip("a\r\nb", 10), "a  b");
    const std::string thirty(30, 'q');
    // The dots count towards the limit: 19 + 3 = 22.
    EXPECT_EQ(singleLineClip(thirty, 22), std::string(19, 'q') + "...");
    EXPECT_EQ(singleLineClip(thirty, 30), thirty);
    EXPECT_EQ(singleLineClip("bad \xFF", 10), "bad \xEF\xBF\xBD");
    // Every limit the cards use, over Cyrillic and emoji starting at each byte phase.
    for (std::size_t limit : {18u, 22u, 40u, 46u, 78u, 90u, 200u}) {
        for (std::size_t phase = 0; phase < 4; ++phase) {
            std::string text(phase, 'a');
            while (text.size() < 3 * limit) text += "Ж🔥ё";
            const std::string clipped = singleLineClip(text, limit);
            EXPECT_LE(clipped.size(), limit) << limit << "/" << phase;
            // A character takes at most four bytes, so keeping it whole can cost up to three bytes
            // of the limit.
            EXPECT_GE(clipped.size(), limit - 3) << limit << "/" << phase;
            EXPECT_EQ(validUtf8(clipped), clipped) << limit << "/" << phase;
            EXPECT_TRUE(endsWith(clipped, "...")) << limit << "/" << phase;
        }
    }
}

TEST(TelegramHtml, FieldLineEscapesTheValueAndSkipsEmptyOnes) {
    std::ostringstream out;
    writeFieldLine(out, "🖥", "Сервер", "web<1>&");
    writeFieldLine(out, "🆔", "Incident", "");
    EXPECT_EQ(out.str(), "🖥 Сервер: web&lt;1&gt;&amp;\n");
}

TEST(TelegramHtml, JsonReadersForDisplay) {
    const json doc = json::parse(R"({"pi":3.14159,"neg":-5,"big":18446744073709551615,"yes":true,"text":"a",
                                    "none":null,"obj":{"k":1},"list":[1]})");
    const struct {
        std::string key, shown;
    } cases[] = {{"pi", "3.14"},  {"neg", "-5"},       {"big", "18446744073709551615"}, {"yes", "true"},
                 {"text", "a"},   {"none", "fb"},      {"obj", "fb"},                   {"list", "fb"},
                 {"missing", "fb"}};
    for (const auto& c : cases) EXPECT_EQ(jsonScalarText(doc, c.key, "fb"), c.shown) << c.key;
    // A document that is no object, or a value that is no scalar, gives the fallback instead of an
    // exception.
    EXPECT_EQ(jsonScalarText(json::array({1}), "pi", "fb"), "fb");
    EXPECT_EQ(jsonScalarText(json::object({{"bin", json::binary({1, 2})}}), "bin", "fb"), "fb");

    EXPECT_EQ(objectFieldOrEmpty(doc, "obj"), json::parse(R"({"k":1})"));
    const json& empty = objectFieldOrEmpty(doc, "list");
    EXPECT_TRUE(empty.is_object() && empty.empty());
    // The address is compared, not the content. The result must not refer into the temporary
    // json(3), which is gone after this statement.
    EXPECT_EQ(&objectFieldOrEmpty(json(3), "obj"), &empty);  // one shared empty object
    EXPECT_EQ(&objectFieldOrEmpty(doc, "missing"), &empty);
}

}  // namespace
}  // namespace kelvo_monitoring
