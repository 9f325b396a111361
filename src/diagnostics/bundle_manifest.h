#pragma once
// The two self-descriptions of a bundle: manifest.json for programs and summary.md for people,
// with the summary's heuristic probes of the host, and the JSON text form of bundle files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostic_request.h"

namespace kelvo_monitoring {

// The manifest object (schema "kelvo.monitoring.diagnostic-bundle.v1") from the current state of
// the result and the context; nothing is written.
nlohmann::json writeBundleManifest(const DiagnosticResult& result, const BundleContext& context);

// The summary text; runs the heuristic probes (each under a 30-second limit). Nothing is written.
std::string writeBundleSummary(const DiagnosticResult& result, const BundleContext& context);

// Two-space indented JSON, members in key order, UTF-8 unescaped, "\n" at the end. Invalid UTF-8
// in a text is written as U+FFFD, so outside text never makes it throw.
std::string jsonPrettyText(const nlohmann::json& value);

// A member as display text: strings as they are, integers in decimal, other numbers as "%f",
// booleans as "true"/"false"; a missing or null member, an object, an array, or a value that is
// not an object give `fallback`.
std::string jsonMemberText(const nlohmann::json& value, const std::string& key, const std::string& fallback);

// What a probe's output is searched for: any of the alternatives, each a list of literal pieces
// that must appear in this order on one line with at least `gap` bytes between them.
struct CausePattern {
    struct Alternative {
        std::vector<std::string> pieces;
        std::size_t gap = 0;
    };
    std::vector<Alternative> alternatives;
    bool ignore_case = true;
};

// Whether the pattern occurs in the text; linear in the text for the short pieces used here.
bool causePatternMatches(const CausePattern& pattern, std::string_view text);

// The output a cause probe searches: its first 4 MiB (the rest is read and dropped).
inline constexpr std::uint64_t kCauseProbeOutputCapBytes = 4 * 1024 * 1024;

// Runs argv with runWithTimeout (30 s) and appends the label when it exits with 0 and the first
// kCauseProbeOutputCapBytes of its output match the pattern; a failed or timed-out probe adds nothing.
void appendCauseOnMatch(std::vector<std::string>& causes, const std::string& label,
                        const std::vector<std::string>& argv, const CausePattern& pattern);

// "512 B", "1.5 KB" ... up to "TB": divided by 1024 at most four times, one decimal above bytes.
std::string bundleSizeText(std::uint64_t bytes);

}  // namespace kelvo_monitoring
