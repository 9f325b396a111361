/*
 * Compiles a small subset of regular expressions into literal pieces with minimum gaps, then
 * searches text for them line by line. Compilation rejects what the matcher cannot represent, so
 * the search has no error path. Case folding is split between the two steps: literals are folded
 * once when compiled, text as it is searched.
 */
#include "commands/cause_pattern.h"

#include <stdexcept>

namespace kelvo_monitoring {

namespace {

// A "." is looked up here only after the ".+" and ".*" check has failed, so a lone dot is refused
// like the others.
constexpr std::string_view kMetacharacters = "^$\\.*+?()[]{}|";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lowerInPlace(std::string& text) {
    for (char& c : text) c = lowerAscii(c);
}

// Whether the alternative matches inside one piece of text free of "\n" and "\r": each literal at
// its earliest place after the one before it and the gap between them. Taking the earliest place
// never loses a match, since a gap has no upper bound.
bool alternativeFound(const CausePattern::Alternative& alternative, std::string_view segment) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < alternative.pieces.size(); ++i) {
        if (i > 0) at += alternative.gaps[i - 1];
        // With "foo.+" on "foo" the position becomes 3 + 1 = 4, past the 3 bytes, so the byte that
        // ".+" requires is absent.
        if (at > segment.size()) return false;
        const std::size_t found = segment.find(alternative.pieces[i], at);
        if (found == std::string_view::npos) return false;
        at = found + alternative.pieces[i].size();
    }
    return true;
}

bool segmentMatches(const CausePattern& pattern, std::string_view segment) {
    for (const CausePattern::Alternative& alternative : pattern.alternatives) {
        if (alternativeFound(alternative, segment)) return true;
    }
    return false;
}

}  // namespace

CausePattern compileCausePattern(const std::string& expression, bool ignoreCase) {
    CausePattern pattern;
    pattern.ignore_case = ignoreCase;
    CausePattern::Alternative alternative;
    std::string piece;
    // The index runs one past the last character so that the end closes the final alternative as a
    // "|" would. An empty expression thus yields one empty piece, which matches any text.
    for (std::size_t i = 0; i <= expression.size(); ++i) {
        if (i == expression.size() || expression[i] == '|') {
            alternative.pieces.push_back(piece);
            pattern.alternatives.push_back(std::move(alternative));
            alternative = {};
            piece.clear();
            continue;
        }
        const char c = expression[i];
        if (c == '.' && i + 1 < expression.size() && (expression[i + 1] == '+' || expression[i + 1] == '*')) {
            alternative.pieces.push_back(piece);
            // "a.+b" gives the pieces "a" and "b" with the gap 1, which keeps one gap fewer than
            // pieces.
            alternative.gaps.push_back(expression[i + 1] == '+' ? 1 : 0);
            piece.clear();
            ++i;
            continue;
        }
        if (kMetacharacters.find(c) != std::string_view::npos || c == '\n' || c == '\r') {
            throw std::invalid_argument("unsupported cause pattern: " + expression);
        }
        piece.push_back(ignoreCase ? lowerAscii(c) : c);
    }
    return pattern;
}

bool causePatternFound(const CausePattern& pattern, std::string_view text) {
    std::string folded;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of("\n\r", start);
        std::string_view segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (pattern.ignore_case) {
            folded.assign(segment);
            lowerInPlace(folded);
            // The view now points into the buffer, which stays valid until the next line is
            // assigned to it.
            segment = folded;
        }
        if (segmentMatches(pattern, segment)) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace kelvo_monitoring
