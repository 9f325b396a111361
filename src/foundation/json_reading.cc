#include "foundation/json_reading.h"

namespace kelvo_monitoring {

nlohmann::json readBoundedJson(std::string_view text, std::size_t depthLimit) {
    using Event = nlohmann::json::parse_event_t;
    // The depth the parser reports for a container's start is the number of containers around it.
    const nlohmann::json::parser_callback_t guard = [depthLimit](int depth, Event event, nlohmann::json&) {
        if ((event == Event::object_start || event == Event::array_start) &&
            static_cast<std::size_t>(depth) >= depthLimit)
            throw JsonTooDeepError();
        return true;
    };
    return nlohmann::json::parse(text, guard);
}

nlohmann::json readBoundedJsonOrDiscarded(std::string_view text, std::size_t depthLimit) {
    try {
        return readBoundedJson(text, depthLimit);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace kelvo_monitoring
