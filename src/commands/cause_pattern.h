#pragma once
// The expressions the `why down` probes search tool output for, matched without a backtracking
// engine: time linear in the text, memory at most one line, whatever the tool printed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_monitoring {

// A compiled expression: alternatives separated by "|", each a literal text in which ".+" and ".*"
// stand, as in an ECMAScript expression, for a run of bytes other than "\n" and "\r" (".+" at
// least one). Letter case of ASCII letters is ignored when asked.
struct CausePattern {
    struct Alternative {
        std::vector<std::string> pieces;  // the literal texts in order (empty ones allowed)
        std::vector<std::size_t> gaps;    // before pieces[i + 1]: the fewest bytes between them
    };
    std::vector<Alternative> alternatives;
    bool ignore_case = true;
};

// Compiles an expression of that form. Throws std::invalid_argument for any other syntax (a
// metacharacter other than "|" and the two gaps, a line break or carriage return).
CausePattern compileCausePattern(const std::string& expression, bool ignoreCase);

// Whether the expression matches anywhere in the text, as an ECMAScript search would.
bool causePatternFound(const CausePattern& pattern, std::string_view text);

}  // namespace kelvo_monitoring
