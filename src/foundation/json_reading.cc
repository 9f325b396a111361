#include "foundation/json_reading.h"

#include <vector>

namespace kelvo_monitoring {

namespace {

using Json = nlohmann::json;

// Builds the document as the library's plain parser does, and refuses a container that would lie
// deeper than the limit when it starts. (The library's callback parser, which could refuse it too,
// searches a container's members again after each object it ends: quadratic for an array of many
// objects.) Array elements past the limit are parsed and dropped before anything of them is built.
class BoundedBuilder {
public:
    BoundedBuilder(Json& root, const JsonReadLimits& limits, const JsonMemberFilter& dropMember)
        : dom_(root, true), limits_(limits), dropMember_(dropMember) {}

    bool null() { return keep() ? dom_.null() : true; }
    bool boolean(bool value) { return keep() ? dom_.boolean(value) : true; }
    bool number_integer(Json::number_integer_t value) { return keep() ? dom_.number_integer(value) : true; }
    bool number_unsigned(Json::number_unsigned_t value) { return keep() ? dom_.number_unsigned(value) : true; }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return keep() ? dom_.number_float(value, text) : true;
    }
    bool string(Json::string_t& value) { return keep() ? dom_.string(value) : true; }
    bool binary(Json::binary_t& value) { return keep() ? dom_.binary(value) : true; }
    bool start_object(std::size_t members) {
        const bool kept = keep();
        enter(false, kept);
        return kept ? dom_.start_object(members) : true;
    }
    bool key(Json::string_t& name) {
        if (skipping()) return true;
        if (dropMember_ && dropMember_(open_.size(), name)) {
            dropNext_ = true;
            return true;
        }
        return dom_.key(name);
    }
    bool end_object() { return leave() ? dom_.end_object() : true; }
    bool start_array(std::size_t elements) {
        const bool kept = keep();
        enter(true, kept);
        return kept ? dom_.start_array(elements) : true;
    }
    bool end_array() { return leave() ? dom_.end_array() : true; }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    struct Open {
        bool array;
        bool kept;
        std::size_t elements;
    };

    bool skipping() const { return !open_.empty() && !open_.back().kept; }

    // Whether the value that starts now is built: not inside a dropped one, not past its array's
    // limit, and within the document's count of values.
    bool keep() {
        if (skipping()) return false;
        if (dropNext_) {  // the value of a dropped member
            dropNext_ = false;
            return false;
        }
        if (!open_.empty() && open_.back().array && limits_.array_elements > 0 &&
            ++open_.back().elements > limits_.array_elements)
            return false;
        if (limits_.values > 0 && ++values_ > limits_.values) throw JsonTooLargeError();
        return true;
    }
    // The depth of a container is the number of containers around it, dropped ones included.
    void enter(bool array, bool kept) {
        if (open_.size() >= limits_.depth) throw JsonTooDeepError();
        open_.push_back({array, kept, 0});
    }
    // Closes the innermost container; true when it was built.
    bool leave() {
        const bool kept = open_.back().kept;
        open_.pop_back();
        return kept;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    JsonReadLimits limits_;
    const JsonMemberFilter& dropMember_;
    std::vector<Open> open_;
    std::size_t values_ = 0;
    bool dropNext_ = false;
};

}  // namespace

nlohmann::json readBoundedJson(std::string_view text, const JsonReadLimits& limits) {
    return readBoundedJson(text, limits, nullptr);
}

nlohmann::json readBoundedJson(std::string_view text, const JsonReadLimits& limits, const JsonMemberFilter& dropMember) {
    Json document;
    BoundedBuilder builder(document, limits, dropMember);
    Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    return document;
}

nlohmann::json readBoundedJson(std::string_view text, std::size_t depthLimit) {
    JsonReadLimits limits;
    limits.depth = depthLimit;
    return readBoundedJson(text, limits);
}

nlohmann::json readBoundedJsonOrDiscarded(std::string_view text, std::size_t depthLimit) {
    try {
        return readBoundedJson(text, depthLimit);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace kelvo_monitoring
