#include "foundation/json_reading.h"

namespace kelvo_monitoring {

namespace {

using Json = nlohmann::json;

// Builds the document as the library's plain parser does, and refuses a container that would lie
// deeper than the limit when it starts. (The library's callback parser, which could refuse it too,
// searches a container's members again after each object it ends: quadratic for an array of many
// objects.)
class DepthBoundedBuilder {
public:
    DepthBoundedBuilder(Json& root, std::size_t depthLimit) : dom_(root, true), depthLimit_(depthLimit) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t members) {
        enter();
        return dom_.start_object(members);
    }
    bool key(Json::string_t& name) { return dom_.key(name); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) {
        enter();
        return dom_.start_array(elements);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    // The depth of a container is the number of containers around it.
    void enter() {
        if (depth_ >= depthLimit_) throw JsonTooDeepError();
        ++depth_;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depthLimit_;
    std::size_t depth_ = 0;
};

}  // namespace

nlohmann::json readBoundedJson(std::string_view text, std::size_t depthLimit) {
    Json document;
    DepthBoundedBuilder builder(document, depthLimit);
    Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    return document;
}

nlohmann::json readBoundedJsonOrDiscarded(std::string_view text, std::size_t depthLimit) {
    try {
        return readBoundedJson(text, depthLimit);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace kelvo_monitoring
