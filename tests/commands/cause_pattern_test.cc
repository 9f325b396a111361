// The why-down expressions against the standard library's ECMAScript engine over the same texts,
// the refused syntax, and hostile lines that make a backtracking engine slow.
#include "commands/cause_pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo_monitoring {
namespace {

// What std::regex_search finds in the text (ECMAScript; letter case ignored when asked).
bool standardSearch(const std::string& expression, bool ignoreCase, const std::string& text) {
    auto flags = std::regex::ECMAScript;
    if (ignoreCase) flags |= std::regex::icase;
    // regex_search accepts a match anywhere in the text, not just over the whole of it, and
    // causePatternFound is held to the same rule.
    return std::regex_search(text, std::regex(expression, flags));
}

TEST(CausePattern, FindsWhatAnEcmaScriptSearchFinds) {
    // The blanks in " 502 | 504 " are part of the pattern: "GET / 502 1234" matches, while "GET /
    // 502" does not because nothing follows the number. The empty expression is found in every
    // text, the empty one included.
    const std::vector<std::pair<std::string, bool>> expressions = {
        {"oom|out of memory|killed process", true},
        {"kernel panic|segfault", true},
        {"failed|restart.+too quickly|start request repeated", true},
        {"100%|No space left|IUse%.*100%", true},
        {" 502 | 504 ", false},
        {"Exited|Restarting|137", true},
        {"reboot-required|install|upgrade|remove", true},
        {"degraded|error|fail|timeout", true},
        {"a.*b.+c", false},
        {".+", false},
        {"x.*", true},
        {"", true},
    };
    // The near misses matter most. For "restart.+too quickly" a dot does not cross \n or \r, and
    // .+ needs at least one character, so "restarttoo quickly" fails while a single blank in
    // between is enough.
    const std::vector<std::string> texts = {
        "",
        "\n",
        "Out of memory: Killed process 812 (php)",
        "kernel: OOM-killer invoked",
        "kernel: php[1]: SEGFAULT at 0",
        "nginx.service: Start request repeated too quickly.",
        "unit restart\ntoo quickly",
        "unit restart\rtoo quickly",
        "restarttoo quickly",
        "restart too quickly",
        "RESTART-x-TOO QUICKLY",
        "/dev/sda1 ext4 20G 20G 0 100% /",
        "IUse% 99%",
        "GET / 502 1234",
        "GET / 502",
        "GET / 504 \n",
        "web\tExited (137) 2 minutes ago",
        "Start-Date: install nginx",
        "md0 : active raid1 [degraded]",
        "nothing to see here",
        "ab c",
        "abxc",
        "a\nbxc",
        "bca",
        "\xd0\x9f\xd1\x80\xd0\xb8 FAILED \xff\xfe",
        "x",
        "\r\r",
    };
    for (const auto& [expression, ignoreCase] : expressions) {
        const CausePattern pattern = compileCausePattern(expression, ignoreCase);
        for (const std::string& text : texts) {
            EXPECT_EQ(causePatternFound(pattern, text), standardSearch(expression, ignoreCase, text))
                << "/" << expression << "/ on \"" << text << "\"";
        }
    }
}

TEST(CausePattern, RefusesOtherSyntax) {
    // Unsupported syntax must throw instead of being taken as plain text. A dot is accepted above
    // when * or + follows it, but "a.b" is refused, as are * and + after a letter.
    for (const char* expression : {"a(b)", "a[0-9]", "^a", "a$", "a?", "a*", "a+", "a.b", "a\\d", "a{2}", "a\nb"}) {
        EXPECT_THROW(compileCausePattern(expression, true), std::invalid_argument) << expression;
    }
}

TEST(CausePattern, HostileLinesStayLinear) {
    // A backtracking engine needs time quadratic in these lines and stack per character; here each
    // takes one pass. Printed, not asserted: the test fails only by hanging past ctest's limit.
    const std::vector<std::string> lines = {
        [] {
            // Grows by seven bytes a turn and stops at 4,194,309. Every "restart" could begin the
            // second alternative, but "too quickly" never comes.
            std::string text;
            while (text.size() < 4 * 1024 * 1024) text += "restart";
            return text;
        }(),
        std::string(4 * 1024 * 1024, 'f'),
        "restart" + std::string(4 * 1024 * 1024, ' ') + "too quickly",
    };
    const CausePattern pattern = compileCausePattern("failed|restart.+too quickly|start request repeated", true);
    // In the second line each f could begin "failed", yet no a follows. The third matches because
    // .+ spans all 4,194,304 blanks between its two words.
    const bool expected[] = {false, false, true};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(causePatternFound(pattern, lines[i]), expected[i]) << i;
        // The steady clock is not moved by changes to the system time, so the printed duration
        // cannot come out negative.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout << "hostile line " << i << " (" << lines[i].size() << " bytes): " << ms << " ms\n";
    }
}

}  // namespace
}  // namespace kelvo_monitoring
