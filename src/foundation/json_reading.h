#pragma once
// Reading JSON that comes from outside (peers, files that other programs write) or that the agent
// reads back from its own database (a damaged or hand-edited row): nesting is bounded
// while the text is parsed, so a document deeper than the limit is never built (the JSON library's
// serialiser and several of its operations recurse over a document).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <stdexcept>
#include <string_view>

namespace kelvo_monitoring {

// Arrays and objects nested more deeply than this are refused.
inline constexpr std::size_t kJsonDepthLimit = 128;
// The failure texts of a reply beyond the depth limit and beyond its size limit.
inline constexpr const char* kReplyTooDeep = "reply too deeply nested";
inline constexpr const char* kReplyTooLarge = "reply too large";

// Thrown for a document nested beyond the limit; what() is kReplyTooDeep.
class JsonTooDeepError : public std::runtime_error {
public:
    JsonTooDeepError() : std::runtime_error(kReplyTooDeep) {}
};

// Thrown for a document with more values than its reader allows; what() is kReplyTooLarge.
class JsonTooLargeError : public std::runtime_error {
public:
    JsonTooLargeError() : std::runtime_error(kReplyTooLarge) {}
};

// What one read may build, for answers whose readers need only their first part.
struct JsonReadLimits {
    std::size_t depth = kJsonDepthLimit;
    // Every array keeps at most this many elements; later ones are parsed and dropped, never built.
    // 0: every element.
    std::size_t array_elements = 0;
    // The most values (scalars, arrays and objects, dropped ones not counted) the document may hold;
    // one more throws JsonTooLargeError. 0: no bound.
    std::size_t values = 0;
};

// Which object members a read leaves out: given the number of arrays and objects around a member
// (its own object included) and its name, true drops it (parsed, never built).
using JsonMemberFilter = std::function<bool(std::size_t depth, const std::string& name)>;

// `text` parsed strictly (no comments, nothing but white space after the value). Throws
// JsonTooDeepError for nesting beyond `depthLimit` levels and nlohmann::json::parse_error for text
// that is not JSON (the empty text included).
nlohmann::json readBoundedJson(std::string_view text, std::size_t depthLimit = kJsonDepthLimit);
// The same under `limits`; also throws JsonTooLargeError past limits.values.
nlohmann::json readBoundedJson(std::string_view text, const JsonReadLimits& limits);
// The same without the members that `dropMember` names.
nlohmann::json readBoundedJson(std::string_view text, const JsonReadLimits& limits, const JsonMemberFilter& dropMember);

// readBoundedJson, or a discarded value (is_discarded()) where it would throw.
nlohmann::json readBoundedJsonOrDiscarded(std::string_view text, std::size_t depthLimit = kJsonDepthLimit);

}  // namespace kelvo_monitoring
