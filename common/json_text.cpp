/*
 * Parses through the library's event callback, so an exception stops the work as soon as a
 * container would open too deep.
 */
#include "common/json_text.hpp"

#include <string>

namespace tarvolin::json_text {

TooDeep::TooDeep() : std::runtime_error("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels") {}

nlohmann::ordered_json parse(std::string_view text) {
    using Json = nlohmann::ordered_json;
    // `depth` counts the containers already open around the one that starts.
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
        // The outermost container starts at depth 0: the 64th level arrives as 63 and passes, the
        // 65th throws.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            throw TooDeep();
        }
        return true;
    };
    return Json::parse(text, limit);
}

}  // namespace tarvolin::json_text
