/*
 * Pins the exact text the reply helpers produce for numbers, sizes, durations, escaping, command
 * tokens, actors, periods, links, ranked counts and incident lengths. Several tests run a table of
 * inputs through one function and stream the input into the failure message, so a failing row can
 * be identified. The tests share no state and can run in any order. Only the open incident case
 * depends on the system clock, and its bounds leave a few seconds of slack.
 */
#include "commands/reply_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kelvo_monitoring {
namespace {

TEST(ReplyFormat, NumbersAreFixedPointAndNeverUseAnExponent) {
    EXPECT_EQ(twoDecimals(3), "3.00");
    EXPECT_EQ(twoDecimals(2.5), "2.50");
    EXPECT_EQ(oneDecimal(12.345), "12.3");
    // The sign survives rounding to zero, so a small negative value reads -0.0.
    EXPECT_EQ(oneDecimal(-0.04), "-0.0");
    EXPECT_EQ(fixedDecimals(0, 41.6), "42");
    EXPECT_EQ(twoDecimals(1e20), "100000000000000000000.00");
}

// Rounding comes last and can't move a value to the next unit: 1048575 / 1024 is just under 1024,
// so it shows as 1024.0 KB, not 1.0 MB. TB is the largest unit, so 2^60 / 2^40 gives 1048576.0 TB.
TEST(ReplyFormat, SizesStepBy1024AndPickTheUnitBeforeRounding) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {1023, "1023 B"},        {1023.9, "1024 B"},         {-5, "-5 B"},
        {1024, "1.0 KB"},    {1536, "1.5 KB"},        {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
        {std::ldexp(1.0, 40), "1.0 TB"},              {std::ldexp(1.0, 60), "1048576.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

// Seconds are dropped, not rounded. Leading zero units are left out, but those after the first one
// shown stay: 90000 = 86400 + 3600 gives 1d 1h 0m. Negative input counts as zero.
TEST(ReplyFormat, DurationsAndLevels) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } durations[] = {{-5, "0m"}, {0, "0m"},      {59, "0m"},        {3599, "59m"},       {3600, "1h 0m"},
                     {86399, "23h 59m"}, {86400, "1d 0h 0m"}, {90000, "1d 1h 0m"}, {90061, "1d 1h 1m"}};
    for (const auto& c : durations) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(levelText(2), "critical");
    EXPECT_EQ(levelText(1), "warning");
    for (std::uint32_t level : {0u, 3u, 4294967295u}) EXPECT_EQ(levelText(level), "ok");
}

TEST(ReplyFormat, EscapingAndTokenNormalForm) {
    EXPECT_EQ(escapeReplyHtml("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
    // Text that is already escaped is escaped again, so the reader sees the input literally.
    EXPECT_EQ(escapeReplyHtml("&lt;"), "&amp;lt;");
    EXPECT_EQ(escapeReplyHtml("Сервер"), "Сервер");
    EXPECT_EQ(lowerText("ABC Сервер"), "abc Сервер");
    EXPECT_EQ(trimText(" \t\r\n\v\fx y\n"), "x y");
    // Leading slashes go, even with a space after them, runs of white space become one space, and
    // only ASCII letters are lowered.
    const struct {
        const char* in;
        const char* out;
    } tokens[] = {
        {" /Stats   Month ", "stats month"}, {"/ diag", "diag"}, {"DIAG\tIncident", "diag incident"},
        {"///", ""},                         {"   ", ""},         {"Ping", "ping"},
        {"//Status\n", "status"},            {"Сервер A", "Сервер a"},
    };
    for (const auto& c : tokens) EXPECT_EQ(normalizeToken(c.in), c.out) << c.in;
}

TEST(ReplyFormat, ActorPeriodAndUrl) {
    MonitoringCommand command;
    EXPECT_EQ(actorLabel(command), "unknown");
    command.recipient_ref = "chat:1";
    EXPECT_EQ(actorLabel(command), "chat:1");
    command.telegram_user_id = "42";
    EXPECT_EQ(actorLabel(command), "telegram_user:42");

    // Only digits followed directly by a lower-case m, h or d are converted, and the digits are
    // copied as text, so 007h keeps its zeros. Other input passes through unchanged.
    const struct {
        const char* in;
        const char* out;
    } periods[] = {{"", ""},        {"30m", "-30 minutes"}, {"1h", "-1 hours"}, {"7d", "-7 days"},
                   {"007h", "-007 hours"}, {"m", "m"},      {" 5m", " 5m"},     {"1w", "1w"},
                   {"1.5h", "1.5h"}, {"2H", "2H"},          {"-1 hours", "-1 hours"}};
    for (const auto& c : periods) EXPECT_EQ(periodToSince(c.in), c.out) << c.in;

    EXPECT_EQ(publicFileUrl("https://files.example/diag//", "/var/lib/x/bundle.tar"), "https://files.example/diag/bundle.tar");
    EXPECT_EQ(publicFileUrl("///", "/a/b.part1"), "/b.part1");
    EXPECT_EQ(publicFileUrl("https://h", "/a/dir/"), "https://h/");
}

TEST(ReplyFormat, RankedCountsHighestFirstWithTiesInNameOrder) {
    EXPECT_EQ(rankedCountList({}, 5), "нет данных\n");
    // A limit of 0 means no limit.
    EXPECT_EQ(rankedCountList({{"a", 1}, {"b", 3}, {"c", 1}}, 0), "1. b — 3\n2. a — 1\n3. c — 1\n");
    std::map<std::string, std::int32_t> seven;
    for (int i = 0; i < 7; ++i) seven["n" + std::to_string(i)] = i;
    const std::string five = rankedCountList(seven, 5);
    // The last line is 12 bytes long because the dash takes three bytes in UTF-8.
    EXPECT_EQ(five.substr(five.size() - 12), "5. n2 — 2\n");
    EXPECT_EQ(five.find("6."), std::string::npos);
    EXPECT_EQ(rankedCountList({{"<x>", 2}}, 1), "1. &lt;x&gt; — 2\n");
}

TEST(ReplyFormat, IncidentDurationChoosesItsEnd) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Incident incident;
    EXPECT_EQ(incidentDurationSeconds(incident), 0);  // no start

    incident.first_seen_at = "2024-05-01T10:00:00Z";
    incident.last_seen_at = "2024-05-01T10:30:00Z";
    incident.status = IncidentStatus::AutoResolved;  // closed without resolved_at: to last_seen_at
    EXPECT_EQ(incidentDurationSeconds(incident), 1800);

    incident.resolved_at = "2024-05-01T09:00:00Z";  // before the start
    incident.status = IncidentStatus::Resolved;
    EXPECT_EQ(incidentDurationSeconds(incident), 0);

    incident.resolved_at = "2024-05-01T12:00:00Z";
    EXPECT_EQ(incidentDurationSeconds(incident), 7200);

    // last_seen_at is still set here, but an open incident ignores it.
    incident.resolved_at.clear();
    incident.status = IncidentStatus::Snoozed;  // open: to now
    const std::int64_t open = incidentDurationSeconds(incident);
    // 1714557600 is first_seen_at in Unix seconds. The clock was read before the call, so the
    // result can be slightly larger than the difference.
    EXPECT_GE(open, now - 1714557600 - 1);
    EXPECT_LE(open, now - 1714557600 + 5);
}

}  // namespace
}  // namespace kelvo_monitoring
