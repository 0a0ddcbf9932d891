#include "common/json_text.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvolin::json_text {

TooDeep::TooDeep() : Refused("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels") {}

TooManyMembers::TooManyMembers()
    : Refused("JSON object with more than " + std::to_string(kMaxMembers) + " members") {}

nlohmann::ordered_json parse(std::string_view text) {
    using Json = nlohmann::ordered_json;
    // Members counted so far of the object open at each level.
    std::vector<std::size_t> members;
    // `depth` counts the containers already open around the one that starts;
    // for a key, the open containers including its own object.
    const Json::parser_callback_t limit = [&members](int depth, Json::parse_event_t event, Json&) {
        const auto level = static_cast<std::size_t>(depth);
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
            if (depth >= kMaxDepth) throw TooDeep();
            if (members.size() <= level) members.resize(level + 1);
            members[level] = 0;
        } else if (event == Json::parse_event_t::key) {
            if (++members[level - 1] > kMaxMembers) throw TooManyMembers();
        }
        return true;
    };
    return Json::parse(text, limit);
}

}  // namespace tarvolin::json_text
