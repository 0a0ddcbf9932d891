#pragma once
// JSON text from outside the process (request bodies, the settings file) is
// parsed with a nesting limit: deeper values cost memory and, when copied or
// written back, stack and disk out of all proportion to their size.
// Any thread; no state. Throws TooDeep, or nlohmann's errors as parse() does.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvolin::json_text {

// Arrays and objects may nest this deep; the top-level value is level 1.
inline constexpr int kMaxDepth = 64;

// The text nests deeper than kMaxDepth.
class TooDeep : public std::runtime_error {
public:
    TooDeep();
};

// nlohmann::ordered_json::parse, except that a value nested deeper than
// kMaxDepth throws TooDeep before it is built. Parse errors throw
// nlohmann::json::parse_error (and out_of_range for numbers beyond a double)
// as parse() does.
nlohmann::ordered_json parse(std::string_view text);

}  // namespace tarvolin::json_text
